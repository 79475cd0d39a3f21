// The renderer over documents on a test card: what it reports of a
// document, the frames it draws into the caller's buffer, slots (generated,
// applied, reset, deleted) against the same document written with the
// values in place, images read from the card, and the documents it refuses.
#include "lottie_fixtures.h"
#include "lottie_renderer.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using lottie_fixtures::card_path;
using storage_test::run_as;

// Rows have no padding in these tests, so pixel (x, y) of a Frame is at y * kW + x.
constexpr uint32_t kW = 72;
constexpr uint32_t kH = 16;
using Frame = std::vector<uint32_t>;

// The storage service is started and the fixtures are copied once for the whole suite, and the
// tests share both. Work on the card goes through run_as, which supplies the firmware thread that
// the copying needs.
class LottieRendererTest : public ::testing::Test {
protected:
    static inline Storage* storage = nullptr;
    static void SetUpTestSuite() {
        storage = storage_test::start();
        bool ok = false;
        run_as("test", [&ok] { ok = lottie_fixtures::put_on_card(storage); });
        // Checked out here because an ASSERT inside the lambda would only return from the lambda.
        ASSERT_TRUE(ok);
    }
    static void TearDownTestSuite() { storage_test::stop(); }
};

// Loads `name` and draws `frame` into a fresh 72x16 buffer (all 0x5A before).
Frame draw(LottieRenderer* renderer, float frame) {
    // The fill makes words that the renderer left alone stand out from cleared ones, which are 0.
    Frame pixels(kW * kH, 0x5A5A5A5Au);
    // The renderer draws into this vector's memory, which leaves with the returned Frame, so every
    // draw has to set a target anew.
    EXPECT_TRUE(lottie_renderer_set_target(renderer, pixels.data(), kW, kW, kH));
    EXPECT_TRUE(lottie_renderer_set_frame(renderer, frame));
    EXPECT_TRUE(lottie_renderer_draw(renderer));
    return pixels;
}

Frame draw_document(const std::string& name, float frame) {
    LottieRenderer* renderer = lottie_renderer_alloc();
    Frame pixels;
    // A refused document gives an empty Frame, so check the size before indexing the result.
    if(lottie_renderer_load(renderer, card_path(name).c_str())) pixels = draw(renderer, frame);
    lottie_renderer_free(renderer);
    return pixels;
}

// Tells a real picture from a blank or an empty Frame, which both count 0.
size_t lit(const Frame& f) {
    size_t n = 0;
    for(uint32_t p : f) n += p != 0;
    return n;
}

// `f` moved by (dx, dy), uncovered pixels transparent.
Frame shifted(const Frame& f, int dx, int dy) {
    Frame out(f.size(), 0);
    for(int y = 0; y < int(kH); ++y)
        for(int x = 0; x < int(kW); ++x) {
            // Works back from the target pixel: with dx = 5, x = 12 takes the source's x = 7,
            // while x = 0 to 4 have no source and stay 0.
            int sx = x - dx, sy = y - dy;
            if(sx >= 0 && sy >= 0 && sx < int(kW) && sy < int(kH)) out[y * kW + x] = f[sy * kW + sx];
        }
    return out;
}

TEST_F(LottieRendererTest, ReportsSizeFramesAndDurationAndDrawsIntoTheCallersBuffer) {
    // Static, so the lambda can fill them without captures and the checks can read them once
    // run_as is done.
    static float w, h, total, duration;
    static Frame first, last, beyond;
    static bool no_doc_draw;
    run_as("test", [] {
        LottieRenderer* renderer = lottie_renderer_alloc();
        // Drawing before any load has to report failure.
        no_doc_draw = lottie_renderer_draw(renderer);
        ASSERT_TRUE(lottie_renderer_load(renderer, card_path("slots_72x16.json").c_str()));
        lottie_renderer_get_size(renderer, &w, &h);
        lottie_renderer_get_total_frame(renderer, &total);
        lottie_renderer_get_duration(renderer, &duration);
        first = draw(renderer, 0);
        // Frames count from 0, so 59 is the last of the 60, and 500 lies far beyond the end.
        last = draw(renderer, 59);
        beyond = draw(renderer, 500);
        lottie_renderer_free(renderer);
    });
    EXPECT_FALSE(no_doc_draw);
    EXPECT_EQ(w, 72);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(total, 60);
    // 60 frames in 2 seconds, which is a rate of 30 a second.
    EXPECT_FLOAT_EQ(duration, 2.0f);
    // The whole buffer was cleared: no 0x5A word is left.
    for(uint32_t p : first) EXPECT_NE(p, 0x5A5A5A5Au);
    // The square is opaque red (premultiplied ARGB) at its start ...
    EXPECT_EQ(first[8 * kW + 8], 0xFFFF0000u);
    EXPECT_EQ(first[8 * kW + 64], 0u);
    // ... and at its end; beyond the last frame the last is drawn.
    EXPECT_EQ(last[8 * kW + 64], 0xFFFF0000u);
    EXPECT_EQ(last[8 * kW + 8], 0u);
    EXPECT_EQ(beyond, last);
}

