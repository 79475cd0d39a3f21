// The co-processor's BLE side as the device meets it: the GATT server's
// values and transmit-dones, the status it reports, its faults, and the
// scripted phone's writes and HTTP exchanges.
#include "scripted_device.h"

using namespace coproc_test;

namespace {

// One decoded BLE message as the tests compare it. The declared data length and the header bytes 3
// and 7 are not kept, so data is simply what follows the 12-byte header.
struct Message {
    uint8_t source, type, command;
    uint16_t index;
    uint8_t result;
    std::vector<uint8_t> data;
};

// Lays out the 12-byte header the BLE frames begin with: source, type and command in bytes 0 to 2,
// the service index low byte first in 4 and 5, the result in 6 and the data's length in 8 to 11.
// Bytes 3 and 7 stay zero. The result defaults to 1, the value the tests below expect for success;
// a refused Init carries 0.
std::vector<uint8_t> message(uint8_t source, uint8_t type, uint8_t command, uint16_t index, std::vector<uint8_t> data,
                             uint8_t result = 1) {
    std::vector<uint8_t> m(12, 0);
    m[0] = source;
    m[1] = type;
    m[2] = command;
    m[4] = (uint8_t)index;
    m[5] = (uint8_t)(index >> 8);
    m[6] = result;
    // Four bytes, lowest first: 250 bytes of data give FA 00 00 00.
    for(int i = 0; i < 4; i++) m[8 + i] = (uint8_t)(data.size() >> (8 * i));
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// Takes the frames off the wire and decodes them, so a second call sees just what arrived since
// the first. Frames of another channel fail the check, which is why tests drop the sync and
// announcement traffic before they call it.
std::vector<Message> ble_messages(ScriptedDevice& device) {
    std::vector<Message> out;
    for(const Frame& f : device.take_frames()) {
        EXPECT_EQ(f[0], IntercomChannelIdBle);
        std::vector<uint8_t> p = payload_of(f);
        EXPECT_GE(p.size(), 12u);
        EXPECT_LT(p.size(), 500u);
        // The index is put together again from its two bytes, 02 00 giving 2, and the data starts
        // behind the header at byte 12.
        out.push_back({p[0], p[1], p[2], (uint16_t)(p[4] | (p[5] << 8)), p[6], {p.begin() + 12, p.end()}});
    }
    return out;
}

// A system request concerns no service, so its index is 0 and its data empty.
void system_request(ScriptedDevice& device, uint8_t command) {
    device.send_frame(IntercomChannelIdBle, message(BleSourceSystem, BleFrameTypeRequest, command, 0, {}));
}

// The device's Init of every service, with the values the firmware's packs
// carry (the UARTs' zeroed buffers at full capacity).
void init_services(ScriptedDevice& device) {
    // A pack is a count of values, then for each value its characteristic, its length and its
    // bytes. The first one reads: three values, characteristic 0 with the 3 bytes "uid", 1 with
    // "47", 2 with "abc". The position in this list is the service index that the tests use: 0
    // info, 1 battery, 2 uart, 3 hm10, 4 events.
    const std::vector<std::vector<uint8_t>> packs = {
        {3, 0, 3, 'u', 'i', 'd', 1, 2, '4', '7', 2, 3, 'a', 'b', 'c'},
        {2, 0, 1, 80, 1, 3, 0, 0xC1, 0x04},
        [] {
            // Two values of 237 zero bytes, for characteristics 0 and 1. With the count and the
            // two pairs of characteristic and length the pack has 3 + 237 + 2 + 237 = 479 bytes.
            std::vector<uint8_t> p{2, 0, 237};
            p.resize(p.size() + 237, 0);
            p.push_back(1);
            p.push_back(237);
            p.resize(p.size() + 237, 0);
            return p;
        }(),
        {2, 0, 2, 'h', 'i', 1, 0},
        {1, 0, 4, 0, 0, 0, 0},
    };
    // The loop counter goes out as the service index, so reordering the packs would initialise the
    // wrong services.
    for(uint16_t i = 0; i < packs.size(); i++) {
        device.send_frame(IntercomChannelIdBle,
                          message(BleSourceService, BleFrameTypeRequest, BleServiceCommandInit, i, packs[i]));
    }
}

// A device that has announced Ble, initialised everything and enabled BLE.
void enabled_device(ScriptedDevice& device) {
    // The order is that of a real start: sync, announcement, system Init, the services' Inits,
    // then Enable. The first take_wire drops the sync traffic, the last one the answers to the
    // Inits and to Enable, so a test begins with an empty wire and can count its own messages.
    device.sync();
    device.announce(IntercomChannelIdBle);
    device.take_wire();
    system_request(device, BleCommandInit);
    init_services(device);
    system_request(device, BleCommandEnable);
    device.take_wire();
}

std::string line_value(const Reply& reply, const std::string& key) {
    for(const std::string& l : reply.lines) {
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // prefix test.
        if(l.rfind(key + ": ", 0) == 0) return l.substr(key.size() + 2);
    }
    return "<none>";
}

// Writes two lower-case digits per byte, the form the ble commands take and print: 'v' (0x76)
// becomes "76".
std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a plain char may be negative from 0x80 up, and the shifted value would
    // then index before the table.
    for(unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

TEST(BleGattServer, KeepsValuesAndConfirmsEachSentOne) {
    ScriptedDevice device;
    enabled_device(device);
    // Both values come from the packs of init_services: characteristic 0 of service 0, and the
    // three bytes 00 C1 04 of characteristic 1 of service 1.
    EXPECT_EQ(line_value(device.command("ble read info 0"), "text"), "uid");
    EXPECT_EQ(line_value(device.command("ble read battery 1"), "hex"), "00c104");

    // An Update of two values: one transmit-done each, for its service.
    device.send_frame(IntercomChannelIdBle, message(BleSourceService, BleFrameTypeRequest, BleServiceCommandUpdate, 2,
                                                    {2, 1, 3, 'a', 'b', 'c', 0, 1, 'x'}));
    std::vector<Message> answers = ble_messages(device);
    ASSERT_EQ(answers.size(), 2u);
    for(const Message& m : answers) {
        EXPECT_EQ(m.source, BleSourceService);
        EXPECT_EQ(m.type, BleFrameTypeResponse);
        EXPECT_EQ(m.command, BleServiceCommandUpdate);
        EXPECT_EQ(m.index, 2);
    }
    // The second byte names the characteristic. The answers keep the order of the pack, which has
    // characteristic 1 ahead of 0.
    EXPECT_EQ(answers[0].data, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(answers[1].data, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(line_value(device.command("ble read uart 1"), "text"), "abc");

    // Packs that break the format are refused whole and answered with
    // nothing: past the frame's end, an unknown characteristic, a value
    // above the capacity, a service that does not exist.
    const uint64_t errors = device.core.protocol_errors();
    // The first pack declares 9 bytes but holds one, the second names characteristic 5 of events,
    // the third puts 2 bytes into a battery value that was initialised with one, and the last
    // addresses service 5 where 0 to 4 exist.
    device.send_frame(IntercomChannelIdBle, message(2, 1, 3, 2, {1, 0, 9, 'a'}));
    device.send_frame(IntercomChannelIdBle, message(2, 1, 3, 4, {1, 5, 1, 'a'}));
    device.send_frame(IntercomChannelIdBle, message(2, 1, 3, 1, {1, 0, 2, 'a', 'b'}));
    device.send_frame(IntercomChannelIdBle, message(2, 1, 3, 5, {1, 0, 1, 'a'}));
    EXPECT_TRUE(device.take_wire().empty());
    EXPECT_EQ(device.core.protocol_errors(), errors + 4);
    // Still the four zero bytes from its Init: the refused pack for events has left the stored
    // value alone.
    EXPECT_EQ(line_value(device.command("ble read events 0"), "hex"), "00000000");
}

TEST(BleGattServer, ReportsItsStateAsThePhoneComesAndGoes) {
    ScriptedDevice device;
    device.sync();
    device.announce(IntercomChannelIdBle);
    device.take_wire();
    // Sends a system request and returns the data of the last message that came back. Byte 0 of
    // that data is the state, byte 1 the pairing, and the phone's address follows from byte 2.
    auto status = [&](uint8_t command) {
        system_request(device, command);
        std::vector<Message> m = ble_messages(device);
        return m.empty() ? std::vector<uint8_t>{} : m.back().data;
    };
    // Before the system Init the state is Reset. Init gets a single message in answer, with no
    // SetStatus behind it, and moves the state to Ready.
    EXPECT_EQ(status(BleCommandGetStatus)[0], BleStateReset);
    system_request(device, BleCommandInit);
    ASSERT_EQ(ble_messages(device).size(), 1u);
    EXPECT_EQ(status(BleCommandGetStatus)[0], BleStateReady);
    EXPECT_FALSE(device.command("ble connect 11:22:33:44:55:66").ok);  // not advertising yet

    // Enable: its answer, then SetStatus (a System Request) with the state.
    system_request(device, BleCommandEnable);
    std::vector<Message> m = ble_messages(device);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].type, BleFrameTypeResponse);
    EXPECT_EQ(m[0].result, 1);
    EXPECT_EQ(m[1].type, BleFrameTypeRequest);
    EXPECT_EQ(m[1].command, BleCommandSetStatus);
    ASSERT_EQ(m[1].data.size(), kBleStatusSize);
    EXPECT_EQ(m[1].data[0], BleStateAdvertising);

    struct Step {
        const char* command;
        uint8_t state, pairing;
        std::string address;
    };
    // The steps run on one device, each from the state the one before has left, so their order
    // matters. A disconnect clears the address but keeps the pairing, and so does the error.
    const Step steps[] = {
        {"ble connect 11:22:33:44:55:66", BleStateConnected, BlePairingNotPaired, "11:22:33:44:55:66"},
        {"ble pair", BleStateConnected, BlePairingPaired, "11:22:33:44:55:66"},
        {"ble disconnect", BleStateAdvertising, BlePairingPaired, ""},
        {"ble error", BleStateError, BlePairingPaired, ""},
    };
    for(const Step& step : steps) {
        ASSERT_TRUE(device.command(step.command).ok) << step.command;
        m = ble_messages(device);
        ASSERT_EQ(m.size(), 1u) << step.command;
        EXPECT_EQ(m[0].command, BleCommandSetStatus);
        EXPECT_EQ(m[0].data[0], step.state) << step.command;
        EXPECT_EQ(m[0].data[1], step.pairing) << step.command;
        // The address is read as text up to its zero byte, so an empty address means that byte 2
        // is already zero.
        EXPECT_EQ(std::string((const char*)m[0].data.data() + 2), step.address) << step.command;
    }
    // The pairing outlived the disconnect and the error above; this request clears it, as the next
    // status shows.
    system_request(device, BleCommandForgetPairing);
    ble_messages(device);
    EXPECT_EQ(status(BleCommandGetStatus)[1], BlePairingNotPaired);
}

TEST(BleGattServer, FaultsWithholdTransmitDonesAndRefuseAnInit) {
    ScriptedDevice device;
    enabled_device(device);
    // Writes the single byte 7 to characteristic 0 of a service and returns how many messages came
    // back: 1 for the transmit-done, 0 when a fault withholds it.
    const auto update = [&](uint16_t service) {
        device.send_frame(IntercomChannelIdBle, message(2, 1, 3, service, {1, 0, 1, 7}));
        return ble_messages(device).size();
    };
    // The count of 2 is used up by events alone. The update of battery in between is answered and
    // does not shorten it, so the second events update is still withheld and the third is
    // answered.
    ASSERT_TRUE(device.command("ble fault tx-done events 2").ok);
    EXPECT_EQ(update(4), 0u);
    EXPECT_EQ(update(1), 1u);  // other services are answered
    EXPECT_EQ(update(4), 0u);
    EXPECT_EQ(update(4), 1u);  // two withheld, then answered again
    ASSERT_TRUE(device.command("ble fault tx-done any always").ok);
    EXPECT_EQ(update(1), 0u);
    EXPECT_EQ(update(3), 0u);
    ASSERT_TRUE(device.command("ble fault none").ok);
    EXPECT_EQ(update(3), 1u);

    // The fault is spent by one Init: of two equal frames the first gets result 0 and the second
    // result 1. Unlike a malformed pack, a refused Init does get an answer.
    ASSERT_TRUE(device.command("ble fault refuse-init battery").ok);
    device.send_frame(IntercomChannelIdBle, message(2, 1, 1, 1, {2, 0, 1, 50, 1, 3, 0, 0xA3, 0x04}));
    device.send_frame(IntercomChannelIdBle, message(2, 1, 1, 1, {2, 0, 1, 50, 1, 3, 0, 0xA3, 0x04}));
    std::vector<Message> m = ble_messages(device);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].result, 0);  // refused once
    EXPECT_EQ(m[1].result, 1);
    // The target has to be a known service name or "any".
    EXPECT_FALSE(device.command("ble fault tx-done nowhere 1").ok);
}

TEST(BlePhone, WritesPiecesWithinTheCapacityEachTakenBeforeTheNext) {
    ScriptedDevice device;
    enabled_device(device);
    EXPECT_FALSE(device.command("ble write hm10 0 0102").ok);  // no phone yet
    ASSERT_TRUE(device.command("ble connect AA:BB:CC:DD:EE:FF").ok);
    device.take_wire();

    // 250 bytes do not fit one write to this characteristic and go out as 100, 100 and 50.
    std::string value(250, 'v');
    bool done = false, ok = false;
    // The immediate reply says that the write was accepted; the callback gets the final result
    // later. Hence ok and deferred are both expected on the first reply while done is still false.
    Reply reply = device.command("ble write hm10 0 " + hex(value), [&](const Reply& r) {
        done = true;
        ok = r.ok;
    });
    ASSERT_TRUE(reply.ok);
    EXPECT_TRUE(reply.deferred);
    size_t written = 0;
    for(size_t expected : {100u, 100u, 50u}) {
        std::vector<Message> m = ble_messages(device);
        ASSERT_EQ(m.size(), 1u) << "one write waits for the device's answer to the one before";
        EXPECT_EQ(m[0].type, BleFrameTypeRequest);
        EXPECT_EQ(m[0].command, BleServiceCommandUpdate);
        EXPECT_EQ(m[0].index, 3);
        // Three bytes precede the value: the count 1, characteristic 0 and the length. A full
        // piece therefore makes 103 bytes of data.
        ASSERT_EQ(m[0].data.size(), 3 + expected);
        EXPECT_EQ(m[0].data[0], 1);
        EXPECT_EQ(m[0].data[1], 0);
        EXPECT_EQ(m[0].data[2], expected);
        written += expected;
        // Checked ahead of the answer to the current piece, so the write may not report its end
        // until the last piece has been taken.
        EXPECT_FALSE(done);
        // The device's Response for service 3 is what releases the next piece; after the third one
        // it completes the command.
        device.send_frame(IntercomChannelIdBle, message(2, 2, 3, 3, {1}));
    }
    EXPECT_EQ(written, value.size());
    EXPECT_TRUE(done && ok);
}

TEST(BlePhone, HttpGoesOutInWritesOf237AndTheAnswerIsRebuiltFromNotifications) {
    ScriptedDevice device;
    enabled_device(device);
    ASSERT_TRUE(device.command("ble connect AA:BB:CC:DD:EE:FF").ok);
    device.take_wire();

    // 45 bytes of head and 400 of body make 445, which takes two writes: 237 and 208.
    const std::string request = "POST /api/x HTTP/1.1\r\nContent-Length: 400\r\n\r\n" + std::string(400, 'b');
    Reply final_reply;
    bool done = false;
    ASSERT_TRUE(device
                    .command("ble http " + hex(request),
                             [&](const Reply& r) {
                                 final_reply = r;
                                 done = true;
                             })
                    .deferred);
    std::string sent;
    // Runs until the whole length has come. A missing piece fails the check for one message and
    // ends the test, so the loop cannot spin without progress.
    while(sent.size() < request.size()) {
        std::vector<Message> m = ble_messages(device);
        ASSERT_EQ(m.size(), 1u);
        ASSERT_EQ(m[0].index, 2);
        EXPECT_LE(m[0].data[2], 237);
        // Skips the count, the characteristic and the length, leaving just the bytes of the
        // request.
        sent.append(m[0].data.begin() + 3, m[0].data.end());
        device.send_frame(IntercomChannelIdBle, message(2, 2, 3, 2, {1}));
    }
    EXPECT_EQ(sent, request);

    // The answer: 600 bytes in pieces of 237, 237 and 126 on the Nordic TX.
    const std::string body(553, 'a');
    // The head has 47 bytes, with seven blanks behind the number, and 47 + 553 = 600. The blanks
    // must not keep the length from being understood.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "       \r\n\r\n" + body;
    ASSERT_EQ(answer.size(), 600u);
    // The offsets are 0, 237 and 474; substr cuts the last piece to the 126 bytes that are left.
    for(size_t at = 0; at < answer.size(); at += 237) {
        const std::string piece = answer.substr(at, 237);
        std::vector<uint8_t> pack{1, 1, (uint8_t)piece.size()};
        pack.insert(pack.end(), piece.begin(), piece.end());
        device.send_frame(IntercomChannelIdBle, message(2, 1, 3, 2, pack));
        std::vector<Message> m = ble_messages(device);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].data, (std::vector<uint8_t>{1, 1}));  // each piece confirmed
    }
    // The reply is there without the test having advanced the clock, so a whole answer does not
    // wait for the timeout.
    ASSERT_TRUE(done);
    ASSERT_TRUE(final_reply.ok) << final_reply.error;
    EXPECT_EQ(line_value(final_reply, "status"), "HTTP/1.1 200 OK");
    EXPECT_EQ(line_value(final_reply, "pieces"), "237 237 126");
    EXPECT_EQ(line_value(final_reply, "hex"), hex(answer));
    EXPECT_TRUE(device.command("ble notifications").lines.empty());  // they went to the answer

    // No whole answer in time: the reply says what came, at the deadline
    // the simulator sleeps to, also once the quiet time after the last
    // piece has passed.
    done = false;
    // The clock counts microseconds: the 3000 ms of the command are the 3000000 expected below.
    const uint64_t start = device.now;
    ASSERT_TRUE(device
                    .command("ble http -t 3000 " + hex("GET / HTTP/1.1\r\n\r\n"),
                             [&](const Reply& r) {
                                 final_reply = r;
                                 done = true;
                             })
                    .deferred);
    // The 18 bytes of this request fit one write, so one answer from the device is enough. The
    // notification after it brings 5 bytes and no complete head.
    device.send_frame(IntercomChannelIdBle, message(2, 2, 3, 2, {1}));
    device.send_frame(IntercomChannelIdBle, message(2, 1, 3, 2, {1, 1, 5, 'H', 'T', 'T', 'P', '/'}));
    // More than one wake is allowed, since the simulator may also wake for the quiet time after
    // the last piece. The limit of 20 ends the loop if the reply does not come.
    for(int wakes = 0; !done && wakes < 20 && device.sleep_to_deadline(); wakes++) {
    }
    ASSERT_TRUE(done) << "asleep at " << (device.now - start) / 1000 << " ms";
    // Equality catches both errors: giving up early at the quiet time, and waking after the
    // deadline.
    EXPECT_EQ(device.now - start, 3000000u);
    EXPECT_FALSE(final_reply.ok);
    EXPECT_EQ(final_reply.error, "no whole answer within 3000 ms: 5 bytes in 1 notifications");
}

// The events update is sent before a phone is connected and must not show up in the list. The
// lines hold the service, the characteristic and the value in hex, so 55 appears as 37. Reading
// the list empties it, and the second command returns no lines.
TEST(BlePhone, NotificationsCollectWhatTheDeviceSendsWhileConnected) {
    ScriptedDevice device;
    enabled_device(device);
    device.send_frame(IntercomChannelIdBle, message(2, 1, 3, 4, {1, 0, 4, 1, 0, 0, 0}));
    ASSERT_TRUE(device.command("ble connect AA:BB:CC:DD:EE:FF").ok);
    device.send_frame(IntercomChannelIdBle, message(2, 1, 3, 1, {2, 0, 1, 55, 1, 3, 0, 0xA3, 0x04}));
    Reply reply = device.command("ble notifications");
    EXPECT_EQ(reply.lines, (std::vector<std::string>{"battery 0 37", "battery 1 00a304"}));
    EXPECT_TRUE(device.command("ble notifications").lines.empty());
}
