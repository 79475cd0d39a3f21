// The Lottie service on its own thread with documents on a test card: frames
// delivered at the animation's rate compared with golden pictures, the
// frame index rule and the timer period, slots, sources that cannot be
// drawn, and a task freed right after its start.
#include "lottie_fixtures.h"
#include "lottie_service_i.h"
#include "storage_test_support.h"

#include <zelk/core/kernel.h>
#include <zelk/core/thread.h>

#include <lodepng.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using lottie_fixtures::card_path;
using storage_test::run_as;

// Frames seen by a task's callback, written on "LottieSrv" only and read
// below the published count.
struct Recorder {
    // Frames beyond this many are dropped, not overwritten. The longest wait in these tests asks
    // for 20, so there is room for extra frames that come before the task is freed.
    static constexpr size_t kMax = 64;
    struct Seen {
        uint32_t tick;
        int index;        // the frame number drawn
        uint32_t period;  // the task's timer period at the time
        std::vector<uint32_t> pixels;
    };
    // Has to be set before the task is started: while it is null record_frame drops the frame,
    // because it reads the frame number and the timer from the task.
    LottieServiceTask* task = nullptr;
    // Number of 32-bit pixels copied from each frame, not bytes: 72x16 gives 1152. It must be
    // known before the first callback; at 0 a frame is still counted, but with an empty picture.
    size_t pixel_count = 0;
    Seen seen[kMax];
    std::atomic<size_t> count{0};
    // Raised when a callback arrives while `freed` is set; only the last test sets `freed`.
    std::atomic<bool> after_free{false};
    std::atomic<bool> freed{false};
};

// Runs as the task's callback. The frame belongs to the caller, so its pixels are copied here
// together with what the task says about itself at that moment.
void record_frame(const void* frame, void* context) {
    auto* r = static_cast<Recorder*>(context);
    // Checked ahead of the early return, so that a late callback is noted even when the recorder
    // is full or its task pointer has been cleared.
    if(r->freed.load()) r->after_free = true;
    size_t n = r->count.load();
    if(n >= Recorder::kMax || !r->task) return;
    Recorder::Seen& s = r->seen[n];
    s.tick = zelk_get_tick();
    // The task keeps a fractional position, so the nearest whole number is noted: 0.99 is recorded
    // as frame 1.
    s.index = int(std::lround(r->task->current_frame));
    s.period = zelk_event_loop_timer_get_interval(r->task->timer);
    const auto* pixels = static_cast<const uint32_t*>(frame);
    s.pixels.assign(pixels, pixels + r->pixel_count);
    // Stored last: a reader that sees n + 1 is sure to find entry n complete, which is why the
    // entries themselves need no lock.
    r->count.store(n + 1);
}

// Polls once per tick delay and gives up with false after the timeout. The unsigned subtraction
// stays right when the tick counter wraps. Callers ignore the result and check the recorded count
// afterwards.
bool wait_frames(const Recorder& r, size_t count, uint32_t timeout_ms) {
    uint32_t start = zelk_get_tick();
    while(r.count.load() < count) {
        if(zelk_get_tick() - start > timeout_ms) return false;
        zelk_delay_ms(1);
    }
    return true;
}

// Null until the service thread has allocated its service; the suite's setup polls it before any
// test may use it.
std::atomic<LottieService*> s_service{nullptr};

// The service is allocated, run and freed on this one thread. The loop returns only once it is
// stopped, so joining the thread also waits for the free.
int32_t service_body(void*) {
    LottieService* service = lottie_service_alloc();
    s_service = service;
    zelk_event_loop_run(service->event_loop);
    lottie_service_free(service);
    return 0;
}

class LottieServiceTest : public ::testing::Test {
protected:
    // Both are static because one service thread and one storage serve the whole suite, and
    // because the lambdas given to run_as can then use them without a capture.
    static inline Storage* storage = nullptr;
    static inline ZelkThread* thread = nullptr;
    static void SetUpTestSuite() {
        storage = storage_test::start();
        bool ok = false;
        // `ok` is captured by reference from this stack frame, so this relies on run_as returning
        // only after the lambda has finished.
        run_as("test", [&ok] {
            ok = lottie_fixtures::put_on_card(storage);
            thread = zelk_thread_alloc_ex("LottieSrv", 32768, service_body, nullptr);
            zelk_thread_set_appid(thread, "lottie");
            zelk_thread_start(thread);
            while(!s_service.load()) zelk_delay_ms(1);
        });
        // Asserted only now: the thread is started whatever the copying gave, so the teardown has
        // a thread to stop and join.
        ASSERT_TRUE(ok);
    }
    static void TearDownTestSuite() {
        run_as("test", [] {
            // Stop, join and free must keep this order: the join would not end while the loop
            // runs, and the thread object must outlive the join. Storage is stopped last, when the
            // service is gone.
            zelk_event_loop_stop(s_service.load()->event_loop);
            zelk_thread_join(thread);
            zelk_thread_free(thread);
        });
        storage_test::stop();
    }
};

