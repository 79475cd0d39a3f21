// The progress bar's fill and the QR code: read back by an independent decoder, and the error
// picture for a text that no symbol holds.
#include <cstdlib>
#include <string>

#include <kernel/host.h>

#include "drawing_test_env.h"
#include "load_error_image.h"
#include "progress_bar.h"
#include "qr_code.h"
#include "zbar_read.h"

namespace {

class ProgressBarTest : public DrawingTest {
protected:
    static int32_t fill_width(ProgressBar* p) {
        lv_obj_t* fill = lv_obj_get_child(&progress_bar_get_base(p)->base, 0);
        lv_obj_update_layout(lv_obj_get_screen(fill));
        return lv_obj_get_width(fill);
    }
};

TEST_F(ProgressBarTest, FillIsTheValueShareOfTheWidth) {
    Widget* box = widget_alloc(front_main);
    widget_set_size(box, 60, 6);
    ProgressBar* p = progress_bar_alloc(box);
    const struct {
        int32_t value, width;
    } cases[] = {{0, 0}, {1, 0}, {25, 15}, {50, 30}, {99, 59}, {100, 60}, {150, 60}, {-20, 0}};
    for(auto c : cases) {
        progress_bar_set_value(p, c.value);
        EXPECT_EQ(fill_width(p), c.width) << c.value;
        EXPECT_EQ(lv_obj_get_height(lv_obj_get_child(&progress_bar_get_base(p)->base, 0)), 6);
    }
}

TEST_F(ProgressBarTest, ValuesOnBothDisplays) {
    progress_scene(front_main);
    progress_scene(back_main);
    refresh();
    // The front fill's gradient runs from its first colour to its last over the whole bar.
    EXPECT_EQ(front_rgb(0, 4), 0x104224u);
    EXPECT_EQ(front_rgb(71, 12), 0x16A34Au);
    EXPECT_EQ(golden("progress_values_front", front), "");
    EXPECT_EQ(golden("progress_values_back", back), "");
}

// What zbarimg (Debian's zbar-tools) reads from the back frame, "" for nothing.
std::string zbar_read(lv_display_t* disp, const char* name) {
    KernHostHeapScope host_heap;
    const std::string png = golden_frames_path(name);
    const lv_draw_buf_t* frame = lv_display_get_buf_active(disp);
    golden_write_png(png, frame->data, frame->header.w, frame->header.h, 1);
    return zbar_read_png(png);
}

class QRCodeTest : public DrawingTest {
protected:
    static lv_obj_t* symbol(QRCode* q) { return lv_obj_get_child(&qr_code_get_base(q)->base, 0); }
    static bool shows_error_picture(QRCode* q) {
        return lv_image_get_src(symbol(q)) == static_cast<const void*>(widget_load_error_image());
    }
};

TEST_F(QRCodeTest, ReadsBackThroughAnIndependentDecoder) {
    qr_scene(back_main);
    refresh();
    EXPECT_EQ(zbar_read(back, "qr_code_back.png"), kQrSceneText);
    EXPECT_EQ(golden("qr_code_back", back), "");
}

TEST_F(QRCodeTest, TextNoSymbolHoldsShowsTheErrorPicture) {
    QRCode* q = qr_code_alloc(back_main);
    qr_code_set_size(q, 66);
    qr_code_set_data(q, "first");
    const std::string too_long(3000, 'x');  // a version 40 symbol holds 2331 bytes at medium
    qr_code_set_data(q, too_long.c_str());
    EXPECT_TRUE(shows_error_picture(q));
    lv_obj_update_layout(&back_main->base);
    EXPECT_EQ(lv_obj_get_width(symbol(q)), 9);
    refresh();
    EXPECT_EQ(zbar_read(back, "qr_code_error_back.png"), "");

    // A text that fits brings the symbol back, at its size.
    qr_code_set_data(q, "https://kivo.example/pair?code=1234");
    EXPECT_FALSE(shows_error_picture(q));
    lv_obj_update_layout(&back_main->base);
    EXPECT_EQ(lv_obj_get_width(symbol(q)), 66);
    refresh();
    EXPECT_EQ(zbar_read(back, "qr_code_again_back.png"), "https://kivo.example/pair?code=1234");
}

}  // namespace
