// Runs one hardware-layer crash case by name in this process:
// `zelk_hal_crash_cases NAME STATE_DIR`. The device's log goes out on the
// simulated USART6 (standard output); a case that does not crash prints
// "NO CRASH" and exits 0. A system reset request prints "RESET" and exits 3.
#include <datetime.h>
#include <zelk_hal.h>
#include <zelk_hal_bus_table.h>
#include <zelk_hal_cortex.h>
#include <zelk_hal_gpio.h>
#include <zelk_hal_memory.h>
#include <zelk_hal_mpu.h>
#include <zelk_hal_rtc.h>
#include <zelk_hal_sai.h>
#include <zelk_hal_spi.h>

#include <bq25798.h>
#include <ssd1320.h>

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/thread.h>

#include <chip/bus.h>
#include <chip/models.h>
#include <chip/regs.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// One crash case. main picks the entry by its name and keeps it in s_case; task_main then runs the
// body in the "crasher" task or in an interrupt handler. A body that returns is followed by
// finish(), so the process ends in one of three ways: the kernel's crash exit, the reset handler's
// status 3, or "NO CRASH" with status 0. The bodies are lambdas without captures, which is what
// lets them convert to a plain function pointer.
struct Case {
    const char* name;
    bool in_interrupt;  // body runs in the handler of EXTI line 3
    void (*body)();
};

// Callback for the case that needs a registration but no action.
void nothing(void*) {}

