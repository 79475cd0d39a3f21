// The hardware layer on the chip models: persistent block, calendar with
// sub-seconds and the offset, OTP records and device information, pin
// interrupts, the early log route. One device per test process, brought up
// the way start-up does it, in a fresh state folder.
#include <zelk_hal.h>
#include <zelk_hal_bus.h>
#include <zelk_hal_gpio.h>
#include <zelk_hal_nvm.h>
#include <zelk_hal_rtc.h>
#include <zelk_hal_serial.h>
#include <zelk_hal_version.h>

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

#include <chip/bus.h>
#include <chip/models.h>
#include <chip/regs.h>

#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts calls of the reset handler installed in SetUpTestSuite. The first test expects exactly
// one, so nothing that triggers a further reset may run before it.
std::atomic<int> s_resets{0};
// Lives as long as the process because the version layer is given its address. The dirty flag and
// the target 7 come back in the device information as "true" and "7".
const ZelkHalBuildRecord kBuild = {"abc1234",    "main", true,   "0.1.0",
                                   "2026-12-15", 7,      "kivo", "https://example.invalid/fw.git"};

// SetUpTestSuite runs once for the whole suite, so the device keeps its state from one test to the
// next. Order therefore matters: the blank OTP checks must precede the programming test, and the
// start value of the calendar must be read before a test sets the time.
class Hal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/hal_test_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        chip_set_state_folder(folder);
        chip_set_reset_handler([] { s_resets++; });
        // Capture is switched on before the init calls, since the first test looks for the lines
        // those calls log.
        chip_usart6_capture(true);
        runtime_test::start();
        zelk_hal_version_set_build_record(&kBuild);
        // HAL calls are made from a kernel task. The tests read their locals as soon as
        // run_in_task returns, so they depend on it returning only after the task body has
        // finished.
        kernel_test::run_in_task([] {
            zelk_hal_init_early();
            zelk_hal_init();
            zelk_hal_serial_control_set_logging_config(ZelkHalSerialIdUsart6, 230400);
        });
    }
};

// View of the persistent block in backup SRAM, past the HAL's own accessors. The tests rely on
// this layout: magic at byte 0, version at 4, flag word at 8, boot mode in byte 12.
volatile uint8_t* nvm_bytes() { return chip_memory(CHIP_BKPSRAM_BASE, 24); }
// Copies four bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The offset counts bytes, not words, and may be at most 20 in the 24-byte view.
uint32_t nvm_word(size_t offset) {
    uint32_t v;
    memcpy(&v, (const void*)(nvm_bytes() + offset), 4);
    return v;
}

