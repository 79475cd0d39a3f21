// The co-processor's side of the handshake, the Meta announcements and what
// it makes of the frames the device sends.
#include <random>

#include "scripted_device.h"

using namespace coproc_test;

TEST(LinkStart, SendsItsLinesRightAfterTheConnection) {
    ScriptedDevice device;
    EXPECT_EQ(device.lines, (std::vector<LineChange>{{LinkLineRequest, 1}, {LinkLineReady, 1}}));
    EXPECT_TRUE(device.wire.empty());
    EXPECT_FALSE(device.core.in_sync());
}

TEST(LinkSync, AnswersLeadersDropsStrayBytesAndThenAnnouncesItsChannels) {
    ScriptedDevice device;
    // Noise before and between the leaders, and an 0xAA before any 0x55
    // (the device cannot have finished its first step yet), get no answer.
    device.send({0x00, 0xAA, 0x13});
    EXPECT_TRUE(device.take_wire().empty());
    device.send({0x55, 0x77, 0x55});
    EXPECT_EQ(device.take_wire(), (std::vector<uint8_t>{0x55, 0x55}));
    device.send({0xAA});
    EXPECT_EQ(device.take_wire(), std::vector<uint8_t>{0xAA});
    EXPECT_TRUE(device.core.in_sync());

    // The device restarts its reception only after its 100 ms wait: nothing
    // may follow the 0xAA that soon.
    device.advance_ms(199);
    EXPECT_TRUE(device.wire.empty());
    device.advance_ms(1);
    std::vector<Frame> frames = device.take_frames();
    ASSERT_EQ(frames.size(), 10u);
    for(uint8_t ch = 0; ch < 10; ch++) {
        EXPECT_EQ(frames[ch][0], IntercomChannelIdMeta);
        EXPECT_EQ(frame_validate(frames[ch]), FrameStatusValid);
        EXPECT_EQ(payload_of(frames[ch]), (std::vector<uint8_t>{IntercomMetaTypeChannelReady, ch}));
    }
}

TEST(LinkSync, FirstDeviceFrameEndsTheQuietTimeEarly) {
    ScriptedDevice device;
    device.send({0x55});
    device.send({0xAA});
    device.take_wire();
    device.advance_ms(20);
    EXPECT_TRUE(device.wire.empty());
    device.announce(IntercomChannelIdCli);
    EXPECT_EQ(device.take_frames().size(), 10u);
}

// A slow device process holds our 0xAA in its port; its wait before it
// listens again starts only when its receiver has the 0xAA.
TEST(LinkSync, QuietTimeCountsFromWhenTheDeviceTookTheAnswer) {
    ScriptedDevice device;
    device.taken(0);
    device.send({0x55});
    device.taken(1);
    device.send({0xAA});
    EXPECT_EQ(device.take_wire(), (std::vector<uint8_t>{0x55, 0xAA}));
    device.advance_ms(1000);
    device.taken(1);
    device.advance_ms(1000);
    EXPECT_TRUE(device.wire.empty());
    device.taken(2);
    device.advance_ms(199);
    EXPECT_TRUE(device.wire.empty());
    device.advance_ms(1);
    EXPECT_EQ(device.take_frames().size(), 10u);
}

// A device side that keeps timers times the quiet time on its own clock,
// which stands still while its host holds it up: however much of our time
// goes by, only its answer (or its first frame) ends the quiet.
TEST(LinkSync, QuietTimeIsTheDevicesOwnWhereItsSideKeepsTimers) {
    ScriptedDevice device;
    device.keep_timers();
    device.send({0x55});
    device.send({0xAA});
    EXPECT_EQ(device.take_wire(), (std::vector<uint8_t>{0x55, 0xAA}));
    ASSERT_EQ(device.timers.size(), 1u);
    const auto [request, after] = device.timers[0];
    EXPECT_EQ(request.ms, 200u);
    EXPECT_EQ(after, 2u) << "the timer must follow the 0xAA on the link";
    EXPECT_NE(request.id, kTimerKeptId);
    device.advance_ms(10000);
    EXPECT_TRUE(device.wire.empty());
    // An answer of some other timer (an earlier handshake's) is not it.
    device.timer_answer(request.id + 1);
    device.advance_ms(1);
    EXPECT_TRUE(device.wire.empty());
    device.timer_answer(request.id);
    EXPECT_EQ(device.take_frames().size(), 10u);

    // The next handshake asks for a timer of its own.
    device.line(LinkLineRequest, 0);
    device.line(LinkLineRequest, 1);
    device.send({0x55});
    device.send({0xAA});
    device.take_wire();
    ASSERT_EQ(device.timers.size(), 2u);
    EXPECT_NE(device.timers[1].request.id, request.id);
    device.timer_answer(request.id);
    EXPECT_TRUE(device.wire.empty());
    device.timer_answer(device.timers[1].request.id);
    EXPECT_EQ(device.take_frames().size(), 10u);
}

