// The Ble channel's message format and the GATT mirror's packs: which
// messages from the co-processor are taken and why the others are refused,
// the header's bytes on the link, and packs built from characteristics and
// taken apart again, with the entries a phone's pack may get wrong.
#include "ble_command_engine.h"
#include "ble_frame.h"
#include "ble_service.h"

#include "log_capture.h"
#include "runtime_test_support.h"

#include <zelk/core/message_queue.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Tests three layers: the check on received frames, the command engine's choice of handler, and
// the packing and parsing of characteristic values. The frame tests write their bytes by hand with
// message(), so they do not depend on the code that builds headers. The engine tests record
// handler calls in a shared string and compare their order. The pack tests use a fixture that does
// its work on a real service inside a kernel task, with an update callback as the last case.
Bytes message(uint8_t source, uint8_t type, uint8_t command, uint16_t index, const Bytes& data = {},
              int64_t data_size = -1) {
    // A negative data_size means the true size of the data; any other value is written as it is,
    // to make headers that lie. The parameter is 64 bits wide so that 0xFFFFFFF4 does not collide
    // with -1.
    const uint32_t size = data_size < 0 ? (uint32_t)data.size() : (uint32_t)data_size;
    // clang-format off
    Bytes out = {source, type, command, 0, (uint8_t)index, (uint8_t)(index >> 8), 1, 0,
                 (uint8_t)size, (uint8_t)(size >> 8), (uint8_t)(size >> 16), (uint8_t)(size >> 24)};
    // clang-format on
    for(uint8_t byte : data) out.push_back(byte);
    return out;
}

// Turns the null of an accepted frame into "", so that both outcomes compare as strings.
std::string check(const Bytes& m) {
    const char* why = ble_frame_check_received(m.data(), m.size());
    return why ? why : "";
}

TEST(BleFrame, TheCoprocessorsAnswersStatusReportsAndServiceFramesAreTaken) {
    // The arguments are source, type, command and service index. Source 1 is the system and 2 a
    // service; type 1 is a request and 2 a response.
    const Bytes taken[] = {
        message(1, 2, 1, 0),                  // Init answered
        message(1, 2, 2, 0),                  // Enable
        message(1, 2, 3, 0),                  // Disable
        message(1, 2, 4, 0, Bytes(20)),       // GetStatus, with the status
        message(1, 1, 5, 0, Bytes(20)),       // SetStatus, unasked
        message(1, 2, 6, 0),                  // ForgetPairing
        message(1, 2, 7, 0),                  // SetDeviceName
        message(2, 2, 1, 4),                  // a service accepted
        message(2, 1, 3, 2, {1, 0, 1, 'x'}),  // a phone's write
        message(2, 2, 3, 0, {1, 2}),          // a transmit-done
        message(2, 1, 3, 3, Bytes(487)),      // 499 bytes, the most
    };
    for(const Bytes& m : taken) EXPECT_EQ(check(m), "") << m.size() << " bytes, command " << (int)m[2];
}

