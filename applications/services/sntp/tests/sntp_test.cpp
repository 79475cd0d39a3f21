// The time-sync service on a test card and the TCP/IP stack's loopback:
// its settings and their range checks, the time-zone forms and local time,
// and whole synchronisations by the real worker against a small NTP
// responder (answering, silent, or answering badly), with the schedule of
// boot delay, retry and background intervals run at one tick per second.
#include "sntp.h"
#include "sntp_i.h"

#include "log_capture.h"
#include "runtime_test_support.h"
#include "storage_test_support.h"

#include <chip/models.h>
#include <network.h>
#include <zelk_hal_rtc.h>

#include "lwip/sockets.h"

#include <cjson/cJSON.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kSettingsFile = "/ext/apps_data/sntp/settings.json";
constexpr uint16_t kResponderPort = 123;
constexpr const char* kResponderUrl = "udp://127.0.0.1:123";

Storage* s_storage = nullptr;

// Host time: what the responder serves, as a real server serves its clock.
int64_t host_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The NTP responder -----------------------------------------------------------

enum class Answer { Time, Silent, KissOfDeath, Year1999, BeyondTheClock };

struct Responder {
    std::atomic<Answer> answer{Answer::Time};
    std::atomic<int> requests{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};
};
Responder s_responder;

void put_ntp_time(uint8_t* at, int64_t unix_ms) {
    const uint32_t seconds = (uint32_t)(unix_ms / 1000 + 2208988800LL);
    const uint32_t fraction = (uint32_t)(((unix_ms % 1000) << 32) / 1000);
    const uint32_t words[2] = {lwip_htonl(seconds), lwip_htonl(fraction)};
    memcpy(at, words, 8);
}

int32_t responder_body(void*) {
    auto* network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
    network_init_current_thread(network);
    int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    zelk_check(fd >= 0);
    struct sockaddr_in address = {};
    address.sin_len = sizeof(address);
    address.sin_family = AF_INET;
    address.sin_port = lwip_htons(kResponderPort);
    address.sin_addr.s_addr = lwip_htonl(0x7F000001u);
    zelk_check(lwip_bind(fd, (struct sockaddr*)&address, sizeof(address)) == 0);
    struct timeval timeout = {0, 50000};
    lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    while(!s_responder.stop) {
        uint8_t request[64];
        struct sockaddr_in from = {};
        socklen_t from_length = sizeof(from);
        const ssize_t n = lwip_recvfrom(fd, request, sizeof(request), 0, (struct sockaddr*)&from, &from_length);
        if(n < 48) continue;
        const Answer answer = s_responder.answer;
        s_responder.requests++;
        if(answer == Answer::Silent) continue;
        uint8_t reply[48] = {};
        reply[0] = (4 << 3) | 4;  // version 4, server
        reply[1] = answer == Answer::KissOfDeath ? 0 : 2;
        memcpy(reply + 24, request + 40, 8);  // the client's own transmit time
        int64_t now = host_now_ms();
        if(answer == Answer::Year1999) now = 930000000000LL;  // June 1999
        put_ntp_time(reply + 32, now);
        put_ntp_time(reply + 40, now);
        if(answer == Answer::BeyondTheClock) {
            // An NTP second count before 1970's, which the client takes as
            // one of the next era: 2102.
            const uint32_t small[2] = {lwip_htonl(2100000000u), 0};
            memcpy(reply + 32, small, 8);
            memcpy(reply + 40, small, 8);
        }
        lwip_sendto(fd, reply, sizeof(reply), 0, (struct sockaddr*)&from, from_length);
    }
    lwip_close(fd);
    network_deinit_current_thread(network);
    zelk_record_close(RECORD_NETWORK);
    s_responder.stopped = true;
    return 0;
}