TEST(LinkSync, DeviceRequestPulseStartsANewHandshakeAndDropsThePartialFrame) {
    ScriptedDevice device;
    device.sync();
    device.take_wire();
    Frame half = frame_build(IntercomChannelIdCli, std::vector<uint8_t>{0x00});
    device.send(std::span<const uint8_t>(half.data(), 500));

    device.line(LinkLineRequest, 0);
    device.line(LinkLineRequest, 1);
    EXPECT_FALSE(device.core.in_sync());
    // The 500 bytes are gone: the next handshake starts clean, and the
    // frame after it is taken whole.
    device.sync();
    device.take_wire();
    device.send_frame(IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, IntercomChannelIdCli});
    EXPECT_EQ(device.core.framing_errors(), 0u);
    EXPECT_EQ(device.core.device_channels(), 1u << IntercomChannelIdCli);
}

TEST(LinkSync, ResyncPullsTheRequestLineLowForOneMillisecond) {
    ScriptedDevice device;
    device.sync();
    device.take_wire();
    device.lines.clear();
    ASSERT_TRUE(device.command("resync").ok);
    EXPECT_FALSE(device.core.in_sync());
    // Our announcements left just now: the pull waits until they are in.
    device.advance_ms(4);
    EXPECT_TRUE(device.lines.empty());
    device.advance_ms(1);
    EXPECT_EQ(device.lines, (std::vector<LineChange>{{LinkLineRequest, 0}}));
    device.advance_ms(1);
    EXPECT_EQ(device.lines, (std::vector<LineChange>{{LinkLineRequest, 0}, {LinkLineRequest, 1}}));
    device.sync();
    EXPECT_TRUE(device.core.in_sync());
    // Each handshake announces the channels again.
    EXPECT_EQ(device.take_frames().size(), 10u);
}

// Written to the socket is not yet received: a slow device process holds our
// frames in its port, where they would meet its leader polling. The pull
// waits until the device side reports every byte taken.
TEST(LinkSync, ResyncPullWaitsUntilTheDeviceHasTakenEverythingSent) {
    ScriptedDevice device;
    device.taken(0);
    device.sync();  // our two leaders, then the announcements
    const uint64_t sent = 2 + device.take_wire().size();
    device.lines.clear();
    ASSERT_TRUE(device.command("resync").ok);
    device.taken(sent - 1);
    device.advance_ms(50);
    EXPECT_TRUE(device.lines.empty());
    device.taken(sent);
    EXPECT_EQ(device.lines, (std::vector<LineChange>{{LinkLineRequest, 0}}));
    device.advance_ms(1);
    device.sync();
    EXPECT_TRUE(device.core.in_sync());
}

TEST(LinkSync, AfterResyncTheDevicesFrameInFlightIsTakenWholeBeforeItsLeaders) {
    ScriptedDevice device;
    device.sync();
    device.take_wire();
    Frame frame = frame_build(IntercomChannelIdMeta, std::vector<uint8_t>{IntercomMetaTypeChannelReady, 4});
    // Payload bytes 0x55 and 0xAA inside the frame must not pass for leaders.
    frame[100] = 0x55;
    frame[101] = 0xAA;
    device.send(std::span<const uint8_t>(frame.data(), 50));
    ASSERT_TRUE(device.command("resync").ok);
    device.send(std::span<const uint8_t>(frame.data() + 50, kFrameSize - 50));
    EXPECT_EQ(device.core.device_channels(), 1u << IntercomChannelIdCli);
    EXPECT_EQ(device.core.framing_errors(), 0u);
    device.advance_ms(6);
    EXPECT_TRUE(device.take_wire().empty());
    device.sync();
    EXPECT_TRUE(device.core.in_sync());
}

TEST(LinkSync, AfterResyncAStalledPartialFrameGivesWayToTheLeaders) {
    ScriptedDevice device;
    device.sync();
    device.take_wire();
    Frame frame = frame_build(IntercomChannelIdCli, std::vector<uint8_t>{0x00});
    device.send(std::span<const uint8_t>(frame.data(), 300));  // the rest never comes
    ASSERT_TRUE(device.command("resync").ok);
    device.advance_ms(6);
    device.sync();
    EXPECT_TRUE(device.core.in_sync());
}

