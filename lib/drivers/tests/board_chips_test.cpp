// The board's chip drivers and the hardware layer's audio and light-sensor
// modules on them, against the chip models of the board: charger, light
// sensor, amplifier, OLED controller and the audio interface. One device
// per test process, brought up the way start-up does it.
#include <bh1730.h>
#include <bq25798.h>
#include <ns4168.h>
#include <ssd1320.h>

#include <zelk_hal.h>
#include <zelk_hal_bus.h>
#include <zelk_hal_gpio.h>
#include <zelk_hal_light_sensor.h>
#include <zelk_hal_sai.h>

#include <zelk/core/kernel.h>

#include <board/amplifier.h>
#include <board/charger.h>
#include <board/light_sensor.h>
#include <board/oled.h>

#include <chip/bus.h>
#include <chip/models.h>
#include <chip/regs.h>
#include <chip/reset.h>

#include <kernel/kernel.h>

#include "log_capture.h"
#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <lodepng.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

namespace {

class BoardChips : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool started = false;
        if(started) return;
        started = true;
        char folder[] = "/tmp/board_chips_test_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        chip_set_state_folder(folder);
        chip_set_reset_handler([] {});
        board_charger_attach();
        board_light_sensor_attach();
        board_amplifier_attach();
        board_oled_attach();
        runtime_test::start();
        s_log = new log_capture::LogCapture(ZelkLogLevelDebug);
        kernel_test::run_in_task([] {
            zelk_hal_init_early();
            zelk_hal_init();
        });
    }

    void SetUp() override {
        board_charger_set_present(true);
        board_charger_fail_next(0);
        board_charger_set_vbus(false, 0);
        board_charger_set_battery(true, 3800);
        board_charger_set_action_handler([](BoardChargerAction action) {
            std::lock_guard<std::mutex> guard(s_actions_lock);
            s_actions.push_back(action);
        });
        std::lock_guard<std::mutex> guard(s_actions_lock);
        s_actions.clear();
    }

    // Runs `body` with the I2C bus held, as the power service does.
    static void on_bus(const std::function<void(ZelkHalI2cBusHandle*)>& body) {
        kernel_test::run_in_task([&] {
            zelk_hal_i2c_acquire(&zelk_hal_i2c_handle_1);
            body(&zelk_hal_i2c_handle_1);
            zelk_hal_i2c_release(&zelk_hal_i2c_handle_1);
        });
    }

    static uint16_t reg16(uint8_t reg) {
        BoardChargerView v = board_charger_view();
        return (uint16_t)(v.registers[reg] << 8 | v.registers[reg + 1]);
    }

    static std::vector<BoardChargerAction> actions() {
        std::lock_guard<std::mutex> guard(s_actions_lock);
        return s_actions;
    }

    static log_capture::LogCapture* s_log;
    static std::mutex s_actions_lock;
    static std::vector<BoardChargerAction> s_actions;
};

log_capture::LogCapture* BoardChips::s_log = nullptr;
std::mutex BoardChips::s_actions_lock;
std::vector<BoardChargerAction> BoardChips::s_actions;

// ---------------------------------------------------------------------------
// Charger

TEST_F(BoardChips, ChargerIsFoundByItsPartNumberAndNotWhenAbsent) {
    bool found = false, absent = true;
    on_bus([&](ZelkHalI2cBusHandle* h) { found = bq25798_init(h); });
    board_charger_set_present(false);
    on_bus([&](ZelkHalI2cBusHandle* h) { absent = bq25798_init(h); });
    EXPECT_TRUE(found);
    EXPECT_FALSE(absent);
    EXPECT_TRUE(s_log->has('I', "bq25798", "ret: 1 pn: 3 rev: 1"));
    EXPECT_TRUE(s_log->has('I', "bq25798", "ret: 0 pn: 0 rev: 0"));
}