// Once per process: the runtime, a card, the clock, the TCP/IP stack and the
// responder.
void start_everything() {
    static std::once_flag once;
    std::call_once(once, [] {
        char folder[] = "/tmp/sntp-test-XXXXXX";
        chip_set_state_folder(mkdtemp(folder));
        s_storage = storage_test::start();
        kernel_test::run_in_task([] {
            zelk_record_create(RECORD_STORAGE, s_storage);
            zelk_hal_rtc_init_early();
            zelk_hal_rtc_init();
            zelk_hal_random_init();
            network_on_system_start();
            ZelkThread* responder = zelk_thread_alloc_ex("NtpResponder", 4096, responder_body, nullptr);
            zelk_thread_start(responder);  // runs for the whole process
        });
    });
}

// The service ------------------------------------------------------------------

// A log line of the tag, its tick and its message.
struct Line {
    uint32_t tick;
    std::string tag;
    std::string message;
};

std::vector<Line> lines_of(const std::string& text) {
    static const std::regex pattern("([0-9]+) \x1b\\[[0-9;]*m\\[[A-Z ]\\]\\[([A-Za-z]+)\\] \x1b\\[0m([^\r\n]*)");
    std::vector<Line> lines;
    for(auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        lines.push_back({(uint32_t)std::stoul((*it)[1]), (*it)[2], (*it)[3]});
    }
    return lines;
}

// Runs the service on a thread "SntpSrv" (application id "sntp") from
// whatever settings file the card holds, with a log capture at Debug level.
class Service {
public:
    explicit Service(uint32_t ticks_per_second) : ticks_per_second_(ticks_per_second) {
        kernel_test::run_in_task([this] {
            zelk_log_set_level(ZelkLogLevelDebug);
            capture_ = new log_capture::LogCapture();
            thread_ = zelk_thread_alloc_ex("SntpSrv", 8192, body, this);
            zelk_thread_set_appid(thread_, "sntp");
            zelk_thread_start(thread_);
            while(!sntp_) zelk_delay_ms(1);
        });
    }

    ~Service() {
        // A synchronisation still running finishes first: its thread must be
        // gone before the service is.
        wait_until([&] { return count("Thread stopped") == count("Starting thread..."); }, "the workers to end");
        wait_until([&] { return !sntp_->is_time_update_ongoing; }, "the last report");
        kernel_test::run_in_task([this] {
            zelk_event_loop_stop(sntp_->event_loop);
            zelk_thread_join(thread_);
            zelk_thread_free(thread_);
            delete capture_;
            zelk_log_set_level(ZelkLogLevelInfo);
        });
    }

    Sntp* sntp() const { return sntp_; }
    std::string log() { return capture_->text(); }
    std::vector<Line> lines() { return lines_of(log()); }

    int count(const std::string& message) {
        int n = 0;
        for(const Line& line : lines()) n += line.message == message;
        return n;
    }