TEST_F(LottieRendererTest, SlotsRenderExactlyAsTheDocumentWithTheValuesInPlace) {
    static std::vector<Frame> overridden, baked, reset, plain;
    static uint32_t id;
    run_as("test", [] {
        LottieRenderer* renderer = lottie_renderer_alloc();
        ASSERT_TRUE(lottie_renderer_load(renderer, card_path("slots_72x16.json").c_str()));
        // The id is what apply and delete take later; 0 would mean that the text was refused.
        id = lottie_renderer_gen_slot(renderer, lottie_fixtures::host_bytes("slot_override.json").c_str());
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(lottie_renderer_apply_slot(renderer, id));
        for(float f : {0.0f, 17.0f, 30.0f, 59.0f}) overridden.push_back(draw(renderer, f));
        // Id 0 stands for no slot: it brings back the document's own values on the same renderer,
        // without a reload.
        ASSERT_TRUE(lottie_renderer_apply_slot(renderer, 0));
        for(float f : {0.0f, 17.0f, 30.0f, 59.0f}) reset.push_back(draw(renderer, f));
        lottie_renderer_free(renderer);
        // The references come from a fresh renderer and a fresh load for each frame, so no slot or
        // earlier frame can have left a mark on them.
        for(float f : {0.0f, 17.0f, 30.0f, 59.0f}) {
            baked.push_back(draw_document("slots_72x16_baked.json", f));
            plain.push_back(draw_document("slots_72x16.json", f));
        }
    });
    // If an ASSERT ended the lambda early, baked is still empty and the loop does not run, so the
    // other vectors aren't indexed out of range.
    for(size_t i = 0; i < baked.size(); ++i) {
        // Two blank frames would be equal as well, so this makes sure there is a picture to
        // compare.
        EXPECT_GT(lit(baked[i]), 40u) << i;
        EXPECT_EQ(overridden[i], baked[i]) << "frame " << i;
        EXPECT_EQ(reset[i], plain[i]) << "frame " << i;
    }
}

TEST_F(LottieRendererTest, AnOffsetSlotMovesTheShapeByTheOffset) {
    struct Offset {
        int dx, dy;
    };
    // Whole pixels only: a shape moved by a fraction would cover its edge pixels differently, and
    // the exact comparison below would fail.
    static const Offset offsets[] = {{5, 3}, {-4, 0}, {0, -2}, {11, 1}};
    static Frame plain;
    static std::vector<Frame> moved;
    run_as("test", [] {
        LottieRenderer* renderer = lottie_renderer_alloc();
        ASSERT_TRUE(lottie_renderer_load(renderer, card_path("slots_72x16.json").c_str()));
        plain = draw(renderer, 20);
        for(const Offset& o : offsets) {
            std::string json =
                "{\"offset\":{\"p\":{\"a\":0,\"k\":[" + std::to_string(o.dx) + "," + std::to_string(o.dy) + ",0]}}}";
            uint32_t id = lottie_renderer_gen_slot(renderer, json.c_str());
            // Each override starts from the document's own values.
            EXPECT_TRUE(lottie_renderer_apply_slot(renderer, 0));
            EXPECT_TRUE(lottie_renderer_apply_slot(renderer, id));
            moved.push_back(draw(renderer, 20));
            // The slot is still applied when it is deleted, and the delete must succeed all the
            // same. The next round's reset then has to work with that slot gone.
            EXPECT_TRUE(lottie_renderer_del_slot(renderer, id));
        }
        lottie_renderer_free(renderer);
    });
    ASSERT_EQ(moved.size(), std::size(offsets));
    for(size_t i = 0; i < moved.size(); ++i) {
        EXPECT_EQ(moved[i], shifted(plain, offsets[i].dx, offsets[i].dy)) << offsets[i].dx << "," << offsets[i].dy;
    }
}