TEST(BleFrame, MessagesOutsideTheFormatAreRefusedWithTheirReason) {
    struct Case {
        Bytes message;
        const char* why;
    };
    // 488 bytes of data and 12 of header reach the refused 500. The size 0xFFFFFFF4 plus 12 wraps
    // to 0 in 32 bits and still has to be refused. Index 0x0100 has a low byte of 0, so a check of
    // that byte alone would take it for service 0.
    const Case cases[] = {
        {{}, "shorter than its header"},
        {Bytes(11), "shorter than its header"},
        {message(1, 2, 4, 0, Bytes(488)), "500 bytes or more"},
        {message(1, 2, 4, 0, Bytes(20), 19), "data size does not match the message"},
        {message(1, 2, 4, 0, {}, 0xFFFFFFF4u), "data size does not match the message"},
        {message(1, 0, 4, 0), "unknown frame type"},
        {message(2, 3, 3, 0), "unknown frame type"},
        {message(1, 2, 0, 0), "unknown command"},
        {message(1, 2, 8, 0), "unknown command"},
        {message(1, 2, 255, 0), "unknown command"},
        // The co-processor asks for nothing but SetStatus, and SetStatus is
        // never an answer.
        {message(1, 1, 1, 0), "no handler for this frame"},
        {message(1, 1, 4, 0), "no handler for this frame"},
        {message(1, 1, 7, 0), "no handler for this frame"},
        {message(1, 2, 5, 0, Bytes(20)), "no handler for this frame"},
        {message(2, 2, 3, 5, {1, 0}), "no such service"},
        {message(2, 2, 1, 0x0100), "no such service"},
        {message(2, 1, 1, 0), "unknown command"},  // Init is the firmware's to ask
        {message(2, 1, 2, 0), "unknown command"},  // Run is the firmware's own step
        {message(2, 1, 0, 0), "unknown command"},
        {message(0, 1, 5, 0), "unknown source"},
        {message(3, 2, 1, 0), "unknown source"},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(check(c.message), c.why) << c.message.size() << " bytes: " << (int)c.message[0] << " "
                                           << (int)c.message[1] << " " << (int)c.message[2];
    }
}

TEST(BleFrame, AnOutgoingHeaderIsTwelveLittleEndianBytesWithSuccessSet) {
    // Index and size are made of differing bytes so that a wrong byte order shows: 0x0304 has to
    // appear as 04 03. The 1 at byte 6 is the result field.
    const BleIntercomFrameHeader header = ble_frame_header(BleIntercomFrameSourceService, BleIntercomFrameTypeRequest,
                                                           BleServiceCommandUpdate, 0x0304, 0x01020304);
    Bytes bytes(sizeof(header));
    memcpy(bytes.data(), &header, sizeof(header));
    EXPECT_EQ(bytes, (Bytes{2, 1, 3, 0, 0x04, 0x03, 1, 0, 0x04, 0x03, 0x02, 0x01}));
}

// The command engine ------------------------------------------------------------------

std::string s_calls;

// The comma operator appends to the record and then yields the handler's result.
bool request_one(BleIntercomFrameGeneric*, void*) { return s_calls += "request 1,", true; }
// Returns false, unlike the others, to show that the engine passes the handler's own result on.
bool response_one(BleIntercomFrameGeneric*, void*) { return s_calls += "response 1,", false; }
// Writes down the context and the data size, which proves that both reach the handler unchanged.
bool request_two(BleIntercomFrameGeneric* frame, void* context) {
    s_calls += std::string("request 2 ") + static_cast<const char*>(context) + " " +
               std::to_string(frame->header.data_size) + ",";
    return true;
}
void before(BleIntercomFrameGeneric*, void*) { s_calls += "pre,"; }
void after(BleIntercomFrameGeneric*, void*) { s_calls += "post,"; }

TEST(BleCommandEngine, AFrameGoesToItsCommandsHandlerForItsTypeBetweenTheHooks) {
    // The position in the table is the command number, so entry 0 is only a filler: the commands
    // start at 1.
    const BleCommandItem commands[] = {{nullptr, nullptr}, {request_one, response_one}, {request_two, nullptr}};
    BleCommandEngine* with_hooks = ble_command_engine_alloc(commands, 3, before, after);
    BleCommandEngine* without = ble_command_engine_alloc(commands, 3, nullptr, nullptr);
    struct Case {
        BleCommandEngine* engine;
        uint8_t command;
        BleIntercomFrameType type;
        bool result;
        const char* calls;
    };
    const Case cases[] = {
        {with_hooks, 1, BleIntercomFrameTypeRequest, true, "pre,request 1,post,"},
        {with_hooks, 1, BleIntercomFrameTypeResponse, false, "pre,response 1,post,"},
        {with_hooks, 2, BleIntercomFrameTypeRequest, true, "pre,request 2 ctx 20,post,"},
        {without, 1, BleIntercomFrameTypeResponse, false, "response 1,"},
        {without, 2, BleIntercomFrameTypeRequest, true, "request 2 ctx 20,"},
    };
    char context[] = "ctx";
    for(const Case& c : cases) {
        BleIntercomFrameGeneric frame;
        memset(&frame, 0, sizeof(frame));
        // The 20 is there to be seen again in "request 2 ctx 20"; the frame's data stays zero.
        frame.header = ble_frame_header(BleIntercomFrameSourceSystem, c.type, c.command, 0, 20);
        // The record is shared by all handlers and hooks, so it is emptied before each run.
        s_calls.clear();
        EXPECT_EQ(ble_command_engine_run(c.engine, &frame, context), c.result) << c.calls;
        EXPECT_EQ(s_calls, c.calls);
    }
    free(with_hooks);
    free(without);
}

