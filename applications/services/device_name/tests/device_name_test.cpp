// The device name: which names pass and with which error text, the name
// file's bytes on a card, what a bad or missing file turns into, the change
// hub, and readers and writers on several threads.
#include "device_name.h"

#include "log_capture.h"
#include "runtime_test_support.h"
#include "storage_test_support.h"

#include <toolbox/path_storage.h>

#include <zelk/core/check.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char* kFile = "/ext/apps_data/settings/name.txt";
constexpr const char* kFolder = "/ext/apps_data/settings";

// Both pointers are set once by SetUpTestSuite and then shared by the DeviceNameOnCard tests; the
// validation test needs neither.
Storage* s_storage = nullptr;
DeviceName* s_name = nullptr;

std::string text_of(const ZelkString* s) { return {zelk_string_get_cstr(s), zelk_string_size(s)}; }

// Runs `body` in a thread of a caller (the web server, say).
void as_caller(const std::function<void()>& body) { storage_test::run_as("web_server", body); }

// Reads the raw bytes without going through device_name_get, which could rewrite the file it is
// asked about.
std::string card_file() {
    std::string bytes;
    as_caller([&] { bytes = storage_test::read_file(s_storage, kFile); });
    return bytes;
}

void put_card_file(const std::string& bytes) {
    as_caller([&] {
        // A failed ASSERT here leaves only this lambda: the test is marked as failed but its body
        // goes on.
        ASSERT_EQ(path_recursive_create_dir(s_storage, kFolder), FSE_OK);
        ASSERT_TRUE(storage_test::write_file(s_storage, kFile, bytes));
    });
}

// Each call reads the file again and may write the default back, so the file can differ before and
// after it. `log`, when given, gets what was logged during the call.
std::string get_name(std::string* log = nullptr) {
    std::string name;
    as_caller([&] {
        log_capture::LogCapture capture;
        ZelkString* out = zelk_string_alloc();
        device_name_get(s_name, out);
        name = text_of(out);
        zelk_string_free(out);
        if(log) *log = capture.text();
    });
    return name;
}

struct SetResult {
    bool ok;
    std::string error;
};

SetResult set_name(const std::string& name) {
    SetResult result{};
    as_caller([&] {
        ZelkString* text = zelk_string_alloc();
        for(char c : name) zelk_string_push_back(text, c);
        // The preset text tells a call that wrote no reason apart from one that did.
        ZelkString* error = zelk_string_alloc_set_str("untouched");
        result.ok = device_name_set(s_name, text, error);
        result.error = text_of(error);
        zelk_string_free(error);
        zelk_string_free(text);
    });
    return result;
}

// The tests share the card, the holder and the file, so what one leaves behind is what the next
// finds; those that depend on a stored name set their own first.
class DeviceNameOnCard : public ::testing::Test {
protected:
    // One card and one holder for the whole suite, as on the device, where
    // the hook runs once.
    static void SetUpTestSuite() {
        s_storage = storage_test::start();
        // Start-up reads the name file through the storage record, so that record has to exist
        // first.
        kernel_test::run_in_task([] { zelk_record_create(RECORD_STORAGE, s_storage); });
        std::string log;
        as_caller([&] {
            log_capture::LogCapture capture;
            device_name_startup();
            log = capture.text();
            s_name = static_cast<DeviceName*>(zelk_record_open(RECORD_DEVICE_NAME));
        });
        s_startup_log = log;
    }
    static std::string s_startup_log;
};
std::string DeviceNameOnCard::s_startup_log;

}  // namespace

