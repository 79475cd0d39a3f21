// Animated images on the two displays, played from a card through the storage service: the
// header checks (hostile headers included), the frame timer driven by the library's tick, ranges,
// loops, the waiting range, the hooks, and the frames as the displays show them.
#include <cstring>

#include "anim_test_env.h"
#include "golden.h"
#include "log_capture.h"

namespace {

using AnimImageTest = AnimTest;

TEST_F(AnimImageTest, HeadersAreCheckedInOrderAndRefusedWithTheirReasons) {
    const AnimImageFileHeader good = {105, 0, 25, 3, 8, 4, 20};
    const uint64_t good_size = 28 + 3 * 20 * 8 * 4;
    auto with = [&](auto change) {
        AnimImageFileHeader h = good;
        change(h);
        return h;
    };
    struct Case {
        const char* what;
        AnimImageFileHeader header;
        uint64_t file_size;
        uint32_t max_w, max_h;
        bool valid;
        std::vector<std::string> lines;  // logged at Error under "AnimImage", in this order
    };
    // clang-format off
    const Case cases[] = {
        {"a valid RGB888 file", good, good_size, 72, 16, true, {}},
        {"L8", with([](auto& h) { h.bytes_per_pixel = 1; }), 28 + 20 * 8 * 4, 72, 16, true, {}},
        {"fps 100", with([](auto& h) { h.fps = 100; }), good_size, 72, 16, true, {}},
        {"fps 0", with([](auto& h) { h.fps = 0; }), good_size, 72, 16, true, {}},
        {"a frame as large as the display", {105, 0, 30, 1, 72, 16, 1}, 28 + 72 * 16, 72, 16, true, {}},
        {"one byte more", good, good_size + 1, 72, 16, false,
         {"Frames: 20, BPP: 3, Width: 8, Height: 4", "Incorrect file size: 1949. Expected size: 1948"}},
        {"one byte less", good, good_size - 1, 72, 16, false,
         {"Frames: 20, BPP: 3, Width: 8, Height: 4", "Incorrect file size: 1947. Expected size: 1948"}},
        {"a wrong magic", with([](auto& h) { h.magic = 150; }), good_size, 72, 16, false, {"Invalid magic num: 150"}},
        {"format version 1", with([](auto& h) { h.format_version = 1; }), good_size, 72, 16, false,
         {"Invalid  format version: 1"}},
        {"fps 101", with([](auto& h) { h.fps = 101; }), good_size, 72, 16, false,
         {"Unsupported fps: 101. Must be less than 100"}},
        {"2 bytes a pixel", with([](auto& h) { h.bytes_per_pixel = 2; }), good_size, 72, 16, false,
         {"Unsupported bytes per pixel: 2. Must be 3 (RGB888) or 1 (L8)"}},
        {"0 bytes a pixel", with([](auto& h) { h.bytes_per_pixel = 0; }), 28, 72, 16, false,
         {"Unsupported bytes per pixel: 0. Must be 3 (RGB888) or 1 (L8)"}},
        // A header alone matches the size rule when a dimension is 0.
        {"width 0", with([](auto& h) { h.width = 0; }), 28, 72, 16, false,
         {"Frames: 20, BPP: 3, Width: 0, Height: 4",
          "Unsupported frame size: 0x4, 20 frames. Must be at most 72x16 with a frame"}},
        {"height 0", with([](auto& h) { h.height = 0; }), 28, 72, 16, false,
         {"Unsupported frame size: 8x0, 20 frames. Must be at most 72x16 with a frame"}},
        {"no frames", with([](auto& h) { h.frame_count = 0; }), 28, 72, 16, false,
         {"Unsupported frame size: 8x4, 0 frames. Must be at most 72x16 with a frame"}},
        {"wider than the display", {105, 0, 30, 1, 73, 16, 1}, 28 + 73 * 16, 72, 16, false,
         {"Unsupported frame size: 73x16, 1 frames. Must be at most 72x16 with a frame"}},
        {"65536 x 65536 in a header alone", {105, 0, 30, 1, 65536, 65536, 1}, 28, 72, 16, false,
         {"Unsupported frame size: 65536x65536, 1 frames. Must be at most 72x16 with a frame"}},
        // 1 x 64 x 16 x 2^22 is 2^32: in 32 bits the expected size wraps to 28, the header's own.
        {"a frame count whose size wraps 32 bits", {105, 0, 30, 1, 64, 16, 1u << 22}, 28, 72, 16, false,
         {"Incorrect file size: 28. Expected size: 4294967324"}},
        // Even a caller that allows any frame size gets a refusal, not a wrapped product.
        {"products beyond 64 bits", {105, 0, 30, 3, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 28, 0xFFFFFFFF,
         0xFFFFFFFF, false, {"Incorrect file size: 28. Expected size: 18446744073709551615"}},
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture::LogCapture log;
        EXPECT_EQ(anim_image_header_is_valid(&c.header, c.file_size, c.max_w, c.max_h), c.valid);
        size_t at = 0;
        const std::string text = log.text();
        for(const std::string& line : c.lines) {
            size_t found = text.find("[E][AnimImage] \033[0m" + line + "\r\n", at);
            EXPECT_NE(found, std::string::npos) << line << "\nlogged:\n" << text;
            if(found != std::string::npos) at = found;
        }
        if(c.valid) {
            EXPECT_FALSE(log.mentions("[E][AnimImage]")) << text;
        }
    }
}

TEST_F(AnimImageTest, MissingShortAndHostileFilesShowTheLoadErrorPicture) {
    const std::string good = fixture("count20_8x4_25fps.anim");
    struct Case {
        const char* what;
        std::string bytes;  // empty: no file at all
        const char* reason;
    };
    const Case cases[] = {
        {"a missing file", "", "Failed to open file /ext/anim/hostile.anim"},
        {"ten bytes", std::string(10, 'x'), "Failed to read file header"},
        {"a header without frames", good.substr(0, 28), "Corrupt or invalid file"},
        {"a wrong magic", header_bytes({0x19, 0, 25, 3, 8, 4, 20}) + good.substr(28), "Corrupt or invalid file"},
        {"width 0 in a header alone", header_bytes({105, 0, 25, 3, 0, 4, 20}), "Corrupt or invalid file"},
        {"no frames in a header alone", header_bytes({105, 0, 25, 3, 8, 4, 0}), "Corrupt or invalid file"},
        {"65536 x 65536 in a header alone", header_bytes({105, 0, 25, 1, 65536, 65536, 1}), "Corrupt or invalid file"},
        {"a size that wraps 32 bits", header_bytes({105, 0, 25, 1, 64, 16, 1u << 22}), "Corrupt or invalid file"},
        {"a frame too many for its size", header_bytes({105, 0, 25, 3, 8, 4, 21}) + good.substr(28),
         "Corrupt or invalid file"},
    };
    AnimImage* a = anim_image_alloc(screen_front);
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case follows a file that played, so the refusal must also stop that one.
        ASSERT_TRUE(anim_image_set_source(a, on_card("count20_8x4_25fps.anim").c_str()));
        storage_simply_remove(g_storage, "/ext/anim/hostile.anim");
        if(!c.bytes.empty()) put("/ext/anim/hostile.anim", c.bytes);
        log_capture::LogCapture log;
        EXPECT_FALSE(anim_image_set_source(a, "/ext/anim/hostile.anim"));
        EXPECT_TRUE(log.has('E', "AnimImage", c.reason)) << log.text();
        EXPECT_TRUE(shows_placeholder(a));
        EXPECT_EQ(anim_image_get_frame_count(a), 0u);
        lv_obj_update_layout(&anim_image_get_base(a)->base);
        EXPECT_EQ(widget_get_width(anim_image_get_base(a)), 9);
        EXPECT_EQ(widget_get_height(anim_image_get_base(a)), 9);
        // Nothing plays and the calls that need a file do nothing.
        anim_image_start(a);
        anim_image_set_range(a, 0, 3, true, false);
        log.clear();
        run_for(200);
        EXPECT_TRUE(shows_placeholder(a));
        EXPECT_FALSE(log.mentions("[E][AnimImage]")) << log.text();
    }
    run_for(32);
    EXPECT_EQ(golden_check_in(ANIM_GOLDEN_DIR, "anim_load_error_front", front), "");
    // The same widget loads a good file again afterwards.
    EXPECT_TRUE(anim_image_set_source(a, on_card("count20_8x4_25fps.anim").c_str()));
    EXPECT_EQ(shown(a), 0);
    anim_image_free(a);
}

TEST_F(AnimImageTest, FrameTimerFollowsTheFpsOnTheGuiTickWithoutDividingByZero) {
    struct Case {
        const char* file;
        uint32_t interval_ms;  // 1000 / fps rounded up to the 8 ms tick; fps 0: every tick
    };
    for(const Case& c :
        {Case{"count20_8x4_25fps.anim", 40}, Case{"count3_8x4_100fps.anim", 16}, Case{"count5_8x4_l8_0fps.anim", 8}}) {
        SCOPED_TRACE(c.file);
        AnimImage* a = anim_image_alloc(c.interval_ms == 8 ? screen_back : screen_front);
        ASSERT_TRUE(anim_image_set_source(a, on_card(c.file).c_str()));
        EXPECT_EQ(shown(a), 0);  // the first frame at once
        auto seen = play(a, 10 * c.interval_ms);
        ASSERT_GE(seen.size(), 8u);
        uint32_t previous = 0;
        for(size_t i = 0; i < seen.size(); i++) {
            EXPECT_EQ(seen[i].first - previous, c.interval_ms) << "change " << i;
            EXPECT_EQ(uint32_t(seen[i].second), (i + 1) % anim_image_get_frame_count(a)) << "change " << i;
            previous = seen[i].first;
        }
        anim_image_free(a);
    }
}

TEST_F(AnimImageTest, RangesAreClampedAndAWaitingRangeFollowsWithoutAGap) {
    AnimImage* a = anim_image_alloc(screen_front);
    ASSERT_TRUE(anim_image_set_source(a, on_card("count20_8x4_25fps.anim").c_str()));
    int completions = 0;
    anim_image_set_completed_callback(
        a, [](AnimImage*, void* n) { ++*static_cast<int*>(n); }, &completions);

    anim_image_set_range(a, 5, 1000, true, false);  // a 20-frame file: 5 to 19
    EXPECT_EQ(shown(a), 5);
    EXPECT_EQ(frames_of(play(a, 16 * 40)),
              (std::vector<int>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 5, 6}));