TEST_F(Hal, EarlyInitLinesReachTheLogPort) {
    std::string log = chip_usart6_captured();
    // Each entry runs from the tag to the line end, so a longer or altered message does not match.
    // The search ignores the order in which the lines were logged.
    for(const char* line : {"[ZelkHalVersion] \x1b[0mOTP1: empty, OTP2: empty, OTP3: empty, OTP4: empty\r\n",
                            "[ZelkHalClock] \x1b[0mInit OK\r\n", "[ZelkHalNvm] \x1b[0mInit OK\r\n",
                            "[ZelkHalRtc] \x1b[0mInit OK\r\n", "[ZelkHalInterrupt] \x1b[0mInit OK\r\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    }
    // The flash's first start clears the PA15 pull-up option once, with a reset.
    EXPECT_EQ(s_resets.load(), 1);
    EXPECT_EQ(chip_read32(CHIP_FLASH_OPTR) & CHIP_FLASH_OPTR_PA15_PUPEN, 0u);
}

// Checks raw memory rather than the getters, which pins the stored layout as well as the values.
// It has to run before the tests that change flags or boot mode.
TEST_F(Hal, FreshPersistentBlockHasItsDefaults) {
    EXPECT_EQ(nvm_word(0), 0xB00B0005u);
    EXPECT_EQ(nvm_word(4), 1u);
    EXPECT_EQ(nvm_word(8), 0u);
    EXPECT_EQ(nvm_bytes()[12], ZelkHalNvmBootModeNormal);
}

TEST_F(Hal, FlagsAndBootModeAreStoredBitByBit) {
    bool debug = false, shipping = false;
    ZelkHalNvmBootMode mode = ZelkHalNvmBootModeNormal;
    kernel_test::run_in_task([&] {
        zelk_hal_nvm_set_flag(ZelkHalNvmFlagDebug);
        zelk_hal_nvm_set_flag(ZelkHalNvmFlagRebootIntoShippingMode);
        // Debug is cleared after a second flag was set, so a reset that wiped the whole word
        // instead of one bit would show up in the shipping flag.
        zelk_hal_nvm_reset_flag(ZelkHalNvmFlagDebug);
        debug = zelk_hal_nvm_is_flag_set(ZelkHalNvmFlagDebug);
        shipping = zelk_hal_nvm_is_flag_set(ZelkHalNvmFlagRebootIntoShippingMode);
        zelk_hal_nvm_set_boot_mode(ZelkHalNvmBootModeUpdate);
        mode = zelk_hal_nvm_get_boot_mode();
    });
    EXPECT_FALSE(debug);
    EXPECT_TRUE(shipping);
    EXPECT_EQ(mode, ZelkHalNvmBootModeUpdate);
    // Comparing the whole word shows that the shipping bit is the only one left; each flag's enum
    // value is its bit position.
    EXPECT_EQ(nvm_word(8), 1u << ZelkHalNvmFlagRebootIntoShippingMode);
    EXPECT_EQ(nvm_bytes()[12], 1);
}

TEST_F(Hal, HeaderMismatchResetsTheBlock) {
    struct Case {
        uint32_t magic, version;
        bool kept;
    };
    // Only a header with both the right magic and the right version keeps the contents; a mismatch
    // in either one alone must bring back the defaults.
    for(Case c : {Case{0xB00B0005u, 1, true}, Case{0xB00B0005u, 2, false}, Case{0xDEADBEEFu, 1, false}}) {
        kernel_test::run_in_task([&] {
            zelk_hal_nvm_reset();
            // A non-zero flag word and boot mode are stored first, because kept data could not be
            // told from defaults otherwise.
            zelk_hal_nvm_set_flag(ZelkHalNvmFlagDebug);
            zelk_hal_nvm_set_boot_mode(ZelkHalNvmBootModeUpdate);
        });
        // The header is overwritten directly in memory, then the early init runs again and has to
        // judge it as it would after a restart.
        memcpy((void*)nvm_bytes(), &c.magic, 4);
        memcpy((void*)(nvm_bytes() + 4), &c.version, 4);
        kernel_test::run_in_task([] { zelk_hal_nvm_init_early(); });
        EXPECT_EQ(nvm_word(0), 0xB00B0005u);
        EXPECT_EQ(nvm_word(4), 1u);
        // The Debug flag makes this word non-zero if the block survived, while a reset leaves it
        // at 0.
        EXPECT_EQ(nvm_word(8) != 0, c.kept) << c.version;
        EXPECT_EQ(nvm_bytes()[12], c.kept ? 1 : 0) << c.version;
    }
    // The last case may leave anything behind, so the block is put back to its defaults for the
    // tests that follow.
    kernel_test::run_in_task([] {
        zelk_hal_nvm_reset();
        zelk_hal_nvm_init_early();
    });
}

// Reads the calendar in a task of its own. The result starts zeroed, so a read that fills in
// nothing gives year 0 rather than stray stack data.
DateTime read_clock() {
    DateTime now{};
    kernel_test::run_in_task([&] { zelk_hal_rtc_get_datetime(&now); });
    return now;
}

TEST_F(Hal, FirstStartSetsTheCalendarToItsStartValue) {
    DateTime now = read_clock();
    EXPECT_EQ(now.year, 2025);
    EXPECT_EQ(now.month, 1);
    EXPECT_EQ(now.day, 1);
    EXPECT_EQ(now.hour, 0);
    EXPECT_EQ(now.minute, 0);
    // Allows for the time spent since init, so this test must run within a few seconds of
    // start-up.
    EXPECT_LE(now.second, 5);
    // Weekdays count from Monday as 1: 1 January 2025 was a Wednesday, hence 3. The 2 set for 15
    // December 2026 in the next test is a Tuesday.
    EXPECT_EQ(now.weekday, 3);
    EXPECT_EQ(chip_read32(CHIP_TAMP_BKP0R), 0x10F1u);
}

TEST_F(Hal, SetTimeReadsBackWithSubSecondSteps) {
    DateTime set{};
    set.year = 2026;
    set.month = 12;
    set.day = 15;
    set.hour = 12;
    set.minute = 34;
    set.second = 56;
    set.millis = 500;
    set.weekday = 2;
    DateTime now{};
    // Setting and reading share one task to keep the gap between them small; the millisecond
    // bounds below leave only a few steps of room.
    kernel_test::run_in_task([&] {
        zelk_hal_rtc_set_datetime(&set);
        zelk_hal_rtc_get_datetime(&now);
    });
    EXPECT_EQ(now.hour, 12);
    EXPECT_EQ(now.minute, 34);
    EXPECT_EQ(now.second, 56);
    // 129 steps of 1/256 s into the second (503 ms), a step later at most.
    EXPECT_GE(now.millis, 503);
    // This is step 131 rounded down: 131 * 1000 / 256 = 511.7. Step 130 reads as 507.
    EXPECT_LE(now.millis, 511);
    EXPECT_EQ(now.weekday, 2);
    // Milliseconds are whole steps rounded down: (steps * 1000) / 256.
    for(int i = 0; i < 20; ++i) {
        // Each pass goes through a new task, so the readings can fall on different steps. The
        // highest value that can pass is 255 * 1000 / 256 = 996.
        DateTime t = read_clock();
        bool on_step = false;
        for(int step = 0; step < 256; ++step) on_step = on_step || step * 1000 / 256 == t.millis;
        EXPECT_TRUE(on_step) << t.millis;
    }
}

// Builds the header shared by the OTP records, with the two magic bytes first and the block index
// in byte 2. The rest stays zero for the caller to fill in. The size must be at least 4, as the
// header bytes are written unchecked.
std::vector<uint8_t> record(uint8_t index, size_t size) {
    std::vector<uint8_t> r(size, 0);
    r[0] = 0x13;
    r[1] = 0x37;
    r[2] = index;
    r[3] = 1;
    return r;
}

// Keeps the pairs in the order they arrive, because the tests check positions as well as values.
// If a key came twice, get would return the first one.
struct Keys {
    std::vector<std::pair<std::string, std::string>> all;
    std::string get(const std::string& key) const {
        for(const auto& [k, v] : all) {
            if(k == key) return v;
        }
        // Differs from the "null" reported for blank records, so an absent key cannot pass for an
        // empty one.
        return "<missing>";
    }
};

// Collects the device information with the given separator between key parts. The callback has no
// captures, so it reaches the result through the context pointer; the strings are copied, and the
// pointers need to be valid only during the call.
Keys info(char sep) {
    Keys keys;
    kernel_test::run_in_task([&] {
        zelk_hal_info_get(
            [](const char* key, const char* value, bool last, void* context) {
                // The call with last set is taken as the end mark and not stored, so the 30
                // entries expected below do not include it.
                if(!last) static_cast<Keys*>(context)->all.emplace_back(key, value);
            },
            sep, &keys);
    });
    return keys;
}

TEST_F(Hal, BlankOtpGivesEmptyIdentity) {
    Keys keys = info('.');
    // Fatal on purpose: the checks below index into the list and would read past its end if it
    // were short.
    ASSERT_EQ(keys.all.size(), 30u);
    EXPECT_EQ(keys.all[0].first, "u5.firmware.commit.hash");
    EXPECT_EQ(keys.all[1].first, "u5.firmware.branch.name");
    EXPECT_EQ(keys.get("u5.firmware.commit.dirty"), "true");
    EXPECT_EQ(keys.get("u5.firmware.target"), "7");
    EXPECT_EQ(keys.get("u5.otp1.valid"), "false");
    EXPECT_EQ(keys.get("u5.otp1.model"), "Unknown");
    EXPECT_EQ(keys.get("u5.otp3.pubkey"), "null");
    EXPECT_EQ(keys.get("u5.otp4.mcu_uid"), "null");
    EXPECT_EQ(keys.get("u5.otp4.otp1_sig"), "null");
    EXPECT_EQ(keys.get("u5.otp4.otp2_sig"), "null");
    // 24 hex digits stand for a 12-byte identifier.
    EXPECT_EQ(keys.get("u5.hardware.uid").size(), 24u);
    // Without OTP1 the address falls back to one with this fixed prefix. The first nine characters
    // are three bytes with their colons.
    EXPECT_EQ(keys.get("u5.usb.mac").substr(0, 9), "02:4b:56:");
    uint8_t target = 0;
    kernel_test::run_in_task([&] { target = zelk_hal_version_get_hw_target(); });
    EXPECT_EQ(target, 7);  // the firmware's own without OTP1
    // The separator also selects key names: "commit.hash" and "branch.name" shorten to "commit"
    // and "branch" in the underscore form, while "commit.dirty" keeps both parts.
    Keys underscored = info('_');
    ASSERT_EQ(underscored.all.size(), 30u);
    EXPECT_EQ(underscored.all[0].first, "u5_firmware_commit");
    EXPECT_EQ(underscored.all[1].first, "u5_firmware_branch");
    EXPECT_EQ(underscored.all[2].first, "u5_firmware_commit_dirty");
    EXPECT_EQ(underscored.all[29].first, "u5_otp4_otp2_sig");
}

TEST_F(Hal, ProgrammedRecordsAreValidatedByMagicAndIndex) {
    std::vector<uint8_t> otp1 = record(1, 26);
    // OTP1 holds the MAC address in bytes 8 to 13, the eight-character model name in 14 to 21, the
    // version in 22 and the target in 23. The expected keys below come from these bytes.
    memcpy(&otp1[8], "\xaa\xbb\xcc\x01\x02\x03", 6);
    memcpy(&otp1[14], "KIVO0001", 8);
    otp1[22] = 3;
    otp1[23] = 9;
    std::vector<uint8_t> otp2_wrong_index = record(3, 10);  // magic right, index wrong
    std::vector<uint8_t> otp3 = record(3, 61);
    otp3[4] = 1;
    // The key fills bytes 5 to 60, the rest of the 61-byte record, after the curve number in byte
    // 4. Its 56 bytes print as 112 hex digits starting 00010203.
    for(int i = 0; i < 56; ++i) otp3[5 + i] = (uint8_t)i;
    bool ok1 = false, ok2 = false, ok3 = false, again = true;
    kernel_test::run_in_task([&] {
        ok1 = zelk_hal_flash_otp_program(ZelkHalOtpBlockOtp1, otp1.data(), otp1.size());
        // Programming succeeds although the index is wrong: the record is judged when the version
        // layer reads it, not when it is written.
        ok2 = zelk_hal_flash_otp_program(ZelkHalOtpBlockOtp2, otp2_wrong_index.data(), otp2_wrong_index.size());
        ok3 = zelk_hal_flash_otp_program(ZelkHalOtpBlockOtp3, otp3.data(), otp3.size());
        again = zelk_hal_flash_otp_program(ZelkHalOtpBlockOtp1, otp1.data(), otp1.size());
        // Start-up found the blocks blank, so the version layer is initialised again to pick up
        // the new records. The log line checked at the end comes from this second pass.
        zelk_hal_version_init();
    });
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
    EXPECT_TRUE(ok3);
    EXPECT_FALSE(again);  // OTP is written once
    // 26 bytes take two quad-words; the rest of the second is padded with 0xFF.
    const volatile uint8_t* block1 = chip_memory(CHIP_OTP_BASE, 128);
    EXPECT_EQ(block1[23], otp1[23]);
    for(int i = 26; i < 32; ++i) EXPECT_EQ(block1[i], 0xFF) << i;
    Keys keys = info('.');
    EXPECT_EQ(keys.get("u5.otp1.valid"), "true");
    EXPECT_EQ(keys.get("u5.otp1.model"), "KIVO0001");
    EXPECT_EQ(keys.get("u5.otp1.version"), "3");
    EXPECT_EQ(keys.get("u5.otp1.target"), "9");
    EXPECT_EQ(keys.get("u5.usb.mac"), "aa:bb:cc:01:02:03");
    // A record with the wrong index counts as not valid here, and the log line below reports it as
    // empty.
    EXPECT_EQ(keys.get("u5.otp2.valid"), "false");
    EXPECT_EQ(keys.get("u5.otp3.valid"), "true");
    EXPECT_EQ(keys.get("u5.otp3.curve"), "1");
    EXPECT_EQ(keys.get("u5.otp3.pubkey").substr(0, 8), "00010203");
    EXPECT_EQ(keys.get("u5.otp3.pubkey").size(), 112u);
    EXPECT_NE(chip_usart6_captured().find("OTP1: valid, OTP2: empty, OTP3: valid, OTP4: empty"), std::string::npos);
}

// The count is never cleared, so each expectation in the test below is the running total.
std::atomic<int> s_pin_calls{0};

TEST_F(Hal, PinInterruptsCallTheCallbackPerEdge) {
    const GpioPin* pin = &gpio_917_irq;  // PA0
    kernel_test::run_in_task([&] {
        zelk_hal_gpio_init(pin, GpioModeInterruptRiseFall, GpioPullNo, GpioSpeedLow);
        zelk_hal_gpio_add_int_callback(
            pin, [](void*) { s_pin_calls++; }, nullptr);
    });
    // Lets 5 ms pass in a task so that the interrupt has been handled before the count is read.
    auto settle = [] { kernel_test::run_in_task([] { zelk_delay_ms(5); }); };
    // The arguments are port, pin and level, with port 0 for PA and port 2 for PC.
    chip_gpio_drive(0, 0, true);
    settle();
    EXPECT_EQ(s_pin_calls.load(), 1);
    chip_gpio_drive(0, 0, false);
    settle();
    EXPECT_EQ(s_pin_calls.load(), 2);
    // Both edges pending at once: two calls in one interrupt.
    kernel_test::run_in_task([&] {
        // Masking the pin keeps the rising and the falling edge pending until it is enabled again,
        // which takes the count from 2 to 4.
        zelk_hal_gpio_disable_int_callback(pin);
        chip_gpio_drive(0, 0, true);
        chip_gpio_drive(0, 0, false);
        zelk_hal_gpio_enable_int_callback(pin);
        zelk_delay_ms(5);
    });
    EXPECT_EQ(s_pin_calls.load(), 4);
    // Masked: no calls; removed: free for another port's pin 0.
    kernel_test::run_in_task([&] { zelk_hal_gpio_disable_int_callback(pin); });
    chip_gpio_drive(0, 0, true);
    settle();
    EXPECT_EQ(s_pin_calls.load(), 4);
    kernel_test::run_in_task([&] {
        // Pins with the same number share one interrupt line across ports, so PA0 has to give up
        // its callback before PC0 can take the line.
        zelk_hal_gpio_remove_int_callback(pin);
        zelk_hal_gpio_init(&gpio_back_display_vcc_en, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);  // PC0
        zelk_hal_gpio_add_int_callback(
            &gpio_back_display_vcc_en, [](void*) { s_pin_calls += 10; }, nullptr);
    });
    chip_gpio_drive(2, 0, true);
    settle();
    // This callback adds 10 so that it can be told from the first: 4 + 10 = 14. The edge PA0 saw
    // while masked must not reach the new owner, or the total would be higher.
    EXPECT_EQ(s_pin_calls.load(), 14);
}

std::atomic<int> s_request_calls{0};

// The link's request line: the handler detaches itself on the first edge and
// a resync arms it again. An edge that arrives in between, while the line is
// masked, must still start the next resync once the line is armed again.
TEST_F(Hal, AnEdgeWhileThePinWasDisarmedIsDeliveredWhenItIsArmedAgain) {
    const GpioPin* pin = &gpio_back_display_fr;  // PC5
    // Arming repeats the pin setup as well as adding the callback, so neither step may drop an
    // edge that is already pending.
    auto arm = [pin] {
        zelk_hal_gpio_init(pin, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
        zelk_hal_gpio_add_int_callback(
            pin, [](void*) { s_request_calls++; }, nullptr);
    };
    bool delivered = false;
    kernel_test::run_in_task([&] {
        // The line has to idle high before it is armed, so that the later drop is a real falling
        // edge.
        chip_gpio_drive(2, 5, true);
        arm();
        zelk_hal_gpio_remove_int_callback(pin);  // what the handler does
        chip_gpio_drive(2, 5, false);            // the peer's request, while disarmed
        chip_gpio_drive(2, 5, true);
        EXPECT_EQ(s_request_calls.load(), 0);
        arm();
        // The unsigned difference stays right if the tick counter wraps, and the 2000-tick limit
        // turns a lost edge into a failed check instead of a hang.
        const uint32_t start = zelk_get_tick();
        while(s_request_calls.load() == 0 && zelk_get_tick() - start < 2000) zelk_delay_ms(1);
        // Exactly one call is wanted: the line fell once, and the rise after it is not an armed
        // edge.
        delivered = s_request_calls.load() == 1;
        zelk_hal_gpio_remove_int_callback(pin);
    });
    EXPECT_TRUE(delivered) << s_request_calls.load() << " calls";
}

TEST_F(Hal, LogFollowsTheSerialPortItIsConfiguredFor) {
    ZelkHalSerialHandle* handle = nullptr;
    ZelkHalSerialHandle* second = nullptr;
    std::string while_acquired;
    kernel_test::run_in_task([&] {
        handle = zelk_hal_serial_control_acquire(ZelkHalSerialIdUsart6);
        // The port has one owner at a time, so a second acquire gets no handle until the first is
        // released.
        second = zelk_hal_serial_control_acquire(ZelkHalSerialIdUsart6);
        zelk_hal_serial_init(handle, 115200);  // the user's own configuration
    });
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(second, nullptr);
    chip_usart6_capture(true);
    // While a user holds the port, log text must not mix with the user's data, so the line may not
    // appear there.
    kernel_test::run_in_task([&] { ZELK_LOG_I("Test", "while acquired"); });
    EXPECT_EQ(chip_usart6_captured().find("while acquired"), std::string::npos);
    kernel_test::run_in_task([&] {
        // Releasing hands the port back to the log without a new logging configuration call, even
        // though the user had changed its settings.
        zelk_hal_serial_control_release(handle);
        ZELK_LOG_I("Test", "after release");
    });
    EXPECT_NE(chip_usart6_captured().find("after release"), std::string::npos);
    uint32_t baud = 0;
    kernel_test::run_in_task([&] {
        ZelkHalSerialHandle* h = zelk_hal_serial_control_acquire(ZelkHalSerialIdUsart2);
        zelk_hal_serial_init(h, 115200);
        zelk_hal_serial_set_baud_rate(h, 230400);
        baud = zelk_hal_serial_get_baud_rate(h);
        zelk_hal_serial_control_release(h);
    });
    // The 1% tolerance, 2304 baud either way, leaves room for a real rate that comes from a
    // whole-number clock divider.
    EXPECT_NEAR((double)baud, 230400.0, 230400 * 0.01);
}

}  // namespace

namespace {

// A register device on I2C1 that records the bus traffic.
struct Recorder {
    int starts = 0;
    std::vector<uint8_t> written;
    // Wraps from 255 to 0, so a long read returns its own byte index modulo 256.
    uint8_t next = 0;
};
// At namespace scope because the device callbacks capture nothing, and because the device stays
// attached after the test ends.
Recorder s_rec;

TEST_F(Hal, I2cChunksLongReadsAndSurvivesAbsentDevices) {
    // The model takes the plain 7-bit address, while the HAL calls expect it shifted left by one:
    // 0x29 becomes 0x52.
    chip_i2c_attach({0x29, [](bool) { s_rec.starts++; },
                     [](uint8_t b) {
                         s_rec.written.push_back(b);
                         return true;
                     },
                     [] { return s_rec.next++; }, [] {}});
    std::vector<uint8_t> data(300);
    bool read_ok = false, absent = true, after = false, reg16 = false;
    kernel_test::run_in_task([&] {
        zelk_hal_i2c_acquire(&zelk_hal_i2c_handle_1);
        read_ok = zelk_hal_i2c_rx(&zelk_hal_i2c_handle_1, 0x29 << 1, data.data(), data.size(), 100);
        uint8_t byte;
        // Nothing is attached at 0x50. The call must fail and leave the bus usable for the next
        // access to 0x29.
        absent = zelk_hal_i2c_read_reg_8(&zelk_hal_i2c_handle_1, 0x50 << 1, 0x00, &byte, 100);
        after = zelk_hal_i2c_read_reg_8(&zelk_hal_i2c_handle_1, 0x29 << 1, 0x10, &byte, 100);
        reg16 = zelk_hal_i2c_write_reg_16(&zelk_hal_i2c_handle_1, 0x29 << 1, 0x07, 0x1234, 100);
        zelk_hal_i2c_release(&zelk_hal_i2c_handle_1);
    });
    EXPECT_TRUE(read_ok);
    // Byte 255 is followed by 0 again at index 256, just after the chunk boundary, so a byte lost
    // or repeated between the chunks shifts the rest. The first mismatch ends the test, avoiding
    // hundreds of reports.
    for(size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], (uint8_t)i) << i;
    EXPECT_FALSE(absent);  // not acknowledged
    EXPECT_TRUE(after);    // and the bus still works
    EXPECT_TRUE(reg16);
    // One start for the 300-byte read (255 with reload, then 45), then one
    // each for the register read's write and read and for the write.
    EXPECT_EQ(s_rec.starts, 4);
    ASSERT_EQ(s_rec.written.size(), 4u);
    EXPECT_EQ(s_rec.written[0], 0x10);
    // The 16-bit value goes out high byte first after its register number: 0x1234 becomes 0x12,
    // 0x34.
    EXPECT_EQ(std::vector<uint8_t>(s_rec.written.begin() + 1, s_rec.written.end()),
              (std::vector<uint8_t>{0x07, 0x12, 0x34}));
}

TEST_F(Hal, I2cWriteRefusedAtItsLastByteFails) {
    // A target that acknowledges its address but not the data byte, as a
    // register read's one-byte register number would be refused.
    static int accepted = 0;
    // The counter is the number of data bytes still to be acknowledged. It keeps falling below
    // zero once bytes are refused, so each case sets it afresh. It is static so that the callback
    // can use it without a capture.
    chip_i2c_attach({0x2A, [](bool) {}, [](uint8_t) { return accepted-- > 0; }, [] { return (uint8_t)0x5A; }, [] {}});
    bool register_read = true, write_last_refused = true, write_ok = false, after = false;
    uint8_t byte = 0;
    kernel_test::run_in_task([&] {
        zelk_hal_i2c_acquire(&zelk_hal_i2c_handle_1);
        accepted = 0;
        register_read = zelk_hal_i2c_read_reg_8(&zelk_hal_i2c_handle_1, 0x2A << 1, 0x10, &byte, 100);
        accepted = 1;  // the register number, not the value
        write_last_refused = zelk_hal_i2c_write_reg_8(&zelk_hal_i2c_handle_1, 0x2A << 1, 0x10, 0x01, 100);
        // A register write sends two bytes, number and value, so two acknowledgements let it
        // succeed.
        accepted = 2;
        write_ok = zelk_hal_i2c_write_reg_8(&zelk_hal_i2c_handle_1, 0x2A << 1, 0x10, 0x01, 100);
        // A register read sends only the register number, so one is enough. This also shows that
        // the earlier refusals did not leave the bus stuck.
        accepted = 1;
        after = zelk_hal_i2c_read_reg_8(&zelk_hal_i2c_handle_1, 0x2A << 1, 0x10, &byte, 100);
        zelk_hal_i2c_release(&zelk_hal_i2c_handle_1);
    });
    chip_i2c_detach(0x2A);
    EXPECT_FALSE(register_read);
    EXPECT_FALSE(write_last_refused);
    EXPECT_TRUE(write_ok);
    EXPECT_TRUE(after);
    EXPECT_EQ(byte, 0x5A);
}

TEST_F(Hal, DmaPoolHandsOutTwelveChannels) {
    // The log port (USART6) holds two channels, the highest ones, for its
    // DMA, and the audio interface the next one.
    std::vector<uint32_t> got;
    bool thirteenth = true, again = false;
    uint32_t reused = 99;
    kernel_test::run_in_task([&] {
        uint32_t c;
        while(got.size() < 12 && zelk_hal_dma_allocate_gpdma_channel(&c)) got.push_back(c);
        // The pool is empty by now, so this request must fail whatever number of channels the loop
        // obtained.
        thirteenth = zelk_hal_dma_allocate_gpdma_channel(&c);
        // With one channel returned to an empty pool, the next request can only get that same one:
        // got[3], which is channel 5.
        zelk_hal_dma_free_gpdma_channel(got[3]);
        again = zelk_hal_dma_allocate_gpdma_channel(&reused);
        // Also gives back the channel held in reused, as it equals got[3]; freeing reused
        // separately would free it twice.
        for(uint32_t ch : got) zelk_hal_dma_free_gpdma_channel(ch);
    });
    // Twelve less the three already held leaves 9, handed out from the highest number down: 8 to
    // 0.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got.front(), 8u);
    EXPECT_EQ(got.back(), 0u);
    EXPECT_FALSE(thirteenth);
    EXPECT_TRUE(again);
    EXPECT_EQ(reused, got[3]);
}

TEST_F(Hal, MovingTheOffsetMovesTheCalendarAndSurvivesARestart) {
    time_t before = 0, after = 0;
    kernel_test::run_in_task([&] { before = zelk_hal_rtc_get_timestamp(); });
    // Adds one day in milliseconds to the present offset instead of replacing it, so the clock
    // moves on from its current time.
    chip_rtc_set_offset_ms(chip_rtc_get_offset_ms() + 86400000LL);
    kernel_test::run_in_task([&] { after = zelk_hal_rtc_get_timestamp(); });
    // The two seconds of slack cover the time that passes between the two readings.
    EXPECT_GE(after - before, 86400);
    EXPECT_LE(after - before, 86402);
    // A restart of the process keeps the backup domain: no start value again.
    // (Last test of the suite: the other models restart at power-on state.)
    chip_models_reset_for_test();
    kernel_test::run_in_task([] {
        zelk_hal_rtc_init_early();
        zelk_hal_rtc_init();
    });
    time_t restarted = 0;
    kernel_test::run_in_task([&] { restarted = zelk_hal_rtc_get_timestamp_ms() / 1000; });
    // Had the start value been written again, the clock would have dropped back to 2025, far below
    // the earlier reading.
    EXPECT_GE(restarted, after);
    EXPECT_LE(restarted, after + 2);
}

// After the restart above: the models start at power-on state again.
TEST_F(Hal, ASecondBankImageIsTakenOnlyAtTheResetAfterTheSwap) {
    // Flash is read in 32-bit words, and the last copy is cut to the bytes still wanted. For 16405
    // bytes, the word at 16404 supplies just one.
    auto read_bytes = [](uint32_t address, size_t size) {
        std::vector<uint8_t> bytes(size);
        for(size_t i = 0; i < size; i += 4) {
            const uint32_t word = chip_read32(address + uint32_t(i));
            memcpy(bytes.data() + i, &word, std::min<size_t>(4, size - i));
        }
        return bytes;
    };
    std::vector<uint8_t> image(8192 * 2 + 21);  // past a page boundary, a short last quad-word
    for(size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
    const uint32_t other = zelk_hal_flash_other_bank_address();
    // The start of the running image is saved before anything is written, to follow it through the
    // swap and the reset.
    const std::vector<uint8_t> running = read_bytes(CHIP_FLASH_BASE, 64);
    bool erased = false, programmed = false, onto_written = true, beyond = true, swapped = false;
    kernel_test::run_in_task([&] {
        // Erasing has to come first, since programming over written cells is refused, as the
        // second write at offset 16 shows.
        erased = zelk_hal_flash_erase_other_bank();
        programmed = zelk_hal_flash_program_other_bank(0, image.data(), image.size());
        onto_written = zelk_hal_flash_program_other_bank(16, image.data(), 16);
        // Starts 16 bytes before the end of the bank with 32 bytes to write, so the second half
        // would lie outside it.
        beyond = zelk_hal_flash_program_other_bank(zelk_hal_flash_bank_size() - 16, image.data(), 32);
        swapped = zelk_hal_flash_swap_banks();
    });
    EXPECT_TRUE(erased);
    EXPECT_TRUE(programmed);
    EXPECT_FALSE(onto_written);  // only erased cells take a quad-word
    EXPECT_FALSE(beyond);
    EXPECT_TRUE(swapped);
    std::vector<uint8_t> padded = image;
    // 16405 bytes fill 1025 quad-words and leave 5 bytes over; 11 bytes of 0xFF complete the last
    // one.
    padded.resize(image.size() + 11, 0xFF);
    EXPECT_EQ(read_bytes(other, padded.size()), padded);
    // The quad-word after the image must still read as erased, so programming wrote nothing past
    // the padding.
    EXPECT_EQ(read_bytes(other + uint32_t(padded.size()), 16), std::vector<uint8_t>(16, 0xFF));
    // The option byte is read at reset: until then the running image stays where it is.
    EXPECT_TRUE(chip_read32(CHIP_FLASH_OPTR) & CHIP_FLASH_OPTR_SWAP_BANK);
    EXPECT_EQ(read_bytes(CHIP_FLASH_BASE, 64), running);
    chip_models_reset_for_test();
    // After the reset the banks have changed places: the new image answers at the flash base and
    // the old one at the other bank's address.
    EXPECT_EQ(read_bytes(CHIP_FLASH_BASE, image.size()), image);
    EXPECT_EQ(read_bytes(other, 64), running);
}

}  // namespace