    // The n-th (from 1) line with this message, waited for (for `seconds` of
    // device time, see wait_until).
    Line wait_for(const std::string& message, int nth = 1, double seconds = 60) {
        Line found{};
        wait_until(
            [&] {
                int seen = 0;
                for(const Line& line : lines()) {
                    if(line.message == message && ++seen == nth) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            message.c_str(), seconds);
        return found;
    }

    // The limit counts the device's time, as the service's own schedule
    // does: it stands still while a loaded host (or a sanitizer build)
    // holds the device up, so a slow host does not end the wait before the
    // service has had its time.
    template <typename Check>
    void wait_until(Check check, const char* what, double seconds = 60) {
        const KernTick end = kern_tick_count() + KernTick(seconds * kKernTickHz);
        while(!check()) {
            if(int32_t(kern_tick_count() - end) > 0) {
                ADD_FAILURE() << "timed out waiting for " << what << "; log:\n" << log();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Calls from another thread of the device, as the web server makes them.
    template <typename Body>
    void call(Body body) {
        kernel_test::run_in_task([&] { body(sntp_); });
    }

private:
    static int32_t body(void* context) {
        auto* self = static_cast<Service*>(context);
        Sntp* sntp = sntp_alloc(self->ticks_per_second_);
        self->sntp_ = sntp;
        zelk_event_loop_run(sntp->event_loop);
        sntp_free(sntp);
        return 0;
    }

    uint32_t ticks_per_second_;
    Sntp* volatile sntp_ = nullptr;
    ZelkThread* thread_ = nullptr;
    log_capture::LogCapture* capture_ = nullptr;
};

void write_settings(const std::string& values) {
    storage_test::run_as("sntp", [&] {
        storage_simply_mkdir(s_storage, "/ext/apps_data");
        storage_simply_mkdir(s_storage, "/ext/apps_data/sntp");
        ASSERT_TRUE(storage_test::write_file(s_storage, kSettingsFile, R"({"version":1,"values":{)" + values + "}}"));
    });
}

void remove_settings() {
    storage_test::run_as("sntp", [&] { storage_simply_remove(s_storage, kSettingsFile); });
}

std::string settings_file() {
    std::string text;
    storage_test::run_as("sntp", [&] { text = storage_test::read_file(s_storage, kSettingsFile); });
    return text;
}

// Settings for the quick schedule: with one tick per second the boot delay
// is 60 ms, the retry 300 ms and the background interval 7.2 s.
std::string quick_values(bool enabled = true, int retry = 300) {
    return std::string(R"("is_enabled":)") + (enabled ? "true" : "false") + R"(,"server_address":")" + kResponderUrl +
           R"(","timezone_offset":0,"boot_delay":60,"background_sync_interval":7200,"retry_sync_interval":)" +
           std::to_string(retry);
}

SntpSettings get_settings(Service& service) {
    SntpSettings settings{};
    service.call([&](Sntp* sntp) { sntp_get_settings(sntp, &settings); });
    return settings;
}

bool set_settings(Service& service, const SntpSettings& settings) {
    bool ok = false;
    service.call([&](Sntp* sntp) { ok = sntp_set_settings(sntp, &settings); });
    return ok;
}

class SntpService : public ::testing::Test {
protected:
    void SetUp() override {
        start_everything();
        s_responder.answer = Answer::Time;
        chip_rtc_set_offset_ms(0);
    }
};

}  // namespace

TEST_F(SntpService, FirstStartWritesTheDefaultsAndWaitsTheBootDelay) {
    remove_settings();
    {
        uint32_t started = 0;
        kernel_test::run_in_task([&] { started = zelk_get_tick(); });
        Service service(10);  // ten ticks per second: the 300 s are 3000 ticks
        const SntpSettings settings = get_settings(service);
        EXPECT_TRUE(settings.is_enabled);
        EXPECT_STREQ(settings.server_address, "udp://time.kivo.example:123");
        EXPECT_EQ(settings.timezone_offset, 240);
        EXPECT_EQ(settings.boot_delay, 300);
        EXPECT_EQ(settings.background_sync_interval, 10800);
        EXPECT_EQ(settings.retry_sync_interval, 600);
        const Line first = service.wait_for("Starting thread...");
        EXPECT_GE(first.tick - started, 3000u);
        // Nothing here resolves the default server's name.
        service.wait_for("SNTP time update failed");
    }
    cJSON* file = cJSON_Parse(settings_file().c_str());
    ASSERT_NE(file, nullptr) << settings_file();
    EXPECT_EQ(cJSON_GetObjectItem(file, "version")->valueint, 1);
    const cJSON* values = cJSON_GetObjectItem(file, "values");
    std::vector<std::string> names;
    for(const cJSON* item = values ? values->child : nullptr; item; item = item->next) names.push_back(item->string);
    EXPECT_EQ(names, (std::vector<std::string>{"is_enabled", "server_address", "timezone_offset", "boot_delay",
                                               "background_sync_interval", "retry_sync_interval"}));
    EXPECT_EQ(cJSON_GetObjectItem(values, "timezone_offset")->valueint, 240);
    cJSON_Delete(file);
}

TEST_F(SntpService, SettingsOutsideTheirRangesAreRefusedAndTheEdgesStored) {
    write_settings(quick_values(false));
    Service service(1000);
    const SntpSettings original = get_settings(service);
    struct Case {
        const char* what;
        void (*change)(SntpSettings*);
        bool stored;
    };
    const Case cases[] = {
        {"offset 841", [](SntpSettings* s) { s->timezone_offset = 841; }, false},
        {"offset -721", [](SntpSettings* s) { s->timezone_offset = -721; }, false},
        {"boot delay 59", [](SntpSettings* s) { s->boot_delay = 59; }, false},
        {"boot delay 601", [](SntpSettings* s) { s->boot_delay = 601; }, false},
        {"background 7199", [](SntpSettings* s) { s->background_sync_interval = 7199; }, false},
        {"background 172801", [](SntpSettings* s) { s->background_sync_interval = 172801; }, false},
        {"retry 299", [](SntpSettings* s) { s->retry_sync_interval = 299; }, false},
        {"retry 3601", [](SntpSettings* s) { s->retry_sync_interval = 3601; }, false},
        {"address of 64 characters",
         [](SntpSettings* s) {
             memset(s->server_address, 'a', sizeof(s->server_address));  // no terminator: too long
         },
         false},
        {"offset -720", [](SntpSettings* s) { s->timezone_offset = -720; }, true},
        {"offset 840", [](SntpSettings* s) { s->timezone_offset = 840; }, true},
        {"low edges",
         [](SntpSettings* s) {
             s->boot_delay = 60;
             s->background_sync_interval = 7200;
             s->retry_sync_interval = 300;
         },
         true},
        {"high edges",
         [](SntpSettings* s) {
             s->boot_delay = 600;
             s->background_sync_interval = 172800;
             s->retry_sync_interval = 3600;
         },
         true},
    };
    for(const Case& c : cases) {
        const SntpSettings before = get_settings(service);
        const std::string file_before = settings_file();
        SntpSettings changed = original;
        c.change(&changed);
        EXPECT_EQ(set_settings(service, changed), c.stored) << c.what;
        const SntpSettings after = get_settings(service);
        if(c.stored) {
            EXPECT_EQ(memcmp(&after, &changed, sizeof(after)), 0) << c.what;
            cJSON* file = cJSON_Parse(settings_file().c_str());
            const cJSON* values = cJSON_GetObjectItem(file, "values");
            EXPECT_EQ(cJSON_GetObjectItem(values, "timezone_offset")->valueint, changed.timezone_offset) << c.what;
            EXPECT_EQ(cJSON_GetObjectItem(values, "boot_delay")->valueint, changed.boot_delay) << c.what;
            cJSON_Delete(file);
        } else {
            EXPECT_EQ(memcmp(&after, &before, sizeof(after)), 0) << c.what;
            EXPECT_EQ(settings_file(), file_before) << c.what;
        }
    }
    EXPECT_EQ(service.count("Starting thread..."), 0);  // disabled throughout
}

TEST_F(SntpService, AFileThatCannotBeWrittenRefusesTheSettings) {
    write_settings(quick_values(false));
    Service service(1000);
    const SntpSettings before = get_settings(service);
    // The settings folder turns into a file: nothing can be written there.
    storage_test::run_as("sntp", [&] {
        ASSERT_TRUE(storage_simply_remove_recursive(s_storage, "/ext/apps_data/sntp"));
        ASSERT_TRUE(storage_test::write_file(s_storage, "/ext/apps_data/sntp", "in the way"));
    });
    SntpSettings changed = before;
    changed.timezone_offset = 60;
    EXPECT_FALSE(set_settings(service, changed));
    EXPECT_EQ(get_settings(service).timezone_offset, before.timezone_offset);
    storage_test::run_as("sntp", [&] { ASSERT_TRUE(storage_simply_remove(s_storage, "/ext/apps_data/sntp")); });
}

// The time-zone forms of the HTTP time routes, through the service's calls:
// the text a client posts, the offset stored, the text the time shows.
TEST_F(SntpService, TimeZoneTextsGiveTheOffsetsAndBack) {
    write_settings(quick_values(false));
    Service service(1000);
    struct Case {
        const char* posted;
        int offset;         // what the text means
        bool stored;        // within -720 to 840
        const char* shown;  // the offset as the time shows it, once stored
    };
    const Case cases[] = {
        {"+3:00", 180, true, "+03:00"},   {"-3:30", -210, true, "-03:30"}, {"0:00", 0, true, "-00:00"},
        {"14:01", 841, false, nullptr},   {"14:00", 840, true, "+14:00"},  {"-12:00", -720, true, "-12:00"},
        {"-12:01", -721, false, nullptr}, {"0:30", -30, true, "-00:30"},   {"-5:30", -330, true, "-05:30"},
        {"5:45", 345, true, "+05:45"},    {" 2:00", 120, true, "+02:00"},
    };
    for(const Case& c : cases) {
        int offset = 12345;
        ASSERT_TRUE(sntp_timezone_offset_parse(c.posted, &offset)) << c.posted;
        EXPECT_EQ(offset, c.offset) << c.posted;
        const int previous = get_settings(service).timezone_offset;
        SntpSettings settings = get_settings(service);
        settings.timezone_offset = offset;
        EXPECT_EQ(set_settings(service, settings), c.stored) << c.posted;
        const int now = get_settings(service).timezone_offset;
        EXPECT_EQ(now, c.stored ? c.offset : previous) << c.posted;
        if(c.stored) {
            char text[SNTP_TIMEZONE_TEXT_SIZE];
            sntp_timezone_offset_to_text(now, text);
            EXPECT_STREQ(text, c.shown) << c.posted;
        }
    }
    for(const char* bad : {"", "3", "3:", ":30", "a:b", "3-30", "99999999999:00"}) {
        int offset = 12345;
        EXPECT_FALSE(sntp_timezone_offset_parse(bad, &offset)) << bad;
        EXPECT_EQ(offset, 12345) << bad;
    }
}

TEST_F(SntpService, LocalTimeIsTheClockPlusTheOffset) {
    write_settings(quick_values(false));
    Service service(1000);
    SntpSettings settings = get_settings(service);
    settings.timezone_offset = -60;
    ASSERT_TRUE(set_settings(service, settings));
    chip_rtc_set_offset_ms(-1000LL * 86400 * 365);  // any clock will do: a year back
    const int64_t before = chip_rtc_now_ms();
    int64_t local_ms = 0, local_s = 0;
    DateTime local{};
    service.call([&](Sntp* sntp) {
        local_ms = sntp_get_local_timestamp_ms(sntp);
        local_s = sntp_get_local_timestamp(sntp);
        sntp_get_local_datetime(sntp, &local);
    });
    const int64_t after = chip_rtc_now_ms();
    EXPECT_GE(local_ms, before - 3600000 - 5);  // the clock reads in 1/256 s steps
    EXPECT_LE(local_ms, after - 3600000);
    EXPECT_GE(local_s, (before - 3600000) / 1000 - 1);
    EXPECT_LE(local_s, (after - 3600000) / 1000);
    DateTime expected{};
    datetime_timestamp_ms_to_datetime((time_t)local_ms, &expected);
    EXPECT_EQ(local.year, expected.year);
    EXPECT_EQ(local.month, expected.month);
    EXPECT_EQ(local.day, expected.day);
    EXPECT_EQ(local.hour, expected.hour);
}

// A clock an hour fast is set back by the first synchronisation, which comes
// the boot delay after the start; the next comes the background interval
// after that.
TEST_F(SntpService, SynchronisationSetsTheClockAfterTheBootDelayThenWaitsTheBackgroundInterval) {
    write_settings(quick_values());
    chip_rtc_set_offset_ms(3600000);
    uint32_t started = 0;
    kernel_test::run_in_task([&] { started = zelk_get_tick(); });
    Service service(1);
    const Line first = service.wait_for("Starting thread...");
    const Line adjusted = service.wait_for("SNTP time update successful");
    EXPECT_GE(first.tick - started, 60u);  // the boot delay, at one tick per second

    // The clock now reads host time again, give or take the round trip.
    EXPECT_LT(std::llabs(chip_rtc_now_ms() - host_now_ms()), 1000);
    const std::string log = service.log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        log, m, std::regex("\\[SntpTimeUpdate\\] \x1b\\[0mRTC time adjusted by -(\\d+)\\.(\\d{3}) seconds\r\n")))
        << log;
    EXPECT_NEAR(std::stod(m[1].str() + "." + m[2].str()), 3600.0, 1.0);
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(
            "\\[SntpTimeUpdate\\] \x1b\\[0mExact UTC time: 20\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\r\n")))
        << log;
    for(const char* line : {"Starting thread...", "Thread started", "Stopping thread...", "Thread stopped"}) {
        EXPECT_GE(service.count(line), 1) << line;
    }

    // Background: the next one 7200 ticks after the report, not sooner.
    const Line second = service.wait_for("Starting thread...", 2, 120);
    EXPECT_GE(second.tick - adjusted.tick, 7200u);
    service.wait_for("SNTP time update successful", 2);
    EXPECT_EQ(service.count("SNTP time update failed"), 0);
    // A clock already right moves by less than a second.
    EXPECT_TRUE(std::regex_search(service.log(), std::regex("RTC time adjusted by [+-]0\\.\\d{3} seconds")))
        << service.log();
}

