// Control lines: what is accepted, what is refused, and that a refusal
// changes nothing on the wire.
#include "scripted_device.h"

using namespace coproc_test;

// The lines run in order on one device, so a fault that is switched on stays in force until a
// later line ends it; the commands must be accepted regardless. Input is not announced in this
// test, so key and encoder lines have to be accepted before the device is ready for them. The last
// line shows that blanks around a command are ignored.
TEST(ControlCommands, GoodLinesAreAccepted) {
    // clang-format off
    const char* good[] = {
        "help", "status", "key press ok", "key release start", "key tap ok", "key raw 0x10 255", "switch 4", "switch 1 2 3", "switch raw 200",
        "encoder -32768", "encoder 32767", "send 10 00 03", "send Meta 0003", "send 0 0x01020304", "resync",
        "fault corrupt-check", "fault corrupt-check 5", "fault lose-bytes 1024", "fault no-answer on",
        "fault no-answer off", "fault late 0", "fault stop-reading on", "fault stop-reading off", "fault none",
        "fault show", "trace off", "trace on", "trace show", "trace show 1000", "stats", "stats reset",
        "  status  ",
    };
    // clang-format on
    ScriptedDevice device;
    device.sync();
    for(const char* line : good) {
        Reply reply = device.command(line);
        EXPECT_TRUE(reply.ok) << line << ": " << reply.error;
    }
}

// Many lines sit one step past a limit that the good lines touch: switch 5 against 4, encoder
// 32768 against 32767, lose-bytes 1025 against 1024, trace show 1001 against 1000.
TEST(ControlCommands, BadLinesGetAnErrorAndSendNothing) {
    // clang-format off
    const char* bad[] = {
        "", "   ", "bogus", "Status", "key", "key press", "key press up", "key hold ok", "key raw 256 0",
        "key raw 1", "key raw -1 0", "key press ok extra", "key tap", "key tap ok extra", "switch", "switch 5", "switch 1 5", "switch -1", "switch raw",
        "switch raw 256", "switch 0x", "encoder", "encoder 32768", "encoder -32769", "encoder 1.5", "encoder x",
        "send", "send 0", "send 11 00", "send -1 00", "send 0 0g", "send 0 123", "send 0 0x",
        "bulk", "bulk 0", "bulk 0 0", "bulk 12 1", "bulk 0 x", "resync now", "fault", "fault melt",
        "fault corrupt-check 0", "fault corrupt-check x", "fault lose-bytes", "fault lose-bytes 0",
        "fault lose-bytes 1025", "fault no-answer", "fault no-answer maybe", "fault late", "fault late -1",
        "fault late 60001", "fault stop-reading", "fault none now", "trace", "trace maybe", "trace show 0",
        "trace show 1001", "stats x",
    };
    // clang-format on
    ScriptedDevice device;
    device.sync();
    // With Input announced, a key or switch line accepted by mistake would go out at once and be
    // seen on the wire, instead of waiting unseen in the queue.
    device.announce(IntercomChannelIdInput);
    device.take_wire();
    device.lines.clear();
    for(const char* line : bad) {
        Reply reply = device.command(line);
        EXPECT_FALSE(reply.ok) << "accepted: \"" << line << "\"";
        EXPECT_FALSE(reply.error.empty()) << line;
    }
    EXPECT_TRUE(device.wire.empty());
    EXPECT_TRUE(device.lines.empty());
    // No refused fault line may leave part of its setting behind, so every fault still reads as
    // off or 0.
    EXPECT_EQ(device.command("fault show").lines,
              (std::vector<std::string>{"corrupt-check: 0", "lose-bytes: 0", "no-answer: off", "late: 0",
                                        "stop-reading: off"}));
}

TEST(ControlCommands, RepliesRenderAsLinesThenOkOrError) {
    ScriptedDevice device;
    EXPECT_EQ(device.command("bogus").render(), "error: unknown command: bogus (try help)\n");
    Reply status = device.command("status");
    std::string text = status.render();
    // Searching from position 0 makes this a prefix test: the first lines are fixed, what follows
    // them is left open. The device was not synced, hence "sync: no" and zero frames.
    EXPECT_EQ(text.rfind("sync: no\nreset: running\ndevice channels: \nframes rx: 0\nframes tx: 0\n"
                         "framing errors: 0\n",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.substr(text.size() - 3), "ok\n");
}

TEST(ControlCommands, SendTakesOneRawPayloadOnAnyChannel) {
    ScriptedDevice device;
    device.sync();
    device.take_wire();
    // Raw sends do not wait for the device's announcement.
    ASSERT_TRUE(device.command("send Debug 01 0203 0x04").ok);
    // Two digits make a byte, so these are 1019 bytes of 0xAA, the largest payload accepted. The
    // two digits added below make 1020, which is refused.
    std::vector<uint8_t> big(1019 * 2, 'a');
    ASSERT_TRUE(device.command("send 9 " + std::string(big.begin(), big.end())).ok);
    Reply too_big = device.command("send 9 " + std::string(big.begin(), big.end()) + "aa");
    EXPECT_FALSE(too_big.ok);
    std::vector<Frame> frames = device.take_frames();
    // Two frames for three commands: the payload that was too big is not cut down and sent.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(payload_of(frames[0]), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(frame_data_size(frames[1]), 1019);
    EXPECT_EQ(frames[1][3], 0xAA);
}
