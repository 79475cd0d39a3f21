// The power service: its battery arithmetic on its own, and the service on
// its thread against the board's charger, battery and USB-C supply with its
// Power Delivery source, with the command "power" in a shell on a pipe. One
// service per test process: the tests run in order on it.
#include "power_i.h"

#include <zelk_hal.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <board/charger.h>
#include <board/usb_pd_source.h>

#include <chip/models.h>
#include <kernel/kernel.h>

#include "kernel_test_support.h"
#include "log_capture.h"
#include "runtime_test_support.h"
#include "shell_test_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Battery arithmetic

TEST(PowerBattery, StateMachineFollowsItsThresholdsWithHysteresis) {
    // Falling limits lie below the rising ones, which is the hysteresis: Normal turns Low below
    // 3300 mV, but Low needs more than 3500 mV to turn Normal again. Each limit is tried on both
    // sides of the step, and the limit itself keeps the old state: 3300 stays Normal and 3299 is
    // Low. The last two rows show that charging gives Normal whatever the voltage.
    struct Case {
        PowerBatteryState from;
        float mv;
        bool charging;
        PowerBatteryState to;
    };
    const Case cases[] = {
        {PowerBatteryStateNormal, 3300, false, PowerBatteryStateNormal},
        {PowerBatteryStateNormal, 3299, false, PowerBatteryStateLow},
        {PowerBatteryStateNormal, 3100, false, PowerBatteryStateLow},
        {PowerBatteryStateNormal, 3099, false, PowerBatteryStateCritical},
        {PowerBatteryStateLow, 3500, false, PowerBatteryStateLow},
        {PowerBatteryStateLow, 3501, false, PowerBatteryStateNormal},
        {PowerBatteryStateLow, 3100, false, PowerBatteryStateLow},
        {PowerBatteryStateLow, 3099, false, PowerBatteryStateCritical},
        {PowerBatteryStateCritical, 3300, false, PowerBatteryStateCritical},
        {PowerBatteryStateCritical, 3301, false, PowerBatteryStateLow},
        {PowerBatteryStateCritical, 3500, false, PowerBatteryStateLow},
        {PowerBatteryStateCritical, 3501, false, PowerBatteryStateNormal},
        {PowerBatteryStateCritical, 2800, true, PowerBatteryStateNormal},
        {PowerBatteryStateLow, 3200, true, PowerBatteryStateNormal},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(power_battery_state_next(c.from, c.mv, c.charging), c.to)
            << power_battery_state_name(c.from) << " " << c.mv << (c.charging ? " charging" : "");
    }
    // 3 is none of the three states above, so this covers the fallback text for a value outside
    // the enumeration.
    EXPECT_STREQ(power_battery_state_name((PowerBatteryState)3), "Unknown");
}

TEST(PowerBattery, ChargeInterpolatesTablesAndCurrents) {
    struct Case {
        float mv;
        int32_t ma;
        bool charging;
        uint8_t percent;
    };
    // clang-format off
    const Case cases[] = {
        {3777, 300, true, 50},     // the low charge table at 50 %
        {3777, 2500, true, 37},    // the high charge table gives 37.25 %
        {3777, -300, true, 57},    // charging without current: the load tables
        {2600, -300, false, 0},    {2500, -1000, false, 0}, {4200, -300, false, 100},
        {4400, 2500, true, 100},   {3707, -300, false, 50},  {3563, -2500, false, 50},
        {3635, -1400, false, 50},  // halfway between the curves
    };
    // clang-format on
    for(const Case& c : cases) {
        // Current is signed, negative out of the battery, and picks the mix of two curves. The
        // last row traces it: 50 % lies at 3707 mV for -300 mA and at 3563 mV for -2500 mA, so at
        // -1400 mA, midway, it lies at (3707 + 3563) / 2 = 3635 mV. The result is a whole percent,
        // so 37.25 comes back as 37.
        EXPECT_EQ(power_get_battery_charge(c.mv, c.ma, c.charging), c.percent) << c.mv << " mV " << c.ma << " mA";
    }
    // The float function underneath keeps the fraction: 3165 mV is halfway from 3117 to 3213 mV
    // and must give 12.5, not a rounded step.
    EXPECT_FLOAT_EQ(power_get_percent(vbat_load_low, 3117 + (3213 - 3117) / 2.0f), 12.5f);
}