// A task on `name` with the recorder, started.
LottieServiceTask* started(Recorder* r, const std::string& name, LottieServiceTaskInfo* info) {
    LottieServiceTask* task = lottie_service_task_alloc(s_service.load(), record_frame, r);
    // Filled in before the start, as is the pixel count below, because the first callback may come
    // on the service thread before lottie_service_task_start has returned to this one.
    r->task = task;
    EXPECT_TRUE(lottie_service_task_set_source(task, card_path(name).c_str())) << name;
    EXPECT_TRUE(lottie_service_task_get_info(task, info));
    r->pixel_count = size_t(info->canvas_width) * info->canvas_height;
    EXPECT_TRUE(lottie_service_task_start(task));
    return task;
}

// Golden pictures ---------------------------------------------------------------

// Frames are compared premultiplied, each channel within this many units of
// the golden picture (rounding in the straight-alpha PNG and in rlottie's
// anti-aliasing).
constexpr int kGoldenTolerance = 3;

// Returns an empty text for a match and otherwise the reason, so that comparing the result with ""
// makes the test print what went wrong. An enlarged picture of the frame is written in every case,
// for looking at.
std::string golden_check(const std::string& name, const std::vector<uint32_t>& frame, uint32_t w, uint32_t h) {
    std::vector<uint8_t> rgba = lottie_fixtures::to_rgba(frame.data(), w, h, w);
    lottie_fixtures::write_png(std::string(LOTTIE_FRAMES_DIR) + "/" + name + ".x8.png", rgba, w, h, 8);
    const std::string golden = std::string(LOTTIE_GOLDEN_DIR) + "/" + name + ".png";
    const char* update = std::getenv("LOTTIE_GOLDEN_UPDATE");
    // In update mode the frame becomes the golden picture and the check passes without comparing
    // anything. When a frame number is delivered twice, the later delivery is the one kept.
    if(update && std::string(update) == "1") {
        lottie_fixtures::write_png(golden, rgba, w, h);
        return "";
    }
    unsigned char* ref = nullptr;
    unsigned rw = 0, rh = 0;
    // lodepng returns nonzero on an error. An unreadable file and a picture of the wrong size end
    // the same way, and free accepts the null pointer left when nothing was decoded.
    if(lodepng_decode32_file(&ref, &rw, &rh, golden.c_str()) || rw != w || rh != h) {
        free(ref);
        lottie_fixtures::write_png(std::string(LOTTIE_FRAMES_DIR) + "/" + name + ".actual.png", rgba, w, h);
        return "no golden picture " + golden + " of " + std::to_string(w) + "x" + std::to_string(h);
    }
    size_t bad = 0;
    std::string first;
    for(uint32_t i = 0; i < w * h; ++i) {
        const uint8_t* g = ref + i * 4;
        uint32_t p = frame[i];
        int a = int(p >> 24);
        // The PNG holds straight alpha, so its colours are multiplied by alpha first. A channel of
        // 200 at alpha 128 becomes 25600 / 255 = 100, and a drawn value from 97 to 103 then
        // passes.
        int want[4] = {g[0] * g[3] / 255, g[1] * g[3] / 255, g[2] * g[3] / 255, g[3]};
        // The frame's pixels are packed as alpha, red, green, blue from the top byte down; they
        // are put in the PNG's order here so that the index c means the same channel in both
        // arrays.
        int got[4] = {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF), a};
        for(int c = 0; c < 4; ++c) {
            if(std::abs(want[c] - got[c]) > kGoldenTolerance) {
                // The count is still 0 only at the first bad pixel, so only that position is kept:
                // pixel 75 of a picture 72 wide is (3, 1). The break below makes this a count of
                // pixels, not of channels.
                if(!bad++) first = "first at (" + std::to_string(i % w) + ", " + std::to_string(i / w) + ")";
                break;
            }
        }
    }
    free(ref);
    if(!bad) return "";
    lottie_fixtures::write_png(std::string(LOTTIE_FRAMES_DIR) + "/" + name + ".actual.png", rgba, w, h);
    return name + ": " + std::to_string(bad) + " pixels differ, " + first;
}

