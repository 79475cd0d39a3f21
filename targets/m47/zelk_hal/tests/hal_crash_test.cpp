// Fault reports and misuse crashes of the hardware layer: each case runs in
// a child process with a fresh state folder; its log is the simulated
// USART6 on standard output.
#include "crash_run.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include <sys/wait.h>

#ifndef HAL_CRASH_CASES_BINARY
#error "HAL_CRASH_CASES_BINARY must name the crash case runner"
#endif

namespace {

using crash_run::Outcome;

// Each case gets a fresh state folder of its own.
Outcome run_case(const std::string& name) {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char folder[] = "/tmp/hal_crash_XXXXXX";
    // No process exits with -1, so a folder that can't be made fails the row's status check.
    if(!mkdtemp(folder)) return {"", -1};
    // The space separates the two arguments that the case runner demands.
    return crash_run::run_case(HAL_CRASH_CASES_BINARY, name + " " + folder);
}

// One expected result. The name must match an entry of the case runner; an unknown name exits with
// 2, which no row expects. Status 3 stands for a system reset and 0 for a case that came back.
struct Row {
    const char* name;
    int status;
    // ECMAScript syntax: a dot stops at line ends, so patterns that span several log lines use
    // [^]* instead. Literal brackets and the escape sequence's bracket carry a backslash.
    const char* pattern;  // regex searched in the output
};

// A crash takes its whole process down, so each row runs in a child of its own and leaves no
// register or kernel state to the next.
class HalCrash : public ::testing::TestWithParam<Row> {};

TEST_P(HalCrash, ReportsAndEndsAsExpected) {
    const Row& row = GetParam();
    Outcome outcome = run_case(row.name);
    // The status alone can't tell one failed check from another, as the crash rows share it. The
    // pattern adds what was reported and where, for example "[crasher]" for the task or "[ISR
    // EXTI3]" for the handler. Both are EXPECT, so a wrong status still lets the output be
    // checked.
    EXPECT_EQ(outcome.status, row.status) << outcome.output;
    EXPECT_TRUE(std::regex_search(outcome.output, std::regex(row.pattern))) << outcome.output;
}

const std::string kFault = "\r\n\x1b\\[0;31m";

// A case added to the runner is tested only once it has a row here. The row's name becomes the
// test's name, so names must be unique and made of letters, digits and underscores. The two delay
// rows bracket a limit: 26,000,000 us must pass and 27,000,000 us must crash. At 160 ticks per
// microsecond these are 4.16 and 4.32 billion ticks, on either side of 2^32, about 4.29 billion.
INSTANTIATE_TEST_SUITE_P(
    Cases, HalCrash,
    ::testing::Values(
        Row{"mem_manage_null", kKernCrashExitStatus,
            "\r\n\x1b\\[0;31mMem fault:\r\n - data access violation\r\n -- at 0x10\r\n -- NULL pointer dereference"
            "\x1b\\[0m\r\n\r\n\x1b\\[0;31m\\[CRASH\\]\\[ISR MemMgmt\\] MemManage"},
        Row{"mem_manage_stack", kKernCrashExitStatus,
            "Mem fault:\r\n - stacking for exception entry\r\n - data access violation\r\n -- at 0x2001f000\r\n"
            " -- MPU fault, possibly stack overflow"},
        Row{"bus_fault_null", kKernCrashExitStatus,
            "Bus fault:\r\n - precise data access\r\n -- at 0x0\r\n -- NULL pointer dereference\x1b\\[0m\r\n"
            "[^]*\\[ISR BusFault\\] BusFault"},
        Row{"usage_fault", kKernCrashExitStatus,
            "Usage fault\r\n - division by zero\r\n - undefined instruction\r\n\x1b\\[0m[^]*\\[ISR UsageFault\\] "
            "UsageFault"},
        Row{"hard_fault", kKernCrashExitStatus, "\\[ISR HardFault\\] HardFault"},
        Row{"hse_css", 3, "\\[E\\]\\[ZelkHalInterrupt\\] HSE CSS fired: resetting system[^]*RESET"},
        Row{"lse_css_dead", 3, "LSE CSS fired: resetting system[^]*RESET"},
        Row{"lse_css_alive", 0, "LSE CSS fired: but LSE is alive[^]*NO CRASH"},
        Row{"pin_number_taken", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"gpio_init_alt_function", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"calendar_negative_seconds", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"rtc_read_in_interrupt", kKernCrashExitStatus, "\\[ISR EXTI3\\] zelk_check failed"},
        Row{"insomnia_exit_at_zero", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"delay_over_32_bits", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"delay_within_32_bits", 0, "NO CRASH"},
        Row{"bus_apb_enabled_twice", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"bus_apb_group_with_one_on", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"bus_apb_disabled_while_off", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"bus_id_out_of_range", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"charger_input_limit_3301", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"charger_charge_current_5001", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"charger_charge_voltage_4201", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"charger_power_switch_mode_4", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"oled_table_count_16", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"oled_table_without_end", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"sai_buffer_null", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"sai_buffer_empty", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"sai_started_twice", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"spi_tx_without_acquire", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"mpu_region_not_aligned", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"mpu_region_empty", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"memory_region_past_the_heap", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"clock_freq_unknown_hardware", kKernCrashExitStatus, "\\[crasher\\] Unknown hardware"},
        Row{"clock_freq_without_selection", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"clock_freq_pll_changed", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"},
        Row{"spi_release_without_acquire", kKernCrashExitStatus, "\\[crasher\\] zelk_check failed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
