// The chip lock is never held across a task switch: a task switched away
// holding it would leave the next task's register access waiting for good.
// Firmware reaches the models inside critical sections; a task that takes the
// lock where it could be switched away halts the device at once instead of
// freezing it now and then.
#include "../model.h"

#include "kernel_test_support.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

#include <mutex>

namespace {

class ChipLock : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kernel_test::start(); }
};

TEST_F(ChipLock, IsTakenWhereNoSwitchCanCome) {
    bool in_task = true, in_critical = false;
    kernel_test::run_in_task([&] {
        in_task = kern_switch_held();
        kern_critical_enter();
        in_critical = kern_switch_held();
        { std::lock_guard<chip::ChipLock> guard(chip::lock()); }
        kern_critical_exit();
    });
    EXPECT_FALSE(in_task);
    EXPECT_TRUE(in_critical);
    // The simulation's own threads (this one) are never switched by the kernel.
    EXPECT_TRUE(kern_switch_held());
    { std::lock_guard<chip::ChipLock> guard(chip::lock()); }
}

using ChipLockDeathTest = ChipLock;

TEST_F(ChipLockDeathTest, ATaskTakingItWhereItCanBeSwitchedAwayHalts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(kernel_test::run_in_task([] { std::lock_guard<chip::ChipLock> guard(chip::lock()); }),
                 "chip: lock taken where a task switch can come");
}

}  // namespace
