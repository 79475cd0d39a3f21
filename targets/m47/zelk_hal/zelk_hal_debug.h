// Debug port: keeps the debugger connected in Stop and Standby modes.
#pragma once
void zelk_hal_debug_enable();
void zelk_hal_debug_disable();
