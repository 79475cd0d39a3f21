// What the co-processor says on its channels: the Input messages of the
// control commands, the Cli session and the fixed answers.
#include <cstring>

#include "scripted_device.h"

using namespace coproc_test;

namespace {

// In sync, with the given channels announced by the device; wire emptied.
void open_channels(ScriptedDevice& device, std::initializer_list<uint8_t> channels) {
    // Announcements follow the sync. With an empty list the device is in sync and announces
    // nothing here.
    device.sync();
    for(uint8_t ch : channels) device.announce(ch);
    // Drops what syncing and announcing have put on the wire, so that a test counts just the
    // frames it causes itself.
    device.take_wire();
}

// Joins the text of a run of Cli frames and checks each header on the way. The first byte holds
// the type in its top two bits and the length in the lower six: 0x85 is type 2 with 5 bytes. The
// length must match what follows exactly.
std::string cli_text(const std::vector<Frame>& frames) {
    std::string text;
    for(const Frame& f : frames) {
        EXPECT_EQ(f[0], IntercomChannelIdCli);
        std::vector<uint8_t> p = payload_of(f);
        EXPECT_EQ(p[0] >> 6, CliMessageTypeData);
        EXPECT_EQ((size_t)(p[0] & 0x3F), p.size() - 1);
        EXPECT_LE(p.size() - 1, kCliDataMax);
        text.append(p.begin() + 1, p.end());
    }
    return text;
}

// Sends typed text as one Data message. The text must have 1 to 63 characters: 64 would set a type
// bit and turn 0x80 into 0xC0, which is type 3, and an empty text gives the bare 0x80 that counts
// as malformed. Longer input has to be split by the caller.
void send_cli_text(ScriptedDevice& device, const std::string& text) {
    std::vector<uint8_t> message{(uint8_t)(0x80 | text.size())};
    message.insert(message.end(), text.begin(), text.end());
    device.send_frame(IntercomChannelIdCli, message);
}

}  // namespace

// Byte 0 of a message is the kind: 0 for a key, 1 for the switch, 2 for the encoder. A key message
// has the key in byte 2 and 1 for a release in byte 3, and a switch message its position in byte
// 2. The encoder's steps fill bytes 2 and 3 as a signed 16-bit number, low byte first: 300 is
// 0x012C and goes out as 2C 01, -2 is 0xFFFE and goes out as FE FF.
TEST(InputChannel, EachCommandSendsItsFourByteMessage) {
    struct Case {
        const char* command;
        std::vector<uint8_t> message;
    };
    // clang-format off
    const Case cases[] = {
        {"key press ok", {0, 0, 0, 0}},       {"key release ok", {0, 0, 0, 1}},
        {"key press back", {0, 0, 1, 0}},     {"key release start", {0, 0, 2, 1}},
        {"key raw 7 255", {0, 0, 7, 255}},    {"key raw 0x03 0", {0, 0, 3, 0}},
        {"switch 0", {1, 0, 0, 0}},           {"switch 4", {1, 0, 4, 0}},
        {"switch raw 9", {1, 0, 9, 0}},       {"encoder 1", {2, 0, 1, 0}},
        {"encoder -2", {2, 0, 0xFE, 0xFF}},   {"encoder 300", {2, 0, 0x2C, 0x01}},
        {"encoder 0", {2, 0, 0, 0}},          {"encoder 32767", {2, 0, 0xFF, 0x7F}},
        {"encoder -32768", {2, 0, 0x00, 0x80}},
    };
    // clang-format on
    Config config;
    config.initial_switch = -1;
    ScriptedDevice device(config);
    open_channels(device, {IntercomChannelIdInput});
    // The cases share one device and run in order. No key state stands in the way: "key release
    // start" is sent although start was not pressed before.
    for(const Case& c : cases) {
        ASSERT_TRUE(device.command(c.command).ok) << c.command;
        std::vector<Frame> frames = device.take_frames();
        // Exactly one frame per command, so a press does not bring its release along; that is what
        // "key tap" is for.
        ASSERT_EQ(frames.size(), 1u) << c.command;
        EXPECT_EQ(frames[0][0], IntercomChannelIdInput);
        EXPECT_EQ(payload_of(frames[0]), c.message) << c.command;
    }
}