TEST_F(LottieRendererTest, SlotTextsThatCannotApplyAreRefused) {
    // Between them the texts cover a missing text, broken JSON, a wrong top-level type, no
    // entries, an entry that is no object or lacks "p", and an id the document doesn't use.
    static const char* const texts[] = {
        nullptr,
        "",
        "{",
        "[]",
        "{}",
        "{\"offset\": 5}",
        "{\"offset\": {\"k\": [1, 2]}}",
        "{\"nowhere\": {\"p\": {\"a\": 0, \"k\": [1, 2, 0]}}}",
        "\"offset\"",
    };
    static std::vector<uint32_t> ids;
    static uint32_t before_load;
    static bool apply_unknown, del_unknown, del_twice;
    run_as("test", [] {
        LottieRenderer* renderer = lottie_renderer_alloc();
        // The text is usable, but with no document loaded there are no ids to match it against, so
        // the result is 0.
        before_load = lottie_renderer_gen_slot(renderer, "{\"offset\":{\"p\":{\"a\":0,\"k\":[1,1,0]}}}");
        ASSERT_TRUE(lottie_renderer_load(renderer, card_path("slots_72x16.json").c_str()));
        for(const char* text : texts) ids.push_back(lottie_renderer_gen_slot(renderer, text));
        apply_unknown = lottie_renderer_apply_slot(renderer, 999);
        del_unknown = lottie_renderer_del_slot(renderer, 999);
        uint32_t id = lottie_renderer_gen_slot(renderer, "{\"fill\":{\"p\":{\"a\":0,\"k\":[0,1,0,1]}}}");
        lottie_renderer_del_slot(renderer, id);
        // The first delete used the id up, so the second must not find it.
        del_twice = lottie_renderer_del_slot(renderer, id);
        lottie_renderer_free(renderer);
    });
    EXPECT_EQ(before_load, 0u);
    for(size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 0u) << (texts[i] ? texts[i] : "NULL");
    EXPECT_FALSE(apply_unknown);
    EXPECT_FALSE(del_unknown);
    EXPECT_FALSE(del_twice);
}

// Images named by path are read from the card, beside the document; a path
// that only the host has draws nothing.
TEST_F(LottieRendererTest, ImagesComeFromTheCard) {
    static Frame card, host;
    run_as("test", [] {
        card = draw_document("image_72x16.json", 0);
        host = draw_document("host_image_72x16.json", 0);
    });
    // Guards the indexing below, since a failed load gives an empty Frame.
    ASSERT_EQ(card.size(), size_t(kW * kH));
    // The yellow dot (255, 220, 0) at (32..39, 4..11), sampled by rlottie's
    // image filter (a few units of tolerance), its transparent corner, and
    // nothing else.
    auto near = [](uint32_t p, uint32_t want) {
        // Compares one channel at a time, as ints so that a - b can go negative. For the dot's
        // green, 0xDC = 220, values from 214 to 226 pass.
        for(int shift = 0; shift < 32; shift += 8) {
            int a = int((p >> shift) & 0xFF), b = int((want >> shift) & 0xFF);
            if(a - b > 6 || b - a > 6) return false;
        }
        return true;
    };
    EXPECT_TRUE(near(card[8 * kW + 36], 0xFFFFDC00u)) << std::hex << card[8 * kW + 36];
    EXPECT_EQ(card[4 * kW + 32] >> 24, 0u) << std::hex << card[4 * kW + 32];
    for(uint32_t y = 0; y < kH; ++y) {
        for(uint32_t x = 0; x < kW; ++x) {
            // The dot's box is 8 by 8 pixels with both ends included, so 39 and 11 are still
            // inside.
            bool outside = x < 32 || x > 39 || y < 4 || y > 11;
            EXPECT_TRUE(!outside || card[y * kW + x] == 0) << x << "," << y;
        }
    }
    // The full size shows that the document itself was loaded and only its image is absent. A
    // refused document would also count 0 lit pixels, so the next check alone couldn't tell the
    // two apart.
    ASSERT_EQ(host.size(), size_t(kW * kH));
    EXPECT_EQ(lit(host), 0u);
}

TEST_F(LottieRendererTest, ExpressionsAreNotRun) {
    static Frame with_expression, without;
    run_as("test", [] {
        // The plain document is the reference: an expression that moved or recoloured anything at
        // frame 30 would break the equality.
        with_expression = draw_document("expression_72x16.json", 30);
        without = draw_document("slots_72x16.json", 30);
    });
    EXPECT_EQ(with_expression, without);
}

TEST_F(LottieRendererTest, RefusesWhatIsNotADrawableDocument) {
    // clang-format off
    static const char* const names[] = {
        "missing.json",   "no_frames.json",       "zero_rate.json", "no_layers.json", "not_lottie.json",
        "truncated.json", "deep.json",            "huge_size.json", "many_values.json", "oversized.json",
        "not_json.txt",   "images/dot.png",       "images",
    };
    // clang-format on
    static std::vector<bool> loaded;
    static bool good_after, empty_path, info_after_failure;
    run_as("test", [] {
        LottieRenderer* renderer = lottie_renderer_alloc();
        // One renderer takes all the refusals in turn, so the good load at the end shows that none
        // of them left it unusable.
        for(const char* name : names) loaded.push_back(lottie_renderer_load(renderer, card_path(name).c_str()));
        float w;
        // Only the result matters, so both outputs share one variable. After a failed load there
        // is no document to report on.
        info_after_failure = lottie_renderer_get_size(renderer, &w, &w);
        empty_path = lottie_renderer_load(renderer, "");
        good_after = lottie_renderer_load(renderer, card_path("slots_72x16.json").c_str());
        lottie_renderer_free(renderer);
    });
    for(size_t i = 0; i < loaded.size(); ++i) EXPECT_FALSE(loaded[i]) << names[i];
    EXPECT_FALSE(info_after_failure);
    EXPECT_FALSE(empty_path);
    EXPECT_TRUE(good_after);
}

}  // namespace
