// Animated images: ".anim" files played frame by frame from the card.
//
// The file is a 28-byte header of seven little-endian words (magic 105, format version 0, fps
// 0 to 100, bytes per pixel 3 for RGB888 in the order blue, green, red, or 1 for L8, width,
// height, frame count) followed by the frames, each row by row from the top without padding.
// The player holds one frame in memory and reads the next from the file on every tick of its
// frame timer (1000 / fps ms; every GUI tick for fps 0), seeking only at the start of a range.
//
// All calls are made under the GUI lock or on the GUI thread; a NULL handle is a crash.
#pragma once

#include <cstdint>

#include "widget.h"

constexpr uint32_t kAnimImageMagic = 105;
constexpr uint32_t kAnimImageHeaderSize = 28;
constexpr uint32_t kAnimImageMaxFps = 100;

typedef struct {
    uint32_t magic;
    uint32_t format_version;
    uint32_t fps;
    uint32_t bytes_per_pixel;
    uint32_t width;
    uint32_t height;
    uint32_t frame_count;
} AnimImageFileHeader;

typedef struct {
    uint32_t begin_idx;
    uint32_t end_idx;  // inclusive
    bool loop;
} AnimImageRange;

typedef struct AnimImage AnimImage;

// Called when a range that does not loop has played its last frame.
typedef void (*AnimImageCompletedCallback)(AnimImage* anim_image, void* context);
// Called before the frame at the armed index is read; returns the index to call it at next.
typedef uint32_t (*AnimImageFrameCallback)(AnimImage* anim_image, void* context);

// Checks a header against the size of its file and the largest frame that may be shown
// (`max_width` x `max_height`, the display's). Logs why a file is refused, at Error under
// "AnimImage". Every product is worked out in 64 bits, so sizes that overflow are refused.
bool anim_image_header_is_valid(const AnimImageFileHeader* header, uint64_t file_size, uint32_t max_width,
                                uint32_t max_height);

AnimImage* anim_image_alloc(Widget* parent);
void anim_image_free(AnimImage* anim_image);
Widget* anim_image_get_base(AnimImage* anim_image);

// Loads the file and plays all of it in a loop, showing its first frame at once. False when the
// file is missing or invalid: the load-error picture is shown instead.
bool anim_image_set_source(AnimImage* anim_image, const char* file_path);
// Plays frames `begin` to `end` (both clamped to the last frame); with `wait_end` after the
// current range has ended. `end` below `begin` is a crash; without a loaded file nothing happens.
void anim_image_set_range(AnimImage* anim_image, uint32_t begin, uint32_t end, bool loop, bool wait_end);
void anim_image_set_loop(AnimImage* anim_image, bool loop);
// Resumes playing (reopening the file where it stopped); pausing closes the file and keeps the
// last frame on screen. Both do nothing without a loaded file.
void anim_image_start(AnimImage* anim_image);
void anim_image_stop(AnimImage* anim_image);
// Drops a waiting range; the next frame is the current range's first (shown at the next tick).
void anim_image_rewind(AnimImage* anim_image);
uint32_t anim_image_get_frame_count(const AnimImage* anim_image);
// NULL hooks disable them.
void anim_image_set_frame_callback(AnimImage* anim_image, uint32_t frame_idx, AnimImageFrameCallback callback,
                                   void* context);
void anim_image_set_completed_callback(AnimImage* anim_image, AnimImageCompletedCallback callback, void* context);
