// Each injected fault, as the device would see it on the wire, and the
// READY flow control in both directions.
#include "scripted_device.h"

using namespace coproc_test;

namespace {

// A device in sync that has announced Cli, with the wire emptied.
void ready_for_cli(ScriptedDevice& device) {
    // The handshake comes first because Cli is announced in a frame, and frames follow the
    // leaders. The last step throws away the co-processor's own ten announcements, so that a test
    // counts just the frames it asks for.
    device.sync();
    device.announce(IntercomChannelIdCli);
    device.take_wire();
}

}  // namespace

TEST(LinkFaults, CorruptCheckSpoilsExactlyTheNextNFrames) {
    ScriptedDevice device;
    ready_for_cli(device);
    ASSERT_TRUE(device.command("fault corrupt-check 2").ok);
    // The literals join to "send 4 8041", which gives the same payload, 80 41, as the spaced form
    // used further down. The three frames are equal, so the fault's countdown is the one thing
    // that sets them apart.
    for(int i = 0; i < 3; i++) ASSERT_TRUE(device.command("send 4 80" + std::string("41")).ok);
    std::vector<Frame> frames = device.take_frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frame_validate(frames[0]), FrameStatusBadCheck);
    EXPECT_EQ(frame_validate(frames[1]), FrameStatusBadCheck);
    EXPECT_EQ(frame_validate(frames[2]), FrameStatusValid);
    // Only the check is wrong: the rest of the frame is what was asked for.
    EXPECT_EQ(payload_of(frames[0]), (std::vector<uint8_t>{0x80, 0x41}));
    Reply trace = device.command("trace show 3");
    ASSERT_EQ(trace.lines.size(), 3u);
    EXPECT_NE(trace.lines[0].find("tx Cli size 2 check bad: 80 41"), std::string::npos) << trace.lines[0];
    EXPECT_NE(trace.lines[2].find("tx Cli size 2 check ok: 80 41"), std::string::npos) << trace.lines[2];
}

TEST(LinkFaults, LoseBytesShortensOnlyTheNextFrame) {
    ScriptedDevice device;
    ready_for_cli(device);
    ASSERT_TRUE(device.command("fault lose-bytes 3").ok);
    ASSERT_TRUE(device.command("send 9 01").ok);
    ASSERT_TRUE(device.command("send 9 02").ok);
    std::vector<uint8_t> wire = device.take_wire();
    // A frame is 1024 bytes and the first lacks 3, so the second starts at offset 1021. It is cut
    // out by hand because blocks of 1024 would give the second frame's first 3 bytes to the first.
    ASSERT_EQ(wire.size(), 1021u + 1024u);
    Frame second;
    std::copy(wire.begin() + 1021, wire.end(), second.begin());
    EXPECT_EQ(second[0], IntercomChannelIdDebug);
    EXPECT_EQ(frame_validate(second), FrameStatusValid);
    EXPECT_EQ(payload_of(second), std::vector<uint8_t>{0x02});
}

TEST(LinkFaults, NoAnswerTakesNoPartInSyncAndSendsNothing) {
    Config config;
    ScriptedDevice device(config);
    std::string error;
    ASSERT_TRUE(device.core.apply_fault("no-answer", error)) << error;
    for(int round = 0; round < 20; round++) {
        device.send({0x55});
        device.advance_ms(5);
    }
    device.send({0xAA});
    // 300 ms is longer than the 200 ms quiet time after a handshake, so announcements would be on
    // the wire by now had the 0xAA been accepted.
    device.advance_ms(300);
    EXPECT_TRUE(device.wire.empty());
    EXPECT_FALSE(device.core.in_sync());
    EXPECT_TRUE(device.command("send 4 00").ok);  // accepted, but nothing leaves
    EXPECT_TRUE(device.wire.empty());

    ASSERT_TRUE(device.command("fault no-answer off").ok);
    device.sync();
    EXPECT_TRUE(device.core.in_sync());
}

TEST(LinkFaults, LateDelaysEveryAnswerByTheGivenTime) {
    ScriptedDevice device;
    ASSERT_TRUE(device.command("fault late 50").ok);
    device.send({0x55});
    // 49 ms and then 1 ms pin the delay to exactly 50: an early answer fails the first check, a
    // late one the second.
    device.advance_ms(49);
    EXPECT_TRUE(device.wire.empty());
    device.advance_ms(1);
    EXPECT_EQ(device.take_wire(), std::vector<uint8_t>{0x55});
    device.send({0xAA});
    device.advance_ms(50);
    EXPECT_EQ(device.take_wire(), std::vector<uint8_t>{0xAA});
    // Once the delayed 0xAA is out, the 200 ms quiet time has to pass before the ten
    // announcements, one for each of channels 0 to 9, are there.
    device.advance_ms(200);
    EXPECT_EQ(device.take_frames().size(), 10u);

    device.announce(IntercomChannelIdCli);
    device.send_frame(IntercomChannelIdCli, {0x00});  // Spawn: answered with the prompt
    device.advance_ms(49);
    EXPECT_TRUE(device.wire.empty());
    device.advance_ms(1);
    EXPECT_EQ(device.take_frames().size(), 1u);
}

