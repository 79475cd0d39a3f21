// Hooks of the crash routine for the lower layers.
#pragma once

#include <cstdint>

// Names an interrupt in crash reports made inside its handler (the hardware
// layer registers it); NULL prints the exception number.
typedef const char* (*ZelkCrashInterruptNameCallback)(uint32_t exception);
void zelk_crash_set_interrupt_name_callback(ZelkCrashInterruptNameCallback callback);