// Packs --------------------------------------------------------------------------------

const BleCharacteristicDescriptor kChars[] = {
    {0, 4, 0, "Four"},
    {1, 0, 0, "Sized by its first value"},
    {2, 2, 0, "Two"},
};
const BleServiceDescriptor kService = {
    BleServiceIndexDeviceEvents, 3, BleServiceInitMethodLocal, kChars, "Test", nullptr, nullptr};

// Holds one service with three characteristics of capacity 4, open and 2. The helpers call the
// service inside run_in_task and hand results out through captured references, so the task has to
// be finished when that call returns.
class BlePack : public ::testing::Test {
protected:
    // Starts the runtime once for the whole suite, while SetUp makes a new queue and service for
    // each test.
    static void SetUpTestSuite() { runtime_test::start(); }
    void SetUp() override {
        kernel_test::run_in_task([this] {
            queue_ = zelk_message_queue_alloc(4, sizeof(BleServiceObject*));
            // Packs are built and taken apart without the link.
            service_ = ble_service_alloc(&kService, queue_, reinterpret_cast<IntercomChannel*>(&channel_stand_in_));
        });
    }
    void set(uint8_t index, const Bytes& value) {
        kernel_test::run_in_task(
            [&] { ble_characteristic_set_data(service_->chars[index], value.data(), value.size()); });
    }
    Bytes pack(bool modified_only) {
        Bytes out;
        kernel_test::run_in_task([&] {
            size_t size = 0;
            // The pack comes back as a heap buffer that belongs to the caller, so it is copied and
            // then freed.
            uint8_t* p = ble_service_create_intercom_service_data_pack(service_, modified_only, &size);
            out.assign(p, p + size);
            free(p);
        });
        return out;
    }
    // Parses `pack`; the log lines it wrote.
    std::string parse(const Bytes& pack) {
        std::string log;
        kernel_test::run_in_task([&] {
            // Lives only inside this task function, so the text holds the lines logged during the
            // parse and not those of the setup.
            log_capture::LogCapture capture;
            ble_service_parse_intercom_service_data(service_, pack.data(), pack.size());
            log = capture.text();
        });
        return log;
    }
    // Uses data_size, the length of the current value, which may be less than the capacity.
    Bytes value(uint8_t index) const {
        const BleCharacteristicObject* ch = service_->chars[index];
        return Bytes(ch->data, ch->data + ch->data_size);
    }

    int channel_stand_in_ = 0;
    ZelkMessageQueue* queue_ = nullptr;
    BleServiceObject* service_ = nullptr;
};

