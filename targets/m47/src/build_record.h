// The build's version record handed to the hardware layer, which reports it
// in its device information; both programs of the device (the firmware and
// the update-stage program) register it before zelk_hal_init_early.
#pragma once

void firmware_register_build_record();