// clang-format off
const Case kCases[] = {
    {"mem_manage_null", false,
     [] { chip_cpu_fault(CHIP_EXC_MEMMANAGE, CHIP_CFSR_DACCVIOL, 0x10, true); zelk_delay_ms(10); }},
    {"mem_manage_stack", false,
     [] {
         // Two cause bits at once: the report has to list both, followed by the address
         // 0x2001F000.
         chip_cpu_fault(CHIP_EXC_MEMMANAGE, CHIP_CFSR_MSTKERR | CHIP_CFSR_DACCVIOL, 0x2001F000, true);
         zelk_delay_ms(10);
     }},
    {"bus_fault_null", false,
     [] { chip_cpu_fault(CHIP_EXC_BUSFAULT, CHIP_CFSR_PRECISERR, 0, true); zelk_delay_ms(10); }},
    {"usage_fault", false,
     [] {
         // No address is given here, unlike the memory and bus faults, and the report expected for
         // this case has none.
         chip_cpu_fault(CHIP_EXC_USAGEFAULT, CHIP_CFSR_DIVBYZERO | CHIP_CFSR_UNDEFINSTR, 0, false);
         zelk_delay_ms(10);
     }},
    {"hard_fault", false, [] { chip_cpu_fault(CHIP_EXC_HARDFAULT, 0, 0, false); zelk_delay_ms(10); }},
    {"hse_css", false, [] { chip_clock_security_hse(); zelk_delay_ms(10); }},
    {"lse_css_dead", false,
     [] {
         // The read-modify-write switches the LSE clock security on and keeps the other BDCR bits.
         // It comes before the failure is raised.
         chip_write32(CHIP_RCC_BDCR, chip_read32(CHIP_RCC_BDCR) | CHIP_RCC_BDCR_LSECSSON);
         // False leads to the reset path; the next case passes true and must get the "LSE is
         // alive" message and carry on.
         chip_clock_security_lse(false);
         zelk_delay_ms(10);
     }},
    {"lse_css_alive", false,
     [] {
         chip_write32(CHIP_RCC_BDCR, chip_read32(CHIP_RCC_BDCR) | CHIP_RCC_BDCR_LSECSSON);
         chip_clock_security_lse(true);
         zelk_delay_ms(10);
     }},
    {"pin_number_taken", false,
     [] {
         zelk_hal_gpio_add_int_callback(&gpio_917_irq, nothing, nullptr);            // PA0
         zelk_hal_gpio_add_int_callback(&gpio_back_display_vcc_en, nothing, nullptr);  // PC0
     }},
    {"gpio_init_alt_function", false,
     [] { zelk_hal_gpio_init(&gpio_audio_en, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow); }},
    {"calendar_negative_seconds", false,
     [] {
         DateTime d;
         datetime_timestamp_to_datetime(-1, &d);
     }},
    {"rtc_read_in_interrupt", true,
     [] {
         DateTime d;
         zelk_hal_rtc_get_datetime(&d);
     }},
    {"insomnia_exit_at_zero", false, [] { zelk_hal_power_insomnia_exit(); }},
    {"delay_over_32_bits", false, [] { zelk_hal_cortex_delay_us(27000000); }},
    {"delay_within_32_bits", false, [] { (void)zelk_hal_cortex_timer_get(26000000); }},
    {"bus_apb_enabled_twice", false,
     [] {
         // The first call is legal; the crash belongs to the second, because an APB peripheral
         // must be off when it is enabled.
         zelk_hal_bus_enable(ZelkHalBusTIM3);
         zelk_hal_bus_enable(ZelkHalBusTIM3);
     }},
    {"bus_apb_group_with_one_on", false,
     [] {
         // A single clock that is already on within the register is enough to refuse the whole
         // group.
         zelk_hal_bus_enable(ZelkHalBusTIM3);
         zelk_hal_bus_enable(ZelkHalBusAPB1_GRP1);
     }},
    {"bus_apb_disabled_while_off", false, [] { zelk_hal_bus_disable(ZelkHalBusSPI3); }},
    {"bus_id_out_of_range", false, [] { zelk_hal_bus_reset((ZelkHalBus)ZelkHalBusMAX); }},
    {"spi_tx_without_acquire", false,
     [] {
         const uint8_t byte = 0;
         zelk_hal_spi_bus_tx(&zelk_hal_spi_bus_handle_back_display, &byte, 1, 0);
     }},
    {"mpu_region_not_aligned", false, [] { zelk_hal_mpu_protect_read_only(4, 0x20000010u, 32); }},
    {"mpu_region_empty", false, [] { zelk_hal_mpu_protect_no_access(4, 0x20000000u, 0); }},
    {"memory_region_past_the_heap", false, [] { (void)zelk_hal_memory_get_region(1); }},
    {"clock_freq_unknown_hardware", false, [] { (void)zelk_hal_clock_get_freq((ZelkHalClockHW)2); }},
    // SAI1's kernel clock no longer PLL1 P.
    {"clock_freq_without_selection", false,
     [] {
         chip_write32(CHIP_RCC_CCIPR2, chip_read32(CHIP_RCC_CCIPR2) & ~CHIP_RCC_CCIPR2_SAI1SEL_MASK);
         (void)zelk_hal_clock_get_freq(ZelkHalClockHwSAI1);
     }},
    // PLL1 no longer as the clock switch left it.
    {"clock_freq_pll_changed", false,
     [] {
         // Selects the PLL1 output for the SDMMC clock first, so that the query below depends on
         // the PLL1 settings changed next.
         chip_write32(CHIP_RCC_CCIPR2, chip_read32(CHIP_RCC_CCIPR2) | CHIP_RCC_CCIPR2_SDMMCSEL);
         chip_write32(CHIP_RCC_PLL1DIVR, chip_read32(CHIP_RCC_PLL1DIVR) + 1);
         (void)zelk_hal_clock_get_freq(ZelkHalClockHwSdMmc12);
     }},
    {"spi_release_without_acquire", false, [] { zelk_hal_spi_release(&zelk_hal_spi_bus_handle_back_display); }},
    // Chip drivers: limits and modes past what the chips take.
    {"charger_input_limit_3301", false, [] { bq25798_set_input_current_limit(&zelk_hal_i2c_handle_1, 3301); }},
    {"charger_charge_current_5001", false, [] { bq25798_set_charge_current_limit(&zelk_hal_i2c_handle_1, 5001); }},
    {"charger_charge_voltage_4201", false, [] { bq25798_set_charge_voltage_limit(&zelk_hal_i2c_handle_1, 4201); }},
    {"charger_power_switch_mode_4", false,
     [] { bq25798_power_switch(&zelk_hal_i2c_handle_1, (Bq25798PowerSwitch)4); }},
    {"oled_table_count_16", false,
     [] {
         static const uint8_t table[] = {16, 0xBE, 0xFF};
         ssd1320_send_init_sequence(table, sizeof(table));
     }},
    {"oled_table_without_end", false,
     [] {
         static const uint8_t table[] = {0, 0xAE, 0, 0xAF};
         ssd1320_send_init_sequence(table, sizeof(table));
     }},
    {"sai_buffer_null", false, [] { zelk_hal_sai_set_buffer(nullptr, 16); }},
    {"sai_buffer_empty", false,
     [] {
         // The pointer is valid, so the zero length alone has to cause the crash.
         static int16_t buffer[16];
         zelk_hal_sai_set_buffer(buffer, 0);
     }},
    {"sai_started_twice", false,
     [] {
         static int16_t buffer[256];
         zelk_hal_sai_set_buffer(buffer, 256);
         zelk_hal_sai_start();
         zelk_hal_sai_start();
     }},
};
// clang-format on

