// Peripheral drivers and core modules of the hardware layer against the chip
// models: SPI1 with a device on the bus, the bus clock and reset table, the
// MPU, memory query, peripheral clocks, the co-processor reset, serial DMA,
// flow control and auto-baud. One device per test process, brought up the
// way start-up does it.
#include <zelk_hal.h>
#include <zelk_hal_bus_table.h>
#include <zelk_hal_cortex.h>
#include <zelk_hal_gpio.h>
#include <zelk_hal_memory.h>
#include <zelk_hal_mpu.h>
#include <zelk_hal_serial.h>
#include <zelk_hal_spi.h>

#include <zelk/core/kernel.h>

#include <chip/bus.h>
#include <chip/models.h>
#include <chip/regs.h>

#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Fixture for one simulated device that lives as long as the process. Driver calls go through
// run_in_task, because they need a kernel task; results are copied into locals there and checked
// afterwards on the test's own thread. Nothing is reset between tests, so a test that changes
// clocks, flow control or the baud rate has to put them back, and some tests rely on the state
// that start-up left.
class HalPeriph : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // GoogleTest calls this once for each suite, and SerialDma inherits it; without the flag
        // the device would be started a second time.
        static bool started = false;  // derived suites share the one device
        if(started) return;
        started = true;
        char folder[] = "/tmp/hal_periph_test_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        chip_set_state_folder(folder);
        // A reset requested during start-up, such as the option-byte reload of a first start, must
        // not end the test process.
        chip_set_reset_handler([] {});
        // The kernel has to run before run_in_task can be used.
        runtime_test::start();
        kernel_test::run_in_task([] {
            zelk_hal_init_early();
            zelk_hal_init();
        });
    }
};

// ---------------------------------------------------------------------------
// SPI

constexpr uint32_t kPortA = 0;
// Ports count from 0 for A, so port 0 with pin 6 is PA6, the chip select.
constexpr uint32_t kCsPin = 6;
constexpr uint32_t kApb2Spi1 = 1u << 12;

// PC4, the display's data/command line.
constexpr uint32_t kPortC = 2, kDcPin = 4;

// One byte as the device got it, with both line levels read at that moment and not after the
// transfer.
struct SpiByte {
    uint8_t value;
    bool cs_level;
    bool dc_level;
};
// At file scope because the bus callback has no captures.
std::vector<SpiByte> s_spi_bytes;

// The device sees every byte in order with the lines as they were when the
// driver shifted it, across runs longer than the bus's transmit FIFO and a
// data/command change between two transfers.
TEST_F(HalPeriph, SpiSendsEachByteWithChipSelectLow) {
    chip_spi_attach(
        {.on_byte =
             [](uint8_t b) {
                 s_spi_bytes.push_back({b, chip_gpio_level(kPortA, kCsPin), chip_gpio_level(kPortC, kDcPin)});
             },
         .on_bytes = nullptr});
    s_spi_bytes.clear();
    // 5 fixed bytes and 2500 generated ones make 2505. Neighbouring generated bytes differ by 7
    // modulo 256, so a lost, doubled or swapped byte shows up.
    std::vector<uint8_t> frame = {0x80, 0x01, 0xFF, 0x00, 0x5A};
    for(uint32_t i = 0; i < 2500; ++i) frame.push_back((uint8_t)(i * 7 + 3));
    // Splits the frame into 1301 and 1204 bytes. 1301 is odd, so the first transfer can't end on a
    // multiple of an even FIFO length.
    const size_t first = 1301;  // sent with the data/command line low, the rest with it high
    bool clock_during = false, ok = false;
    uint32_t cfg1 = 0, cfg2 = 0, cr1 = 0;
    kernel_test::run_in_task([&] {
        zelk_hal_spi_acquire(&zelk_hal_spi_bus_handle_back_display);
        // Read between acquire and release: acquire turns the clock on and loads the preset, and
        // release takes both back.
        clock_during = chip_read32(CHIP_RCC_APB2ENR) & kApb2Spi1;
        // The size field holds the frame length less one, so 8-bit frames read as 7; a prescaler
        // field of 0 divides by two.
        cfg1 = chip_read32(CHIP_SPI1_BASE + CHIP_SPI_CFG1);
        cfg2 = chip_read32(CHIP_SPI1_BASE + CHIP_SPI_CFG2);
        cr1 = chip_read32(CHIP_SPI1_BASE + CHIP_SPI_CR1);
        // The SPI driver does not handle the data/command line, so the test sets it up and drives
        // it.
        zelk_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullNo, GpioSpeedVeryHigh);
        zelk_hal_gpio_write(&gpio_back_display_dc, false);
        ok = zelk_hal_spi_bus_tx(&zelk_hal_spi_bus_handle_back_display, frame.data(), first, 0);
        // Flipped as soon as the first call returns. Had the driver returned with bytes still in
        // the FIFO, the last of the first 1301 would be recorded with the line high.
        zelk_hal_gpio_write(&gpio_back_display_dc, true);
        ok = ok &&
             zelk_hal_spi_bus_tx(&zelk_hal_spi_bus_handle_back_display, frame.data() + first, frame.size() - first, 0);
        zelk_hal_spi_release(&zelk_hal_spi_bus_handle_back_display);
    });
    EXPECT_TRUE(ok);
    // Fatal, because the loop below indexes the recorded bytes by the frame's length.
    ASSERT_EQ(s_spi_bytes.size(), frame.size());
    for(size_t i = 0; i < frame.size(); ++i) {
        ASSERT_EQ(s_spi_bytes[i].value, frame[i]) << i;
        ASSERT_FALSE(s_spi_bytes[i].cs_level) << i;
        // Byte 1300 must have been sent with the line low and byte 1301 with it high.
        ASSERT_EQ(s_spi_bytes[i].dc_level, i >= first) << i;
    }
    EXPECT_TRUE(chip_gpio_level(kPortA, kCsPin));  // deselected after release
    EXPECT_TRUE(clock_during);
    EXPECT_EQ(chip_read32(CHIP_RCC_APB2ENR) & kApb2Spi1, 0u);
    EXPECT_EQ(chip_read32(CHIP_SPI1_BASE + CHIP_SPI_CR1) & CHIP_SPI_CR1_SPE, 0u);
    // Back display preset: 8-bit frames, kernel clock / 2, no CRC; master,
    // transmit only, mode 3, software select held at the master level.
    EXPECT_EQ(cfg1 & (CHIP_SPI_CFG1_DSIZE_MASK | CHIP_SPI_CFG1_CRCEN | (7u << CHIP_SPI_CFG1_MBR_SHIFT)), 7u);
    // Compared whole and not through a mask, so any further bit set in CFG2 fails as well.
    EXPECT_EQ(cfg2, CHIP_SPI_CFG2_MASTER | (1u << CHIP_SPI_CFG2_COMM_SHIFT) | CHIP_SPI_CFG2_CPOL | CHIP_SPI_CFG2_CPHA |
                        CHIP_SPI_CFG2_SSM);
    // With software select, a low internal level would count as a mode fault and drop the port out
    // of master mode.
    EXPECT_TRUE(cr1 & CHIP_SPI_CR1_SSI);
    EXPECT_TRUE(cr1 & CHIP_SPI_CR1_SPE);
}

