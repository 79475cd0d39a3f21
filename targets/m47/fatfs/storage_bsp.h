// The storage service's card glue on the device: the card host brings up
// the card, the card's disk driver serves the file system, the RTC dates
// files. storage_bsp_install() must run before the services start.
#pragma once

void storage_bsp_install();
