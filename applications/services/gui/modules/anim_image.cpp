/*
 * Plays a raw frame file on a canvas, with one frame in memory at a time. Loading checks the
 * header, sizes the buffer and applies a range covering the whole file. From then on a timer
 * drives frame_step, which reads frame current_idx, moves the index on and, at the end of a range,
 * loops, switches to a waiting range or finishes. Between seeks the file position must match
 * current_idx, because frames are read one after another. Starting, stopping, rewinding and range
 * changes do nothing until a load has succeeded.
 */
#include "anim_image.h"

#include <storage.h>
#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "load_error_image.h"
#include "widget_class.h"

#define TAG "AnimImage"

struct AnimImage {
    // Must stay the first member: the LVGL object and the AnimImage are cast to each other.
    Widget base;
    lv_obj_t* canvas;
    lv_timer_t* timer;
    uint8_t* canvas_buf;
    char* file_path;
    File* file;
    AnimImageCompletedCallback completed_callback;
    void* completed_callback_context;
    // Compared for equality with current_idx, so an index that playing does not reach leaves the
    // callback silent.
    uint32_t frame_callback_idx;
    AnimImageFrameCallback frame_callback;
    void* frame_callback_context;
    // The timer period is 1000 divided by this in whole milliseconds: 30 gives 33 ms.
    uint32_t frame_rate;
    uint32_t frame_count;
    size_t frame_size;
    // The next frame to read, not the one on screen: once frame 4 is shown it is 5, unless the
    // range ended there.
    uint32_t current_idx;
    AnimImageRange current_range;
    AnimImageRange waiting_range;
    bool has_waiting_range;
    // While false, frame_size and the ranges may still describe an earlier source.
    bool is_loaded;
    Storage* storage;
};