TEST_F(BoardChips, ChargerLimitSettersWriteTheirRegistersUpToTheLimits) {
    struct Case {
        const char* what;
        bool (*set)(ZelkHalI2cBusHandle*, uint16_t);
        uint16_t value;
        uint8_t reg;
        uint16_t expected;
    };
    const Case cases[] = {
        {"input 3300", bq25798_set_input_current_limit, 3300, 0x06, 330},
        {"input 500", bq25798_set_input_current_limit, 500, 0x06, 50},
        {"input 0", bq25798_set_input_current_limit, 0, 0x06, 0},
        {"charge current 5000", bq25798_set_charge_current_limit, 5000, 0x03, 500},
        {"charge current 1500", bq25798_set_charge_current_limit, 1500, 0x03, 150},
        {"charge current 1505", bq25798_set_charge_current_limit, 1505, 0x03, 150},
        {"charge voltage 4200", bq25798_set_charge_voltage_limit, 4200, 0x01, 420},
        {"charge voltage 3000", bq25798_set_charge_voltage_limit, 3000, 0x01, 300},
    };
    for(const Case& c : cases) {
        bool ok = false;
        on_bus([&](ZelkHalI2cBusHandle* h) { ok = c.set(h, c.value); });
        EXPECT_TRUE(ok) << c.what;
        EXPECT_EQ(reg16(c.reg), c.expected) << c.what;
    }
    // A glitch on the bus: the write fails, is reported and logged.
    board_charger_fail_next(1);
    bool ok = true;
    on_bus([&](ZelkHalI2cBusHandle* h) { ok = bq25798_set_input_current_limit(h, 1000); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(s_log->has('E', "bq25798", "Input current limit failed"));
}

TEST_F(BoardChips, ChargerConfigurationAndResetReachTheChip) {
    bool configured = false, reset = false;
    on_bus([&](ZelkHalI2cBusHandle* h) { configured = bq25798_set_cfg(h); });
    BoardChargerView v = board_charger_view();
    EXPECT_TRUE(configured);
    EXPECT_EQ(v.registers[0x10] & 0x07, 0);  // watchdog off
    EXPECT_EQ(v.registers[0x28], 0xFE);
    EXPECT_EQ(v.registers[0x29], 0xFF);
    EXPECT_EQ(v.registers[0x2A], 0xFF);
    EXPECT_EQ(v.registers[0x2B], 0xFF);
    EXPECT_EQ(v.registers[0x2E], 0x80);
    EXPECT_EQ(v.registers[0x11], 0x00);
    EXPECT_EQ(v.registers[0x12] & 0x10, 0x10);
    EXPECT_EQ(v.registers[0x14] & 0xA2, 0xA0);
    EXPECT_EQ(v.registers[0x17], 0x72);
    EXPECT_EQ(v.registers[0x18], 0x34);
    EXPECT_EQ(reg16(0x06), 50);
    EXPECT_TRUE(v.adc_on);
    on_bus([&](ZelkHalI2cBusHandle* h) { reset = bq25798_reset(h); });
    EXPECT_TRUE(reset);
    EXPECT_EQ(board_charger_view().registers[0x28], 0x00);  // masks back to their default
    EXPECT_EQ(reg16(0x06), 300);
    // A chip that answers nothing: the configuration reports it.
    board_charger_set_present(false);
    on_bus([&](ZelkHalI2cBusHandle* h) { configured = bq25798_set_cfg(h); });
    EXPECT_FALSE(configured);
    EXPECT_TRUE(s_log->has('E', "bq25798", "Configuration failed"));
}

TEST_F(BoardChips, PowerSwitchSetsItsBitsAndKeepsTheOthers) {
    struct Case {
        Bq25798PowerSwitch mode;
        std::optional<BoardChargerAction> action;
    };
    const Case cases[] = {
        {Bq25798PowerIdle, std::nullopt},
        {Bq25798PowerShutdown, BoardChargerAction::Shutdown},
        {Bq25798PowerOff, BoardChargerAction::ShipMode},
        {Bq25798PowerReset, BoardChargerAction::PowerReset},
    };
    for(const Case& c : cases) {
        SetUp();
        bool ok = false;
        on_bus([&](ZelkHalI2cBusHandle* h) {
            bq25798_write_reg_8(h, 0x11, 0xC0);
            ok = bq25798_power_switch(h, c.mode);
        });
        EXPECT_TRUE(ok) << c.mode;
        // The chip clears the switch field once it acts; the other bits stay.
        EXPECT_EQ(board_charger_view().registers[0x11], 0xC1) << c.mode;
        std::vector<BoardChargerAction> seen = actions();
        if(c.action) {
            ASSERT_EQ(seen.size(), 1u) << c.mode;
            EXPECT_EQ(seen[0], *c.action) << c.mode;
        } else {
            EXPECT_TRUE(seen.empty()) << c.mode;
        }
    }
}

TEST_F(BoardChips, ShipModeWaitsForUsbToGoAndAFailedWriteIsReported) {
    board_charger_set_vbus(true, 5000);
    on_bus([&](ZelkHalI2cBusHandle* h) { EXPECT_TRUE(bq25798_power_switch(h, Bq25798PowerOff)); });
    EXPECT_TRUE(actions().empty());
    board_charger_set_vbus(false, 0);
    ASSERT_EQ(actions().size(), 1u);
    EXPECT_EQ(actions()[0], BoardChargerAction::ShipMode);

    SetUp();
    board_charger_fail_next(3);  // the read and the write of the modify
    bool ok = true;
    on_bus([&](ZelkHalI2cBusHandle* h) { ok = bq25798_power_switch(h, Bq25798PowerOff); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(actions().empty());
    EXPECT_TRUE(s_log->has('E', "bq25798", "Power switch failed"));
}

TEST_F(BoardChips, FlagsClearWhenReadAndOnlyVbusRaisesTheInterruptLine) {
    static std::atomic<int> edges{0};
    edges = 0;
    kernel_test::run_in_task([] {
        zelk_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
        zelk_hal_gpio_add_int_callback(
            &gpio_bq25798_irq, [](void*) { edges++; }, nullptr);
    });
    on_bus([&](ZelkHalI2cBusHandle* h) {
        bq25798_set_cfg(h);
        uint32_t stale;
        bq25798_get_charger_irq_flags(h, &stale);
    });
    board_charger_set_battery(false, 0);  // masked
    board_charger_set_battery(true, 3800);
    EXPECT_EQ(edges.load(), 0);
    board_charger_set_vbus(true, 5000);
    for(int i = 0; i < 200 && edges.load() == 0; ++i) usleep(5000);
    EXPECT_EQ(edges.load(), 1);
    uint32_t first = 0, second = 0xFFFFFFFF;
    Bq25798ChargerStatus status{};
    on_bus([&](ZelkHalI2cBusHandle* h) {
        EXPECT_TRUE(bq25798_get_charger_irq_flags(h, &first));
        EXPECT_TRUE(bq25798_get_charger_irq_flags(h, &second));
        EXPECT_TRUE(bq25798_get_charger_status(h, &status));
    });
    EXPECT_TRUE(first & Bq25798ChargerFlagVbusPresent);
    EXPECT_TRUE(first & Bq25798ChargerFlagVbatPresent);
    EXPECT_EQ(second, 0u);
    EXPECT_TRUE(bq25798_status_vbus_present(&status));
    EXPECT_TRUE(bq25798_status_battery_present(&status));
    EXPECT_EQ(bq25798_status_charge(&status), Bq25798ChargeStatusFast);
    EXPECT_EQ(bq25798_status_vbus(&status), Bq25798VbusStatusUnknown);
    kernel_test::run_in_task([] { zelk_hal_gpio_remove_int_callback(&gpio_bq25798_irq); });
}

TEST_F(BoardChips, AdcValuesCarryTheirSignsAndScales) {
    board_charger_set_vbus(true, 9000);
    board_charger_set_battery(true, 3712);
    board_charger_set_battery_current(-420);
    board_charger_set_bus_current(812);
    board_charger_set_temperatures(62.5f, -5.0f);
    Bq25798AdcValues adc{};
    bool ok = false;
    on_bus([&](ZelkHalI2cBusHandle* h) {
        bq25798_adc_enable(h, true);
        ok = bq25798_get_adc_values(h, &adc);
    });
    board_charger_set_battery_current(std::nullopt);
    board_charger_set_bus_current(std::nullopt);
    board_charger_set_temperatures(50.0f, 30.0f);
    ASSERT_TRUE(ok);
    EXPECT_EQ(adc.usb_v, 9000);
    EXPECT_EQ(adc.usb_i, 812);
    EXPECT_EQ(adc.bat_v, 3712);
    EXPECT_EQ(adc.bat_i, -420);
    EXPECT_NEAR(adc.temp_bat_pct, 62.5f, 0.1f);
    EXPECT_FLOAT_EQ(adc.temp_charger, -5.0f);
}

TEST_F(BoardChips, DieTemperatureIsSignedAndThermistorScaled) {
    struct Case {
        uint16_t raw;
        float celsius;
    };
    for(Case c : {Case{0xFFF6, -5.0f}, Case{0x0050, 40.0f}, Case{0x0000, 0.0f}, Case{0xFF38, -100.0f}}) {
        EXPECT_FLOAT_EQ(bq25798_die_celsius(c.raw), c.celsius) << c.raw;
    }
    EXPECT_NEAR(bq25798_ts_percent(512), 50.0f, 0.001f);
    EXPECT_NEAR(bq25798_ts_percent(1024), 100.0f, 0.001f);
}

// ---------------------------------------------------------------------------
// Light sensor

TEST_F(BoardChips, LuxFollowsTheSensorFormula) {
    constexpr double k = 102.6 / 102.5696;
    struct Case {
        uint16_t d0, d1;
        double lux;
    };
    // clang-format off
    const Case cases[] = {
        {1000, 100, (1290.0 - 273.3) * k},   // ratio 0.1
        {1000, 400, (795.0 - 343.6) * k},    // ratio 0.4
        {1000, 800, (510.0 - 276.0) * k},    // ratio 0.8
        {1000, 1500, (276.0 - 195.0) * k},   // ratio 1.5
        {1000, 3000, 0.0},                   // ratio 3
        {0, 500, 0.0},                       // nothing visible
        {1000, 260, (795.0 - 223.34) * k},   // ratio 0.26 is in the second band
    };
    // clang-format on
    for(const Case& c : cases) EXPECT_NEAR(bh1730_lux_from_raw(c.d0, c.d1), c.lux, 0.05) << c.d0 << "/" << c.d1;
    EXPECT_NEAR(bh1730_lux_from_raw(1000, 100), 1017.0, 0.5);
}

TEST_F(BoardChips, LightSensorReadsItsChannelsOnceSetUp) {
    board_light_sensor_set_raw(1000, 100);
    uint16_t before_init = 1;
    kernel_test::run_in_task([&] { bh1730_read_raw_data0(&zelk_hal_i2c_handle_1, &before_init); });
    EXPECT_EQ(before_init, 0);  // powered down: no counts
    uint16_t d0 = 0, d1 = 0;
    float lux = 0;
    bool init = false, raw0 = false, raw1 = false, read = false;
    kernel_test::run_in_task([&] {
        init = zelk_hal_light_sensor_init(&zelk_hal_i2c_handle_1);
        raw0 = zelk_hal_light_sensor_read_raw(&zelk_hal_i2c_handle_1, ZelkHalLightSensorLightWavelength600nm, &d0);
        raw1 = zelk_hal_light_sensor_read_raw(&zelk_hal_i2c_handle_1, ZelkHalLightSensorLightWavelength840nm, &d1);
        read = zelk_hal_light_sensor_read_lux(&zelk_hal_i2c_handle_1, &lux);
    });
    BoardLightSensorView v = board_light_sensor_view();
    EXPECT_TRUE(init && raw0 && raw1 && read);
    EXPECT_TRUE(v.powered);
    EXPECT_EQ(v.timing, 0xDA);
    EXPECT_EQ(v.gain, 0x00);
    EXPECT_EQ(d0, 1000);
    EXPECT_EQ(d1, 100);
    EXPECT_NEAR(lux, 1017.0, 0.5);

    // Another wavelength: false, and nothing on the bus.
    uint32_t transfers = board_light_sensor_view().transfers;
    bool other = true;
    kernel_test::run_in_task([&] {
        other = zelk_hal_light_sensor_read_raw(&zelk_hal_i2c_handle_1, (ZelkHalLightSensorLightWavelength)2, &d0);
    });
    EXPECT_FALSE(other);
    EXPECT_EQ(board_light_sensor_view().transfers, transfers);

    // The bench's lux setting gives counts the driver reads back as that lux
    // (within the counts' rounding).
    for(double want : {10.0, 250.0, 1017.0, 10000.0, 60000.0}) {
        board_light_sensor_set_lux(want);
        kernel_test::run_in_task([&] { read = zelk_hal_light_sensor_read_lux(&zelk_hal_i2c_handle_1, &lux); });
        EXPECT_TRUE(read);
        EXPECT_NEAR(lux, want, 1.0 + want * 0.002) << want;
    }

    board_light_sensor_fail_next(1);
    kernel_test::run_in_task([&] { read = zelk_hal_light_sensor_read_lux(&zelk_hal_i2c_handle_1, &lux); });
    EXPECT_FALSE(read);
}

// ---------------------------------------------------------------------------
// Amplifier

TEST_F(BoardChips, AmplifierModeIsTheNumberOfRisingEdges) {
    static NS4168* amplifier = nullptr;
    kernel_test::run_in_task([] {
        amplifier = ns4168_alloc(&gpio_audio_en);
        ns4168_init(amplifier);
    });
    for(Ns4168Hpf mode : {Ns4168Hpf_28Hz, Ns4168Hpf_65Hz, Ns4168Hpf_910Hz, Ns4168Hpf_20Hz}) {
        uint64_t edges_before = board_amplifier_view().rising_edges;
        kernel_test::run_in_task([mode] { ns4168_power_on(amplifier, mode); });
        BoardAmplifierView on = board_amplifier_view();
        EXPECT_TRUE(on.on) << mode;
        EXPECT_EQ(on.mode, (uint32_t)mode);
        EXPECT_EQ(on.rising_edges - edges_before, (uint64_t)mode);
        kernel_test::run_in_task([] { ns4168_power_off(amplifier); });
        EXPECT_FALSE(board_amplifier_view().on) << mode;
    }
}

// The driver sends its train with interrupts off. A host that holds its
// thread up mid-train (here for 5 ms of host time, with the line high)
// stretches the high in host time only: the sequence goes on, and the
// amplifier settles in the mode of all the edges.
TEST_F(BoardChips, AmplifierIgnoresAHostHoldUpOfTheTrainWithInterruptsOff) {
    kernel_test::run_in_task([] {
        zelk_hal_gpio_write(&gpio_audio_en, false);
        zelk_hal_gpio_init_simple(&gpio_audio_en, GpioModeOutputPushPull);
        ZELK_CRITICAL_ENTER();
        zelk_hal_gpio_write(&gpio_audio_en, true);
        usleep(5000);
        zelk_hal_gpio_write(&gpio_audio_en, false);
        zelk_hal_gpio_write(&gpio_audio_en, true);
        ZELK_CRITICAL_EXIT();
        zelk_delay_ms(10);
    });
    BoardAmplifierView on = board_amplifier_view();
    EXPECT_TRUE(on.on);
    EXPECT_EQ(on.mode, 2u);
    kernel_test::run_in_task([] { zelk_hal_gpio_write(&gpio_audio_en, false); });
    EXPECT_FALSE(board_amplifier_view().on);
}

// ---------------------------------------------------------------------------
// OLED controller

// The commands of an initialisation table, as the controller should see them.
std::vector<BoardOledCommand> table_commands(const uint8_t* table, size_t length) {
    std::vector<BoardOledCommand> commands;
    for(size_t i = 0; i < length && table[i] != 0xFF;) {
        uint8_t n = table[i];
        commands.push_back({table[i + 1], std::vector<uint8_t>(table + i + 2, table + i + 2 + n)});
        i += 2 + n;
    }
    return commands;
}

TEST_F(BoardChips, OledInitSendsTheTableClearsTheRamAndLightsThePanel) {
    board_oled_command_log(true);
    uint64_t data_before = board_oled_view().data_bytes;
    kernel_test::run_in_task([] { ssd1320_init(); });
    std::vector<BoardOledCommand> log = board_oled_command_log();
    std::vector<BoardOledCommand> expected =
        table_commands(display_init_table_ssd1320, sizeof(display_init_table_ssd1320));
    expected.push_back({0x21, {0x00, 0x4F}});
    expected.push_back({0x22, {0x00, 0x9F}});
    expected.push_back({0xAF, {}});
    ASSERT_EQ(log.size(), expected.size());
    for(size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].command, expected[i].command) << i;
        EXPECT_EQ(log[i].parameters, expected[i].parameters) << i;
        // The supply comes on after the clear, before the display on.
        EXPECT_EQ(log[i].supplied, i + 1 == log.size()) << i;
    }
    BoardOledView v = board_oled_view();
    EXPECT_EQ(v.data_bytes - data_before, SSD1320_FRAME_SIZE);
    EXPECT_TRUE(v.lit);
    EXPECT_EQ(v.contrast, 0x27);
    EXPECT_EQ(v.grey_levels[15], 0x3F);
    for(uint8_t p : board_oled_picture()) ASSERT_EQ(p, 0);
}

TEST_F(BoardChips, OledFrameIsDecodedTwoPixelsPerByteLowNibbleLeft) {
    static std::vector<uint8_t> frame(SSD1320_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); ++i) {
        size_t row = i / 80, pair = i % 80;
        // Left pixel: the pair's column band; right pixel: the row band.
        frame[i] = (uint8_t)(((pair / 5) & 0x0F) | (((row / 5) & 0x0F) << 4));
    }
    kernel_test::run_in_task([] {
        ssd1320_init();
        ssd1320_draw(frame.data());
    });
    std::vector<uint8_t> picture = board_oled_picture();
    ASSERT_EQ(picture.size(), (size_t)kBoardOledWidth * kBoardOledHeight);
    for(uint32_t y = 0; y < kBoardOledHeight; ++y) {
        for(uint32_t x = 0; x < kBoardOledWidth; ++x) {
            uint8_t expected = (x % 2) ? (uint8_t)((y / 5) & 0x0F) : (uint8_t)(((x / 2) / 5) & 0x0F);
            ASSERT_EQ(picture[y * kBoardOledWidth + x], expected) << x << "," << y;
        }
    }
    // The bench's PNG of what the panel shows: 8-bit grey, each level x 17.
    std::string png = std::string(chip_state_folder()) + "/oled.png";
    ASSERT_TRUE(board_oled_write_png(png));
    unsigned char* decoded = nullptr;
    unsigned width = 0, height = 0;
    ASSERT_EQ(lodepng_decode_file(&decoded, &width, &height, png.c_str(), LCT_GREY, 8), 0u);
    EXPECT_EQ(width, kBoardOledWidth);
    EXPECT_EQ(height, kBoardOledHeight);
    for(size_t i = 0; i < picture.size(); ++i) ASSERT_EQ(decoded[i], picture[i] * 17) << i;
    free(decoded);
}

TEST_F(BoardChips, OledSleepContrastAndSingleCommands) {
    kernel_test::run_in_task([] { ssd1320_init(); });
    board_oled_command_log(true);
    uint64_t data = board_oled_view().data_bytes;
    kernel_test::run_in_task([] { ssd1320_sleep_mode(true); });
    EXPECT_FALSE(board_oled_view().lit);
    for(uint8_t p : board_oled_shown()) ASSERT_EQ(p, 0);
    kernel_test::run_in_task([] {
        ssd1320_sleep_mode(false);
        ssd1320_set_contrast(0x80);
    });
    std::vector<BoardOledCommand> log = board_oled_command_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].command, 0xAE);
    EXPECT_EQ(log[1].command, 0xAF);
    EXPECT_TRUE(log[1].parameters.empty());
    EXPECT_EQ(log[2].command, 0x81);
    EXPECT_EQ(log[2].parameters, std::vector<uint8_t>{0x80});
    EXPECT_EQ(board_oled_view().data_bytes, data);  // commands only
    EXPECT_TRUE(board_oled_view().lit);
}