TEST(InputChannel, ATapSendsThePressThenItsRelease) {
    Config config;
    config.initial_switch = -1;
    ScriptedDevice device(config);
    open_channels(device, {IntercomChannelIdInput});
    ASSERT_TRUE(device.command("key tap back").ok);
    std::vector<Frame> frames = device.take_frames();
    // Both frames are there after the one command, without the test advancing the clock, and
    // differ in the last byte alone: 0 for the press, 1 for the release.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(payload_of(frames[0]), (std::vector<uint8_t>{0, 0, 1, 0}));
    EXPECT_EQ(payload_of(frames[1]), (std::vector<uint8_t>{0, 0, 1, 1}));
    // A key name that does not exist is refused before the press goes out, so no half of a tap
    // reaches the device.
    EXPECT_FALSE(device.command("key tap up").ok);
    EXPECT_TRUE(device.take_wire().empty());
}

TEST(InputChannel, InputWaitsForTheDeviceAndTheSwitchPositionComesFirst) {
    Config config;
    // Position 2 is what the first message after the announcement has to report.
    config.initial_switch = 2;
    ScriptedDevice device(config);
    device.sync();
    device.take_wire();
    // The command succeeds although nothing can be sent yet; the line in its reply is what tells
    // the user that the key is waiting.
    Reply reply = device.command("key press start");
    ASSERT_TRUE(reply.ok);
    EXPECT_TRUE(has_line(reply, "queued: the device has not announced Input yet"));
    EXPECT_TRUE(device.take_wire().empty());
    device.announce(IntercomChannelIdInput);
    std::vector<Frame> frames = device.take_frames();
    ASSERT_EQ(frames.size(), 2u);
    // The key was queued before the announcement, yet the switch position overtakes it. The two
    // payloads differ just in byte 0, since position 2 and the key start are both number 2.
    EXPECT_EQ(payload_of(frames[0]), (std::vector<uint8_t>{1, 0, 2, 0}));
    EXPECT_EQ(payload_of(frames[1]), (std::vector<uint8_t>{0, 0, 2, 0}));
    // A second announcement (the device never makes one) reports nothing again.
    device.announce(IntercomChannelIdInput);
    EXPECT_TRUE(device.take_wire().empty());
}

TEST(CliChannel, SessionEchoesAnswersDeviceInfoAndEndsWithThePrompt) {
    Config config;
    // The text that the device_info command has to print behind "sl_nwp_firmware: ".
    config.channels.nwp_version = "b0.2.14.0.5.0.1";
    ScriptedDevice device(config);
    open_channels(device, {IntercomChannelIdCli});

    device.send_frame(IntercomChannelIdCli, {0x00});  // Spawn
    // Opening the session brings the first prompt without any input.
    EXPECT_EQ(cli_text(device.take_frames()), "\r\n917>: ");

    // The carriage return ends the line and runs the command. The expected text is the echo, the
    // answer, an empty line and the next prompt.
    send_cli_text(device, "device_info\r");
    EXPECT_EQ(cli_text(device.take_frames()), "device_info\r\nsl_nwp_firmware: b0.2.14.0.5.0.1\r\n\r\n917>: ");

    // Typed in pieces, with a correction and CR LF: one command, one answer.
    send_cli_text(device, "boguz");
    // clang-format off
    send_cli_text(device, "\x7f" "s\r\n");
    // The byte 0x7F removes the z and is echoed as back, blank, back, which wipes the character on
    // a terminal. The s then completes "bogus". A line feed right after the carriage return must
    // not count as a second, empty command, so there is one prompt at the end.
    EXPECT_EQ(cli_text(device.take_frames()), "boguz" "\b \b" "s\r\nUnknown command: bogus\r\n\r\n917>: ");
    // clang-format on

    device.send_frame(IntercomChannelIdCli, {0x40});  // Disconnect: answered with our own
    std::vector<Frame> frames = device.take_frames();
    // The byte 0x40 is type 1 with length 0. The answer is that same single byte, with no text or
    // prompt around it.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(payload_of(frames[0]), std::vector<uint8_t>{0x40});
}