namespace {

void anim_image_destructor(const lv_obj_class_t*, lv_obj_t* obj);

const lv_obj_class_t anim_image_class = widget_module_class("widget-anim-image", sizeof(AnimImage), LV_SIZE_CONTENT,
                                                            LV_SIZE_CONTENT, {nullptr, anim_image_destructor});

AnimImage* checked(AnimImage* anim_image) {
    zelk_check(anim_image);
    return anim_image;
}

// Assembles the word byte by byte, so neither alignment nor the processor's byte order matters.
// The casts come before the shifts because a top byte of 128 or more would overflow a signed int.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// 28 + bytes per pixel x frames x width x height; UINT64_MAX when it does not fit in 64 bits.
uint64_t expected_file_size(const AnimImageFileHeader* header) {
    // For 10 frames of 72 x 16 at 3 bytes: 3 x 10 x 72 x 16 = 34560, plus 28 gives 34588.
    uint64_t size = header->bytes_per_pixel;
    for(uint64_t factor : {uint64_t(header->frame_count), uint64_t(header->width), uint64_t(header->height)})
        if(__builtin_mul_overflow(size, factor, &size)) return UINT64_MAX;
    if(__builtin_add_overflow(size, uint64_t(kAnimImageHeaderSize), &size)) return UINT64_MAX;
    return size;
}

void log_dimensions(const AnimImageFileHeader* header) {
    ZELK_LOG_E(TAG, "Frames: %ld, BPP: %ld, Width: %ld, Height: %ld", long(header->frame_count),
               long(header->bytes_per_pixel), long(header->width), long(header->height));
}

void close_file(AnimImage* a) {
    if(storage_file_is_open(a->file)) storage_file_close(a->file);
}

// Opens the file again where playing stopped: at the next frame to show.
bool reopen_file(AnimImage* a) {
    // An open file keeps its position; if the index was moved to the start of the range,
    // frame_step seeks by itself.
    if(storage_file_is_open(a->file)) return true;
    if(!storage_file_open(a->file, a->file_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        ZELK_LOG_E(TAG, "Failed to open file %s", a->file_path);
        close_file(a);  // a failed open still holds the path
        return false;
    }
    // Frame 5 of a 72 x 16 RGB888 file starts at 28 + 5 x 3456 = 17308. The sum is made in 64 bits
    // and then compared, because the seek takes a 32-bit offset.
    const uint64_t offset = kAnimImageHeaderSize + uint64_t(a->current_idx) * a->frame_size;
    if(offset > UINT32_MAX || !storage_file_seek(a->file, uint32_t(offset), true)) {
        ZELK_LOG_E(TAG, "Failed to seek file %s", a->file_path);
        close_file(a);
        return false;
    }
    return true;
}

// A read or seek error ends playing: the file is closed and the last good frame stays.
void playback_failed(AnimImage* a) {
    close_file(a);
    lv_timer_pause(a->timer);
}

// Shows one frame and advances. For a range 0 to 3 without loop, four calls read frames 0 to 3;
// the fourth takes the index to 4, past the end, so it returns to 0 and playing finishes.
void frame_step(AnimImage* a) {
    if(!storage_file_is_open(a->file)) {
        lv_timer_pause(a->timer);
        return;
    }
    // The one place where a loop, a new range or a rewind moves the file position; later frames of
    // the range follow by sequential reads.
    if(a->current_idx == a->current_range.begin_idx) {
        const uint64_t offset = kAnimImageHeaderSize + uint64_t(a->current_idx) * a->frame_size;
        if(offset > UINT32_MAX || !storage_file_seek(a->file, uint32_t(offset), true)) {
            ZELK_LOG_E(TAG, "Failed to seek file %s", a->file_path);
            playback_failed(a);
            return;
        }
    }
    // The returned index is stored after the call, so it overwrites an index the callback itself
    // armed through anim_image_set_frame_callback.
    if(a->frame_callback && a->current_idx == a->frame_callback_idx)
        a->frame_callback_idx = a->frame_callback(a, a->frame_callback_context);
    if(storage_file_read(a->file, a->canvas_buf, a->frame_size) != a->frame_size) {
        ZELK_LOG_E(TAG, "Failed to read a frame from file");
        playback_failed(a);
        return;
    }
    // LVGL does not notice that the canvas bytes changed, so the redraw has to be requested.
    lv_obj_invalidate(a->canvas);
    a->current_idx++;
    if(a->current_idx <= a->current_range.end_idx) return;

    // Remembered before the flag is cleared: a waiting range that does not loop must still be
    // played, not be taken for the one that just ended.
    const bool had_waiting_range = a->has_waiting_range;
    if(had_waiting_range) {
        a->current_range = a->waiting_range;
        a->has_waiting_range = false;
    }
    a->current_idx = a->current_range.begin_idx;
    if(had_waiting_range || a->current_range.loop) return;

    // Pausing and closing come before the callback, so that a range or start requested inside it
    // is not undone afterwards. With the index back at the beginning, a later start replays the
    // range.
    lv_timer_pause(a->timer);
    close_file(a);
    if(a->completed_callback) a->completed_callback(a, a->completed_callback_context);
}

void frame_timer_callback(lv_timer_t* timer) { frame_step(static_cast<AnimImage*>(lv_timer_get_user_data(timer))); }

// Shared by loading and range changes; needs a loaded file, since a frame count of 0 would make
// the last index wrap. With 10 frames, a request for 4 to 20 becomes 4 to 9, and 12 to 20 becomes
// 9 to 9.
void apply_range(AnimImage* a, uint32_t begin, uint32_t end, bool loop, bool wait_end) {
    const uint32_t last = a->frame_count - 1;
    const AnimImageRange range = {begin < last ? begin : last, end < last ? end : last, loop};
    if(wait_end) {
        a->waiting_range = range;
        a->has_waiting_range = true;
    } else {
        a->current_range = range;
        a->current_idx = range.begin_idx;
        a->has_waiting_range = false;
        // Shows the first frame without waiting for a tick. For a one-frame range without loop
        // this also runs the completed callback, before the caller returns.
        frame_step(a);
        // The frame just shown stays for a whole period.
        lv_timer_reset(a->timer);
    }
    // The open-file test matters after a failed seek: the index is then still at the beginning,
    // and the timer must not be restarted.
    if(a->current_idx < a->current_range.end_idx && lv_timer_get_paused(a->timer) && storage_file_is_open(a->file))
        lv_timer_resume(a->timer);
}

// Leaves canvas_buf allocated; the next successful load resizes it and points the canvas back at
// it.
void show_placeholder(AnimImage* a) { lv_canvas_set_draw_buf(a->canvas, widget_load_error_image()); }

// Runs whenever the object is deleted, also along with its parent. The timer goes first because
// its callback uses this object, and the file is freed before the storage record it came from is
// closed.
void anim_image_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* a = reinterpret_cast<AnimImage*>(obj);
    lv_timer_delete(a->timer);
    free(a->canvas_buf);
    free(a->file_path);
    storage_file_free(a->file);
    zelk_record_close(RECORD_STORAGE);
}

}  // namespace