// ---------------------------------------------------------------------------
// Audio interface

TEST_F(BoardChips, SaiDividerFollowsTheRoundingRule) {
    struct Case {
        uint32_t kernel_hz;
        uint32_t mckdiv;
        uint32_t rate;  // whole Hz
    };
    // clang-format off
    const Case cases[] = {
        {160000000, 14, 44642},  // 1.23 % above 44.1 kHz
        {48000000, 4, 46875},
        {168215040, 15, 43806},  // q = 149 ends in 9: rounded up
        {169344000, 15, 44100},  // q = 150
        {11289600, 1, 44100},
    };
    // clang-format on
    for(const Case& c : cases) {
        uint32_t mckdiv = zelk_hal_sai_mckdiv(c.kernel_hz);
        EXPECT_EQ(mckdiv, c.mckdiv) << c.kernel_hz;
        EXPECT_EQ((uint32_t)zelk_hal_sai_rate(c.kernel_hz, mckdiv), c.rate) << c.kernel_hz;
    }
    double error = (zelk_hal_sai_rate(160000000, 14) - 44100.0) * 100.0 / 44100.0;
    EXPECT_NEAR(error, 1.23, 0.005);
    EXPECT_GT(zelk_hal_sai_mckdiv(1000000000), 63u);  // refused by the init
    EXPECT_TRUE(s_log->has('I', "ZelkHalSAI", "mckdiv: 14, real_freq: 44642"));
    EXPECT_TRUE(s_log->has('I', "ZelkHalSAI", "error: 1.23%"));
    EXPECT_TRUE(s_log->has('I', "ZelkHalSAI", "zelk_hal_sai_init done"));
}