TEST(PowerBattery, ThermistorPercentToDegrees) {
    // More percent means a colder battery, because the thermistor's resistance rises as the
    // temperature falls.
    EXPECT_NEAR(power_get_temperature_battery_celsius(50.0f), 37.8f, 0.05f);
    EXPECT_NEAR(power_get_temperature_battery_celsius(70.0f), 8.0f, 0.05f);
    // Resistance behind the figures, from the divider alone.
    auto resistance = [](double p) {
        // x is the share of the voltage across the 5230 ohm resistor. The first term is the
        // conductance of the lower leg, and taking off 1/31600 leaves the thermistor alone. At 50
        // % the leg is 5230 ohm, and 1 / (1/5230 - 1/31600) is about 6267 ohm.
        double x = 1 - p / 100;
        return 1 / (x / ((1 - x) * 5230) - 1 / 31600.0);
    };
    EXPECT_NEAR(resistance(50), 6267, 1);
    EXPECT_NEAR(resistance(70), 19900, 50);
}

// ---------------------------------------------------------------------------
// The service

// Hub events, written on the power thread into fixed storage.
constexpr size_t kMaxEvents = 1024;
// Entries below s_event_count are complete and not written again, so the test thread may read them
// without a lock.
PowerEventType s_events[kMaxEvents];
std::atomic<size_t> s_event_count{0};

// The type is stored before the count goes up, so a reader that sees the new count also sees the
// entry. Loading and then storing the count is enough with a single writing thread; a second
// writer could overwrite a slot. Once 1024 events are held, further ones are dropped and waits for
// new events time out.
void record_event(const void* message, void*) {
    size_t n = s_event_count.load();
    if(n >= kMaxEvents) return;
    s_events[n] = static_cast<const PowerEvent*>(message)->type;
    s_event_count.store(n + 1);
}

// Guards s_actions between the charger's action handler and the tests. The list is not cleared
// between tests, so the sizes checked later count from the start of the process.
std::mutex s_actions_lock;
std::vector<BoardChargerAction> s_actions;