    anim_image_set_range(a, 2, 4, false, true);  // after 19: 2, 3, 4 once
    auto seen = play(a, 20 * 40);
    EXPECT_EQ(frames_of(seen), (std::vector<int>{7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 2, 3, 4}));
    for(size_t i = 1; i < seen.size(); i++) EXPECT_EQ(seen[i].first - seen[i - 1].first, 40u) << i;
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(play(a, 400).empty());  // stopped on its last frame

    // A range below the current frame and one that starts past the end.
    anim_image_set_range(a, 30, 40, false, false);
    EXPECT_EQ(shown(a), 19);
    anim_image_free(a);
}

TEST_F(AnimImageTest, ARangeThatEndsClosesTheFileAndStartPlaysItAgain) {
    AnimImage* a = anim_image_alloc(screen_front);
    ASSERT_TRUE(anim_image_set_source(a, on_card("count20_8x4_25fps.anim").c_str()));
    int completions = 0;
    anim_image_set_completed_callback(
        a, [](AnimImage*, void* n) { ++*static_cast<int*>(n); }, &completions);

    const int closes = g_file_closes.load();
    anim_image_set_range(a, 2, 4, false, false);
    EXPECT_EQ(shown(a), 2);
    EXPECT_EQ(frames_of(play(a, 400)), (std::vector<int>{3, 4}));
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(closes_reach(closes + 1));

    anim_image_start(a);  // reopens the file at the range's first frame
    EXPECT_EQ(frames_of(play(a, 400)), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(completions, 2);

    // Stop closes the file and holds the frame; start goes on with the next one.
    anim_image_set_range(a, 0, 19, true, false);
    play(a, 3 * 40);
    EXPECT_EQ(shown(a), 3);
    const int before_stop = g_file_closes.load();
    anim_image_stop(a);
    EXPECT_TRUE(closes_reach(before_stop + 1));
    EXPECT_TRUE(play(a, 400).empty());
    anim_image_start(a);
    EXPECT_EQ(frames_of(play(a, 3 * 40)), (std::vector<int>{4, 5, 6}));

    // Rewind drops a waiting range and goes back to the current range's first frame at the next tick.
    anim_image_set_range(a, 10, 12, false, true);
    anim_image_rewind(a);
    EXPECT_EQ(shown(a), 6);
    EXPECT_EQ(frames_of(play(a, 21 * 40)).back(), 0);
    EXPECT_EQ(completions, 2);
    anim_image_free(a);
}

TEST_F(AnimImageTest, AFileRemovedWhilePausedLeavesTheLastFrameAndNothingPlays) {
    AnimImage* a = anim_image_alloc(screen_front);
    ASSERT_TRUE(anim_image_set_source(a, on_card("count20_8x4_25fps.anim").c_str()));
    play(a, 2 * 40);
    anim_image_stop(a);
    ASSERT_TRUE(storage_simply_remove(g_storage, "/ext/anim/count20_8x4_25fps.anim"));
    log_capture::LogCapture log;
    anim_image_start(a);
    anim_image_set_range(a, 0, 19, true, false);
    EXPECT_EQ(log.count('E', "AnimImage", "Failed to open file /ext/anim/count20_8x4_25fps.anim"), 2u) << log.text();
    EXPECT_TRUE(play(a, 400).empty());
    EXPECT_EQ(shown(a), 2);
    // Back on the card, the same image goes on from where it stopped.
    on_card("count20_8x4_25fps.anim");
    anim_image_start(a);
    EXPECT_EQ(frames_of(play(a, 2 * 40)), (std::vector<int>{3, 4}));
    anim_image_free(a);
}

TEST_F(AnimImageTest, TheFrameHookIsCalledBeforeItsFrameAndSetsTheNextIndex) {
    AnimImage* a = anim_image_alloc(screen_front);
    struct Hook {
        AnimImage* image;
        std::vector<std::pair<int, int>> calls;  // {shown before the frame is read, index it was armed at}
        uint32_t armed;
    } hook{a, {}, 3};
    anim_image_set_frame_callback(
        a, 3,
        [](AnimImage* image, void* context) -> uint32_t {
            auto* h = static_cast<Hook*>(context);
            h->calls.push_back({shown(image), int(h->armed)});
            h->armed += 5;
            return h->armed;
        },
        &hook);
    ASSERT_TRUE(anim_image_set_source(a, on_card("count20_8x4_25fps.anim").c_str()));
    play(a, 40 * 40);  // two loops: 3, 8, 13, 18 and then 23, which never comes
    EXPECT_EQ(hook.calls, (std::vector<std::pair<int, int>>{{2, 3}, {7, 8}, {12, 13}, {17, 18}}));
    anim_image_free(a);
}

TEST_F(AnimImageTest, OneAndTwoFrameFilesShowTheirFirstFrameWithoutPlaying) {
    for(const char* file : {"count1_8x4.anim", "count2_8x4.anim"}) {
        SCOPED_TRACE(file);
        AnimImage* a = anim_image_alloc(screen_front);
        int steps = 0;
        // Armed at every index, the hook counts the frames read.
        anim_image_set_frame_callback(
            a, 0,
            [](AnimImage*, void* n) -> uint32_t {
                ++*static_cast<int*>(n);
                return 0;
            },
            &steps);
        ASSERT_TRUE(anim_image_set_source(a, on_card(file).c_str()));
        EXPECT_EQ(shown(a), 0);
        EXPECT_EQ(steps, 1);
        run_for(1000);
        EXPECT_EQ(steps, 1) << "the frame timer ran";
        EXPECT_EQ(shown(a), 0);
        anim_image_free(a);
    }
    AnimImage* a = anim_image_alloc(screen_front);
    ASSERT_TRUE(anim_image_set_source(a, on_card("count2_8x4.anim").c_str()));
    anim_image_start(a);
    EXPECT_EQ(frames_of(play(a, 400)), (std::vector<int>{1, 0, 1}));  // 10 fps
    anim_image_free(a);
}

TEST_F(AnimImageTest, FramesReachTheDisplaysByteForByte) {
    // The desktop's transition mask, made by its own generator: its frames land unchanged in
    // the front frame buffer (blue, green, red, no row padding).
    const std::string mask = host_file(DESKTOP_MASK_FILE);
    ASSERT_EQ(mask.size(), 28u + 20 * 72 * 16 * 3);
    put("/ext/anim/mask.anim", mask);
    AnimImage* a = anim_image_alloc(screen_front);
    ASSERT_TRUE(anim_image_set_source(a, "/ext/anim/mask.anim"));
    anim_image_set_range(a, 5, 5, false, false);
    run_for(32);
    EXPECT_EQ(std::memcmp(front_buf, mask.data() + 28 + 5 * sizeof front_buf, sizeof front_buf), 0);
    anim_image_free(a);

    // A file of another size in the same widget replaces the buffer and the canvas size.
    a = anim_image_alloc(screen_front);
    ASSERT_TRUE(anim_image_set_source(a, on_card("count20_8x4_25fps.anim").c_str()));
    ASSERT_TRUE(anim_image_set_source(a, on_card("bars_72x16.anim").c_str()));
    lv_obj_update_layout(&anim_image_get_base(a)->base);
    EXPECT_EQ(widget_get_width(anim_image_get_base(a)), 72);
    EXPECT_EQ(widget_get_height(anim_image_get_base(a)), 16);
    anim_image_stop(a);
    run_for(32);
    EXPECT_EQ(golden_check_in(ANIM_GOLDEN_DIR, "anim_bars_front", front), "");
    anim_image_set_range(a, 1, 1, false, false);
    run_for(32);
    EXPECT_EQ(golden_check_in(ANIM_GOLDEN_DIR, "anim_ramps_front", front), "");
    anim_image_free(a);

    // L8 on the back.
    AnimImage* b = anim_image_alloc(screen_back);
    widget_set_align(anim_image_get_base(b), AlignCenter);
    ASSERT_TRUE(anim_image_set_source(b, on_card("bars_40x20_l8.anim").c_str()));
    anim_image_stop(b);
    run_for(32);
    EXPECT_EQ(golden_check_in(ANIM_GOLDEN_DIR, "anim_l8_back", back), "");
    anim_image_free(b);
}

TEST_F(AnimImageTest, DeletingAPlayingImageClosesItsFileAndGivesItsMemoryBack) {
    const std::string path = on_card("count20_8x4_25fps.anim");
    AnimImage* warm = anim_image_alloc(screen_front);  // the library's and the service's first allocations
    anim_image_set_source(warm, path.c_str());
    run_for(80);
    anim_image_free(warm);
    run_for(32);

    const size_t free_before = memmgr_get_free_heap();
    const int closes = g_file_closes.load();
    AnimImage* a = anim_image_alloc(screen_front);
    ASSERT_TRUE(anim_image_set_source(a, path.c_str()));
    run_for(80);
    anim_image_free(a);
    run_for(32);
    EXPECT_TRUE(closes_reach(closes + 1));
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
    // Nobody holds the path: it can be replaced.
    EXPECT_TRUE(storage_test::write_file(g_storage, path, fixture("count2_8x4.anim")));
}

}  // namespace