const Case* s_case = nullptr;
KernStaticTask s_task;

// Ends the process from a task or a handler. _Exit runs no static destructors or atexit handlers
// while kernel threads are still alive, and it need not flush stdio, so the text goes through the
// console write.
void finish() {
    static const char text[] = "NO CRASH\n";
    kern_console_write(text, sizeof(text) - 1);
    _Exit(0);
}

void task_main(void*) {
    // Runs before either kind of case, since the bodies use drivers that it brings up.
    zelk_hal_init();
    if(s_case->in_interrupt) {
        zelk_hal_gpio_init(&gpio_usart2_rx, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);  // PA3
        zelk_hal_gpio_add_int_callback(
            &gpio_usart2_rx,
            [](void*) {
                // The lambda has no captures, so it reaches the body through s_case. If the body
                // returns, finish() ends the process from inside the handler.
                s_case->body();
                finish();
            },
            nullptr);
        // Port 0, pin 3 is PA3; driving it high makes the rising edge that starts the handler.
        chip_gpio_drive(0, 3, true);
        // Keeps the task from returning; the process is ended by the handler.
        for(;;) zelk_delay_ms(1000);
    }
    s_case->body();
    finish();
}

}  // namespace

int main(int argc, char** argv) {
    if(argc != 3) {
        fprintf(stderr, "usage: %s CASE STATE_DIR\n", argv[0]);
        return 2;
    }
    for(const auto& c : kCases) {
        if(strcmp(c.name, argv[1]) == 0) s_case = &c;
    }
    // Status 2 marks a wrong call or an unknown name, distinct from 0 for no crash and 3 for a
    // reset.
    if(!s_case) return 2;
    chip_set_state_folder(argv[2]);
    // Installed before the hardware layer starts, so that a reset request during start-up is
    // reported too.
    chip_set_reset_handler([] {
        static const char text[] = "RESET\n";
        kern_console_write(text, sizeof(text) - 1);
        _Exit(3);
    });
    // The option-byte reload of a first start is a reset too: the cases run
    // on a device past its first start (PA15 pull-up option already clear).
    {
        std::string path = std::string(argv[2]) + "/option_bytes.bin";
        FILE* f = fopen(path.c_str(), "wb");
        uint32_t optr = 0x0FEFF8AAu;
        // Must be on disk before zelk_hal_init_early. Without it the first-start reload would end
        // the process with RESET before the case had run.
        if(f) {
            fwrite(&optr, 4, 1, f);
            fclose(f);
        }
    }
    zelk_thread_kernel_hooks_install();
    KernConfig config;
    kern_process_init(config);
    kern_adopt_main_thread();
    zelk_log_init();
    zelk_thread_init();
    // The early part runs before the scheduler starts, and zelk_hal_init follows inside the task.
    zelk_hal_init_early();
    // The task name is part of the crash output: the expected patterns look for "[crasher]".
    kern_task_create_static(task_main, "crasher", 1024, nullptr, 16, nullptr, &s_task);
    kern_start_scheduler();
}