// The tests share one service and one board, and each begins in the state the one before left: the
// second plugs USB in, the third unplugs it, and the contract test plugs it in again for the
// command tests. Moving a test or running it alone can therefore break its preconditions.
class PowerService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // GoogleTest calls this again when the tests are repeated in one process; the flag keeps a
        // second service from being started on the same board.
        static bool started = false;
        if(started) return;
        started = true;
        char folder[] = "/tmp/power_test_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        chip_set_state_folder(folder);
        chip_set_reset_handler([] {});
        // The kernel first, as in the firmware: the board's threads ask it
        // for their priority as they start.
        KernConfig config;
        kern_process_init(config);
        board_charger_attach();
        board_usb_attach();
        // A battery low from the start: the first reading is taken as it is.
        board_charger_set_battery(true, 3250);
        // The handler records the action and does nothing else, so the process and the service go
        // on after a ship mode and later tests can still use them.
        board_charger_set_action_handler([](BoardChargerAction action) {
            std::lock_guard<std::mutex> guard(s_actions_lock);
            s_actions.push_back(action);
        });
        runtime_test::start();
        kernel_test::run_in_task([] {
            zelk_hal_init_early();
            zelk_hal_init();
        });
        // Captures from before the service thread starts, because the first test looks for lines
        // logged during the service's start.
        s_log = new log_capture::LogCapture(ZelkLogLevelDebug);
        kernel_test::run_in_task([] {
            ZelkThread* thread = zelk_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
            zelk_thread_set_appid(thread, "power_srv");
            zelk_thread_start(thread);
            s_power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
            // As the supervisor does: subscribed as soon as the record opens.
            zelk_pubsub_subscribe(power_get_pubsub(s_power), record_event, nullptr);
        });
    }

    // Take the mark before the action that causes an event. Taken afterwards, it could already lie
    // past the event, and wait_event would run into its timeout.
    static size_t mark() { return s_event_count.load(); }

    // Reads the count once and copies that range, so the result stays fixed while the power thread
    // goes on adding. The min keeps the start from passing the end: from 5 with 3 events held
    // gives an empty list.
    static std::vector<PowerEventType> events_since(size_t from) {
        size_t n = s_event_count.load();
        return std::vector<PowerEventType>(s_events + std::min(from, n), s_events + n);
    }

    // Looks through everything since the mark on each round, so an event that came before the call
    // is found at once. The deadline is checked after the search, which means that even a zero
    // timeout looks once. It says nothing about order or number; use events_since for those.
    static bool wait_event(size_t from, PowerEventType type, int timeout_ms = 15000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for(;;) {
            for(PowerEventType e : events_since(from)) {
                if(e == type) return true;
            }
            if(std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Waits until the service's update has read the battery `count` more times.
    static void wait_updates(uint64_t count) {
        // The board's count of battery reads serves as the clock for updates, so the wait follows
        // the service and not a fixed sleep.
        uint64_t until = board_charger_view().battery_reads + count;
        // Allows three seconds for each update plus five: 8 updates may take 29 s before the wait
        // gives up.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(count * 3 + 5);
        while(board_charger_view().battery_reads < until && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A failure here leaves this helper but not the calling test, which goes on with the
        // failure recorded.
        ASSERT_GE(board_charger_view().battery_reads, until);
    }

    // Returns a copy, so callers inspect it without holding the lock the handler needs.
    static std::vector<BoardChargerAction> actions() {
        std::lock_guard<std::mutex> guard(s_actions_lock);
        return s_actions;
    }

    template <typename T>
    static T on_task(const std::function<T()>& call) {
        // The service is called from a kernel task and not from the GoogleTest thread. T needs a
        // default value, and it must be named at the call, as in on_task<bool>, because it can't
        // be deduced from a lambda.
        T result{};
        kernel_test::run_in_task([&] { result = call(); });
        return result;
    }

    static log_capture::LogCapture* s_log;
    static Power* s_power;
};

log_capture::LogCapture* PowerService::s_log = nullptr;
Power* PowerService::s_power = nullptr;

TEST_F(PowerService, StartsWithTheChargerAndHasReadTheBatteryBeforeItsRecordOpens) {
    // The first answer, as soon as the record opens, has the charger's
    // reading (the battery is low from the start).
    PowerInfo info{};
    kernel_test::run_in_task([&] { power_get_info(s_power, &info); });
    EXPECT_TRUE(power_info_battery_known(info));
    EXPECT_NEAR(info.voltage_battery, 3250.0f, 40.0f);
    EXPECT_GT(info.charge, 0);
    // The state that reading leads to is announced after the record opened, to the
    // subscribers that waited for it, and not to nobody before.
    ASSERT_TRUE(wait_event(0, PowerEventBatteryLowStart));
    EXPECT_TRUE(s_log->has('D', "Power", "Battery state transition: Normal -> Low"));
    // The service may still be logging its start when its record opens.
    ASSERT_TRUE(s_log->wait_for('I', "Power", "Running event loop"));
    for(const char* line : {"Configuring interrupt source", "Initializing charger", "Charger is ready",
                            "Battery is present", "Running event loop"}) {
        EXPECT_TRUE(s_log->has('I', "Power", line)) << line;
    }
    // The charger as the service set it up.
    BoardChargerView v = board_charger_view();
    EXPECT_EQ(v.registers[0x28], 0xFE);
    EXPECT_TRUE(v.adc_on);
    // The limit spans two registers, high byte first, with nine bits used and 10 mA a step: 150 is
    // 1500 mA. The voltage below is read the same way, with eleven bits and 10 mV a step.
    EXPECT_EQ(((v.registers[0x03] << 8) | v.registers[0x04]) & 0x1FF, 150);  // 1500 mA
    EXPECT_EQ(((v.registers[0x01] << 8) | v.registers[0x02]) & 0x7FF, 420);  // 4200 mV
    EXPECT_FALSE(info.is_charging);
    EXPECT_EQ(info.charge_ilim_usb, 500u);
    EXPECT_EQ(info.charge_ilim_battery, 1500u);
    EXPECT_TRUE(on_task<bool>([] { return power_is_battery_ready(s_power); }));
    EXPECT_FALSE(on_task<bool>([] { return power_is_usb_connected(s_power); }));
}

TEST_F(PowerService, FallingVoltageGoesCriticalAndUsbPowerChargesAndNegotiates) {
    size_t from = mark();
    // Starts from the Low state the first test left. 2900 mV is below the 3100 mV limit, and the
    // filtered voltage has to fall past it, so this may take more than one update.
    board_charger_set_battery(true, 2900);
    ASSERT_TRUE(wait_event(from, PowerEventBatteryCriticalStart, 20000));
    EXPECT_TRUE(s_log->has('D', "Power", "Battery state transition: Low -> Critical"));
    // The old state's stop right before the new one's start.
    std::vector<PowerEventType> seen = events_since(from);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), PowerEventBatteryLowStop), 1);
    auto stop = std::find(seen.begin(), seen.end(), PowerEventBatteryLowStop);
    ASSERT_NE(stop, seen.end());
    // Both checks must come before stop + 1 is read: the first because stop may be the end, this
    // one because the stop may be the last event.
    ASSERT_NE(stop + 1, seen.end());
    EXPECT_EQ(*(stop + 1), PowerEventBatteryCriticalStart);

    // A new mark, so that events from the fall to Critical can't satisfy the waits below.
    from = mark();
    ASSERT_TRUE(board_pd_set_capabilities(
        {{BoardPdObjectKind::Fixed, 5000, 5000, 3000}, {BoardPdObjectKind::Fixed, 9000, 9000, 3000}}));
    board_usb_plug(1, 2);
    ASSERT_TRUE(wait_event(from, PowerEventUsbConnectionStateUpdate));
    // The battery is still set to 2900 mV. It is the charging that takes the state from Critical
    // straight to Normal.
    ASSERT_TRUE(wait_event(from, PowerEventBatteryNormalStart));
    EXPECT_TRUE(wait_event(from, PowerEventChargingStateUpdate));
    EXPECT_TRUE(s_log->has('D', "Power", "\tVbus present"));
    ASSERT_TRUE(s_log->wait_for('I', "Power", "Initializing USB PD"));
    // 5 V first, then the service asks for 9 V, which it then draws 3 A from.
    ASSERT_TRUE(s_log->wait_for('I', "Power", "USB PD Mode: 5.000V 3.000A"));
    ASSERT_TRUE(s_log->wait_for('I', "Power", "USB PD Mode: 9.000V 3.000A"));
    EXPECT_TRUE(s_log->has('I', "Power", "PD Capabilities: 2 (default 1.500A)"));
    EXPECT_TRUE(s_log->has('I', "Power", "[2] fixed 9.000V 3.000A"));
    PowerPdInfo pd{};
    kernel_test::run_in_task([&] { power_get_pd_info(s_power, &pd); });
    EXPECT_EQ(pd.voltage_set, 9000u);
    EXPECT_EQ(pd.current_max, 3000u);
    // Capabilities are numbered from 1, so 2 is the 9 V entry of the list set above.
    EXPECT_EQ(pd.cap_id, 2);
    EXPECT_EQ(pd.cap_number, 2);
    EXPECT_EQ(pd.cc_line, 1);
    EXPECT_EQ(pd.passive_mode_current, 1500u);
    BoardChargerView v = board_charger_view();
    // Again 10 mA a step: 300 is the 3 A of the 9 V contract, so the contract has reached the
    // charger's input limit.
    EXPECT_EQ(((v.registers[0x06] << 8) | v.registers[0x07]) & 0x1FF, 300);  // 3000 mA input limit
    EXPECT_TRUE(on_task<bool>([] { return power_is_usb_connected(s_power); }));
}