TEST(CliChannel, LongOutputIsSplitIntoMessagesOf63Bytes) {
    ScriptedDevice device;
    open_channels(device, {IntercomChannelIdCli});
    std::string command(60, 'x');
    // The carriage return goes in a message of its own, so the echo of the 60 characters is a
    // frame apart from the answer.
    send_cli_text(device, command);
    send_cli_text(device, "\r");
    std::vector<Frame> frames = device.take_frames();
    // 60 echoed, then "\r\n" + "Unknown command: " + 60 + "\r\n" + prompt.
    std::string expected = command + "\r\nUnknown command: " + command + "\r\n\r\n917>: ";
    EXPECT_EQ(cli_text(frames), expected);
    // The whole text has 149 bytes. Without the echo 89 are left, and adding 62 before dividing by
    // 63 rounds up: 151 / 63 = 2, one message of 63 bytes and one of 26. With the echo that makes
    // 3 frames.
    EXPECT_EQ(frames.size(), 1u + (expected.size() - 60 + 62) / 63);
}

TEST(CliChannel, MalformedMessagesAreDroppedWithoutAnswer) {
    ScriptedDevice device;
    open_channels(device, {IntercomChannelIdCli});
    device.send_frame(IntercomChannelIdCli, {0x83, 'a'});  // length 3, 1 byte
    device.send_frame(IntercomChannelIdCli, {0xC0});       // type 3
    device.send_frame(IntercomChannelIdCli, {0x01, 'a'});  // Spawn with a payload
    device.send_frame(IntercomChannelIdCli, {0x80});       // Data of length 0
    EXPECT_TRUE(device.take_wire().empty());
    // One error for each of the four messages. The Spawn with a payload opens no session either,
    // or a prompt would have been on the wire.
    EXPECT_EQ(device.core.protocol_errors(), 4u);
}

TEST(CliChannel, TheControlSocketEndsTheSessionAndSendsBurstsInOrder) {
    ScriptedDevice device;
    open_channels(device, {IntercomChannelIdCli});
    EXPECT_FALSE(device.command("cli burst 10").ok);  // no session yet
    device.send_frame(IntercomChannelIdCli, {0x00});
    // Drops the prompt, which would otherwise count as part of the burst.
    device.take_frames();

    ASSERT_TRUE(device.command("cli burst 1000").ok);
    std::vector<Frame> frames = device.take_frames();
    std::string text = cli_text(frames);
    // The number in the command is the total of text bytes, not of lines, and no prompt is added
    // to it.
    ASSERT_EQ(text.size(), 1000u);
    // Rounded up as before: 1062 / 63 = 16, that is 15 full messages and one of 55 bytes.
    EXPECT_EQ(frames.size(), (1000u + 62) / 63);
    // Numbered lines: the first and the one that follows it.
    EXPECT_EQ(text.find("burst line 000000 "), 0u);
    EXPECT_LT(text.find("burst line 000000 "), text.find("burst line 000001 "));

    // Here the co-processor ends the session by itself: it sends the Disconnect byte unasked and
    // the session counts as closed at once, so a second disconnect is refused.
    ASSERT_TRUE(device.command("cli disconnect").ok);
    frames = device.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(payload_of(frames[0]), std::vector<uint8_t>{0x40});
    EXPECT_TRUE(has_line(device.command("status"), "cli session: closed"));
    EXPECT_FALSE(device.command("cli disconnect").ok);
    for(const char* bad : {"cli", "cli burst 0", "cli burst x", "cli burst 1000001", "cli disconnect now"}) {
        EXPECT_FALSE(device.command(bad).ok) << bad;
    }
}

namespace {

// Builds a Matter frame of the one fixed size, with the type in byte 0, a value in byte 1 and
// zeros after them. Tests also use it as the expected frame, and the zeros are then compared too.
std::vector<uint8_t> matter_frame(uint8_t type, uint8_t value = 0) {
    std::vector<uint8_t> frame(kMatterFrameSize, 0);
    frame[0] = type;
    frame[1] = value;
    return frame;
}

}  // namespace