// Written in the DMA interrupt: fixed storage, no allocation.
struct SaiTrace {
    std::atomic<size_t> count{0};
    int events[64];
    uint32_t remaining[64];  // channel bytes left at each event
    KernTick ticks[64];      // the device time at each event
};
SaiTrace s_sai_trace;

uint32_t sai_channel_remaining() {
    // The one channel serving the audio request line.
    for(uint32_t c = 0; c < CHIP_GPDMA_CHANNELS; ++c) {
        uint32_t base = CHIP_GPDMA_CH_BASE(c);
        if((chip_read32(base + CHIP_DMA_CTR2) & CHIP_DMA_CTR2_REQSEL_MASK) == CHIP_DMA_REQ_SAI1_A &&
           (chip_read32(base + CHIP_DMA_CCR) & CHIP_DMA_CCR_EN)) {
            return chip_read32(base + CHIP_DMA_CBR1) & CHIP_DMA_CBR1_BNDT_MASK;
        }
    }
    return 0xFFFFFFFFu;
}

// The audio interface's callback, in the DMA interrupt.
void trace_sai_event(ZelkHalSaiEvent event, void*) {
    size_t i = s_sai_trace.count.load();
    if(i >= 64) return;
    s_sai_trace.events[i] = event;
    s_sai_trace.remaining[i] = sai_channel_remaining();
    s_sai_trace.ticks[i] = kern_tick_count_from_isr();
    s_sai_trace.count = i + 1;
}

