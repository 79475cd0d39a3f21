// Lottie service: renders Lottie animations (JSON files on the card) into
// 32-bit premultiplied ARGB8888 buffers on its own thread "LottieSrv"
// (record "lottie"). Each animation is a task: made with a frame callback,
// given a source file, optionally slot overrides, and started; from then on
// the service renders frames at the animation's own rate, following wall
// time (a late frame skips ahead), and hands each finished buffer to the
// callback on the Lottie thread.
//
// Threading rules:
//   - every call is synchronous and may come from any thread but
//     "LottieSrv"; a NULL service or task halts the device;
//   - the frame callback runs on "LottieSrv" and must consume the buffer
//     before it returns (the buffer is reused) and never call the service.
#pragma once

#include <cstdint>

#define RECORD_LOTTIE "lottie"

typedef struct LottieService LottieService;
typedef struct LottieServiceTask LottieServiceTask;

typedef void (*LottieServiceTaskCallback)(const void* frame, void* context);

typedef struct {
    int32_t canvas_width;
    int32_t canvas_height;
    uint32_t canvas_buf_size;  // bytes: width x height x 4
} LottieServiceTaskInfo;

LottieServiceTask* lottie_service_task_alloc(LottieService* service, LottieServiceTaskCallback callback, void* context);
// Stops the task and frees it with its buffer; no callback follows.
void lottie_service_task_free(LottieServiceTask* task);
// False, the task left without a buffer, for a file that cannot be read or
// drawn.
bool lottie_service_task_set_source(LottieServiceTask* task, const char* path);
// Resets every slot, then applies `slot_json` ({"<sid>": {"p": ...}}).
// False when the text cannot be applied; the slots stay reset.
bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_json);
// False until a source was set.
bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* out);
// Starts rendering (one frame at once, then at the animation's rate);
// false until a source was set.
bool lottie_service_task_start(LottieServiceTask* task);

// The service entry ("LottieSrv"): never returns.
int32_t lottie_srv(void* context);