TEST_F(PowerService, PowerOffIsRefusedOnUsbAndShipModeWithoutIt) {
    // USB is still plugged in from the test before; without it the power off below would not be
    // refused.
    ASSERT_TRUE(on_task<bool>([] { return power_is_usb_connected(s_power); }));
    EXPECT_FALSE(on_task<bool>([] { return power_off(s_power); }));
    EXPECT_TRUE(actions().empty());

    size_t from = mark();
    board_usb_unplug();
    ASSERT_TRUE(wait_event(from, PowerEventUsbConnectionStateUpdate));
    ASSERT_FALSE(on_task<bool>([] { return power_is_usb_connected(s_power); }));
    // The charger refuses the switch: reported, not taken for done.
    board_charger_fail_next(1);
    EXPECT_FALSE(on_task<bool>([] { return power_off(s_power); }));
    EXPECT_TRUE(s_log->has('E', "Power", "Power off failed"));
    EXPECT_TRUE(actions().empty());
    // The injected failure was used up by the first attempt, so the same call now succeeds. Only
    // this one leaves an action behind.
    EXPECT_TRUE(on_task<bool>([] { return power_off(s_power); }));
    ASSERT_EQ(actions().size(), 1u);
    EXPECT_EQ(actions()[0], BoardChargerAction::ShipMode);
}

