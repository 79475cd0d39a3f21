/*
 * Brings up the GUI with its power and display services on top of chip and board models inside the
 * test process, then compares what the panel models show with expected pictures. Starting is done
 * once and its result is kept in a static; the temporary folder chosen there is shared state that
 * later receives the pictures of failed comparisons, so a comparison belongs after a start. Work
 * on widgets goes through one helper that enters a firmware task and takes the GUI lock, while
 * panel pictures are polled from the calling thread until they match or time runs out.
 */
#include "gui_test_support.h"

#include "golden.h"

#include <chrono>
#include <thread>

#include <back_display.h>
#include <back_display_convert.h>
#include <front_display.h>
#include <light_sensor.h>
#include <power.h>

#include <zelk_hal.h>

#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <board/charger.h>
#include <board/led_matrix.h>
#include <board/oled.h>
#include <chip/models.h>

#include "kernel_test_support.h"
#include "storage_test_support.h"
#include "widget.h"

#include <lodepng.h>

#include <cstdlib>

namespace gui_test {

namespace {

// The state folder of the chip models, where the pictures of failed comparisons are kept too.
std::string s_folder;

}  // namespace

Services start() {
    static Services services{};
    if(services.gui) return services;
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/gui_test_XXXXXX";
    if(!mkdtemp(folder)) abort();
    s_folder = folder;
    chip_set_state_folder(folder);
    chip_set_reset_handler([] {});
    board_charger_attach();
    board_charger_set_battery(true, 3900);
    board_led_matrix_attach();
    board_oled_attach();
    Storage* storage = storage_test::start();
    kernel_test::run_in_task([&] {
        zelk_record_create(RECORD_STORAGE, storage);
        zelk_hal_init_early();
        zelk_hal_init();
        zelk_record_create(RECORD_LIGHT_SENSOR_EVENTS, zelk_pubsub_alloc());
        services.input_hub = zelk_pubsub_alloc();
        zelk_record_create(RECORD_INPUT_EVENTS, services.input_hub);
        const struct {
            const char* name;
            const char* appid;
            uint32_t stack;
            ZelkThreadCallback entry;
        } threads[] = {
            {"PowerSrv", "power_srv", 2048, power_srv_app},
            {"BackDisplaySrv", "back_display", 4096, back_display_srv},
            {"FrontDisplaySrv", "front_display", 4096, front_display_srv},
            {"Gui", "gui", 8192, gui_srv},
        };
        // The storage, light sensor and input records were created above, before any of these
        // threads starts.
        for(const auto& t : threads) {
            ZelkThread* thread = zelk_thread_alloc_service(t.name, t.stack, t.entry, nullptr);
            zelk_thread_set_appid(thread, t.appid);
            zelk_thread_start(thread);
        }
        services.gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while(!board_led_matrix_view().shown || !board_oled_view().lit) {
        if(std::chrono::steady_clock::now() > end) return Services{nullptr, services.input_hub};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return services;
}

// Callers read what `body` stored through its captured references as soon as this returns. `body`
// must return normally, since the unlock is a plain statement after it.
void locked(Gui* gui, const std::function<void()>& body) {
    kernel_test::run_in_task([&] {
        gui_lock(gui);
        body();
        gui_unlock(gui);
    });
}

// The condition is tested before the clock, so it is evaluated at least once even with a limit of
// 0, and once more after the last sleep.
bool wait_until(const std::function<bool()>& done, int limit_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while(!done()) {
        if(std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<uint8_t> panel_picture(GuiDisplayId display) {
    if(display == GuiDisplayIdFront) return board_led_matrix_shown();
    // The OLED's RAM takes each frame byte by byte (every write is a whole frame): a picture is
    // read between two frames' bytes, or else after a bounded number of tries as it stands.
    std::vector<uint8_t> picture;
    for(int tries = 0; tries < 1000; tries++) {
        const uint64_t before = board_oled_view().data_bytes;
        picture = board_oled_shown();
        const uint64_t after = board_oled_view().data_bytes;
        // Equal counts mean that no byte arrived during the copy, and a zero remainder means that
        // the last frame was complete. At 160 x 80 pixels, two to a byte, a frame is 6400 bytes: a
        // count of 12800 is accepted, 12900 is 100 bytes into the next frame and is tried again.
        if(before == after && before % BACK_DISPLAY_L4_SIZE == 0) break;
        std::this_thread::yield();
    }
    // Spreads the levels 0 to 15 over the whole grey range: 8 becomes 136 and 15 becomes 255.
    for(uint8_t& p : picture) p = uint8_t(p * 17);
    return picture;
}

std::vector<uint8_t> read_panel_png(GuiDisplayId display, const std::string& path) {
    std::vector<uint8_t> pixels;
    unsigned w = 0, h = 0;
    const bool front = display == GuiDisplayIdFront;
    // The decoder converts to the requested colour type, so the dimensions are what tells a
    // picture of the wrong panel apart.
    if(lodepng::decode(pixels, w, h, path, front ? LCT_RGB : LCT_GREY, 8) != 0 || w != (front ? 72u : 160u) ||
       h != (front ? 16u : 80u))
        pixels.clear();
    return pixels;
}

Gui* start_at_full_brightness(const std::vector<std::pair<std::string, std::string>>& files) {
    Gui* gui = start().gui;
    if(!gui) return nullptr;
    bool written = true;
    kernel_test::run_in_task([&] {
        front_display_set_brightness(static_cast<FrontDisplaySrv*>(zelk_record_open(RECORD_FRONT_DISPLAY)), 100);
        zelk_record_close(RECORD_FRONT_DISPLAY);
        Storage* storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
        // For "/ext/a/b.txt" the slash at 4 ends the root and is skipped, and the one at 6 makes
        // "/ext/a". Parents come before their children.
        for(const auto& [path, bytes] : files) {
            // Every folder on the way, from the one under the card's root.
            for(size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
                if(at > path.find('/', 1)) storage_simply_mkdir(storage, path.substr(0, at).c_str());
            // The write stands left of the && so that later files are still written after one has
            // failed.
            written = storage_test::write_file(storage, path, bytes) && written;
        }
        zelk_record_close(RECORD_STORAGE);
    });
    return written ? gui : nullptr;
}

std::vector<uint8_t> as_panel_shows(GuiDisplayId display, std::vector<uint8_t> frame) {
    if(display == GuiDisplayIdFront || frame.size() != BACK_DISPLAY_L8_SIZE) return frame;
    std::vector<uint8_t> l4(BACK_DISPLAY_L4_SIZE);
    buffer_l8_to_l4(l4.data(), frame.data(), l4.size());
    // Two pixels share a byte, the even one in the low half: 0xA3 gives 3 * 17 = 51, then 10 * 17
    // = 170.
    for(size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(((l4[i / 2] >> (i % 2 ? 4 : 0)) & 0x0F) * 17);
    return frame;
}

namespace {

bool write_panel_png(GuiDisplayId display, const std::string& path) {
    return display == GuiDisplayIdFront ? board_led_matrix_write_png(path) : board_oled_write_png(path);
}

}  // namespace

void keep_panel_picture(GuiDisplayId display, const std::string& name) {
    if(const char* dir = getenv("KIVO_KEEP_PANEL_FRAMES"))
        write_panel_png(display, std::string(dir) + "/" + name + ".png");
}

void settle_panels() {
    // The inner call's result is the frame count from which the outer one waits, so the two waits
    // follow each other.
    board_led_matrix_wait_frame(board_led_matrix_wait_frame(board_led_matrix_view().frames, 500), 500);
    const uint64_t oled = board_oled_view().frames;
    // Strictly more than two further frames: from a count of 10 it waits for 13.
    wait_until([&] { return board_oled_view().frames > oled + 2; });
}

std::string check_panel_shows(GuiDisplayId display, const std::vector<uint8_t>& want, const std::string& name,
                              int limit_ms) {
    // read_panel_png reports failure as an empty picture, which is caught here before any waiting.
    if(want.empty()) return "no picture to compare with for " + name;
    if(wait_until([&] { return panel_picture(display) == want; }, limit_ms)) {
        keep_panel_picture(display, name);
        return "";
    }
    // This picture is taken anew after the time ran out, so it can be later than the last one
    // compared.
    const std::string shot = s_folder + "/panel_" + name + ".png";
    write_panel_png(display, shot);
    return "the panel does not show " + name + " (see " + shot + ")";
}

std::string check_panel_golden(GuiDisplayId display, const std::string& golden) {
    const size_t slash = golden.find_last_of('/');
    std::string name = golden.substr(slash + 1);
    // "goldens/menu.png" gives the name "menu"; a name without ".png" stays whole, because rfind
    // then returns npos.
    name = name.substr(0, name.rfind(".png"));
    // The scene that the panel shows, walked by the legibility check as the library's goldens are;
    // an illegible scene is never written as a golden frame.
    auto illegible = [&] {
        std::string found;
        Gui* gui = start().gui;
        locked(gui, [&] {
            found = golden_legibility(golden.substr(0, slash).c_str(), name.c_str(), gui->displays[display].lv_display);
        });
        return found;
    };
    if(getenv("KIVO_UPDATE_GOLDEN")) {
        // Without this wait the file could be written from frames sent before the latest drawing.
        settle_panels();
        const std::string found = illegible();
        if(!found.empty()) return found;
        if(!write_panel_png(display, golden)) return "cannot write " + golden;
    }
    // An update run goes on through here too, so the file just written is read back and compared
    // like any other.
    std::vector<uint8_t> want = read_panel_png(display, golden);
    if(want.empty()) return "cannot read " + golden;
    const std::string shows = check_panel_shows(display, want, name);
    const std::string found = illegible();
    // Both findings are reported, on separate lines, when both checks fail; the result is empty
    // only if both passed.
    return found.empty() ? shows : shows.empty() ? found : shows + "\n" + found;
}

// Takes no lock itself; clear_main calls it from inside locked().
Widget* main_root(Gui* gui, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display);
}

void clear_main(Gui* gui, GuiDisplayId display) {
    locked(gui, [&] {
        Widget* root = main_root(gui, display);
        // Going from the last child down keeps the remaining indexes valid as children disappear.
        // The count is made signed so that an empty root starts at -1 and the loop does not run.
        for(int32_t i = int32_t(lv_obj_get_child_count(&root->base)) - 1; i >= 0; i--)
            widget_delete_object(lv_obj_get_child(&root->base, i));
    });
}

}  // namespace gui_test
