// The hardware layer's start-up order. zelk_hal_init_early runs in main
// before the scheduler (after the runtime's zelk_init, which brings up the
// log); zelk_hal_init runs in the thread "Init".
#pragma once

void zelk_hal_init_early();
void zelk_hal_init();
void zelk_hal_deinit_early();