TEST_F(PowerService, AFailedChargerReadIsLoggedAndTheNextUpdateGoesOn) {
    wait_updates(1);
    // The log still holds lines from earlier tests, so the waits ask for one more than the count
    // taken before the failures begin.
    size_t failed = s_log->count('E', "Power", "Charger read failed");
    size_t works = s_log->count('I', "Power", "Charger read works again");
    board_charger_fail_next(1000000);
    ASSERT_TRUE(s_log->wait_for('E', "Power", "Charger read failed", 10000, failed + 1));
    PowerInfo info{};
    kernel_test::run_in_task([&] { power_get_info(s_power, &info); });
    // After a failed read the battery counts as unknown, although earlier readings were good.
    EXPECT_FALSE(power_info_battery_known(info));
    // Zero ends the failures; the million set above is just far more than the test uses up.
    board_charger_fail_next(0);
    ASSERT_TRUE(s_log->wait_for('I', "Power", "Charger read works again", 10000, works + 1));
    kernel_test::run_in_task([&] { power_get_info(s_power, &info); });
    EXPECT_TRUE(power_info_battery_known(info));
    EXPECT_GT(info.voltage_battery, 0.0f);
}

TEST_F(PowerService, NoisyReadingsDoNotAnnounceAChargeChangeEveryUpdate) {
    // 52.4 % on the load tables at 250 mA: the raw reading (25 mV either
    // way) swings between 49 % and 55 %, the filtered voltage stays within
    // the same percent.
    // The filter takes a reading as it is while its value is below 2500 mV:
    // bring it down there, then up to the voltage at once.
    board_charger_set_battery(true, 1000);
    // Several updates, since the filtered value has to come down below 2500 mV from the voltage of
    // the earlier tests.
    wait_updates(4);
    board_charger_set_battery(true, 3735);
    board_charger_set_battery_current(-250);
    wait_updates(1);
    board_charger_set_battery_noise(25);
    // One noisy update goes by before the mark, so a change caused by switching the noise on is
    // not counted.
    wait_updates(1);
    size_t from = mark();
    wait_updates(8);
    board_charger_set_battery_noise(0);
    std::vector<PowerEventType> seen = events_since(from);
    // One change is allowed for a voltage near the edge of a percent. Unfiltered readings swinging
    // between 49 % and 55 % could announce one at nearly every one of the eight updates.
    EXPECT_LE(std::count(seen.begin(), seen.end(), PowerEventChargeAmountUpdate), 1);
    board_charger_set_battery_current(std::nullopt);
}

TEST_F(PowerService, SynchronousCallersDoNotHangOnAContractChange) {
    ASSERT_TRUE(board_pd_set_capabilities(
        {{BoardPdObjectKind::Fixed, 5000, 5000, 3000}, {BoardPdObjectKind::Fixed, 9000, 9000, 3000}}));
    board_usb_plug(1, 2);
    // The last argument is how many such lines the log must hold. The first came from the earlier
    // USB test, so the second shows a new contract and the third, at the end, the one after the
    // hard reset.
    ASSERT_TRUE(s_log->wait_for('I', "Power", "USB PD Mode: 9.000V 3.000A", 10000, 2));
    // Six callers keep the four-message queue full while the source starts
    // the negotiation over: the sink's reports are handled on the power
    // thread and every caller comes through.
    static std::atomic<int> done{0};
    // Static, so the callers' tasks can reach it without a capture and it outlives the test if one
    // of them hangs.
    done = 0;
    kernel_test::run_in_task([] {
        for(int i = 0; i < 6; ++i) {
            kernel_test::spawn(
                [] {
                    for(int n = 0; n < 40; ++n) {
                        PowerInfo info;
                        power_get_info(s_power, &info);
                    }
                    // Counted after all 40 calls, so a caller stuck in one of them leaves the
                    // total below six.
                    done++;
                },
                16, "caller");
        }
    });
    board_pd_send_hard_reset();
    // The wait has a limit, so a hang shows up as a wrong count and does not block the test run.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while(done.load() < 6 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done.load(), 6);
    EXPECT_TRUE(s_log->wait_for('I', "Power", "USB PD Mode: 9.000V 3.000A", 10000, 3));
}

// ---------------------------------------------------------------------------
// The command