// Needs only the runtime: validation touches neither the holder nor the card. The table covers the
// limits and the order of the rules: 20 digits pass, 21 are refused, and 21 characters that begin
// with # still fail on length.
TEST(DeviceNameValidate, AcceptsOrRefusesWithTheFirstReasonInOrder) {
    using namespace std::string_literals;
    struct Case {
        std::string name;
        std::string error;  // empty: valid
    };
    // clang-format off
    const Case cases[] = {
        {"Kitchen timer", ""},
        {"KIVO Box", ""},
        {"a", ""},
        {"12345678901234567890", ""},
        {" !()-_=+;:,.?'|", ""},
        {" leading space", ""},
        {"", "Name is empty"},
        {"123456789012345678901", "Name exceeds 20 characters"},
        {"#23456789012345678901", "Name exceeds 20 characters"},  // length before characters
        {"Kitchen timer #1", "Disallowed character: #"},
        {"   ", "Name can't consist of only spaces"},
        {"  #", "Disallowed character: #"},  // characters before the spaces rule
        {"a\"b", "Disallowed character: \""},
        {"back\\slash", "Disallowed character: \\"},
        {"tab\there", "Disallowed character: \t"},
        {"nul\0byte"s, "Disallowed character: "},  // the NUL itself cannot show
        {"K\xC3\xBC" "che", "Disallowed character: \xC3\xBC"},            // ü, whole
        {"\xE2\x82\xAC" "5", "Disallowed character: \xE2\x82\xAC"},       // €, whole
        {"\xF0\x9F\x8D\x85", "Disallowed character: \xF0\x9F\x8D\x85"},   // a tomato, whole
        {"x\xC3", "Disallowed character: \xC3"},          // a sequence cut short
        {"x\xC0\xAF", "Disallowed character: \xC0"},      // an overlong form
        {"x\xED\xA0\x80", "Disallowed character: \xED"},  // a surrogate
        {"x\xBF", "Disallowed character: \xBF"},          // a lone continuation
        {"x\xFF", "Disallowed character: \xFF"},
    };
    // clang-format on
    runtime_test::start();
    for(const Case& c : cases) {
        std::string error_text;
        bool ok = false, ok_without_error = false;
        kernel_test::run_in_task([&] {
            ZelkString* name = zelk_string_alloc();
            // Added one by one because a name may hold a NUL, where a C string would end: the case
            // with one has 8 bytes, and a copy up to the NUL would be the valid name "nul".
            for(char ch : c.name) zelk_string_push_back(name, ch);
            ZelkString* error = zelk_string_alloc_set_str("untouched");
            ok = device_name_validate(name, error);
            ok_without_error = device_name_validate(name, nullptr);
            error_text = text_of(error);
            zelk_string_free(error);
            zelk_string_free(name);
        });
        EXPECT_EQ(ok, c.error.empty()) << c.name;
        EXPECT_EQ(ok_without_error, ok) << c.name;
        // An accepted name leaves the error string as it was, so it must still read "untouched".
        EXPECT_EQ(error_text, c.error.empty() ? "untouched" : c.error) << c.name;
    }
}

TEST_F(DeviceNameOnCard, StartWithoutAFileWritesTheDefaultAndLogsIt) {
    // Checks the log kept from start-up and not the file, so it holds in whatever order the tests
    // run. The escape between tag and text resets the terminal colour.
    EXPECT_NE(s_startup_log.find("[Name] \x1b[0mDefault name used\r\n"), std::string::npos) << s_startup_log;
    EXPECT_NE(s_startup_log.find("[Name] \x1b[0mDevice name: KIVO Box\r\n"), std::string::npos) << s_startup_log;
    EXPECT_NE(s_name, nullptr);
}

TEST_F(DeviceNameOnCard, SetNameStoresExactlyItsBytesAndReadsBack) {
    const SetResult set = set_name("Kitchen timer");
    EXPECT_TRUE(set.ok);
    EXPECT_EQ(set.error, "untouched");
    EXPECT_EQ(card_file(), "Kitchen timer");  // no terminator, no line end
    EXPECT_EQ(get_name(), "Kitchen timer");

    // A shorter name after a longer one: if the old bytes stayed, the file would hold "Boxchen
    // timer", which is itself a valid name and would go unnoticed on reading.
    EXPECT_TRUE(set_name("Box").ok);
    EXPECT_EQ(card_file(), "Box");  // the longer name before is gone
}

TEST_F(DeviceNameOnCard, RefusedNamesChangeNothing) {
    ASSERT_TRUE(set_name("Desk one").ok);
    for(const std::string& bad : {std::string("Kitchen timer #1"), std::string("123456789012345678901"),
                                  std::string("   "), std::string(""), std::string("Caf\xC3\xA9")}) {
        const SetResult set = set_name(bad);
        EXPECT_FALSE(set.ok) << bad;
        EXPECT_NE(set.error, "untouched") << bad;
        // Compared after each refusal, as validation has to come before the file is opened for
        // writing and emptied.
        EXPECT_EQ(card_file(), "Desk one") << bad;
    }
    EXPECT_EQ(set_name("Kitchen timer #1").error, "Disallowed character: #");
}