// A silent server fails the synchronisation; the next try comes the retry
// interval later (and not the background one), and succeeds once the server
// answers.
TEST_F(SntpService, AFailedSynchronisationIsRetriedAfterTheRetryInterval) {
    s_responder.answer = Answer::Silent;
    write_settings(quick_values());
    chip_rtc_set_offset_ms(-120000);
    const int64_t started_ms = host_now_ms();
    Service service(1);
    service.wait_for("SNTP time update timeout");
    const Line failed = service.wait_for("SNTP time update failed");
    const int requests = s_responder.requests;
    EXPECT_GE(requests, 1);
    s_responder.answer = Answer::Time;
    const Line retry = service.wait_for("Starting thread...", 2);
    EXPECT_GE(retry.tick - failed.tick, 300u);
    EXPECT_LT(retry.tick - failed.tick, 7200u);
    service.wait_for("SNTP time update successful");
    EXPECT_LT(std::llabs(chip_rtc_now_ms() - host_now_ms()), 1000);
    // The clock was 120 s behind, and falls further behind while a loaded
    // host holds the device's time up: at most by the time the test took.
    std::smatch adjusted;
    const std::string log = service.log();
    ASSERT_TRUE(std::regex_search(log, adjusted, std::regex("RTC time adjusted by \\+(\\d+\\.\\d{3}) seconds"))) << log;
    const double seconds = std::stod(adjusted[1].str());
    EXPECT_GE(seconds, 119.0) << log;
    EXPECT_LE(seconds, 121.0 + double(host_now_ms() - started_ms) / 1000.0) << log;
}