TEST(MatterChannel, CommissionIsAnsweredWithThePairingCodesAfterTheSetDelay) {
    Config config;
    config.channels.matter_qr_code = "MT:TESTQR";
    config.channels.matter_manual_code = "12345678901";
    ScriptedDevice device(config);
    open_channels(device, {IntercomChannelIdMatter});

    ASSERT_TRUE(device.command("matter commission-delay 300").ok);
    device.send_frame(IntercomChannelIdMatter, matter_frame(MatterFrameTypeCommission));
    // Pins the delay to the millisecond: nothing after 299 ms, the answer with the one that makes
    // 300.
    device.advance_ms(299);
    EXPECT_TRUE(device.take_wire().empty());
    device.advance_ms(1);
    std::vector<Frame> frames = device.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    std::vector<uint8_t> codes = payload_of(frames[0]);
    ASSERT_EQ(codes.size(), kMatterFrameSize);
    EXPECT_EQ(codes[0], MatterFrameTypePairingCodes);
    // Both codes are read up to their zero byte. The QR code starts behind the type byte, and the
    // manual code at a fixed place kMatterQrCodeSize further on, however short the QR code is.
    EXPECT_STREQ(reinterpret_cast<const char*>(codes.data() + 1), "MT:TESTQR");
    EXPECT_STREQ(reinterpret_cast<const char*>(codes.data() + 1 + kMatterQrCodeSize), "12345678901");
    // The trace shows the type, never the codes.
    Reply trace = device.command("trace show 1");
    ASSERT_EQ(trace.lines.size(), 1u);
    EXPECT_EQ(trace.lines[0].find("MT:"), std::string::npos);
    EXPECT_EQ(trace.lines[0].find(" 4d"), std::string::npos);  // 'M' in hex

    // With "never" the request is still counted, as the status shows, but no amount of waiting
    // brings an answer.
    ASSERT_TRUE(device.command("matter commission-delay never").ok);
    device.send_frame(IntercomChannelIdMatter, matter_frame(MatterFrameTypeCommission));
    device.advance_ms(5000);
    EXPECT_TRUE(device.take_wire().empty());
    EXPECT_TRUE(has_line(device.command("status"), "matter commission requests: 2"));

    // An answer still waiting when the co-processor is reset is never sent.
    ASSERT_TRUE(device.command("matter commission-delay 100").ok);
    device.send_frame(IntercomChannelIdMatter, matter_frame(MatterFrameTypeCommission));
    // The reset line goes low while the answer has 100 ms to wait, is released after 1 ms, and the
    // link is synced anew. The 200 ms after that are more than the whole delay, so a surviving
    // answer would have shown up.
    device.line(LinkLineReset, 0);
    device.advance_ms(1);
    device.line(LinkLineReset, 1);
    device.advance_ms(10);
    device.sync();
    device.advance_ms(200);
    // Syncing may leave frames of other channels on the wire, so the check is for the channel and
    // not for an empty wire.
    for(const Frame& f : device.take_frames()) EXPECT_NE(f[0], IntercomChannelIdMatter);
    // Without the reset the same answer does arrive.
    device.send_frame(IntercomChannelIdMatter, matter_frame(MatterFrameTypeCommission));
    device.advance_ms(100);
    std::vector<Frame> late = device.take_frames();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(payload_of(late[0])[0], MatterFrameTypePairingCodes);
}

TEST(MatterChannel, TheSwitchAndItsStartUpModeAreKeptAndEventsGoOutOnCommand) {
    ScriptedDevice device;
    open_channels(device, {IntercomChannelIdMatter});
    // Frames from the device change what the co-processor keeps and get no answer, so the status
    // command is the way to see them: value 1 shows as on, start-up mode 2 as toggle.
    device.send_frame(IntercomChannelIdMatter, matter_frame(MatterFrameTypeSwitchState, 1));
    device.send_frame(IntercomChannelIdMatter, matter_frame(MatterFrameTypeSwitchStartupMode, 2));
    EXPECT_TRUE(device.take_wire().empty());
    Reply status = device.command("status");
    EXPECT_TRUE(has_line(status, "matter switch: on"));
    EXPECT_TRUE(has_line(status, "matter startup mode: toggle"));

    struct Case {
        const char* command;
        uint8_t type, value;
    };
    // These go the other way: a control command makes the co-processor send a frame of the given
    // type and value. The order counts for the checks after the loop, because it leaves the switch
    // on and three fabrics, which the factory reset then has to clear.
    const Case cases[] = {
        {"matter switch off", MatterFrameTypeSwitchState, 0},
        {"matter switch on", MatterFrameTypeSwitchState, 1},
        {"matter status started", MatterFrameTypeCommissionStatus, 0},
        {"matter status complete", MatterFrameTypeCommissionStatus, 1},
        {"matter status failed", MatterFrameTypeCommissionStatus, 2},
        {"matter fabrics 3", MatterFrameTypeFabricCountUpdate, 3},
    };
    for(const Case& c : cases) {
        ASSERT_TRUE(device.command(c.command).ok) << c.command;
        std::vector<Frame> frames = device.take_frames();
        ASSERT_EQ(frames.size(), 1u) << c.command;
        EXPECT_EQ(payload_of(frames[0]), matter_frame(c.type, c.value)) << c.command;
    }
    EXPECT_TRUE(has_line(device.command("status"), "matter fabrics: 3"));

    // A factory reset forgets fabrics, switch and start-up mode, silently.
    device.send_frame(IntercomChannelIdMatter, matter_frame(MatterFrameTypeReset));
    EXPECT_TRUE(device.take_wire().empty());
    status = device.command("status");
    EXPECT_TRUE(has_line(status, "matter switch: off"));
    EXPECT_TRUE(has_line(status, "matter startup mode: off"));
    EXPECT_TRUE(has_line(status, "matter fabrics: 0"));

    // A count has to fit the frame's single value byte, so 256 is refused like -1. The other lines
    // lack an argument or use a word that is not known.
    for(const char* bad : {"matter", "matter switch", "matter switch maybe", "matter status done", "matter fabrics 256",
                           "matter fabrics -1", "matter commission-delay soon"}) {
        EXPECT_FALSE(device.command(bad).ok) << bad;
    }
}