// Every frame the service delivers over two and a half seconds matches the
// golden picture of its frame number, whichever frames a loaded host lets
// through; most of them come.
TEST_F(LottieServiceTest, DeliveredFramesMatchTheGoldenPictures) {
    // `golden` is the start of the picture names, completed with the frame number as in
    // steps_72x16_f3, and `frames` is the number of frames the document may show.
    struct Document {
        const char* file;
        const char* golden;
        int frames;
    };
    static const Document documents[] = {{"steps_72x16.json", "steps_72x16", 8},
                                         {"steps_160x80.json", "steps_160x80", 6}};
    for(const Document& d : documents) {
        // Static, so that the lambda below can use them without a capture; they are set anew for
        // each document.
        static Recorder* recorder;
        static LottieServiceTaskInfo info;
        static const Document* doc;
        recorder = new Recorder;
        doc = &d;
        run_as("test", [] {
            LottieServiceTask* task = started(recorder, doc->file, &info);
            // Eleven frames are more than either document has (8 and 6), so a run that gets them
            // all also goes past the wrap. If fewer come in time, the checks below work with
            // those.
            wait_frames(*recorder, 11, 5000);
            // Freed before the recorder is read, so that no frames are being added while the
            // pictures are compared.
            lottie_service_task_free(task);
        });
        std::vector<bool> covered(size_t(d.frames), false);
        for(size_t i = 0; i < recorder->count.load(); ++i) {
            const Recorder::Seen& s = recorder->seen[i];
            ASSERT_GE(s.index, 0);
            ASSERT_LT(s.index, d.frames);
            covered[size_t(s.index)] = true;
            std::string name = std::string(d.golden) + "_f" + std::to_string(s.index);
            EXPECT_EQ(golden_check(name, s.pixels, uint32_t(info.canvas_width), uint32_t(info.canvas_height)), "");
        }
        size_t seen = 0;
        for(bool c : covered) seen += c;
        // Half of the different frame numbers is enough, 4 of 8 or 3 of 6, since a busy host may
        // skip some. Repeats of one number count once.
        EXPECT_GE(seen, size_t(d.frames) / 2) << d.file;
        delete recorder;
    }
}

// Frame index and timer ----------------------------------------------------------

TEST(LottieFrameRule, AdvancesByElapsedTimeAndWrapsByTheLastFrame) {
    // Expected positions are current + elapsed_ms x fps / 1000, brought back by max_frame when
    // they pass it: 10 + 100 x 30 / 1000 = 13.
    struct Case {
        float current;
        uint32_t elapsed_ms;
        float fps, max_frame;
        float expected;
    };
    // clang-format off
    const Case cases[] = {
        {0, 0, 30, 59, 0},
        {0, 33, 30, 59, 0.99f},
        {10, 100, 30, 59, 13},
        {0, 2100, 30, 59, 4},      // 60 frames of 2 s: 63 frames in, about 4
        {0, 1966, 30, 59, 58.98f},  // not yet past the end
        {58, 100, 30, 59, 2},      // 61 - 59
        {0, 20000, 30, 59, 10},    // a long stall still lands inside: 600 - 10 x 59
        {0, 5000, 30, 0, 0},       // a single frame stays at 0
        {0, 1000, 4, 7, 4},
    };
    // clang-format on
    for(const Case& c : cases) {
        EXPECT_NEAR(lottie_service_next_frame(c.current, c.elapsed_ms, c.fps, c.max_frame), c.expected, 0.01f)
            << c.current << " + " << c.elapsed_ms << " ms";
    }
    // 123456 ms at 30 fps are 3703.68 frames, so the position has to wrap many times over, and the
    // start at 100 already lies past the last frame. Only the range is checked here.
    for(float f : {0.0f, 1.0f, 100.0f}) {
        float next = lottie_service_next_frame(f, 123456, 30, 59);
        EXPECT_GE(next, 0);
        EXPECT_LE(next, 59);
    }
    // The period is 1000 / fps with the fraction cut off: 33.3 gives 33 and 16.7 gives 16. At 5000
    // fps that would be 0, so 1 ms is the least.
    EXPECT_EQ(lottie_service_timer_period(30), 33u);
    EXPECT_EQ(lottie_service_timer_period(4), 250u);
    EXPECT_EQ(lottie_service_timer_period(60), 16u);
    EXPECT_EQ(lottie_service_timer_period(5000), 1u);
}

