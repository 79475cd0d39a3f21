// The Lottie service's internals, for its tests and benchmark.
#pragma once

#include "lottie_service.h"

#include <lottie_renderer.h>

#include <zelk/core/api_lock.h>
#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/message_queue.h>

#include <deque>

#define LOTTIE_TAG "LottieSrv"

// The largest frame buffer a document may ask for (bytes): a file on the
// card must not be able to take the heap. The displays need 4608 (72x16)
// and 51200 (160x80).
inline constexpr uint32_t kLottieServiceMaxBufferBytes = 256 * 1024;

struct LottieService {
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* message_queue;  // 1 LottieServiceMessage
    // Tasks whose first frame is pended, in order; a task freed before its
    // pended update runs leaves the list, so the update never sees it.
    std::deque<LottieServiceTask*> pending_starts;
};

struct LottieServiceTask {
    LottieService* owner;
    ZelkEventLoopTimer* timer;  // periodic, on the Lottie thread
    uint32_t* canvas_buf;       // NULL until a source is set
    LottieRenderer* renderer;   // the document, its slots and its canvas
    LottieServiceTaskCallback callback;
    void* callback_context;
    LottieServiceTaskInfo info;
    float fps;
    float max_frame;  // total frames - 1
    float current_frame;
    uint32_t last_frame_time;  // kernel ticks (ms)
};

typedef enum {
    LottieServiceRequestTypeAlloc = 0,
    LottieServiceRequestTypeFree = 1,
    LottieServiceRequestTypeSetSource = 2,
    LottieServiceRequestTypeOverrideSlot = 3,
    LottieServiceRequestTypeGetInfo = 4,
    LottieServiceRequestTypeStart = 5,
} LottieServiceRequestType;

typedef struct {
    LottieServiceRequestType type;
    union {
        struct {
            LottieServiceTaskCallback callback;
            void* callback_context;
        } alloc;
        LottieServiceTask* task;
        struct {
            LottieServiceTask* task;
            const char* file_path;
        } set_source;
        struct {
            LottieServiceTask* task;
            const char* slot_str;
        } override_slot;
        struct {
            LottieServiceTask* task;
            LottieServiceTaskInfo* task_info;
        } get_info;
    } request;
    union {
        bool* result_bool;
        LottieServiceTask** result_task;
    } result;
    ZelkApiLock lock;
} LottieServiceMessage;

// On the thread that will run the loop. The record is the caller's.
LottieService* lottie_service_alloc();
// Owner thread, loop stopped, every task freed.
void lottie_service_free(LottieService* service);

// Renders the task's next frame and hands it to the callback (timer and
// pended call; the benchmark calls it directly).
void lottie_service_task_update(void* context);

// The frame index rule, with time as an input: `current` advanced by
// `elapsed_ms` at `fps`, wrapped back by `max_frame` while it is beyond it
// (to 0 for a single frame).
float lottie_service_next_frame(float current, uint32_t elapsed_ms, float fps, float max_frame);
// The frame timer's period in ms: trunc(1000 / fps), at least 1.
uint32_t lottie_service_timer_period(float fps);