TEST_F(HalPeriph, SpiBusIsHeldUntilReleased) {
    // A second thread asking for the bus waits for the holder's release.
    static std::vector<int> order;
    order.clear();
    kernel_test::run_in_task([] {
        zelk_hal_spi_acquire(&zelk_hal_spi_bus_handle_back_display);
        order.push_back(1);
        // The second thread asks for the bus while the first still holds it.
        kernel_test::spawn(
            [] {
                zelk_hal_spi_acquire(&zelk_hal_spi_bus_handle_back_display);
                order.push_back(3);
                zelk_hal_spi_release(&zelk_hal_spi_bus_handle_back_display);
            },
            17, "spi_waiter");
        // Gives the waiter time to reach its acquire. If the bus were not exclusive, it would push
        // 3 here and the order would be 1, 3, 2.
        zelk_delay_ms(5);
        order.push_back(2);
        zelk_hal_spi_release(&zelk_hal_spi_bus_handle_back_display);
        // Lets the waiter finish and release the bus before the order is checked and other tests
        // need it.
        zelk_delay_ms(5);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(HalPeriph, SpiHandleDeinitReleasesChipSelectHigh) {
    uint32_t mode_after_deinit = 0, mode_after_init = 0;
    bool level_after_deinit = false, level_after_init = false;
    kernel_test::run_in_task([&] {
        zelk_hal_spi_bus_handle_deinit(&zelk_hal_spi_bus_handle_back_display);
        mode_after_deinit = chip_gpio_mode(kPortA, kCsPin);
        level_after_deinit = chip_gpio_level(kPortA, kCsPin);  // its pull-up
        // Besides being tested, this gives the handle back in working order to the tests that
        // follow.
        zelk_hal_spi_bus_handle_init(&zelk_hal_spi_bus_handle_back_display);
        mode_after_init = chip_gpio_mode(kPortA, kCsPin);
        level_after_init = chip_gpio_level(kPortA, kCsPin);
    });
    EXPECT_EQ(mode_after_deinit, 3u);  // analog
    // With the pin no longer driven, the line must still rest high so that the device stays
    // deselected.
    EXPECT_TRUE(level_after_deinit);
    EXPECT_EQ(mode_after_init, 1u);  // output
    EXPECT_TRUE(level_after_init);
}

// ---------------------------------------------------------------------------
// Bus clock and reset table

struct RccPair {
    // A peripheral's clock-enable and reset registers, read together because the bus calls change
    // both.
    uint32_t enable, reset;
};
RccPair read_pair(uint32_t enable, uint32_t reset) { return {chip_read32(enable), chip_read32(reset)}; }
// ORs the mask in, so the other peripherals of the register keep their reset state.
void hold_in_reset(uint32_t reset, uint32_t mask) { chip_write32(reset, chip_read32(reset) | mask); }

TEST_F(HalPeriph, StartUpHoldsApbPeripheralsInResetWithClocksOff) {
    // APB2 holds only the audio interface after start-up (SPI1 is clocked
    // only while acquired).
    constexpr uint32_t kApb2Sai1 = 1u << 21;
    RccPair apb2 = read_pair(CHIP_RCC_APB2ENR, CHIP_RCC_APB2RSTR);
    // Exact values and not masked ones: bit 21 alone gives 0x00200000 for the clocks and, as its
    // complement, 0xFFDFFFFF for the resets. A peripheral left on by start-up or by an earlier
    // test fails here.
    EXPECT_EQ(apb2.enable, kApb2Sai1);
    EXPECT_EQ(apb2.reset, ~kApb2Sai1);
    RccPair apb1_2 = read_pair(CHIP_RCC_APB1ENR2, CHIP_RCC_APB1RSTR2);
    EXPECT_EQ(apb1_2.enable, 0u);
    EXPECT_EQ(apb1_2.reset, 0xFFFFFFFFu);
}

TEST_F(HalPeriph, BusCallsMoveOnlyThePeripheralsBits) {
    // A bus id with the registers and the bit it is expected to move.
    struct Case {
        ZelkHalBus bus;
        uint32_t enable, reset, mask;
    };
    // Nine ids spread over eight register pairs; APB1's first pair has two, for a low and a high
    // bit.
    const Case cases[] = {
        {ZelkHalBusTIM2, CHIP_RCC_APB1ENR1, CHIP_RCC_APB1RSTR1, 1u << 0},
        {ZelkHalBusUSART3, CHIP_RCC_APB1ENR1, CHIP_RCC_APB1RSTR1, 1u << 18},
        {ZelkHalBusLPTIM2, CHIP_RCC_APB1ENR2, CHIP_RCC_APB1RSTR2, 1u << 5},
        {ZelkHalBusTIM17, CHIP_RCC_APB2ENR, CHIP_RCC_APB2RSTR, 1u << 18},
        {ZelkHalBusSPI3, CHIP_RCC_APB3ENR, CHIP_RCC_APB3RSTR, 1u << 5},
        {ZelkHalBusCRC, CHIP_RCC_AHB1ENR, CHIP_RCC_AHB1RSTR, 1u << 12},
        {ZelkHalBusSDMMC2, CHIP_RCC_AHB2ENR1, CHIP_RCC_AHB2RSTR1, 1u << 28},
        {ZelkHalBusDAC1, CHIP_RCC_AHB3ENR, CHIP_RCC_AHB3RSTR, 1u << 6},
        {ZelkHalBusOCTOSPI2, CHIP_RCC_AHB2ENR2, CHIP_RCC_AHB2RSTR2, 1u << 8},
    };
    for(const Case& c : cases) {
        RccPair before{}, enabled{}, pulsed{}, disabled{};
        kernel_test::run_in_task([&] {
            // APB peripherals start held in reset; give the AHB ones the same start.
            hold_in_reset(c.reset, c.mask);
            before = read_pair(c.enable, c.reset);
            // For TIM17 (mask 0x00040000) from the start-up state, the enable register goes from
            // 0x00200000 to 0x00240000 and the reset register from 0xFFDFFFFF to 0xFFDBFFFF.
            zelk_hal_bus_enable(c.bus);
            enabled = read_pair(c.enable, c.reset);
            // The pulse itself is not seen; what counts is that the peripheral is out of reset and
            // still clocked afterwards.
            zelk_hal_bus_reset(c.bus);
            pulsed = read_pair(c.enable, c.reset);
            zelk_hal_bus_disable(c.bus);
            disabled = read_pair(c.enable, c.reset);
        });
        // Expected values are built from the whole register read before, so a call that touches a
        // neighbour's bit fails.
        EXPECT_EQ(enabled.enable, before.enable | c.mask) << c.bus;
        EXPECT_EQ(enabled.reset, before.reset & ~c.mask) << c.bus;
        EXPECT_EQ(pulsed.enable, enabled.enable) << c.bus;
        EXPECT_EQ(pulsed.reset, enabled.reset) << c.bus;
        EXPECT_EQ(disabled.enable, before.enable & ~c.mask) << c.bus;
        // Disabling puts the peripheral back into reset, which is the state it started from.
        EXPECT_EQ(disabled.reset, before.reset | c.mask) << c.bus;
    }
}

TEST_F(HalPeriph, GroupIdsActOnTheWholeApbRegisterOrOnNothing) {
    RccPair apb1_2_on{}, apb1_2_off{}, apb2{}, ahb2{};
    RccPair apb2_before = read_pair(CHIP_RCC_APB2ENR, CHIP_RCC_APB2RSTR);
    RccPair ahb2_before = read_pair(CHIP_RCC_AHB2ENR1, CHIP_RCC_AHB2RSTR1);
    kernel_test::run_in_task([&] {
        // Needs every clock of this register off beforehand, since enabling an APB group with one
        // on is a crash.
        zelk_hal_bus_enable(ZelkHalBusAPB1_GRP2);
        apb1_2_on = read_pair(CHIP_RCC_APB1ENR2, CHIP_RCC_APB1RSTR2);
        zelk_hal_bus_disable(ZelkHalBusAPB1_GRP2);
        apb1_2_off = read_pair(CHIP_RCC_APB1ENR2, CHIP_RCC_APB1RSTR2);
        // The audio interface's clock is already on in this register, yet the call must neither
        // crash nor change a bit: this id has no effect.
        zelk_hal_bus_enable(ZelkHalBusAPB2_GRP1);
        zelk_hal_bus_reset(ZelkHalBusAPB2_GRP1);
        apb2 = read_pair(CHIP_RCC_APB2ENR, CHIP_RCC_APB2RSTR);
        // These two enables and the group disable are judged together by a single read, which must
        // equal the one taken before.
        zelk_hal_bus_enable(ZelkHalBusPKA);
        zelk_hal_bus_enable(ZelkHalBusOTFDEC1);
        zelk_hal_bus_disable(ZelkHalBusAHB2_GRP1);
        ahb2 = read_pair(CHIP_RCC_AHB2ENR1, CHIP_RCC_AHB2RSTR1);
    });
    EXPECT_EQ(apb1_2_on.enable, 0xFFFFFFFFu);
    EXPECT_EQ(apb1_2_on.reset, 0u);
    EXPECT_EQ(apb1_2_off.enable, 0u);
    EXPECT_EQ(apb1_2_off.reset, 0xFFFFFFFFu);
    EXPECT_EQ(apb2.enable, apb2_before.enable);
    EXPECT_EQ(apb2.reset, apb2_before.reset);
    EXPECT_EQ(ahb2.enable, ahb2_before.enable);
    EXPECT_EQ(ahb2.reset, ahb2_before.reset);
}

TEST_F(HalPeriph, AhbPeripheralsMayBeEnabledTwice) {
    uint32_t enable = 0;
    kernel_test::run_in_task([&] {
        zelk_hal_bus_enable(ZelkHalBusFMAC);
        // On an APB peripheral this second call would crash.
        zelk_hal_bus_enable(ZelkHalBusFMAC);
        enable = chip_read32(CHIP_RCC_AHB1ENR);
        zelk_hal_bus_disable(ZelkHalBusFMAC);
    });
    EXPECT_TRUE(enable & (1u << 2));
}

// ---------------------------------------------------------------------------
// MPU, memory query, clocks, co-processor reset

struct MpuRegion {
    // RBAR and RLAR show the region that RNR selects, so a read right after a driver call yields
    // the region it programmed last.
    uint32_t rnr, rbar, rlar, ctrl;
};
MpuRegion read_mpu() {
    return {chip_read32(CHIP_MPU_RNR), chip_read32(CHIP_MPU_RBAR), chip_read32(CHIP_MPU_RLAR),
            chip_read32(CHIP_MPU_CTRL)};
}

TEST_F(HalPeriph, MpuProgramsRegionsAndComesBackOn) {
    // Start-up left the NULL guard as the last region programmed.
    MpuRegion null_guard = read_mpu();
    EXPECT_EQ(chip_read32(CHIP_MPU_MAIR0), 0x0200u);
    EXPECT_EQ(null_guard.rnr, 0u);
    EXPECT_EQ(null_guard.rbar, CHIP_MPU_RBAR_AP_RO_PRIV | CHIP_MPU_RBAR_XN);
    // The limit is inclusive and counts in 32-byte blocks: the last block starts at 0x000FFFE0, so
    // the guard covers 0 to 0x000FFFFF.
    EXPECT_EQ(null_guard.rlar, 0x000FFFE0u | CHIP_MPU_RLAR_EN);
    EXPECT_EQ(null_guard.ctrl, CHIP_MPU_CTRL_ENABLE | CHIP_MPU_CTRL_PRIVDEFENA);

    MpuRegion read_only{}, stack{}, off{};
    // Aligned to 64 bytes, so element 1 lies 4 bytes past a boundary and the next 32-byte boundary
    // is element 8.
    alignas(64) static uint32_t task_stack[32];
    kernel_test::run_in_task([&] {
        zelk_hal_mpu_protect_read_only(5, 0x20010000u, 0x40);
        read_only = read_mpu();
        zelk_hal_mpu_set_stack_protection(&task_stack[1]);  // 4 bytes past a 64-byte boundary
        stack = read_mpu();
        zelk_hal_mpu_disable();
        off = read_mpu();
        // Switched on again because the device is shared with the other tests.
        zelk_hal_mpu_enable();
    });
    EXPECT_EQ(read_only.rnr, 5u);
    EXPECT_EQ(read_only.rbar, 0x20010000u | CHIP_MPU_RBAR_AP_RO_ANY);
    // 0x40 bytes from 0x20010000 are two blocks, and the limit names the second one, at
    // 0x20010020.
    EXPECT_EQ(read_only.rlar, 0x20010020u | CHIP_MPU_RLAR_EN);
    EXPECT_EQ(read_only.ctrl, CHIP_MPU_CTRL_ENABLE | CHIP_MPU_CTRL_PRIVDEFENA);
    // The guard starts at the next 32-byte boundary above the stack's base.
    uint32_t guard = (uint32_t)(uintptr_t)&task_stack[8];
    EXPECT_EQ(stack.rnr, 1u);
    // Base and limit name the same block, so the guard is 32 bytes long. The host pointer was cut
    // to 32 bits, the width of the registers.
    EXPECT_EQ(stack.rbar, guard | CHIP_MPU_RBAR_AP_RO_ANY);
    EXPECT_EQ(stack.rlar, guard | CHIP_MPU_RLAR_EN);
    EXPECT_EQ(off.ctrl, 0u);
}

TEST_F(HalPeriph, HeapIsTheOnlyRegionAndThereIsNoPool) {
    const ZelkHalMemoryRegion* heap = zelk_hal_memory_get_region(0);
    // The region is given as a host address, so the device address is translated first. 0x200437C0
    // plus 2275392 bytes ends at 0x2026F000.
    EXPECT_EQ(heap->start, reinterpret_cast<uintptr_t>(chip_memory(0x200437C0u, 2275392u)));
    EXPECT_EQ(heap->size_bytes, 2275392u);
    // The firmware heap serves from that region.
    uintptr_t block = 0;
    kernel_test::run_in_task([&] {
        // Allocated inside a task so that the firmware's heap answers; only the address is used
        // after the free.
        void* p = malloc(64);
        block = reinterpret_cast<uintptr_t>(p);
        free(p);
    });
    EXPECT_GE(block, heap->start);
    EXPECT_LT(block, heap->start + heap->size_bytes);
    // There is no separate pool, so the pool calls answer with null and zeros.
    EXPECT_EQ(zelk_hal_memory_alloc(16), nullptr);
    EXPECT_EQ(zelk_hal_memory_get_free(), 0u);
    EXPECT_EQ(zelk_hal_memory_max_pool_block(), 0u);
    EXPECT_EQ(zelk_hal_memory_get_heap_track_mode(), ZelkHalMemoryHeapTrackModeNone);
}

TEST_F(HalPeriph, PeripheralClocksFromPll1PRunAt160MHz) {
    uint32_t sdmmc = 0, sai = 0;
    // Kept to restore the clock selection, which the tests share.
    uint32_t saved = chip_read32(CHIP_RCC_CCIPR2);
    kernel_test::run_in_task([&] {
        // Selects PLL1 P for both peripherals; the frequency query crashes when it finds no known
        // selection for SAI1.
        chip_write32(CHIP_RCC_CCIPR2, saved | CHIP_RCC_CCIPR2_SDMMCSEL |
                                          (CHIP_RCC_CCIPR2_SAI1SEL_PLL1P << CHIP_RCC_CCIPR2_SAI1SEL_SHIFT));
        sdmmc = zelk_hal_clock_get_freq(ZelkHalClockHwSdMmc12);
        sai = zelk_hal_clock_get_freq(ZelkHalClockHwSAI1);
        chip_write32(CHIP_RCC_CCIPR2, saved);
    });
    EXPECT_EQ(sdmmc, 160000000u);
    EXPECT_EQ(sai, 160000000u);
}

TEST_F(HalPeriph, CoprocessorResetHoldsBootSelectLowForTheBootLoader) {
    // Samples of (reset level, boot-select level) while the sequence drives
    // both lines (released, the lines read as nothing in particular).
    static std::vector<std::pair<bool, bool>> samples;
    // Atomic because the sampler reads it in its own thread while the main task sets it.
    static std::atomic<bool> done{false};
    constexpr uint32_t kPortC = 2, kBoot = 7, kReset = 4, kModeOutput = 1, kModeAnalog = 3;
    for(bool to_dfu : {true, false}) {
        samples.clear();
        done = false;
        kernel_test::run_in_task([to_dfu] {
            kernel_test::spawn(
                [] {
                    while(!done) {
                        // Sampled only while both pins are outputs; a pin that is not driven has
                        // no meaningful level.
                        if(chip_gpio_mode(kPortA, kReset) == kModeOutput &&
                           chip_gpio_mode(kPortC, kBoot) == kModeOutput) {
                            samples.push_back({chip_gpio_level(kPortA, kReset), chip_gpio_level(kPortC, kBoot)});
                        }
                        // Samples every 2 ms, so a step of the sequence has to last longer than
                        // that to be sure of being seen.
                        zelk_delay_ms(2);
                    }
                },
                17, "pin_sampler");
            zelk_hal_power_reset_917(to_dfu);
            done = true;
            // Longer than the sampler's 2 ms pause, so it has seen the flag and left before the
            // samples are read or cleared.
            zelk_delay_ms(5);
        });
        bool reset_seen_low = false, boot_low_after_reset = false, boot_ever_low = false;
        // Samples are in time order. For the boot loader, (low, low) then (high, low) sets all
        // three flags; for a normal start, (low, high) then (high, high) sets only the reset flag.
        for(auto [reset, boot] : samples) {
            if(!reset) reset_seen_low = true;
            if(!boot) boot_ever_low = true;
            if(reset_seen_low && reset && !boot) boot_low_after_reset = true;
        }
        EXPECT_TRUE(reset_seen_low) << to_dfu;
        EXPECT_EQ(boot_low_after_reset, to_dfu);
        EXPECT_EQ(boot_ever_low, to_dfu);
        // Both lines must be let go once the sequence is over.
        EXPECT_EQ(chip_gpio_mode(kPortA, kReset), kModeAnalog);
        EXPECT_EQ(chip_gpio_mode(kPortC, kBoot), kModeAnalog);
    }
}

// ---------------------------------------------------------------------------
// Serial DMA, on USART1 with a peer that records what the port sends.

std::vector<uint8_t> s_peer_bytes;
// Counters are atomic because the driver's callbacks raise them while a task polls them.
std::atomic<int> s_tx_complete{0};
std::atomic<int> s_rx_events{0};
// Counts receive events other than data; the receive tests expect it to stay 0.
std::atomic<int> s_rx_other{0};

void on_tx(ZelkHalSerialHandle*, ZelkHalSerialTxEvent event, void*) {
    if(event == ZelkHalSerialTxEventComplete) s_tx_complete++;
}
void on_rx(ZelkHalSerialHandle*, ZelkHalSerialRxEvent event, void*) {
    if(event == ZelkHalSerialRxEventData)
        s_rx_events++;
    else
        s_rx_other++;
}

// Waits (in a task) until `counter` reaches `value` or 200 ms passed.
void wait_for(const std::atomic<int>& counter, int value) {
    // Returns silently at the time limit; the caller's check of the counter is what fails then.
    for(int i = 0; i < 200 && counter.load() < value; ++i) zelk_delay_ms(1);
}

// Opens USART1 at 115200 baud for each test with a recording peer and counting callbacks, and
// closes it afterwards. The counters start at zero each time, so tests can compare them with exact
// numbers.
class SerialDma : public HalPeriph {
protected:
    void SetUp() override {
        s_peer_bytes.clear();
        s_tx_complete = 0;
        s_rx_events = 0;
        s_rx_other = 0;
        // The chip model counts ports from 0, so 0 is USART1.
        chip_usart_attach(0, {[](uint8_t b) { s_peer_bytes.push_back(b); }});
        kernel_test::run_in_task([this] {
            handle_ = zelk_hal_serial_control_acquire(ZelkHalSerialIdUsart1);
            // Leaves only the lambda; the fatal check after the task is what stops the test.
            if(!handle_) return;
            zelk_hal_serial_init(handle_, 115200);
            zelk_hal_serial_set_callback(handle_, on_tx, on_rx, nullptr);
        });
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        // The port is closed before its peer is taken away.
        kernel_test::run_in_task([this] { zelk_hal_serial_control_release(handle_); });
        chip_usart_detach(0);
    }
    ZelkHalSerialHandle* handle_ = nullptr;
};

TEST_F(SerialDma, TransmitSendsTheBufferAndCompletesOnce) {
    static uint8_t frame[1024];
    // Neighbouring bytes differ by 7 modulo 256, so a skipped or repeated byte breaks the
    // comparison.
    for(size_t i = 0; i < sizeof(frame); ++i) frame[i] = (uint8_t)(i * 7 + 1);
    int after_first = -1;
    kernel_test::run_in_task([this, &after_first] {
        zelk_hal_serial_dma_tx(handle_, frame, sizeof(frame));
        wait_for(s_tx_complete, 1);
        zelk_delay_ms(5);  // a second completion would show up here
        after_first = s_tx_complete.load();
        zelk_hal_serial_dma_tx(handle_, frame, 3);  // a new start, a new completion
        wait_for(s_tx_complete, 2);
        zelk_delay_ms(5);
    });
    EXPECT_EQ(after_first, 1);
    EXPECT_EQ(s_tx_complete.load(), 2);
    // 1024 bytes of the first transfer and 3 of the second, in that order and with nothing between
    // them.
    ASSERT_EQ(s_peer_bytes.size(), sizeof(frame) + 3);
    EXPECT_TRUE(std::equal(frame, frame + sizeof(frame), s_peer_bytes.begin()));
    EXPECT_TRUE(std::equal(frame, frame + 3, s_peer_bytes.begin() + sizeof(frame)));
    EXPECT_EQ(s_rx_events.load(), 0);
}

TEST_F(SerialDma, ReceiveFillsTheBufferThenLeavesBytesToTheFifo) {
    static uint8_t buffer[8];
    // The filler makes a write past the requested length visible: 6 of the 8 bytes are armed, and
    // the last two must stay 0xEE.
    memset(buffer, 0xEE, sizeof(buffer));
    const uint8_t incoming[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    size_t taken = 0;
    std::vector<uint8_t> polled;
    int events_after_stop = -1;
    size_t taken_after_stop = 0;
    kernel_test::run_in_task([&] {
        zelk_hal_serial_dma_rx_start(handle_, buffer, 6);
        // Ten bytes against a reception of six: 1 to 6 go to the buffer and complete it, 7 to 10
        // are left for the FIFO.
        taken = chip_usart_receive(0, incoming, sizeof(incoming));
        wait_for(s_rx_events, 1);
        // Time for a wrong second event to arrive.
        zelk_delay_ms(5);
        // Completed: the rest went to the receive FIFO.
        while(zelk_hal_serial_rx_available(handle_)) polled.push_back(zelk_hal_serial_rx(handle_));
        // A stopped reception leaves the buffer alone.
        zelk_hal_serial_dma_rx_start(handle_, buffer, 2);
        zelk_hal_serial_dma_rx_stop(handle_);
        taken_after_stop = chip_usart_receive(0, incoming, 1);
        zelk_delay_ms(5);
        events_after_stop = s_rx_events.load();
        // Removes the byte that came after the stop, so that the next test starts with an empty
        // FIFO.
        zelk_hal_serial_clear(handle_, ZelkHalSerialDirectionRx);
    });
    EXPECT_EQ(taken, sizeof(incoming));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0xEE, 0xEE}));
    EXPECT_EQ(polled, (std::vector<uint8_t>{7, 8, 9, 10}));
    EXPECT_EQ(taken_after_stop, 1u);
    EXPECT_EQ(events_after_stop, 1);
    EXPECT_EQ(s_rx_other.load(), 0);
}

// A reception armed long before its bytes come keeps its buffer while other
// drivers map more buffers for DMA than there are windows (a busy USB link
// between two co-processor frames): its bytes land in it and nowhere else.
TEST_F(SerialDma, AnArmedReceptionKeepsItsBufferWhileOtherBuffersAreMapped) {
    static uint8_t buffer[4];
    static uint8_t others[100][16];
    memset(buffer, 0xEE, sizeof(buffer));
    memset(others, 0x55, sizeof(others));
    const uint8_t incoming[4] = {1, 2, 3, 4};
    size_t taken = 0;
    kernel_test::run_in_task([&] {
        zelk_hal_serial_dma_rx_start(handle_, buffer, sizeof(buffer));
        // The returned address is not needed; taking it is what uses up a mapping window.
        for(auto& other : others) chip_dma_address(other);
        taken = chip_usart_receive(0, incoming, sizeof(incoming));
        wait_for(s_rx_events, 1);
    });
    EXPECT_EQ(taken, sizeof(incoming));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // All 1600 bytes of the other buffers must keep their filler, which proves that the reception
    // did not land in one of them.
    EXPECT_TRUE(std::all_of(&others[0][0], &others[0][0] + sizeof(others), [](uint8_t b) { return b == 0x55; }));
    EXPECT_EQ(s_rx_events.load(), 1);
}

TEST_F(SerialDma, FlowControlFollowsTheModeOnPortsWithRtsAndCts) {
    struct Case {
        ZelkHalSerialHwFlowControl mode;
        uint32_t cr3;
    };
    // The last row turns flow control off again for the tests that follow.
    const Case cases[] = {
        {ZelkHalSerialHwFlowControlRtsCts, CHIP_USART_CR3_RTSE | CHIP_USART_CR3_CTSE},
        {ZelkHalSerialHwFlowControlRts, CHIP_USART_CR3_RTSE},
        {ZelkHalSerialHwFlowControlCts, CHIP_USART_CR3_CTSE},
        {ZelkHalSerialHwFlowControlNone, 0},
    };
    // RTS is PB3 and CTS is PB4.
    constexpr uint32_t kPortB = 1, kRts = 3, kCts = 4, kModeAlt = 2, kModeAnalog = 3;
    for(const Case& c : cases) {
        uint32_t cr3 = 0;
        bool enabled = false;
        kernel_test::run_in_task([&] {
            zelk_hal_serial_set_hw_flow_control(handle_, c.mode);
            cr3 = chip_read32(CHIP_USART1_BASE + CHIP_USART_CR3);
            // The flow-control bits can be written only while the USART is disabled, so the driver
            // has to switch it back on after the change.
            enabled = zelk_hal_serial_is_enabled(handle_);
        });
        EXPECT_EQ(cr3 & (CHIP_USART_CR3_RTSE | CHIP_USART_CR3_CTSE), c.cr3) << c.mode;
        EXPECT_TRUE(enabled) << c.mode;
        // A line that the mode does not use must go back to analog and not stay with the USART.
        EXPECT_EQ(chip_gpio_mode(kPortB, kRts), (c.cr3 & CHIP_USART_CR3_RTSE) ? kModeAlt : kModeAnalog) << c.mode;
        EXPECT_EQ(chip_gpio_mode(kPortB, kCts), (c.cr3 & CHIP_USART_CR3_CTSE) ? kModeAlt : kModeAnalog) << c.mode;
    }
    // USART2 has no RTS/CTS pins: the call changes nothing.
    uint32_t cr3 = 1;
    kernel_test::run_in_task([&] {
        ZelkHalSerialHandle* h = zelk_hal_serial_control_acquire(ZelkHalSerialIdUsart2);
        zelk_hal_serial_init(h, 115200);
        zelk_hal_serial_set_hw_flow_control(h, ZelkHalSerialHwFlowControlRtsCts);
        cr3 = chip_read32(CHIP_USART2_BASE + CHIP_USART_CR3);
        zelk_hal_serial_control_release(h);
    });
    EXPECT_EQ(cr3 & (CHIP_USART_CR3_RTSE | CHIP_USART_CR3_CTSE), 0u);
}

// A peer behind RTS that puts bytes into the receive FIFO as soon as it has
// room: a clear flushes again while bytes come, and ends either way.
size_t s_peer_left = 0;

void refill_from_peer() {
    static const uint8_t bytes[16] = {0x0A, 0, 2, 0x55, 0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Offers at most 16 bytes at a time.
    size_t offer = std::min(s_peer_left, sizeof(bytes));
    // Subtracts what the FIFO took and not what was offered; the rest is offered again at the next
    // call.
    if(offer > 0) s_peer_left -= chip_usart_receive(0, bytes, offer);
}

TEST_F(SerialDma, ReceiveClearEndsWhetherOrNotThePeerStopsSending) {
    struct Case {
        const char* peer;
        size_t bytes;
        bool cleared;
    };
    // With a FIFO of 8 bytes, 40 bytes fill it five times. SIZE_MAX can't run out within the test.
    const Case cases[] = {
        {"five FIFOs' worth", 40, true},
        {"never stops", SIZE_MAX, false},
    };
    for(const Case& c : cases) {
        s_peer_left = c.bytes;
        chip_usart_set_rx_space_callback(0, refill_from_peer);
        // Starts as the opposite of the expected answer, so the check can't pass without the call.
        bool cleared = !c.cleared, empty = false;
        uint32_t ticks = 0;
        kernel_test::run_in_task([&] {
            zelk_hal_serial_set_hw_flow_control(handle_, ZelkHalSerialHwFlowControlRts);
            // The callback reports new room, so the first fill has to be made by hand.
            refill_from_peer();
            const uint32_t start = zelk_get_tick();
            cleared = zelk_hal_serial_clear(handle_, ZelkHalSerialDirectionRx);
            ticks = zelk_get_tick() - start;
            // The endless peer must be silenced first; only then can the second clear leave the
            // FIFO empty.
            chip_usart_set_rx_space_callback(0, nullptr);
            zelk_hal_serial_clear(handle_, ZelkHalSerialDirectionRx);
            empty = !zelk_hal_serial_rx_available(handle_);
            zelk_hal_serial_set_hw_flow_control(handle_, ZelkHalSerialHwFlowControlNone);
        });
        EXPECT_EQ(cleared, c.cleared) << c.peer;
        EXPECT_TRUE(empty) << c.peer;
        if(c.cleared) {
            // Success means that the clear went on until the peer had nothing left, not just until
            // one flush was done.
            EXPECT_EQ(s_peer_left, 0u) << c.peer;
        } else {
            // Giving up is allowed only after at least 5 ms of trying.
            EXPECT_GE(ticks, zelk_ms_to_ticks(5)) << c.peer;
        }
    }
}

// The measurement takes the first character after the request: a 0x55 sets
// the port to the rate it came at, anything else fails it, and a line that
// stays quiet fails it at the time limit. A character at a rate the port
// does not use arrives garbled.
TEST_F(SerialDma, AutoBaudRateMeasuresTheNextCharacter) {
    struct Case {
        int byte;  // sent again and again from another thread; -1: none
        bool ok;
    };
    // Bytes at a rate the port does not use arrive garbled.
    static uint8_t got[4];
    size_t received = 0;
    kernel_test::run_in_task([&] {
        // Eight times the sender's rate: one incoming bit lasts as long as eight bits of the port,
        // so characters are recognised but their values are wrong.
        zelk_hal_serial_set_baud_rate(handle_, 921600);
        const uint8_t sent[4] = {'H', 'e', 'y', '!'};
        chip_usart_receive_at(0, sent, sizeof(sent), 115200);
        while(received < sizeof(got) && zelk_hal_serial_rx_available(handle_)) {
            got[received++] = zelk_hal_serial_rx(handle_);
        }
    });
    EXPECT_EQ(received, 4u);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(got), 4), "Hey!");
    kernel_test::run_in_task([&] { zelk_hal_serial_set_baud_rate(handle_, 115200); });
    // One case each for a measured rate, a wrong character and a silent line.
    for(const Case c : {Case{0x55, true}, Case{0x41, false}, Case{-1, false}}) {
        // Lives in the loop body and is used by the peer thread through a reference, so the join
        // must come before the end of the pass.
        std::atomic<bool> done{false};
        bool ok = !c.ok;
        uint32_t cr2 = 0, rate = 0;
        // A host thread and not a kernel task, so it can send while the task is busy with the
        // measurement.
        std::thread peer([&] {
            const uint8_t byte = uint8_t(c.byte);
            // Repeats because only a character that starts after the request counts, and the
            // thread can't know when that is. For -1 the loop does not run at all.
            while(c.byte >= 0 && !done) {
                chip_usart_receive_at(0, &byte, 1, 460800);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        kernel_test::run_in_task([&] {
            ok = zelk_hal_serial_set_auto_baud_rate(handle_, ZelkHalSerialAutoBaudRateMode0x55Frame, 200);
            cr2 = chip_read32(CHIP_USART1_BASE + CHIP_USART_CR2);
            rate = zelk_hal_serial_get_baud_rate(handle_);
            // Drops the characters that the peer sent meanwhile.
            zelk_hal_serial_clear(handle_, ZelkHalSerialDirectionRx);
        });
        done = true;
        peer.join();
        EXPECT_EQ(ok, c.ok) << c.byte;
        // Mode 3 is the 0x55 frame; both it and the enable bit must still be set afterwards,
        // whether the measurement worked or not.
        EXPECT_EQ(cr2 & (CHIP_USART_CR2_ABRMOD_MASK | CHIP_USART_CR2_ABREN),
                  (3u << CHIP_USART_CR2_ABRMOD_SHIFT) | CHIP_USART_CR2_ABREN);
        if(c.ok) {
            // A measured rate is rounded to the port's divider, so 1% is allowed, which is 4608
            // baud.
            EXPECT_NEAR(double(rate), 460800.0, 460800.0 * 0.01);
        }
        // Back to a rate that differs from the peer's 460800, so the next case can't profit from
        // this one's result.
        kernel_test::run_in_task([&] { zelk_hal_serial_set_baud_rate(handle_, 115200); });
    }
}

}  // namespace