TEST(LinkFaults, StopReadingHoldsInputBehindReadyZeroAndLosesNone) {
    ScriptedDevice device;
    // Drops the Request and Ready changes recorded at the start, so that the comparison below sees
    // just the change the fault makes.
    device.lines.clear();
    ASSERT_TRUE(device.command("fault stop-reading on").ok);
    EXPECT_EQ(device.lines, (std::vector<LineChange>{{LinkLineReady, 0}}));
    device.send({0x55});
    device.advance_ms(10);
    EXPECT_TRUE(device.wire.empty());
    ASSERT_TRUE(device.command("fault none").ok);
    EXPECT_EQ(device.lines.back(), (LineChange{LinkLineReady, 1}));
    // The byte that arrived meanwhile is read now.
    EXPECT_EQ(device.take_wire(), std::vector<uint8_t>{0x55});
}

TEST(LinkFlow, NothingIsSentWhileTheDeviceShowsReadyZero) {
    ScriptedDevice device;
    ready_for_cli(device);
    device.line(LinkLineReady, 0);
    ASSERT_TRUE(device.command("send 4 80 41").ok);
    ASSERT_TRUE(device.command("send 4 80 42").ok);
    device.advance_ms(100);
    EXPECT_TRUE(device.wire.empty());
    // Raising READY is itself what releases the queue: no time is advanced before the frames are
    // taken, and they leave in the order they were sent.
    device.line(LinkLineReady, 1);
    std::vector<Frame> frames = device.take_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(payload_of(frames[0]), (std::vector<uint8_t>{0x80, 0x41}));
    EXPECT_EQ(payload_of(frames[1]), (std::vector<uint8_t>{0x80, 0x42}));
}

TEST(LinkBulk, SendsFullFramesAsReadyAllowsAndRepliesWhenDone) {
    ScriptedDevice device;
    ready_for_cli(device);
    ASSERT_TRUE(device.command("stats reset").ok);
    // With READY low before the command, the bulk cannot finish inside the call. The first reply
    // is therefore a deferred one, and the result arrives later through the callback.
    device.line(LinkLineReady, 0);
    std::optional<Reply> final_reply;
    Reply first = device.command("bulk 2 200", [&](const Reply& r) { final_reply = r; });
    EXPECT_TRUE(first.deferred);
    device.advance_ms(5);
    EXPECT_FALSE(final_reply);
    EXPECT_TRUE(device.wire.empty());
    device.line(LinkLineReady, 1);
    // The socket side drains the output; each drain lets more frames out.
    while(!final_reply) {
        device.advance_ms(1);
    }
    ASSERT_TRUE(final_reply->ok);
    ASSERT_EQ(final_reply->lines.size(), 1u);
    EXPECT_EQ(final_reply->lines[0].rfind("sent: 200 frames in ", 0), 0u);
    std::vector<Frame> frames = device.take_frames();
    ASSERT_EQ(frames.size(), 200u);
    for(const Frame& f : frames) {
        EXPECT_EQ(f[0], IntercomChannelIdWifiData);
        EXPECT_EQ(frame_data_size(f), 1019);
        EXPECT_EQ(frame_validate(f), FrameStatusValid);
    }
    EXPECT_EQ(device.core.stats(IntercomChannelIdWifiData).frames[DirectionTx], 200u);
    // Bytes count payload alone: 1024 less 3 header and 2 check bytes is 1019 a frame, and 200 of
    // them make the 203800 in the stats line below.
    EXPECT_EQ(device.core.stats(IntercomChannelIdWifiData).bytes[DirectionTx], 200u * 1019u);
    Reply stats = device.command("stats");
    EXPECT_EQ(stats.lines[2].rfind("WifiData: rx 0 frames 0 bytes first - last - us, tx 200 frames 203800 bytes", 0),
              0u)
        << stats.lines[2];
}

TEST(LinkBulk, AResetStopsTheBulkWithAnError) {
    ScriptedDevice device;
    ready_for_cli(device);
    // READY low keeps the five frames back, which is why the error can name exactly 0 of 5.
    device.line(LinkLineReady, 0);
    std::optional<Reply> final_reply;
    device.command("bulk 9 5", [&](const Reply& r) { final_reply = r; });
    device.line(LinkLineReset, 0);
    // The reset has to end the waiting command at once, through the same callback and without any
    // time passing.
    ASSERT_TRUE(final_reply);
    EXPECT_FALSE(final_reply->ok);
    EXPECT_EQ(final_reply->error, "bulk stopped after 0 of 5 frames: the co-processor was reset");
}
