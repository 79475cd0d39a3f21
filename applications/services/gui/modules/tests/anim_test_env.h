// What the animated image and title card tests share: a fresh library with the two displays per
// test (the tick moves only when the test moves it), the card of a storage service, the fixtures
// made by gen_anim_fixtures.py, and readers of what an image shows.
//
// The counting fixtures carry their frame index in the first pixel, so a test reads which frame
// is shown from the canvas.
#pragma once

#include <gtest/gtest.h>
#include <kernel/host.h>
#include <storage.h>
#include <zelk/core/kernel.h>
#include <zelk/core/memmgr.h>
#include <zelk/core/thread.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "anim_image.h"
#include "load_error_image.h"
#include "lv_test_env.h"
#include "storage_test_support.h"

// Set up by the tests' main (anim_test_main.cpp): the storage service and the count of files it
// closed.
extern Storage* g_storage;
extern std::atomic<int> g_file_closes;

inline std::string host_file(const std::string& path) {
    KernHostHeapScope host_heap;
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string fixture(const char* name) { return host_file(std::string(ANIM_FIXTURES_DIR) + "/" + name); }

inline std::string header_bytes(const AnimImageFileHeader& h) {
    std::string s(28, '\0');
    const uint32_t words[] = {h.magic, h.format_version, h.fps, h.bytes_per_pixel, h.width, h.height, h.frame_count};
    for(size_t i = 0; i < 7; i++)
        for(size_t b = 0; b < 4; b++) s[4 * i + b] = char(words[i] >> (8 * b));
    return s;
}

class AnimTest : public LvTest {
protected:
    void SetUp() override {
        LvTest::SetUp();
        // Playing never sleeps: the test moves the library's tick and runs its timers.
        screen_front = reinterpret_cast<Widget*>(lv_display_get_screen_active(front));
        screen_back = reinterpret_cast<Widget*>(lv_display_get_screen_active(back));
    }

    static void put(const std::string& path, const std::string& bytes) {
        for(size_t at = path.find('/', 5); at != std::string::npos; at = path.find('/', at + 1))
            storage_simply_mkdir(g_storage, path.substr(0, at).c_str());
        ASSERT_TRUE(storage_test::write_file(g_storage, path, bytes)) << path;
    }
    static std::string on_card(const char* name) {
        const std::string path = std::string("/ext/anim/") + name;
        put(path, fixture(name));
        return path;
    }
    static lv_obj_t* canvas_of(AnimImage* a) { return lv_obj_get_child(&anim_image_get_base(a)->base, 0); }
    // The index carried by the shown frame.
    static int shown(AnimImage* a) { return lv_canvas_get_draw_buf(canvas_of(a))->data[0]; }
    static bool shows_placeholder(AnimImage* a) {
        return lv_canvas_get_draw_buf(canvas_of(a)) == widget_load_error_image();
    }
    // The frames shown after each GUI tick of `ms`, one entry per change: {time, frame}.
    static std::vector<std::pair<uint32_t, int>> play(AnimImage* a, uint32_t ms) {
        std::vector<std::pair<uint32_t, int>> seen;
        int last = shown(a);
        for(uint32_t t = 8; t <= ms; t += 8) {
            tick();
            if(shown(a) != last) seen.push_back({t, last = shown(a)});
        }
        return seen;
    }
    static std::vector<int> frames_of(const std::vector<std::pair<uint32_t, int>>& seen) {
        std::vector<int> f;
        for(auto& s : seen) f.push_back(s.second);
        return f;
    }
    // The storage service publishes a close after it closed the file.
    static bool closes_reach(int count) {
        for(int waited = 0; waited < 5000; waited++) {
            if(g_file_closes.load() >= count) return true;
            zelk_delay_ms(1);
        }
        return false;
    }

    Widget* screen_front = nullptr;
    Widget* screen_back = nullptr;
};