TEST_F(SntpService, BadAnswersFailWithoutTouchingTheClock) {
    struct Case {
        Answer answer;
        const char* error;  // the line that explains the failure
    };
    for(const Case& c : {Case{Answer::KissOfDeath, "SNTP error: invalid answer"},
                         Case{Answer::Year1999, "SNTP error: time out of the clock's range"},
                         Case{Answer::BeyondTheClock, "SNTP error: time out of the clock's range"}}) {
        s_responder.answer = c.answer;
        write_settings(quick_values(true, 3600));
        chip_rtc_set_offset_ms(3600000);
        Service service(1);
        service.wait_for("SNTP time update failed");
        EXPECT_GE(service.count(c.error), 1) << c.error << "\n" << service.log();
        EXPECT_EQ(service.count("SNTP time update timeout"), 0) << c.error;
        EXPECT_NEAR((double)(chip_rtc_now_ms() - host_now_ms()), 3600000.0, 1000.0) << c.error;
        // Stop before the retry.
        SntpSettings settings = get_settings(service);
        settings.is_enabled = false;
        EXPECT_TRUE(set_settings(service, settings));
    }
}

TEST_F(SntpService, EnablingStartsOneSynchronisationAtOnceAndDisablingPlansNoMore) {
    s_responder.answer = Answer::Silent;  // a synchronisation then lasts a few seconds
    write_settings(quick_values(false));
    Service service(1);
    SntpSettings settings = get_settings(service);
    EXPECT_EQ(service.count("Starting thread..."), 0);

    const int requests = s_responder.requests;
    settings.is_enabled = true;
    ASSERT_TRUE(set_settings(service, settings));
    EXPECT_EQ(service.count("Starting thread..."), 1);  // before the call returned
    ASSERT_TRUE(set_settings(service, settings));       // while it runs: no second one
    // Disabled while it runs: it finishes, and the retry is not planned.
    settings.is_enabled = false;
    ASSERT_TRUE(set_settings(service, settings));
    service.wait_for("SNTP time update failed");
    kernel_test::run_in_task([] { zelk_delay_ms(1000); });  // three retry intervals at this speed
    EXPECT_EQ(service.count("Starting thread..."), 1);
    EXPECT_EQ(s_responder.requests - requests, 1);

    // A synchronisation that runs while the service is disabled still sets
    // the clock, and plans nothing after it.
    s_responder.answer = Answer::Time;
    chip_rtc_set_offset_ms(-5000);
    settings.is_enabled = true;
    ASSERT_TRUE(set_settings(service, settings));
    settings.is_enabled = false;
    ASSERT_TRUE(set_settings(service, settings));
    service.wait_for("SNTP time update successful");
    EXPECT_LT(std::llabs(chip_rtc_now_ms() - host_now_ms()), 1000);
    kernel_test::run_in_task([] { zelk_delay_ms(1000); });
    EXPECT_EQ(service.count("Starting thread..."), 2);
}