TEST_F(BoardChips, SaiPlaysTheBufferInALoopWithHalfAndCompleteEvents) {
    // Halves of 93 ms: the interrupt may be late on a loaded host and still
    // find the channel in the half it reports.
    constexpr uint32_t kSamples = 8192;
    static int16_t buffer[kSamples];
    for(uint32_t i = 0; i < kSamples; ++i) buffer[i] = (int16_t)(i * 7 - 30000);
    s_sai_trace.count = 0;
    kernel_test::run_in_task([] {
        zelk_hal_sai_set_buffer(buffer, kSamples);
        zelk_hal_sai_set_callback(trace_sai_event, nullptr);
        zelk_hal_sai_start();
    });
    EXPECT_TRUE(board_amplifier_view().on);
    EXPECT_EQ(board_amplifier_view().mode, (uint32_t)Ns4168Hpf_65Hz);
    // Three passes' worth of events (about 550 ms of sound).
    for(int i = 0; i < 400 && s_sai_trace.count.load() < 6; ++i) usleep(5000);
    kernel_test::run_in_task([] { zelk_hal_sai_stop(); });
    EXPECT_FALSE(board_amplifier_view().on);
    EXPECT_FALSE(chip_sai_stats().enabled);
    size_t count = s_sai_trace.count.load();
    std::vector<int> events(s_sai_trace.events, s_sai_trace.events + count);
    std::vector<uint32_t> remaining(s_sai_trace.remaining, s_sai_trace.remaining + count);
    ASSERT_GE(events.size(), 6u);
    for(size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i], i % 2 == 0 ? ZelkHalSaiEventHalfTransfer : ZelkHalSaiEventTransferComplete) << i;
        // At a half event the channel has at most the second half left; at
        // a complete one it has already started over on the whole buffer.
        if(events[i] == ZelkHalSaiEventHalfTransfer) {
            EXPECT_LE(remaining[i], kSamples) << i;
        } else {
            EXPECT_GT(remaining[i], kSamples) << i;
        }
    }
    // What the speaker got: the buffer over and over, from its first sample.
    uint32_t rate = 0;
    std::vector<int16_t> played = chip_sai_read_recording(chip_sai_stats().last_recording, &rate);
    EXPECT_EQ(rate, 44642u);
    ASSERT_GE(played.size(), 3u * kSamples);
    for(size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], buffer[i % kSamples]) << i;
}