TEST(MatterChannel, FramesThatBreakTheFormatAreCountedAndDropped) {
    ScriptedDevice device;
    open_channels(device, {IntercomChannelIdMatter});
    // The five frames break one rule each: a wrong size, a switch value other than 0 or 1, a
    // start-up mode out of range, a type that the co-processor itself sends and the device may
    // not, and an unknown type.
    device.send_frame(IntercomChannelIdMatter, std::vector<uint8_t>(283, 0));
    device.send_frame(IntercomChannelIdMatter, matter_frame(MatterFrameTypeSwitchState, 2));
    device.send_frame(IntercomChannelIdMatter, matter_frame(MatterFrameTypeSwitchStartupMode, 4));
    device.send_frame(IntercomChannelIdMatter, matter_frame(MatterFrameTypePairingCodes));
    device.send_frame(IntercomChannelIdMatter, matter_frame(7));
    EXPECT_TRUE(device.take_wire().empty());
    EXPECT_EQ(device.core.protocol_errors(), 5u);
}

TEST(FixedAnswers, WifiRequestsGetOneAnswerOfTheirOwnType) {
    ScriptedDevice device;
    open_channels(device, {IntercomChannelIdWifiControl});
    // The type in byte 0 comes back in byte 0 of the answer. The sizes differ by direction: 100
    // bytes for the request, 1016 for the answer.
    for(uint8_t type = 0; type < 4; type++) {
        std::vector<uint8_t> request(100, 0);
        request[0] = type;
        device.send_frame(IntercomChannelIdWifiControl, request);
        std::vector<Frame> frames = device.take_frames();
        ASSERT_EQ(frames.size(), 1u);
        std::vector<uint8_t> answer = payload_of(frames[0]);
        ASSERT_EQ(answer.size(), 1016u);
        EXPECT_EQ(answer[0], type);
        if(type == 0) {
            EXPECT_EQ(answer[1], 0);  // Ok, with a MAC
            // The MAC address is in bytes 4 to 9; the test asks just that it is not all zeros, not
            // for a certain address.
            EXPECT_NE(std::vector<uint8_t>(answer.begin() + 4, answer.begin() + 10), std::vector<uint8_t>(6, 0));
        }
    }
    device.send_frame(IntercomChannelIdWifiControl, {0x00});  // wrong size: no answer
    EXPECT_TRUE(device.take_wire().empty());
}

TEST(FixedAnswers, StatusLightsAreShownInTheStatus) {
    ScriptedDevice device;
    // No channel is announced: the status lights frames are taken all the same.
    open_channels(device, {});
    device.send_frame(IntercomChannelIdStatusLights, {1, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0});
    std::vector<uint8_t> brightness(12, 0);
    float value = 0.9f;
    // Copies the float's bytes as they lie in memory into the first four bytes. Byte 8 is 1 here
    // and 0 in the colour frame, which has the same 12 bytes in all.
    memcpy(brightness.data(), &value, 4);
    brightness[8] = 1;
    device.send_frame(IntercomChannelIdStatusLights, brightness);
    EXPECT_TRUE(device.take_wire().empty());  // the device opened it without a callback
    Reply status = device.command("status");
    EXPECT_TRUE(has_line(status, "status lights: StaticColor rgb 255,0,0"));
    EXPECT_TRUE(has_line(status, "status lights brightness: 0.90"));
}