TEST(LinkFrames, DeviceAnnouncementsAreRecordedAndBadMetaIsDropped) {
    ScriptedDevice device;
    device.sync();
    device.take_wire();
    device.announce(IntercomChannelIdInput);
    device.announce(IntercomChannelIdMatter);
    device.send_frame(IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, IntercomChannelIdMeta});
    device.send_frame(IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, 200});
    device.send_frame(IntercomChannelIdMeta, {IntercomMetaTypeMax, IntercomChannelIdBle});
    device.send_frame(IntercomChannelIdMeta, {IntercomMetaTypeChannelReady, IntercomChannelIdBle, 0});
    EXPECT_EQ(device.core.device_channels(), (1u << IntercomChannelIdInput) | (1u << IntercomChannelIdMatter));
    EXPECT_EQ(device.core.protocol_errors(), 3u);  // naming 10, naming 200, 3 bytes; type 1 is ignored
    EXPECT_EQ(device.core.framing_errors(), 0u);
    Reply status = device.command("status");
    EXPECT_TRUE(has_line(status, "device channels: Input Matter"));
}

TEST(LinkFrames, InvalidFramesAreCountedAndTheLinkGoesOn) {
    ScriptedDevice device;
    device.sync();
    device.take_wire();
    Frame bad_check = frame_build(IntercomChannelIdCli, std::vector<uint8_t>{0x00});
    bad_check[1022] ^= 1;
    device.send(bad_check);
    Frame too_big = frame_build(IntercomChannelIdCli, std::vector<uint8_t>{0x00});
    too_big[1] = 0xFC;
    too_big[2] = 0x03;
    device.send(too_big);
    Frame no_channel = frame_build(11, std::vector<uint8_t>{0x00});
    device.send(no_channel);
    EXPECT_EQ(device.core.framing_errors(), 3u);
    EXPECT_TRUE(device.take_wire().empty());
    // A good frame after them is still understood.
    device.announce(IntercomChannelIdCli);
    device.send_frame(IntercomChannelIdCli, {0x00});
    EXPECT_EQ(device.take_frames().size(), 1u);
    Reply status = device.command("status");
    EXPECT_TRUE(has_line(status, "framing errors: 3"));
    EXPECT_TRUE(has_line(status, "frames rx: 5"));
}

TEST(LinkFrames, GarbageOnTheSocketNeverBreaksTheSimulator) {
    std::mt19937 random(1234);
    ScriptedDevice device;
    device.sync();
    for(int round = 0; round < 300; round++) {
        std::vector<uint8_t> bytes(random() % 3000);
        for(auto& b : bytes) b = (uint8_t)random();
        if(round % 3 == 0) {
            device.core.on_link_bytes(bytes, device.now);  // raw, not even packets
        } else if(round % 3 == 1) {
            device.send(bytes);
        } else {
            // Well-formed frames with nonsense in them reach every handler.
            bytes.resize(1 + random() % kFrameDataMax);
            device.send_frame((uint8_t)(random() % IntercomChannelIdMax), bytes);
        }
        device.advance_ms(random() % 50);
        device.drain();
    }
    // Whatever state it is in, a fresh handshake still works.
    ScriptedDevice fresh;
    fresh.sync();
    EXPECT_TRUE(fresh.core.in_sync());
    EXPECT_TRUE(device.command("status").ok);
}

TEST(LinkReset, HeldInResetItIsSilentAndOnReleaseItAsksForANewHandshake) {
    ScriptedDevice device;
    device.sync();
    device.take_wire();
    device.announce(IntercomChannelIdInput);
    device.take_wire();

    device.line(LinkLineReset, 0);
    EXPECT_TRUE(has_line(device.command("status"), "reset: held"));
    device.send({0x55});
    EXPECT_TRUE(device.take_wire().empty());
    device.lines.clear();
    device.line(LinkLineReset, 1);
    // Restarted under a running link: it pulls the request line itself.
    device.advance_ms(5);
    EXPECT_EQ(device.lines, (std::vector<LineChange>{{LinkLineRequest, 0}}));
    device.advance_ms(1);
    device.sync();
    device.take_wire();
    // The device does not announce its channels twice, so they stay known.
    EXPECT_EQ(device.core.device_channels(), 1u << IntercomChannelIdInput);
    ASSERT_TRUE(device.command("key press ok").ok);
    EXPECT_EQ(device.take_frames().size(), 1u);
}

TEST(LinkReset, BootSelectLowStartsTheSilentBootLoader) {
    ScriptedDevice device;
    device.line(LinkLineBootSelect, 0);
    device.line(LinkLineReset, 0);
    device.line(LinkLineReset, 1);
    device.send({0x55, 0x55, 0x00});
    device.advance_ms(500);
    EXPECT_TRUE(device.wire.empty());
    EXPECT_TRUE(has_line(device.command("status"), "boot: boot loader"));
    EXPECT_FALSE(device.command("resync").ok);
    // A normal start afterwards answers again.
    device.line(LinkLineBootSelect, 1);
    device.line(LinkLineReset, 0);
    device.line(LinkLineReset, 1);
    device.sync();
    EXPECT_TRUE(device.core.in_sync());
}