bool anim_image_header_is_valid(const AnimImageFileHeader* header, uint64_t file_size, uint32_t max_width,
                                uint32_t max_height) {
    zelk_check(header);
    if(header->magic != kAnimImageMagic) {
        ZELK_LOG_E(TAG, "Invalid magic num: %ld", long(header->magic));
        return false;
    }
    if(header->format_version != 0) {
        ZELK_LOG_E(TAG, "Invalid  format version: %ld", long(header->format_version));
        return false;
    }
    if(header->fps > kAnimImageMaxFps) {
        ZELK_LOG_E(TAG, "Unsupported fps: %ld. Must be less than %d", long(header->fps), int(kAnimImageMaxFps));
        return false;
    }
    if(header->bytes_per_pixel != 3 && header->bytes_per_pixel != 1) {
        ZELK_LOG_E(TAG, "Unsupported bytes per pixel: %lu. Must be 3 (RGB888) or 1 (L8)",
                   (unsigned long)header->bytes_per_pixel);
        return false;
    }
    // An empty frame or no frames would give a frame buffer of no bytes and a range ending at
    // 0xFFFFFFFF; a frame larger than the display is never shown whole.
    if(header->width == 0 || header->height == 0 || header->frame_count == 0 || header->width > max_width ||
       header->height > max_height) {
        log_dimensions(header);
        ZELK_LOG_E(TAG, "Unsupported frame size: %lux%lu, %lu frames. Must be at most %lux%lu with a frame",
                   (unsigned long)header->width, (unsigned long)header->height, (unsigned long)header->frame_count,
                   (unsigned long)max_width, (unsigned long)max_height);
        return false;
    }
    // The match must be exact, so both a truncated file and one with extra bytes at the end are
    // refused.
    const uint64_t expected = expected_file_size(header);
    if(file_size != expected) {
        log_dimensions(header);
        ZELK_LOG_E(TAG, "Incorrect file size: %" PRIu64 ". Expected size: %" PRIu64, file_size, expected);
        return false;
    }
    return true;
}

AnimImage* anim_image_alloc(Widget* parent) {
    auto* a = reinterpret_cast<AnimImage*>(widget_create_object(&anim_image_class, parent));
    a->storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    a->file = storage_file_alloc(a->storage);
    a->canvas = lv_canvas_create(&a->base.base);
    // The period is provisional: loading a file sets the real one, and the timer stays paused
    // until then.
    a->timer = lv_timer_create(frame_timer_callback, 1000, a);
    lv_timer_pause(a->timer);
    lv_timer_set_repeat_count(a->timer, -1);
    show_placeholder(a);
    return a;
}

void anim_image_free(AnimImage* anim_image) { widget_delete_object(&checked(anim_image)->base.base); }

Widget* anim_image_get_base(AnimImage* anim_image) { return &checked(anim_image)->base; }