const std::string kUsage =
    "Usage:\r\npower <cmd> <args>\r\nCmd list:\r\n\tinfo\t - power information\r\n\toff\t - shutdown power\r\n"
    "\treboot\t - reboot\r\n\tboot\t - reboot to DFU bootloader\r\n\tch\t - charge on/off\r\n"
    "\tch_current\t - charge current limit\r\n\tpd_info\t - USB PD info\r\n\tpd_set\t - Request USB PD profile\r\n";

// Runs `lines` in a shell with the command; returns each one's output up to
// the next prompt.
std::vector<std::string> run_lines(const std::vector<std::string>& lines) {
    // Static, so the lambda needs no captures, and therefore cleared on every call. input points
    // at the caller's vector, which outlives the blocking run_in_task.
    static std::vector<std::string> outputs;
    static const std::vector<std::string>* input;
    outputs.clear();
    input = &lines;
    kernel_test::run_in_task([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "power", CliCommandFlagDefault, power_cli_command, nullptr, 2048);
        {
            // The inner block ends the session before the registry it uses is freed.
            cli_test::ShellSession session(registry);
            // Takes the first prompt away, so each read below holds the output of one line.
            session.read_until(">: ");
            for(const std::string& line : *input) {
                session.type(line + "\r");
                std::string text = session.read_until("\r\n>: ", 5000);
                // Drop the echo of the line itself.
                size_t start = text.find("\r\n");
                // Without a line break, start + 2 would wrap round to 1 and cut off the first
                // character; the whole text is kept instead for the failure message.
                outputs.push_back(start == std::string::npos ? text : text.substr(start + 2));
            }
        }
        cli_registry_free(registry);
    });
    return outputs;
}

// Pads the key to 30 columns, as the command prints it. The closing line break makes the value
// match to its end, so "150 mA" can't pass for "1500 mA" cut short.
std::string line_of(const char* key, const std::string& value) {
    char text[128];
    snprintf(text, sizeof(text), "%-30s: %s\r\n", key, value.c_str());
    return text;
}