// A 60-frame animation of 2 s runs its timer every 33 ms, and the frames it
// shows follow the time since its start.
TEST_F(LottieServiceTest, FramesFollowWallTimeAtTheAnimationsPeriod) {
    static Recorder* recorder = new Recorder;
    static LottieServiceTaskInfo info;
    run_as("test", [] {
        LottieServiceTask* task = started(recorder, "slots_72x16.json", &info);
        wait_frames(*recorder, 20, 5000);
        lottie_service_task_free(task);
    });
    EXPECT_EQ(info.canvas_width, 72);
    EXPECT_EQ(info.canvas_height, 16);
    // 72 x 16 pixels of 4 bytes each.
    EXPECT_EQ(info.canvas_buf_size, 4608u);
    ASSERT_GE(recorder->count.load(), 20u);
    // Times are measured from the first delivered frame and not from the start call, so the delay
    // before the first drawing does not count.
    const Recorder::Seen& first = recorder->seen[0];
    for(size_t i = 1; i < recorder->count.load(); ++i) {
        const Recorder::Seen& s = recorder->seen[i];
        EXPECT_EQ(s.period, 33u);
        // The frame number is the time since the first frame at 30 fps
        // (the tick is read just after the frame number was set).
        float expected = lottie_service_next_frame(float(first.index), s.tick - first.tick, 30, 59);
        // Half a frame of the tolerance goes to rounding the position to a whole number; the
        // remaining frame is about 33 ms of delay between setting the position and reading the
        // tick.
        EXPECT_NEAR(float(s.index), expected, 1.5f) << i;
    }
    EXPECT_LE(first.index, 1);
    delete recorder;
}

TEST_F(LottieServiceTest, ASingleFrameIsDrawnOnceAtStart) {
    static Recorder* recorder = new Recorder;
    static LottieServiceTaskInfo info;
    run_as("test", [] {
        LottieServiceTask* task = started(recorder, "single_frame_72x16.json", &info);
        wait_frames(*recorder, 1, 2000);
        // Leaves time for a second, unwanted delivery to arrive after the first; the exact count
        // of 1 below would show it.
        zelk_delay_ms(300);
        lottie_service_task_free(task);
    });
    EXPECT_EQ(recorder->count.load(), 1u);
    delete recorder;
}

// Sources -----------------------------------------------------------------------

TEST_F(LottieServiceTest, SourcesThatCannotBeDrawnLeaveTheTaskWithoutABuffer) {
    static const char* const names[] = {"missing.json",    "truncated.json", "no_frames.json", "zero_rate.json",
                                        "not_lottie.json", "huge_size.json", "oversized.json"};
    // One entry is added per name, so index i in each list belongs to names[i]. The checks are
    // made after the lambda has ended.
    static std::vector<bool> set, info_ok, start_ok;
    static bool start_before, good_after, start_after;
    static Recorder* recorder = new Recorder;
    run_as("test", [] {
        LottieServiceTask* task = lottie_service_task_alloc(s_service.load(), record_frame, recorder);
        recorder->task = task;
        LottieServiceTaskInfo info;
        // No source has been set yet, so this start has to be refused.
        start_before = lottie_service_task_start(task);
        for(const char* name : names) {
            // All the names go through the same task, so each failure must also leave it fit for
            // the next source.
            set.push_back(lottie_service_task_set_source(task, card_path(name).c_str()));
            info_ok.push_back(lottie_service_task_get_info(task, &info));
            start_ok.push_back(lottie_service_task_start(task));
        }
        // Time for a frame from a start that should have been refused. It would be counted even
        // though pixel_count is still 0, and the final count would then not be 1.
        zelk_delay_ms(100);
        // The service goes on: the next good document works.
        good_after = lottie_service_task_set_source(task, card_path("single_frame_72x16.json").c_str());
        lottie_service_task_get_info(task, &info);
        recorder->pixel_count = 72 * 16;
        start_after = lottie_service_task_start(task);
        wait_frames(*recorder, 1, 2000);
        lottie_service_task_free(task);
    });
    EXPECT_FALSE(start_before);
    for(size_t i = 0; i < set.size(); ++i) {
        EXPECT_FALSE(set[i]) << names[i];
        EXPECT_FALSE(info_ok[i]) << names[i];
        EXPECT_FALSE(start_ok[i]) << names[i];
    }
    EXPECT_TRUE(good_after);
    EXPECT_TRUE(start_after);
    EXPECT_EQ(recorder->count.load(), 1u);  // nothing was drawn before
    delete recorder;
}

// Slots --------------------------------------------------------------------------