TEST_F(BlePack, AllValuesOrOnlyTheModifiedOnesInIndexOrder) {
    set(2, {7, 8});
    set(0, {1, 2, 3});
    // The pack starts with the count 3, followed by index, size and bytes for each entry.
    // Characteristic 1 was never set and appears as 1, 0. Index order holds although 2 was set
    // before 0.
    EXPECT_EQ(pack(false), (Bytes{3, 0, 3, 1, 2, 3, 1, 0, 2, 2, 7, 8}));
    EXPECT_EQ(pack(true), (Bytes{0})) << "the full pack sent the modified values too";
    set(1, {9, 9, 9, 9, 9});  // sized by its first value
    set(2, {6});
    // Only 1 and 2 were set since the last pack, so the count is 2 and characteristic 0 is left
    // out.
    EXPECT_EQ(pack(true), (Bytes{2, 1, 5, 9, 9, 9, 9, 9, 2, 1, 6}));
    // Building a pack clears the modified marks, so a second one straight after it holds nothing
    // but a count of 0.
    EXPECT_EQ(pack(true), (Bytes{0}));
}

TEST_F(BlePack, APhonesPackIsStoredEntryByEntryAndItsFaultyEntriesDropped) {
    set(1, {0, 0, 0});  // capacity 3 from here on
    // The values are those of all three characteristics after the pack, including what earlier
    // rows left there, so the rows depend on their order.
    struct Case {
        const char* what;
        Bytes pack;
        Bytes values[3];
        const char* log;  // "" for none
    };
    // A dropped entry is still stepped over by its declared size: in the pack with 2, 3, 1, 1, 1
    // the parser goes on at 1, 3 and stores 4, 4, 4. When the size itself runs past the end, as
    // with 2, 2, 7, there is no next entry to find and the rest is given up. Entries are counted
    // from 0, so "from 1" means that the first one was kept.
    const Case cases[] = {
        {"two entries", {2, 0, 4, 1, 2, 3, 4, 2, 1, 5}, {{1, 2, 3, 4}, {0, 0, 0}, {5}}, ""},
        {"an empty value", {1, 0, 0}, {{}, {0, 0, 0}, {5}}, ""},
        {"an unknown characteristic, and one after it",
         {2, 7, 1, 9, 2, 2, 6, 6},
         {{}, {0, 0, 0}, {6, 6}},
         "Test - value for characteristic 7 dropped: no such characteristic"},
        {"a value above its capacity, and one after it",
         {2, 2, 3, 1, 1, 1, 1, 3, 4, 4, 4},
         {{}, {4, 4, 4}, {6, 6}},
         "Test - Two: value of 3 bytes above its 2 dropped"},
        {"a value that runs past the pack",
         {2, 0, 1, 8, 2, 2, 7},
         {{8}, {4, 4, 4}, {6, 6}},
         "Test - pack runs past its frame, entries from 1 dropped"},
        {"an entry header cut short", {2, 2, 1, 3, 0}, {{8}, {4, 4, 4}, {3}}, "entries from 1 dropped"},
        {"more entries counted than sent", {3, 0, 1, 5}, {{5}, {4, 4, 4}, {3}}, "entries from 1 dropped"},
    };
    for(const Case& c : cases) {
        const std::string log = parse(c.pack);
        for(uint8_t i = 0; i < 3; i++) EXPECT_EQ(value(i), c.values[i]) << c.what << ", characteristic " << (int)i;
        // A row without a log text demands complete silence; the others need only contain their
        // fragment.
        if(*c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ":\n" << log;
        } else {
            EXPECT_EQ(log, "") << c.what;
        }
    }
}

TEST_F(BlePack, AValueWithAnUpdateCallbackGoesToItAndIsNotSentBack) {
    // Static, so that the lambda can reach it without a capture and still be passed as a plain
    // function pointer.
    static Bytes got;
    kernel_test::run_in_task([this] {
        ble_service_register_update_callback(
            service_, 0, [](size_t size, const uint8_t* data, void*) { got.assign(data, data + size); }, nullptr);
    });
    EXPECT_EQ(parse({1, 0, 2, 'h', 'i'}), "");
    EXPECT_EQ(got, (Bytes{'h', 'i'}));
    // A value written by the phone is not marked as modified, so it is missing from the next pack
    // instead of being echoed.
    EXPECT_EQ(pack(true), (Bytes{0}));
}

}  // namespace
