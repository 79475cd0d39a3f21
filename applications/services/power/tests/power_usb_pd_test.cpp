// The USB-PD sink: its message layout, capability parsing and choice of
// contract on their own, and the sink on a loop of its own against the
// board's scripted Power Delivery source over the UCPD model. The power
// service is played by this file: it receives the sink's reports.
#include "power_usb_pd_i.h"

#include <zelk_hal.h>

#include <zelk/core/event_loop.h>
#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <board/charger.h>
#include <board/usb_pd_source.h>

#include <chip/models.h>
#include <kernel/kernel.h>

#include "log_capture.h"
#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Report {
    uint32_t mv, ma;
    bool operator==(const Report& o) const { return mv == o.mv && ma == o.ma; }
};

std::mutex s_lock;
std::condition_variable s_changed;
std::vector<Report> s_reports;

}  // namespace

// The power service's side of the sink, for this test: every report noted.
void power_on_usb_pd_update(Power*, uint32_t millivolts, uint32_t milliamps) {
    {
        std::lock_guard<std::mutex> guard(s_lock);
        s_reports.push_back({millivolts, milliamps});
    }
    s_changed.notify_all();
}

namespace {

// ---------------------------------------------------------------------------
// Pure parts

uint32_t fixed(uint32_t mv, uint32_t ma) { return ((mv / 50) << 10) | (ma / 10); }
uint32_t pps(uint32_t min_mv, uint32_t max_mv, uint32_t ma) {
    return (3u << 30) | ((max_mv / 100) << 17) | ((min_mv / 100) << 8) | (ma / 50);
}
uint32_t variable(uint32_t min_mv, uint32_t max_mv, uint32_t ma) {
    return (2u << 30) | ((max_mv / 50) << 20) | ((min_mv / 50) << 10) | (ma / 10);
}

TEST(UsbPdObjects, CapabilitiesAreParsedByKindWithPositionsKept) {
    PowerUsbPdCapability caps{};
    caps.cc_line = 2;
    caps.passive_mode_current = 1500;
    const uint32_t objects[] = {fixed(5000, 3000),      variable(5000, 12000, 2000), fixed(9000, 5000),
                                pps(3300, 11000, 3000), (1u << 30) | 0x1234,         pps(3300, 21000, 5000)};
    ASSERT_TRUE(pd_msg_parse_capabilities(objects, 6, &caps));
    struct Expected {
        uint32_t min, max, ma;
        uint8_t id;
        bool fixed;
    };
    const Expected expected[] = {
        {5000, 5000, 3000, 1, true},
        {9000, 9000, 3000, 3, true},  // 5 A is taken as at most 3 A
        {3300, 11000, 3000, 4, false},
        {3300, 21000, 3000, 6, false},
    };
    ASSERT_EQ(caps.cap_number, 4u);
    for(size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(caps.cap[i].voltage_min, expected[i].min) << i;
        EXPECT_EQ(caps.cap[i].voltage_max, expected[i].max) << i;
        EXPECT_EQ(caps.cap[i].current_max, expected[i].ma) << i;
        EXPECT_EQ(caps.cap[i].pdo_id, expected[i].id) << i;
        EXPECT_EQ(caps.cap[i].is_fixed, expected[i].fixed) << i;
    }
    EXPECT_EQ(caps.cc_line, 2);
    EXPECT_EQ(caps.passive_mode_current, 1500u);
    // A message without objects changes nothing.
    PowerUsbPdCapability before = caps;
    EXPECT_FALSE(pd_msg_parse_capabilities(objects, 0, &caps));
    EXPECT_EQ(memcmp(&before, &caps, sizeof(caps)), 0);
}

TEST(UsbPdObjects, ContractIsTheLastFittingFixedObjectElseProgrammable) {
    struct Case {
        const char* what;
        std::vector<uint32_t> objects;
        uint32_t mv, ma;
        int position;  // 0: none
    };
    // clang-format off
    const Case cases[] = {
        {"5 V", {fixed(5000, 3000), fixed(9000, 3000)}, 5000, 0, 1},
        {"9 V", {fixed(5000, 3000), fixed(9000, 3000)}, 9000, 0, 2},
        {"two 9 V: the later", {fixed(5000, 3000), fixed(9000, 2000), fixed(9000, 3000)}, 9000, 0, 3},
        {"two 9 V, current only in the first", {fixed(5000, 3000), fixed(9000, 3000), fixed(9000, 1000)}, 9000, 2000, 2},
        {"variable before 9 V", {fixed(5000, 3000), variable(5000, 9000, 2000), fixed(9000, 3000)}, 9000, 0, 3},
        {"PPS covers 9 V", {fixed(5000, 3000), pps(3300, 11000, 3000)}, 9000, 0, 2},
        {"fixed before PPS", {fixed(5000, 3000), pps(3300, 11000, 3000), fixed(9000, 2000)}, 9000, 0, 3},
        {"last PPS", {fixed(5000, 3000), pps(3300, 11000, 3000), pps(3300, 21000, 3000)}, 9000, 0, 3},
        {"PPS range too low", {fixed(5000, 3000), pps(3300, 5900, 3000)}, 9000, 0, 0},
        {"not enough current", {fixed(5000, 3000), fixed(9000, 1500)}, 9000, 2000, 0},
        {"nothing at 12 V", {fixed(5000, 3000), fixed(9000, 3000)}, 12000, 0, 0},
    };
    // clang-format on
    for(const Case& c : cases) {
        PowerUsbPdCapability caps{};
        ASSERT_TRUE(pd_msg_parse_capabilities(c.objects.data(), c.objects.size(), &caps)) << c.what;
        int chosen = pd_choose_capability(&caps, c.mv, c.ma);
        EXPECT_EQ(chosen < 0 ? 0 : caps.cap[chosen].pdo_id, c.position) << c.what;
    }
}

TEST(UsbPdObjects, RequestAndHeaderLayout) {
    EXPECT_EQ(pd_request_fixed(1, 3000), 0x1304B12Cu);
    EXPECT_EQ(pd_request_fixed(2, 3000), 0x2304B12Cu);
    EXPECT_EQ(pd_request_pps(2, 9000, 3000), 0x2303843Cu);
    EXPECT_EQ(pd_header_make(PdDataRequest, 2, 5, 1), 0x1A82u);
    PdHeader h = pd_header_parse(0x61A1);  // Source_Capabilities, rev 3.0, source, DFP, id 0, 6 objects
    EXPECT_EQ(h.type, PdDataSourceCapabilities);
    EXPECT_TRUE(h.power_role_source);
    EXPECT_TRUE(h.data_role_dfp);
    EXPECT_EQ(h.revision, 2);
    EXPECT_EQ(h.objects, 6);
    EXPECT_EQ(h.id, 0);
    EXPECT_FALSE(h.extended);
}

// ---------------------------------------------------------------------------
// Against the scripted source

std::atomic<PowerUsbPd*> s_pd{nullptr};

int32_t power_thread(void*) {
    ZelkMessageQueue* queue = nullptr;
    PowerUsbPd* pd = power_usb_pd_alloc(&queue);
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    zelk_event_loop_subscribe_message_queue(loop, queue, ZelkEventLoopEventIn, power_usb_pd_msg_handler, pd);
    s_pd.store(pd);
    for(;;) zelk_event_loop_run(loop);
    return 0;
}

class UsbPdSink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool started = false;
        if(started) return;
        started = true;
        char folder[] = "/tmp/usb_pd_test_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        chip_set_state_folder(folder);
        chip_set_reset_handler([] {});
        // The kernel first, as in the firmware: the board's threads ask it
        // for their priority as they start.
        KernConfig config;
        kern_process_init(config);
        board_charger_attach();
        board_usb_attach();
        runtime_test::start();
        kernel_test::run_in_task([] {
            zelk_hal_init_early();
            zelk_hal_init();
        });
        s_log = new log_capture::LogCapture(ZelkLogLevelDebug);  // after the set-up, which sets the log level
        kernel_test::run_in_task([] {
            static int dummy;
            zelk_record_create(RECORD_POWER, &dummy);
            ZelkThread* thread = zelk_thread_alloc_ex("PowerSrv", 2048, power_thread, nullptr);
            zelk_thread_start(thread);
            while(!s_pd.load()) zelk_delay_ms(1);
            // Started with nothing plugged in: the set-up gets no first
            // Type-C event and must go on without it.
            power_usb_pd_start(s_pd.load());
        });
        EXPECT_TRUE(s_log->wait_for('W', "UsbPD", "No Type-C event"));
    }

    void SetUp() override {
        board_usb_unplug();
        board_pd_set_revision(3);
        board_pd_drop_goodcrc(0);
        if(s_attached) {
            EXPECT_TRUE(wait_report({5000, 500}));  // the sink saw the cable go
        }
        s_attached = false;
        board_pd_log(true);
        s_log->clear();
        std::lock_guard<std::mutex> guard(s_lock);
        s_reports.clear();
    }

    // Rp at 1.5 A by default: the Type-C current (reported before any
    // contract) then differs from the 3 A of the contracts.
    static void plug(const std::vector<BoardPdObject>& caps, int line = 1, int level = 2) {
        ASSERT_TRUE(board_pd_set_capabilities(caps));
        board_usb_plug(line, level);
        s_attached = true;
    }

    // Waits until the last report is `expected`.
    static bool wait_report(Report expected, int timeout_ms = 5000, bool clear_first = false) {
        std::unique_lock<std::mutex> guard(s_lock);
        if(clear_first) s_reports.clear();
        return s_changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                  [&] { return !s_reports.empty() && s_reports.back() == expected; });
    }

    static std::vector<Report> reports() {
        std::lock_guard<std::mutex> guard(s_lock);
        return s_reports;
    }

    static bool wait_source(const std::function<bool(const BoardPdStatus&)>& condition, int timeout_ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while(std::chrono::steady_clock::now() < end) {
            if(condition(board_pd_status())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition(board_pd_status());
    }

    // What the source saw, for failure messages.
    static std::string source_log() {
        std::string text = "\nsource log:\n";
        for(const auto& line : board_pd_log()) text += "  " + line + "\n";
        return text;
    }

    static bool source_saw(const std::string& text) {
        for(const auto& line : board_pd_log()) {
            if(line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    static void request(uint32_t mv) {
        kernel_test::run_in_task([mv] { power_usb_pd_request_power(s_pd.load(), mv, 0); });
    }

    static log_capture::LogCapture* s_log;
    static bool s_attached;
};

log_capture::LogCapture* UsbPdSink::s_log = nullptr;
bool UsbPdSink::s_attached = false;

const std::vector<BoardPdObject> kFixed5And9 = {{BoardPdObjectKind::Fixed, 5000, 5000, 3000},
                                                {BoardPdObjectKind::Fixed, 9000, 9000, 3000}};

TEST_F(UsbPdSink, AttachGivesThePassiveCurrentThenThe5VContractThenTheRequestedOne) {
    plug(kFixed5And9, 2, 2);
    ASSERT_TRUE(wait_report({5000, 3000})) << source_log();
    std::vector<Report> seen = reports();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), (Report{5000, 1500}));  // Type-C 1.5 A on CC2 before any contract
    EXPECT_TRUE(source_saw("Request pos=1 fixed 3000 mA (max 3000 mA) (rdo 0x1304B12C)"));
    PowerUsbPdCapability caps{};
    kernel_test::run_in_task([&] { power_usb_pd_get_capabilities(s_pd.load(), &caps); });
    EXPECT_EQ(caps.cc_line, 2);
    EXPECT_EQ(caps.cap_number, 2u);
    EXPECT_EQ(caps.cap_id_current, 1);
    EXPECT_EQ(caps.passive_mode_current, 1500u);

    request(9000);
    ASSERT_TRUE(wait_report({9000, 3000})) << source_log();
    EXPECT_TRUE(source_saw("Request pos=2 fixed 3000 mA (max 3000 mA) (rdo 0x2304B12C)"));
    EXPECT_TRUE(wait_source([](const BoardPdStatus& s) { return s.contract_mv == 9000 && s.contract_position == 2; }));
    EXPECT_TRUE(s_log->has('D', "UsbPD", "Request fixed cap 2"));
    // A voltage nobody offers sends nothing and keeps the contract.
    uint32_t requests = board_pd_status().requests;
    request(15000);
    request(9000);
    ASSERT_TRUE(wait_source([&](const BoardPdStatus& s) { return s.requests == requests + 1; }));
    EXPECT_EQ(board_pd_status().rejects, 0u);
}

TEST_F(UsbPdSink, ProgrammableContractIsRequestedInVoltageUnits) {
    plug({{BoardPdObjectKind::Fixed, 5000, 5000, 3000}, {BoardPdObjectKind::Pps, 3300, 11000, 3000}});
    ASSERT_TRUE(wait_report({5000, 3000})) << source_log();
    request(9000);
    ASSERT_TRUE(wait_report({9000, 3000})) << source_log();
    EXPECT_TRUE(source_saw("Request pos=2 PPS 9000 mV 3000 mA (rdo 0x2303843C)"));
    EXPECT_TRUE(wait_source([](const BoardPdStatus& s) { return s.contract_pps && s.contract_mv == 9000; }));
    EXPECT_TRUE(s_log->has('D', "UsbPD", "Request PPS cap 2"));
    // Back to a fixed object: the renewal stops with it.
    request(5000);
    ASSERT_TRUE(wait_report({5000, 3000})) << source_log();
    EXPECT_TRUE(wait_source([](const BoardPdStatus& s) { return !s.contract_pps && s.contract_mv == 5000; }));
}

TEST_F(UsbPdSink, ThreeHardResetsFallBackToPassiveMode) {
    plug(kFixed5And9, 1, 3);
    // At 3 A the Type-C current reads like the contract: wait for the source's side.
    ASSERT_TRUE(wait_source([](const BoardPdStatus& s) { return s.state == "ready" && s.contract_mv == 5000; }))
        << source_log();
    for(int i = 1; i <= 2; ++i) {
        board_pd_send_hard_reset();
        ASSERT_TRUE(s_log->wait_for('W', "UsbPD", "HRST", 5000, i));
        // The source starts over and the sink takes its offer again.
        ASSERT_TRUE(wait_source([&](const BoardPdStatus& s) { return s.state == "ready"; }));
    }
    board_pd_send_hard_reset();
    ASSERT_TRUE(s_log->wait_for('W', "UsbPD", "Fallback to passive mode"));
    ASSERT_TRUE(wait_report({5000, 3000})) << source_log();
    EXPECT_FALSE(chip_ucpd_stats().receiver_on);
    // Nobody answers the source's offers any more.
    uint32_t offered = board_pd_status().caps_offered;
    EXPECT_TRUE(wait_source([](const BoardPdStatus& s) { return s.state == "idle" || s.state == "offering"; }));
    EXPECT_EQ(board_pd_status().caps_offered, offered);
}

TEST_F(UsbPdSink, SoftResetIsAcceptedAndTheContractComesBack) {
    plug(kFixed5And9);
    ASSERT_TRUE(wait_report({5000, 3000})) << source_log();
    request(9000);
    ASSERT_TRUE(wait_report({9000, 3000})) << source_log();
    uint32_t requests = board_pd_status().requests;
    uint32_t hard_resets = board_pd_status().hard_resets_sent;
    board_pd_send_soft_reset();
    ASSERT_TRUE(wait_source([&](const BoardPdStatus& s) { return s.requests > requests && s.state == "ready"; }));
    BoardPdStatus s = board_pd_status();
    EXPECT_EQ(s.last_answer, "Accept");
    EXPECT_EQ(s.hard_resets_sent, hard_resets) << source_log();
    EXPECT_FALSE(s_log->mentions("HRST"));
    EXPECT_TRUE(s_log->has('W', "UsbPD", "Soft reset"));
}

TEST_F(UsbPdSink, AMessageSentAgainIsTakenOnce) {
    plug(kFixed5And9);
    ASSERT_TRUE(wait_report({5000, 3000})) << source_log();
    // The source misses the GoodCRC of its next message and sends it again
    // with the same id: the sink acknowledges both and acts once.
    board_pd_drop_goodcrc(1);
    board_pd_send_get_sink_cap();
    ASSERT_TRUE(wait_source([](const BoardPdStatus& s) { return s.last_answer == "Sink_Capabilities"; }));
    ASSERT_TRUE(s_log->wait_for_mention("Repeated msg id"));
    EXPECT_TRUE(source_saw("(retry 1)"));
    EXPECT_EQ(board_pd_status().sink_caps, (std::vector<uint32_t>{0x0401912Cu, 0x0402D12Cu}));
    // One answer only: the second copy met no reply.
    size_t answers = 0;
    for(const auto& line : board_pd_log()) answers += line.find("port> Sink_Capabilities") != std::string::npos;
    EXPECT_EQ(answers, 1u);
}

TEST_F(UsbPdSink, PingIsAcknowledgedAndAnsweredAsUnsupported) {
    struct Case {
        int revision;
        const char* answer;
    };
    for(Case c : {Case{3, "Not_Supported"}, Case{2, "Reject"}}) {
        SetUp();
        board_pd_set_revision(c.revision);
        plug(kFixed5And9);
        ASSERT_TRUE(wait_report({5000, 3000})) << c.revision;
        board_pd_send_ping();
        ASSERT_TRUE(wait_source([&](const BoardPdStatus& s) { return s.last_answer == c.answer; })) << c.revision;
        EXPECT_TRUE(s_log->has('W', "UsbPD", "Unsupported control msg 5"));
    }
}

TEST_F(UsbPdSink, ADiscardedTransmissionFreesTheTransmitter) {
    plug(kFixed5And9);
    ASSERT_TRUE(wait_report({5000, 3000})) << source_log();
    // The request for 9 V is lost on the wire; the next one goes out.
    chip_ucpd_discard_next_transmission();
    request(9000);
    ASSERT_TRUE(wait_source([](const BoardPdStatus&) { return chip_ucpd_stats().discarded > 0; }));
    request(9000);
    ASSERT_TRUE(wait_report({9000, 3000})) << source_log();
    EXPECT_FALSE(s_log->mentions("Transmitter busy"));
}

TEST_F(UsbPdSink, AMessageShorterOrLongerThanItsHeaderSaysIsAReceiveError) {
    plug(kFixed5And9);
    ASSERT_TRUE(wait_report({5000, 3000})) << source_log();
    // Source_Capabilities from the source (rev 3.0, DFP) claiming two
    // objects: with one object's bytes (the second would be the stale
    // bytes of an earlier message), and with a third object's bytes too.
    const uint16_t header = 0x21A1 | (6u << 9);  // two objects, id 6
    const uint8_t five_volts[] = {0x2C, 0x91, 0x01, 0x08};
    const uint8_t nine_volts[] = {0x2C, 0xD1, 0x02, 0x00};
    std::vector<uint8_t> shorter = {(uint8_t)header, (uint8_t)(header >> 8)};
    shorter.insert(shorter.end(), five_volts, five_volts + 4);
    std::vector<uint8_t> longer = shorter;
    longer.insert(longer.end(), nine_volts, nine_volts + 4);
    longer.insert(longer.end(), nine_volts, nine_volts + 4);
    size_t errors = 0;
    for(const auto& frame : {shorter, longer}) {
        uint32_t sent = chip_ucpd_stats().sent;
        chip_ucpd_deliver(frame.data(), frame.size());
        ASSERT_TRUE(s_log->wait_for('W', "UsbPD", "Rx error", 5000, ++errors)) << frame.size();
        // Neither acknowledged nor answered with a request; the contract stays.
        EXPECT_EQ(chip_ucpd_stats().sent, sent) << frame.size();
    }
    PowerUsbPdCapability caps{};
    kernel_test::run_in_task([&] { power_usb_pd_get_capabilities(s_pd.load(), &caps); });
    EXPECT_EQ(caps.cap_id_current, 1);
    EXPECT_EQ(caps.cap_number, 2u);
    EXPECT_EQ(board_pd_status().contract_mv, 5000u);
}

TEST_F(UsbPdSink, BothLinesShowingALevelIsNoAttach) {
    chip_ucpd_set_cc(3, 3);
    // The detectors come back every 500 ms: two chances to see it.
    EXPECT_FALSE(s_log->wait_for_mention("CC change line:", 1200));
    EXPECT_TRUE(reports().empty());
    chip_ucpd_set_cc(0, 0);
}

}  // namespace