TEST_F(LottieServiceTest, SlotOverridesRenderAsTheDocumentWithTheValues) {
    // Two pairs are compared: `overridden` with `baked`, whose document holds the override's
    // values, and `after_bad` with `plain`, the document as it is.
    static Recorder* overridden = new Recorder;
    static Recorder* baked = new Recorder;
    static Recorder* after_bad = new Recorder;
    static Recorder* plain = new Recorder;
    static bool good, bad_json, unknown_sid;
    run_as("test", [] {
        LottieServiceTaskInfo info;
        // The first frame drawn at start is frame 0.
        LottieServiceTask* task = lottie_service_task_alloc(s_service.load(), record_frame, overridden);
        overridden->task = task;
        overridden->pixel_count = 72 * 16;
        lottie_service_task_set_source(task, card_path("slots_72x16.json").c_str());
        // The override comes between the source and the start so that the very first frame already
        // shows it; started() leaves no room for that.
        good = lottie_service_task_override_slot(task, lottie_fixtures::host_bytes("slot_override.json").c_str());
        lottie_service_task_start(task);
        wait_frames(*overridden, 1, 2000);
        lottie_service_task_free(task);

        // These two are freed without waiting for a frame, so the counts asserted below depend on
        // the first frame being drawn before the free is taken. The last test forces the opposite
        // order with a higher priority.
        lottie_service_task_free(started(baked, "slots_72x16_baked.json", &info));
        lottie_service_task_free(started(plain, "slots_72x16.json", &info));

        task = lottie_service_task_alloc(s_service.load(), record_frame, after_bad);
        after_bad->task = task;
        after_bad->pixel_count = 72 * 16;
        lottie_service_task_set_source(task, card_path("slots_72x16.json").c_str());
        // A good override goes first, so that there is something to reset. Without it the picture
        // would equal the plain one even if a failed override changed nothing.
        lottie_service_task_override_slot(task, lottie_fixtures::host_bytes("slot_override.json").c_str());
        // The first text is cut off and cannot be parsed; the second is well-formed JSON but names
        // a slot the document does not have.
        bad_json = lottie_service_task_override_slot(task, "{\"offset\": {\"p\": ");
        unknown_sid = lottie_service_task_override_slot(task, "{\"other\":{\"p\":{\"a\":0,\"k\":[1,1,0]}}}");
        lottie_service_task_start(task);
        wait_frames(*after_bad, 1, 2000);
        lottie_service_task_free(task);
    });
    EXPECT_TRUE(good);
    EXPECT_FALSE(bad_json);
    EXPECT_FALSE(unknown_sid);
    ASSERT_GE(overridden->count.load(), 1u);
    ASSERT_GE(baked->count.load(), 1u);
    ASSERT_GE(plain->count.load(), 1u);
    ASSERT_GE(after_bad->count.load(), 1u);
    // Pictures can only be compared when they show the same frame number, so that is asserted
    // first.
    ASSERT_EQ(overridden->seen[0].index, baked->seen[0].index);
    EXPECT_EQ(overridden->seen[0].pixels, baked->seen[0].pixels);
    // A failed override leaves the slots reset: the document's own values.
    ASSERT_EQ(after_bad->seen[0].index, plain->seen[0].index);
    EXPECT_EQ(after_bad->seen[0].pixels, plain->seen[0].pixels);
    // Shows that the override is visible at all; if these were equal, the comparisons above would
    // prove nothing.
    EXPECT_NE(plain->seen[0].pixels, baked->seen[0].pixels);
    delete overridden;
    delete baked;
    delete after_bad;
    delete plain;
}

// A task freed at once after its start, by a caller of higher priority than
// the Lottie thread (so the free is taken before the pended first frame),
// never gets a frame afterwards.
TEST_F(LottieServiceTest, ATaskFreedRightAfterItsStartGetsNoFrame) {
    static Recorder* recorder = new Recorder;
    run_as(
        "test",
        [] {
            // The order of the pended frame and the free is a matter of scheduling, so it is tried
            // many times.
            for(int round = 0; round < 20; ++round) {
                recorder->count = 0;
                recorder->freed = false;
                LottieServiceTask* task = lottie_service_task_alloc(s_service.load(), record_frame, recorder);
                recorder->task = task;
                recorder->pixel_count = 72 * 16;
                lottie_service_task_set_source(task, card_path("slots_72x16.json").c_str());
                lottie_service_task_start(task);
                // Raised before the free is requested, so a frame drawn between the start and the
                // handling of the free is also counted as late.
                recorder->freed = true;
                lottie_service_task_free(task);
                // The task no longer exists, so a late callback must find null here: it sets
                // after_free and returns without touching the task.
                recorder->task = nullptr;
            }
            // `freed` stays set after the last round, so a frame that comes during this wait is
            // still caught.
            zelk_delay_ms(50);
        },
        17);
    EXPECT_FALSE(recorder->after_free.load());
    delete recorder;
}

}  // namespace
