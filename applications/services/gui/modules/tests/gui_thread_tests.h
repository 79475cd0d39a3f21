// For the tests' mains: every test in the GUI's thread, an application thread with a stack that
// GoogleTest and the PNG writer fit in. Call from a task; returns what RUN_ALL_TESTS returns.
#pragma once

#include <gtest/gtest.h>
#include <zelk/core/thread.h>

inline int gui_thread_run_all_tests() {
    int result = 1;
    ZelkThread* gui = zelk_thread_alloc_ex(
        "gui", 64 * 1024,
        [](void* context) -> int32_t {
            *static_cast<int*>(context) = RUN_ALL_TESTS();
            return 0;
        },
        &result);
    zelk_thread_set_appid(gui, "gui");
    zelk_thread_start(gui);
    zelk_thread_join(gui);
    zelk_thread_free(gui);
    return result;
}
