// The start banner and the start of the services of the start-up table.
#pragma once

// Prints the banner and the boot mode, starts every service, logs the end.
void varnock_init();
// Starts every row of the service table, in order, without waiting.
void varnock_init_services();
