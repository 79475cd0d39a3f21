// The tests' main: every test body runs in the GUI task. Death tests re-run the binary for each
// case ("threadsafe"), since a forked child would have no kernel threads.
#include <gtest/gtest.h>

#include "lv_test_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int result = 1;
    lv_test::run_on_gui_thread([&] { result = RUN_ALL_TESTS(); });
    return result;
}