bool anim_image_set_source(AnimImage* anim_image, const char* file_path) {
    AnimImage* a = checked(anim_image);
    zelk_check(file_path);
    a->is_loaded = false;
    lv_timer_pause(a->timer);
    free(a->file_path);
    a->file_path = strdup(file_path);
    close_file(a);

    AnimImageFileHeader header = {};
    if(!storage_file_open(a->file, a->file_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        ZELK_LOG_E(TAG, "Failed to open file %s", a->file_path);
    } else {
        uint8_t raw[kAnimImageHeaderSize];
        if(storage_file_read(a->file, raw, sizeof raw) != sizeof raw) {
            ZELK_LOG_E(TAG, "Failed to read file header");
        } else {
            // Listed in file order, so word i of the header lands in the right field whatever the
            // layout of the struct.
            uint32_t* words[] = {&header.magic, &header.format_version, &header.fps,        &header.bytes_per_pixel,
                                 &header.width, &header.height,         &header.frame_count};
            for(size_t i = 0; i < 7; i++) *words[i] = le32(raw + 4 * i);
            // The limits come from the display this widget is on: a 160-pixel-wide file that fits
            // the back display is refused on the front one.
            lv_display_t* display = lv_obj_get_display(&a->base.base);
            const uint32_t max_width = uint32_t(lv_display_get_horizontal_resolution(display));
            const uint32_t max_height = uint32_t(lv_display_get_vertical_resolution(display));
            if(anim_image_header_is_valid(&header, storage_file_size(a->file), max_width, max_height)) {
                a->is_loaded = true;
            } else {
                ZELK_LOG_E(TAG, "Corrupt or invalid file");
            }
        }
    }

    // The file can still be open here, when its header was read but refused.
    if(!a->is_loaded) {
        close_file(a);
        a->frame_count = 0;
        show_placeholder(a);
        return false;
    }
    a->frame_size = size_t(header.height) * header.width * header.bytes_per_pixel;
    a->frame_rate = header.fps;
    a->frame_count = header.frame_count;
    // The block may move, so the canvas is given the new address straight away, before anything
    // can draw from the old one.
    a->canvas_buf = static_cast<uint8_t*>(realloc(a->canvas_buf, a->frame_size));
    lv_canvas_set_buffer(a->canvas, a->canvas_buf, int32_t(header.width), int32_t(header.height),
                         header.bytes_per_pixel == 3 ? LV_COLOR_FORMAT_RGB888 : LV_COLOR_FORMAT_L8);
    // fps 0 asks for a frame on every GUI tick.
    lv_timer_set_period(a->timer, a->frame_rate ? 1000 / a->frame_rate : 0);
    // Also drops a range left waiting from the previous source.
    apply_range(a, 0, a->frame_count - 1, true, false);
    return true;
}

// The order of the two indices is checked first, so a reversed range halts even without a loaded
// file. If the file cannot be reopened, the old ranges stay.
void anim_image_set_range(AnimImage* anim_image, uint32_t begin, uint32_t end, bool loop, bool wait_end) {
    AnimImage* a = checked(anim_image);
    zelk_check(end >= begin);
    if(!a->is_loaded) return;
    if(!reopen_file(a)) return;
    apply_range(a, begin, end, loop, wait_end);
}

// Read when the current range reaches its end. A waiting range keeps its own setting, and loading
// a source turns looping on again.
void anim_image_set_loop(AnimImage* anim_image, bool loop) { checked(anim_image)->current_range.loop = loop; }

void anim_image_start(AnimImage* anim_image) {
    AnimImage* a = checked(anim_image);
    if(!a->is_loaded) return;
    if(reopen_file(a)) lv_timer_resume(a->timer);
}

// Keeps current_idx and any waiting range, from which a later start continues.
void anim_image_stop(AnimImage* anim_image) {
    AnimImage* a = checked(anim_image);
    if(!a->is_loaded) return;
    lv_timer_pause(a->timer);
    close_file(a);
}

// Needs no seek and works on a closed file too: frame_step seeks when it finds the index at the
// beginning of the range.
void anim_image_rewind(AnimImage* anim_image) {
    AnimImage* a = checked(anim_image);
    if(!a->is_loaded) return;
    a->has_waiting_range = false;
    a->current_idx = a->current_range.begin_idx;
}

uint32_t anim_image_get_frame_count(const AnimImage* anim_image) {
    zelk_check(anim_image);
    return anim_image->frame_count;
}

void anim_image_set_frame_callback(AnimImage* anim_image, uint32_t frame_idx, AnimImageFrameCallback callback,
                                   void* context) {
    AnimImage* a = checked(anim_image);
    a->frame_callback_idx = frame_idx;
    a->frame_callback = callback;
    a->frame_callback_context = context;
}

// The callback is not run when playing is stopped, fails, or passes to a waiting range.
void anim_image_set_completed_callback(AnimImage* anim_image, AnimImageCompletedCallback callback, void* context) {
    AnimImage* a = checked(anim_image);
    a->completed_callback = callback;
    a->completed_callback_context = context;
}
