// The application's asset pack through the readers that open it on a device, with the storage and
// Lottie services running and the pack on the test card: every listed animation and picture loads
// at the size its name says (no load-error picture), the themes read with their backgrounds, and
// the indicator's progress documents take the offset slot the indicator writes and move by it.
#include <kernel/host.h>
#include <lottie_renderer.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drawing_test_env.h"
#include "kivo_presets.h"
#include "kivo_settings.h"
#include "kivo_theme.h"
#include "widgets/timer_indicator_slot.h"
#include <anim_image.h>
#include <image.h>

namespace {

std::string host_bytes(const std::string& path) {
    KernHostHeapScope host_heap;
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The pack's list (the generator's and this test's one source).
std::vector<std::string> listed(const char* extension = "") {
    std::vector<std::string> out;
    std::istringstream lines(host_bytes(KIVO_ASSET_LIST));
    for(std::string line; std::getline(lines, line);) {
        if(line.empty() || line[0] == '#') continue;
        if(line.size() >= strlen(extension) &&
           line.compare(line.size() - strlen(extension), std::string::npos, extension) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// The built file of a card path.
std::string built(const std::string& path) {
    return host_bytes(std::string(KIVO_ASSETS_EXT_DIR) + path.substr(strlen("/ext")));
}

struct Size {
    int32_t w, h;
};

// The size in the name ("_41x16."), or the front display's for a theme's background.
Size named_size(const std::string& path) {
    std::smatch m;
    static const std::regex size_re("_([0-9]+)x([0-9]+)\\.[a-z]+$");
    if(std::regex_search(path, m, size_re)) return {std::stoi(m[1]), std::stoi(m[2])};
    EXPECT_NE(path.find("/themes/"), std::string::npos) << path << " names no size";
    return {72, 16};
}

uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

void mkdirs(const std::string& path) {
    for(size_t at = path.find('/', 5); at != std::string::npos; at = path.find('/', at + 1)) {
        storage_simply_mkdir(g_storage, path.substr(0, at).c_str());
    }
}

class KivoAssetsTest : public DrawingTest {
protected:
    void SetUp() override {
        DrawingTest::SetUp();
        static bool on_card = false;
        if(!on_card) {
            for(const std::string& path : listed()) {
                const std::string bytes = built(path);
                ASSERT_FALSE(bytes.empty()) << path << " was not built";
                mkdirs(path);
                ASSERT_TRUE(storage_test::write_file(g_storage, path, bytes)) << path;
            }
            on_card = true;
        }
        lv_lock();
    }
    void TearDown() override {
        lv_unlock();
        DrawingTest::TearDown();
    }
};

TEST_F(KivoAssetsTest, EveryAnimationLoadsWithTheSizeItsNameSaysAndShowsLight) {
    const std::vector<std::string> anims = listed(".anim");
    ASSERT_GE(anims.size(), 20u);
    for(const std::string& path : anims) {
        const std::string bytes = built(path);
        ASSERT_GE(bytes.size(), 28u) << path;
        const Size size = named_size(path);
        EXPECT_EQ(le32(bytes, 16), uint32_t(size.w)) << path;
        EXPECT_EQ(le32(bytes, 20), uint32_t(size.h)) << path;
        // Not a blank file: some frame has a lit pixel.
        EXPECT_NE(bytes.find_first_not_of('\0', 28), std::string::npos) << path << " is all black";

        AnimImage* anim = anim_image_alloc(front_main);
        EXPECT_TRUE(anim_image_set_source(anim, path.c_str())) << path;
        EXPECT_EQ(anim_image_get_frame_count(anim), le32(bytes, 24)) << path;
        lv_obj_update_layout(&anim_image_get_base(anim)->base);
        EXPECT_EQ(lv_obj_get_width(&anim_image_get_base(anim)->base), size.w) << path;
        EXPECT_EQ(lv_obj_get_height(&anim_image_get_base(anim)->base), size.h) << path;
        anim_image_free(anim);
    }
    // The start menu holds its two items of 120 idle and 10 transition frames each.
    AnimImage* menu = anim_image_alloc(front_main);
    ASSERT_TRUE(anim_image_set_source(menu, "/ext/apps_assets/kivo/animations/start_menu_31x16.anim"));
    EXPECT_EQ(anim_image_get_frame_count(menu), 2u * (120 + 10));
    anim_image_free(menu);
}

// Every frame step of an animation redraws and sends its display a frame: a frame equal to the
// one before it (a hold made of repeated frames) sends the same picture again for nothing. The
// start menu's idle loops come back to their first frame, so that step counts too.
TEST_F(KivoAssetsTest, NoAnimationShowsTheSamePictureTwiceInARow) {
    for(const std::string& path : listed(".anim")) {
        const std::string bytes = built(path);
        ASSERT_GE(bytes.size(), 28u) << path;
        const uint32_t count = le32(bytes, 24);
        ASSERT_GT(count, 0u) << path;
        const size_t frame = (bytes.size() - 28) / count;
        auto at = [&](uint32_t i) { return bytes.compare(28 + i * frame, frame, bytes, 28 + (i - 1) * frame, frame); };
        for(uint32_t i = 1; i < count; ++i) EXPECT_NE(at(i), 0) << path << ": frame " << i << " repeats " << i - 1;
    }
    const std::string menu = built("/ext/apps_assets/kivo/animations/start_menu_31x16.anim");
    const size_t frame = 31 * 16 * 3;
    for(size_t item : {0, 1}) {
        const size_t first = 28 + item * 130 * frame, last = first + 119 * frame;
        EXPECT_NE(menu.compare(first, frame, menu, last, frame), 0) << "idle loop of item " << item;
    }
}

TEST_F(KivoAssetsTest, EveryPictureLoadsOnBothDisplaysWithTheSizeItsNameSays) {
    std::vector<std::string> pictures = listed(".bin");
    for(const std::string& png : listed(".png")) pictures.push_back(png);
    ASSERT_GE(pictures.size(), 15u);
    for(const std::string& path : pictures) {
        const Size size = named_size(path);
        for(Widget* parent : {front_main, back_main}) {
            Image* image = image_alloc(parent);
            EXPECT_TRUE(image_set_source(image, path.c_str())) << path;
            lv_obj_update_layout(&image_get_base(image)->base);
            EXPECT_EQ(lv_obj_get_width(&image_get_base(image)->base), size.w) << path;
            EXPECT_EQ(lv_obj_get_height(&image_get_base(image)->base), size.h) << path;
            image_free(image);
        }
    }
}

TEST_F(KivoAssetsTest, EveryThemeOfThePackReadsWithItsBackground) {
    const std::regex theme_re("^/ext/apps_assets/kivo/themes/([^/]+)/bg\\.([a-z]+)$");
    size_t themes = 0;
    for(const std::string& path : listed()) {
        std::smatch m;
        if(!std::regex_match(path, m, theme_re)) continue;
        themes++;
        const std::string name = m[1], extension = m[2];
        KivoTheme* theme = kivo_theme_alloc();
        ASSERT_TRUE(kivo_theme_read(theme, name.c_str())) << name;
        KivoThemeInfo info;
        kivo_theme_get_info(theme, &info);
        EXPECT_STREQ(info.bg_path, path.c_str());
        EXPECT_EQ(info.bg_type, extension == "anim" ? KivoThemeFileTypeAnimImage : KivoThemeFileTypeImage) << name;
        kivo_theme_free(theme);
    }
    EXPECT_GE(themes, 3u);
    // Each profile's default theme is one of them (or the built-in one).
    for(const char* name : kivo_settings_default_theme_names) {
        KivoTheme* theme = kivo_theme_alloc();
        EXPECT_TRUE(kivo_theme_read(theme, name)) << name;
        kivo_theme_free(theme);
    }
}

// Every theme's background as the theme picker shows it on the back display, where colours turn
// grey: a twentieth of it or more at a third of white, so that its thumbnail there is a picture
// and not a black box (pure red, the work colour, is dark grey at most).
TEST_F(KivoAssetsTest, EveryThemesBackgroundShowsLightOnTheBackDisplay) {
    std::vector<std::string> names = {"default"};
    const std::regex theme_re("^/ext/apps_assets/kivo/themes/([^/]+)/bg\\.[a-z]+$");
    for(const std::string& path : listed()) {
        std::smatch m;
        if(std::regex_match(path, m, theme_re)) names.push_back(m[1]);
    }
    for(const std::string& name : names) {
        KivoTheme* theme = kivo_theme_alloc();
        ASSERT_TRUE(kivo_theme_read(theme, name.c_str())) << name;
        KivoThemeInfo info;
        kivo_theme_get_info(theme, &info);
        Widget* shown = nullptr;
        AnimImage* anim = nullptr;
        Image* image = nullptr;
        if(info.bg_type == KivoThemeFileTypeAnimImage) {
            anim = anim_image_alloc(back_main);
            ASSERT_TRUE(anim_image_set_source(anim, info.bg_path)) << name;
            shown = anim_image_get_base(anim);
        } else {
            image = image_alloc(back_main);
            ASSERT_TRUE(image_set_source(image, info.bg_path)) << name;
            shown = image_get_base(image);
        }
        kivo_theme_free(theme);
        lv_obj_update_layout(&shown->base);
        const int32_t w = lv_obj_get_width(&shown->base), h = lv_obj_get_height(&shown->base);
        refresh();
        int32_t light = 0;
        for(int32_t y = 0; y < h; y++)
            for(int32_t x = 0; x < w; x++) light += back_grey(x, y) >= 85;
        EXPECT_GE(light * 20, w * h) << name << ": " << light << " of " << w * h << " pixels at a third of white";
        if(anim) anim_image_free(anim);
        if(image) image_free(image);
    }
}

// The lit pixels of a drawn frame: how many columns and rows hold any.
struct Lit {
    int columns = 0, rows = 0;
};

Lit lit(const std::vector<uint32_t>& px, int w, int h) {
    Lit out;
    for(int x = 0; x < w; x++) {
        for(int y = 0; y < h; y++) {
            if(px[size_t(y * w + x)] >> 24) {
                out.columns++;
                break;
            }
        }
    }
    for(int y = 0; y < h; y++) {
        for(int x = 0; x < w; x++) {
            if(px[size_t(y * w + x)] >> 24) {
                out.rows++;
                break;
            }
        }
    }
    return out;
}

TEST_F(KivoAssetsTest, TheProgressDocumentsMoveByTheIndicatorsOffsetSlot) {
    lv_unlock();  // the renderer reads the card; nothing here draws with the library
    for(KivoTimerIndicatorType type : {KivoTimerIndicatorTypeWork, KivoTimerIndicatorTypeRest}) {
        const TimerIndicatorProgressConfig& config = kivo_timer_indicator_presets[type].progress_config;
        ASSERT_NE(config.lottie_path, nullptr);
        const Size size = named_size(config.lottie_path);
        LottieRenderer* renderer = lottie_renderer_alloc();
        ASSERT_TRUE(lottie_renderer_load(renderer, config.lottie_path)) << config.lottie_path;
        float w = 0, h = 0;
        ASSERT_TRUE(lottie_renderer_get_size(renderer, &w, &h));
        EXPECT_EQ(int(w), size.w);
        EXPECT_EQ(int(h), size.h);
        std::vector<uint32_t> px(size_t(size.w * size.h));
        ASSERT_TRUE(
            lottie_renderer_set_target(renderer, px.data(), uint32_t(size.w), uint32_t(size.w), uint32_t(size.h)));
        Lit seen[2];
        for(int end = 0; end < 2; end++) {
            char slot[TIMER_INDICATOR_SLOT_TEXT_LENGTH + 1];
            timer_indicator_format_slot(slot, sizeof slot, config.direction, config.start_offset_px,
                                        config.end_offset_px, float(end));
            const uint32_t id = lottie_renderer_gen_slot(renderer, slot);
            ASSERT_NE(id, 0u) << config.lottie_path << " has no slot for " << slot;
            ASSERT_TRUE(lottie_renderer_apply_slot(renderer, id));
            ASSERT_TRUE(lottie_renderer_set_frame(renderer, 15));
            ASSERT_TRUE(lottie_renderer_draw(renderer));
            seen[end] = lit(px, size.w, size.h);
            lottie_renderer_del_slot(renderer, id);
        }
        if(config.direction == TimerIndicatorProgressDirectionHorizontal) {
            // Work fills from the left: a sliver at the start, the whole width at the end.
            EXPECT_GT(seen[0].columns, 0) << config.lottie_path;
            EXPECT_LE(seen[0].columns, 5) << config.lottie_path;
            EXPECT_GE(seen[1].columns, size.w - 3) << config.lottie_path;
        } else {
            // Rest drains downwards: full at the start, gone at the end.
            EXPECT_GE(seen[0].rows, size.h - 4) << config.lottie_path;
            EXPECT_EQ(seen[1].rows, 0) << config.lottie_path;
        }
        lottie_renderer_free(renderer);
    }
    lv_lock();
}

}  // namespace