// Waits (polling, up to 20 s of host time) until `count` events are traced.
bool sai_events_reach(size_t count) {
    for(int i = 0; i < 4000 && s_sai_trace.count.load() < count; ++i) usleep(5000);
    return s_sai_trace.count.load() >= count;
}

TEST_F(BoardChips, SaiEventsComeAtTheirDeviceTimeAndAHoldUpOfDeviceTimeShiftsNone) {
    // The block's sample clock runs with the CPU's: the events of a buffer
    // of 4096 samples come at the ticks by which 2048, 4096, 6144, ...
    // samples have played at 44,642.86 Hz since the start. A task that
    // spins with interrupts masked holds device time up (no tick is taken,
    // as when the host holds the simulated CPU up); the block stands still
    // with it, so no later event comes sooner in device time.
    constexpr uint32_t kSamples = 4096;
    static int16_t buffer[kSamples];
    for(uint32_t i = 0; i < kSamples; ++i) buffer[i] = (int16_t)(i * 3 - 6000);
    s_sai_trace.count = 0;
    static KernTick started_from, started_to;
    kernel_test::run_in_task([] {
        zelk_hal_sai_set_buffer(buffer, kSamples);
        zelk_hal_sai_set_callback(trace_sai_event, nullptr);
        started_from = kern_tick_count();
        zelk_hal_sai_start();
        started_to = kern_tick_count();
    });
    ASSERT_TRUE(sai_events_reach(2));
    static uint64_t held_up_ms;
    kernel_test::run_in_task(
        [] {
            uint64_t before = kern_tick_held_up_ms();
            kern_critical_enter();
            kern_busy_wait_us(150000);
            kern_critical_exit();
            held_up_ms = kern_tick_held_up_ms() - before;
        },
        20);
    EXPECT_GE(held_up_ms, 100u) << "device time was not held up";
    ASSERT_TRUE(sai_events_reach(8));
    kernel_test::run_in_task([] { zelk_hal_sai_stop(); });
    const uint64_t kernel_hz = 160000000, divider = 14 * 256;
    for(size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(s_sai_trace.events[i], i % 2 == 0 ? ZelkHalSaiEventHalfTransfer : ZelkHalSaiEventTransferComplete)
            << i;
        // The first tick by which the event's sample has played; its
        // interrupt may be taken after the next tick.
        uint64_t samples = (i + 1) * kSamples / 2;
        KernTick due = (KernTick)((samples * divider * 1000 + kernel_hz - 1) / kernel_hz);
        EXPECT_GE(s_sai_trace.ticks[i], started_from + due) << "event " << i;
        EXPECT_LE(s_sai_trace.ticks[i], started_to + due + 1) << "event " << i;
    }
    uint32_t rate = 0;
    std::vector<int16_t> played = chip_sai_read_recording(chip_sai_stats().last_recording, &rate);
    ASSERT_GE(played.size(), 4u * kSamples);
    for(size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], buffer[i % kSamples]) << i;
}

}  // namespace