TEST_F(PowerService, CommandPrintsUsageInfoAndRefusesBadArguments) {
    board_charger_set_temperatures(62.5f, 31.5f);
    board_charger_set_faults(0x41, 0x04);  // VBUS_OVP, VAC1_OVP; THERM_SHUT
    // Two updates, because one may already have been under way when the values were set.
    wait_updates(2);
    std::vector<std::string> out =
        run_lines({"power", "power nonsense", "power info", "power pd_info", "power ch 2", "power ch_current 1501",
                   "power ch_current 0", "power pd_set 20001", "power reboot xyz", "power boot", "power pd_list",
                   "power ch_current 1200", "power ch 0"});
    // Stops the test here if a line gave no output, before out[12] and the others are indexed.
    ASSERT_EQ(out.size(), 13u);
    EXPECT_EQ(out[0], kUsage + "\r\n>: ");
    EXPECT_EQ(out[1], kUsage + "\r\n>: ");
    const std::string& info = out[2];
    // The commands that change the charger come last in the list, so this output still shows
    // charging on and 1500 mA, along with the 9 V contract of the test before.
    EXPECT_NE(info.find(line_of("state", "charging")), std::string::npos) << info;
    EXPECT_NE(info.find(line_of("USB.voltage", "9000 mV")), std::string::npos) << info;
    EXPECT_NE(info.find(line_of("USB.current_limit", "3000 mA")), std::string::npos) << info;
    EXPECT_NE(info.find(line_of("BAT.NTC", "62.5%")), std::string::npos) << info;
    EXPECT_NE(info.find(line_of("charger.enabled", "1")), std::string::npos) << info;
    EXPECT_NE(info.find(line_of("charger.current_limit", "1500 mA")), std::string::npos) << info;
    EXPECT_NE(info.find(line_of("charger.temperature", "31.5C")), std::string::npos) << info;
    EXPECT_NE(info.find(line_of("charger.fault_raw", "41, 04")), std::string::npos) << info;
    EXPECT_NE(info.find(line_of("charger.fault.VBUS_OVP", "1")), std::string::npos) << info;
    EXPECT_NE(info.find(line_of("charger.fault.VAC1_OVP", "1")), std::string::npos) << info;
    EXPECT_NE(info.find(line_of("charger.fault.IBAT_REG", "0")), std::string::npos) << info;
    EXPECT_NE(info.find(line_of("charger.fault.THERM_SHUT", "1")), std::string::npos) << info;
    // Keys in their order.
    size_t at = 0;
    for(const char* key :
        {"state", "BAT.level", "BAT.voltage", "BAT.current", "BAT.NTC", "USB.voltage", "USB.current",
         "USB.current_limit", "charger.enabled", "charger.current_limit", "charger.temperature", "charger.status_raw",
         "charger.fault_raw", "charger.fault.IBAT_REG", "charger.fault.THERM_SHUT"}) {
        // Each search starts at the previous hit, so a key printed too early is not found. The
        // added space keeps "USB.current" from matching "USB.current_limit".
        size_t found = info.find(std::string(key) + " ", at);
        ASSERT_NE(found, std::string::npos) << key << "\n" << info;
        at = found;
    }
    const std::string& pd = out[3];
    for(const auto& [key, value] :
        std::vector<std::pair<const char*, std::string>>{{"PD.cc_line", "1"},
                                                         {"PD.passive_current_limit", "1500 mA"},
                                                         {"PD.voltage", "9000 mV"},
                                                         {"PD.current", "3000 mA"},
                                                         {"PD.mode_id", "2"},
                                                         {"PD.capabilities_number", "2"},
                                                         {"PD.cap_1", "FIX 5000 mV 3000 mA"},
                                                         {"PD.cap_2", "FIX 9000 mV 3000 mA"}}) {
        EXPECT_NE(pd.find(line_of(key, value)), std::string::npos) << key << "\n" << pd;
    }
    EXPECT_EQ(out[4], "power ch: illegal option -- 2\r\nusage: power ch <1|0>\r\n>: ");
    // The command has to refuse this itself, since power_set_charge_current halts the device above
    // 1500 mA. Zero, next, is refused as well.
    EXPECT_EQ(out[5], "power ch_current: illegal option -- 1501\r\nusage: power ch_current <ma>\r\n>: ");
    EXPECT_EQ(out[6], "power ch_current: illegal option -- 0\r\nusage: power ch_current <ma>\r\n>: ");
    EXPECT_EQ(out[7], "power pd_set: illegal option -- 20001\r\nusage: power pd_set <mv>\r\n>: ");
    EXPECT_EQ(out[8], "power reboot: illegal option -- xyz\r\nusage: power reboot <sw|hw|u5|917>\r\n>: ");
    // The argument is missing, so nothing follows the dashes.
    EXPECT_EQ(out[9], "power boot: illegal option -- \r\nusage: power boot <u5|917>\r\n>: ");
    EXPECT_EQ(out[10], "\r\n>: ");
    BoardChargerView v = board_charger_view();
    // 120 steps of 10 mA are the 1200 mA from the list. The refused 1501 and 0 came earlier and
    // would not show here.
    EXPECT_EQ(((v.registers[0x03] << 8) | v.registers[0x04]) & 0x1FF, 120);
    EXPECT_EQ(v.registers[0x0F] & 0x20, 0);  // charging off
    // Puts charging and the limit back, as the service and the board are shared with the next
    // test.
    run_lines({"power ch 1", "power ch_current 1500"});
    board_charger_set_faults(0, 0);
}

TEST_F(PowerService, OffWithUsbPowerEndsOnCtrlC) {
    ASSERT_TRUE(on_task<bool>([] { return power_is_usb_connected(s_power); }));
    static std::string text;
    kernel_test::run_in_task([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "power", CliCommandFlagDefault, power_cli_command, nullptr, 2048);
        {
            cli_test::ShellSession session(registry);
            session.read_until(">: ");
            session.type("power off\r");
            // Waits for the message before Ctrl-C is typed, so the key reaches the command while
            // it is waiting for USB to go.
            text = session.read_until("Disconnect USB for shutdown\r\n", 5000);
            session.type("\x03");
            // The first prompt was read before the command was typed, so a prompt in the text now
            // means that the command has ended.
            text += session.read_until(">: ", 5000);
        }
        cli_registry_free(registry);
    });
    EXPECT_NE(text.find("Disconnect USB for shutdown\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(">: "), std::string::npos) << text;  // the shell is back
    // The one action allowed is the ship mode of the earlier power off test, still in the list.
    EXPECT_TRUE(actions().size() <= 1u);                     // no second ship mode
}

}  // namespace