TEST_F(DeviceNameOnCard, FileContentsAndWhatTheNextReadMakesOfThem) {
    // `name` and `file_after` differ only for the 25 letters: the first 20, A to T, are a valid
    // name, so the read succeeds and the long file is not rewritten.
    struct Case {
        const char* what;
        std::string file;
        std::string name;        // what a read gives
        std::string file_after;  // the file after that read
        const char* warning;     // logged by the read, or nullptr
    };
    // clang-format off
    const Case cases[] = {
        {"a valid name", "Bedroom", "Bedroom", "Bedroom", nullptr},
        {"25 valid characters", "ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRSTUVWXY",
         nullptr},
        {"a number sign", "Box #1", "KIVO Box", "KIVO Box", "Disallowed device name in storage"},
        {"a line end", "Bedroom\n", "KIVO Box", "KIVO Box", "Disallowed device name in storage"},
        {"a NUL inside", std::string("Bed\0room", 8), "KIVO Box", "KIVO Box", "Disallowed device name in storage"},
        {"UTF-8 letters", "K\xC3\xBC" "che", "KIVO Box", "KIVO Box", "Disallowed device name in storage"},
        {"only spaces", "    ", "KIVO Box", "KIVO Box", "Disallowed device name in storage"},
        {"nothing", "", "KIVO Box", "KIVO Box", "File is empty"},
    };
    // clang-format on
    for(const Case& c : cases) {
        put_card_file(c.file);
        std::string log;
        // Has to come before the look at the card: this read is what puts the default in place of
        // a bad file.
        EXPECT_EQ(get_name(&log), c.name) << c.what;
        EXPECT_EQ(card_file(), c.file_after) << c.what;
        if(c.warning) {
            EXPECT_NE(log.find(std::string("[Name] \x1b[0m") + c.warning + "\r\n"), std::string::npos) << c.what << log;
            EXPECT_NE(log.find("Default name used"), std::string::npos) << c.what << log;
        } else {
            // A good read is silent, with neither a warning nor the notice of the default.
            EXPECT_EQ(log, "") << c.what;
        }
    }

    // With no file at all the read stops at opening, with a different warning from the empty
    // file's, but the default is written back just the same.
    as_caller([&] { ASSERT_TRUE(storage_simply_remove(s_storage, kFile)); });
    std::string log;
    EXPECT_EQ(get_name(&log), "KIVO Box");
    EXPECT_NE(log.find("Unable to open file config"), std::string::npos) << log;
    EXPECT_EQ(card_file(), "KIVO Box");
}

TEST_F(DeviceNameOnCard, SubscribersGetTheNewNameOnTheSettersThread) {
    struct Seen {
        std::vector<std::string> names;
        std::vector<ZelkThreadId> threads;
    } seen;
    ZelkPubSubSubscription* subscription = nullptr;
    as_caller([&] {
        subscription = zelk_pubsub_subscribe(
            device_name_get_pubsub(s_name),
            [](const void* message, void* context) {
                auto* s = static_cast<Seen*>(context);
                s->names.push_back(text_of(static_cast<const ZelkString*>(message)));
                s->threads.push_back(zelk_thread_get_current_id());
            },
            &seen);
    });
    ZelkThreadId setter = nullptr;
    std::string log;
    as_caller([&] {
        log_capture::LogCapture capture;
        setter = zelk_thread_get_current_id();
        ZelkString* name = zelk_string_alloc_set_str("Office");
        EXPECT_TRUE(device_name_set(s_name, name, nullptr));
        ZelkString* bad = zelk_string_alloc_set_str("Office #2");
        EXPECT_FALSE(device_name_set(s_name, bad, nullptr));  // no error text wanted
        zelk_string_free(bad);
        zelk_string_free(name);
        log = capture.text();
    });
    // `seen` lives on this stack while the hub lives on, so a subscription left in place would let
    // a later test's set write into a dead object.
    as_caller([&] { zelk_pubsub_unsubscribe(device_name_get_pubsub(s_name), subscription); });
    // Exactly one entry: the refused "Office #2" did not reach the hub.
    EXPECT_EQ(seen.names, std::vector<std::string>{"Office"});
    ASSERT_EQ(seen.threads.size(), 1u);
    // Equal ids show that publishing calls the subscriber directly and hands nothing to another
    // thread.
    EXPECT_EQ(seen.threads[0], setter);
    EXPECT_NE(log.find("[Name] \x1b[0mNew name: Office\r\n"), std::string::npos) << log;
}