TEST_F(SntpService, SettingTheClockLogsHowFarItMoved) {
    for(int64_t step_ms : {int64_t(90500), int64_t(-90500)}) {
        const int64_t target = host_now_ms() + step_ms;
        DateTime exact{};
        datetime_timestamp_ms_to_datetime((time_t)target, &exact);
        char exact_line[64];
        snprintf(exact_line, sizeof(exact_line), "Exact UTC time: %04u-%02u-%02u %02u:%02u:%02u.%03u\r\n", exact.year,
                 exact.month, exact.day, exact.hour, exact.minute, exact.second, exact.millis);
        std::string log;
        bool ok = false;
        kernel_test::run_in_task([&] {
            log_capture::LogCapture capture;
            ok = sntp_time_update_set_rtc(target);
            log = capture.text();
        });
        EXPECT_TRUE(ok);
        EXPECT_NE(log.find(std::string("[SntpTimeUpdate] \x1b[0m") + exact_line), std::string::npos) << log;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, std::regex("RTC time adjusted by ([+-])(\\d+)\\.(\\d{3}) seconds\r\n")))
            << log;
        EXPECT_EQ(m[1].str(), step_ms > 0 ? "+" : "-");
        EXPECT_NEAR(std::stod(m[2].str() + "." + m[3].str()), 90.5, 0.5);
        EXPECT_NEAR((double)chip_rtc_now_ms(), (double)target, 500.0);
        chip_rtc_set_offset_ms(0);
    }
}
