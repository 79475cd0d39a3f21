// Lottie renderer: what the Lottie service needs of a Lottie engine, over
// rlottie. One renderer holds one document, its slot overrides and one
// target buffer.
//
// - Documents are read by storage path through the firmware's standard file
//   calls (never the host's) and handed to rlottie from memory. Images the
//   document names by path are read the same way, relative to the
//   document's folder, and embedded.
// - Slots: properties that carry a "sid" take their value from the slot of
//   that name; a document may define slots itself (its "slots" member), and
//   generated slots override them. The renderer draws the document as if it
//   held the slot values in place, so an overridden document renders exactly
//   as one written with those values.
// - Frames are drawn into a caller-owned premultiplied ARGB8888 buffer
//   (0xAARRGGBB words), cleared before each draw.
//
// Threading rules: a renderer is used by one thread at a time; calls block
// while files are read. rlottie rasterises on worker threads of its own.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct LottieRenderer LottieRenderer;

// Documents larger than this are refused: the document is parsed whole on
// the firmware heap, and a file on the card must not be able to exhaust it.
inline constexpr size_t kLottieRendererMaxDocumentBytes = 64 * 1024;
// JSON values (numbers, strings, objects, arrays) a document may hold, for
// the same reason: a parsed value costs far more than its text.
inline constexpr size_t kLottieRendererMaxDocumentValues = 8192;

LottieRenderer* lottie_renderer_alloc();
void lottie_renderer_free(LottieRenderer* renderer);

// Replaces the document (and drops every slot). False, leaving the renderer
// without a document, when the file cannot be read, is too large, is not
// JSON, or is not a Lottie document with a size, a frame rate and at least
// one frame that rlottie can draw.
bool lottie_renderer_load(LottieRenderer* renderer, const char* path);

// False without a document.
bool lottie_renderer_get_size(const LottieRenderer* renderer, float* width, float* height);
// Frames from the document's in point to its out point.
bool lottie_renderer_get_total_frame(const LottieRenderer* renderer, float* total);
// Seconds: total frames / frame rate.
bool lottie_renderer_get_duration(const LottieRenderer* renderer, float* seconds);

// The buffer is the caller's: `stride` (pixels, at least `width`) x
// `height` words. False for a NULL buffer or a zero size.
bool lottie_renderer_set_target(LottieRenderer* renderer, uint32_t* buffer, uint32_t stride, uint32_t width,
                                uint32_t height);
// Frame number from 0 to total - 1; beyond the last frame the last is drawn.
bool lottie_renderer_set_frame(LottieRenderer* renderer, float frame);
// Clears the target and draws the current frame into it, scaled to the
// target's size. False without a document or a target.
bool lottie_renderer_draw(LottieRenderer* renderer);

// A slot from JSON text {"<sid>": {"p": <property value>}, ...}: an id for
// apply and delete, or 0 when the text is not such an object, names no slot
// of the document, or no document is loaded.
uint32_t lottie_renderer_gen_slot(LottieRenderer* renderer, const char* json);
// Applies the slot's values over those applied before; id 0 resets every
// slot to the document's own values. False for an unknown id or when the
// result cannot be drawn (the previous values then stay).
bool lottie_renderer_apply_slot(LottieRenderer* renderer, uint32_t id);
// Forgets a generated slot; values it applied stay until a reset. False
// for an unknown id.
bool lottie_renderer_del_slot(LottieRenderer* renderer, uint32_t id);