TEST_F(DeviceNameOnCard, AFailedSaveIsReportedAndLeavesTheDefaultInMemory) {
    // A file where the settings folder belongs: neither the folder nor the
    // name file can be made.
    as_caller([&] {
        ASSERT_TRUE(storage_simply_remove_recursive(s_storage, kFolder));
        ASSERT_TRUE(storage_test::write_file(s_storage, kFolder, "not a folder"));
    });
    const SetResult set = set_name("Garage");
    EXPECT_FALSE(set.ok);
    EXPECT_EQ(set.error, "Failed to save name");

    std::string log;
    // The failed "Garage" is kept nowhere, so this get finds no file, returns the default and
    // fails to write it back, which gives the two log lines below.
    EXPECT_EQ(get_name(&log), "KIVO Box");
    EXPECT_NE(log.find("Unable to create settings dir"), std::string::npos) << log;
    EXPECT_NE(log.find("[Name] \x1b[0mFailed to save name\r\n"), std::string::npos) << log;

    // Clears the way again for the tests that follow; the next save then makes the folder anew.
    as_caller([&] { ASSERT_TRUE(storage_simply_remove(s_storage, kFolder)); });
    EXPECT_TRUE(set_name("Garage").ok);
    EXPECT_EQ(card_file(), "Garage");
}

// A reader running beside a writer sees one of the names, never a file
// caught half-written (which would read as the default).
TEST_F(DeviceNameOnCard, ReadersBesideAWriterSeeWholeNames) {
    // One of the writer's two names has to be stored first, or a read before its first write would
    // see a name left by another test.
    ASSERT_TRUE(set_name("Alpha one").ok);
    std::atomic<bool> writer_done{false};
    std::set<std::string> seen;
    kernel_test::run_in_task([&] {
        struct Shared {
            std::atomic<bool>* done;
        } shared{&writer_done};
        ZelkThread* writer = zelk_thread_alloc_ex(
            "writer", 4096,
            [](void* context) -> int32_t {
                auto* s = static_cast<Shared*>(context);
                // Even rounds store the long name and odd ones the short, so the file keeps
                // growing and shrinking. Round 39 is the last and stores "Alpha one", which the
                // final check expects.
                for(int i = 0; i < 40; i++) {
                    ZelkString* name = zelk_string_alloc_set_str(i % 2 ? "Alpha one" : "Bravo two longer");
                    zelk_check(device_name_set(s_name, name, nullptr));
                    zelk_string_free(name);
                    // A mutex given back is only offered to its waiter:
                    // without a turn handed over, the loop that gave it
                    // takes it again before the waiter runs.
                    zelk_thread_yield();
                }
                *s->done = true;
                return 0;
            },
            &shared);
        zelk_thread_set_appid(writer, "web_server");
        zelk_thread_start(writer);
        ZelkString* out = zelk_string_alloc();
        while(!writer_done) {
            // Goes through the same holder as the writer, so its mutex is what keeps the two
            // apart. A read that got in just after the file was emptied would add "KIVO Box" to
            // the set.
            device_name_get(s_name, out);
            seen.insert(text_of(out));
            zelk_thread_yield();
        }
        // Joined before this task ends, because the writer still uses `shared`, which lives on
        // this task's stack.
        zelk_thread_join(writer);
        zelk_thread_free(writer);
        zelk_string_free(out);
    });
    for(const std::string& name : seen) EXPECT_TRUE(name == "Alpha one" || name == "Bravo two longer") << name;
    EXPECT_EQ(card_file(), "Alpha one");
}
