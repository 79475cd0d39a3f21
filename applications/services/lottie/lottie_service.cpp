// The Lottie service: one request at a time from its queue, and the frame
// updates of the started tasks, all on "LottieSrv".
#include "lottie_service_i.h"

#include <lvgl.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/record.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <new>

namespace {

// Blocks the caller until the handler has run. That is why requests can carry pointers to the
// caller's stack and strings. The lock must be in the message before the put, because the service
// thread unlocks it through its own copy.
void lottie_service_send_message(LottieService* service, LottieServiceMessage* message) {
    zelk_check(service);
    message->lock = zelk_api_lock_alloc();
    zelk_check(zelk_message_queue_put(service->message_queue, message, ZelkWaitForever) == ZelkStatusOk);
    zelk_api_lock_wait_and_free(message->lock);
}

// Each start queues one task and pends one call, but freeing a task removes just its list entry.
// With A and B started and A freed, the first call draws B and the second finds the list empty.
void lottie_service_run_pending_start(void* context) {
    auto* service = static_cast<LottieService*>(context);
    if(service->pending_starts.empty()) return;  // its task was freed meanwhile
    LottieServiceTask* task = service->pending_starts.front();
    service->pending_starts.pop_front();
    lottie_service_task_update(task);
}

// Handlers --------------------------------------------------------------------

void lottie_handle_alloc(LottieService* service, LottieServiceMessage* message) {
    // Zeroed memory is the initial state: no buffer, no info, frame 0. The null buffer makes start
    // and get_info answer false until a source is set.
    auto* task = static_cast<LottieServiceTask*>(calloc(1, sizeof(LottieServiceTask)));
    task->owner = service;
    task->timer = zelk_event_loop_timer_alloc(service->event_loop, lottie_service_task_update,
                                              ZelkEventLoopTimerTypePeriodic, task);
    task->renderer = lottie_renderer_alloc();
    task->callback = message->request.alloc.callback;
    task->callback_context = message->request.alloc.callback_context;
    *message->result.result_task = task;
}

void lottie_handle_free(LottieService* service, LottieServiceMessage* message) {
    LottieServiceTask* task = message->request.task;
    auto& pending = service->pending_starts;
    // Must come before the free, or a pended start would update a dead task. Removes all entries,
    // as a task started twice is listed twice.
    pending.erase(std::remove(pending.begin(), pending.end(), task), pending.end());
    zelk_event_loop_timer_stop(task->timer);
    zelk_event_loop_timer_free(task->timer);
    lottie_renderer_free(task->renderer);
    free(task->canvas_buf);
    free(task);
}

// Sizes the buffer for the picture and makes it the renderer's target.
bool lottie_service_task_init_draw_buffer(LottieServiceTask* task, float width, float height) {
    int32_t w = int32_t(width);
    int32_t h = int32_t(height);
    // LVGL gives the stride in bytes; dividing by 4 turns it into pixels, the unit used for the
    // allocation and the renderer target. It may exceed the width when rows are padded for
    // alignment.
    uint32_t stride = lv_draw_buf_width_to_stride(uint32_t(w), LV_COLOR_FORMAT_ARGB8888) / 4;
    // Sizes were truncated to whole pixels, so a width of 0.5 became 0 and is refused. The 64-bit
    // product keeps a huge document from wrapping round to a small, acceptable size.
    if(w < 1 || h < 1 || uint64_t(stride) * uint32_t(h) * 4 > kLottieServiceMaxBufferBytes) return false;
    task->info.canvas_width = w;
    task->info.canvas_height = h;
    task->info.canvas_buf_size = uint32_t(w) * uint32_t(h) * 4;
    free(task->canvas_buf);
    task->canvas_buf = static_cast<uint32_t*>(calloc(size_t(stride) * uint32_t(h), 4));
    return lottie_renderer_set_target(task->renderer, task->canvas_buf, stride, uint32_t(w), uint32_t(h));
}

// Returns the task to its state before any source. A first frame still pended is harmless, as the
// update returns early on a null buffer.
void lottie_task_drop_buffer(LottieServiceTask* task) {
    zelk_event_loop_timer_stop(task->timer);
    free(task->canvas_buf);
    task->canvas_buf = nullptr;
    task->info = {};
}

void lottie_handle_set_source(LottieService* service, LottieServiceMessage* message) {
    (void)service;
    LottieServiceTask* task = message->request.set_source.task;
    float width = 0, height = 0, total = 0, duration = 0;
    // Each step runs only if the one before succeeded, so the values are used only when all of
    // them were filled in.
    bool ok = lottie_renderer_load(task->renderer, message->request.set_source.file_path) &&
              lottie_renderer_get_size(task->renderer, &width, &height) &&
              lottie_renderer_get_total_frame(task->renderer, &total) &&
              lottie_renderer_get_duration(task->renderer, &duration) &&
              // A document without a frame or a time would give an endless
              // or undefined frame rate.
              total >= 1 && duration > 0 && std::isfinite(total / duration);
    if(ok) {
        // Frame indices start at 0: 60 frames over 2 seconds give max_frame 59 and fps 30.
        task->max_frame = total - 1;
        task->fps = total / duration;
        ok = lottie_service_task_init_draw_buffer(task, width, height);
    }
    if(!ok) lottie_task_drop_buffer(task);
    *message->result.result_bool = ok;
}

void lottie_handle_override_slot(LottieService* service, LottieServiceMessage* message) {
    (void)service;
    LottieRenderer* renderer = message->request.override_slot.task->renderer;
    // Slot id 0 puts the document's own values back, so overrides from an earlier call do not mix
    // with the new ones.
    bool ok = lottie_renderer_apply_slot(renderer, 0);
    if(ok) {
        uint32_t slot = lottie_renderer_gen_slot(renderer, message->request.override_slot.slot_str);
        ok = slot != 0 && lottie_renderer_apply_slot(renderer, slot);
        // A slot that was generated but could not be applied is deleted again; id 0 means none was
        // generated.
        if(slot && !ok) lottie_renderer_del_slot(renderer, slot);
    }
    *message->result.result_bool = ok;
}

void lottie_handle_get_info(LottieService* service, LottieServiceMessage* message) {
    (void)service;
    LottieServiceTask* task = message->request.get_info.task;
    bool ok = task->canvas_buf != nullptr;
    if(ok) *message->request.get_info.task_info = task->info;
    *message->result.result_bool = ok;
}

void lottie_handle_start(LottieService* service, LottieServiceMessage* message) {
    LottieServiceTask* task = message->request.task;
    bool ok = task->canvas_buf != nullptr;
    if(ok) {
        // Counting time from now keeps the period before the start, or since an earlier run, from
        // being added to the first frame's advance.
        task->last_frame_time = zelk_get_tick();
        // A one-frame document has max_frame 0 and gets no timer: the pended update below draws it
        // once.
        if(std::ceil(task->max_frame) > 0) {
            zelk_event_loop_timer_start(task->timer, lottie_service_timer_period(task->fps));
        }
        // Pended rather than drawn here, so the caller is released without waiting for a render.
        // The task must be listed before the call that takes it off.
        service->pending_starts.push_back(task);
        zelk_event_loop_pend_callback(service->event_loop, lottie_service_run_pending_start, service);
    }
    *message->result.result_bool = ok;
}

// Handlers are indexed by request type, so the table below must keep the order of
// LottieServiceRequestType.
typedef void (*LottieMessageHandler)(LottieService* service, LottieServiceMessage* message);

// clang-format off
constexpr std::array<LottieMessageHandler, 6> lottie_message_handlers = {
    lottie_handle_alloc,        lottie_handle_free,     lottie_handle_set_source,
    lottie_handle_override_slot, lottie_handle_get_info, lottie_handle_start,
};
// clang-format on

void lottie_service_message_queue_callback(void* object, void* context) {
    auto* service = static_cast<LottieService*>(context);
    LottieServiceMessage message;
    zelk_check(zelk_message_queue_get(static_cast<ZelkMessageQueue*>(object), &message, 0) == ZelkStatusOk);
    zelk_assert(uint32_t(message.type) < lottie_message_handlers.size());
    lottie_message_handlers[message.type](service, &message);
    // Last step: once unlocked, the caller may return, and the result pointers into its stack are
    // no longer valid.
    zelk_api_lock_unlock(message.lock);
}

// Checks the task before the callers read its owner. Calls with more arguments then overwrite the
// request union with their own struct, which names the task again.
LottieServiceMessage task_message(LottieServiceTask* task, LottieServiceRequestType type, bool* result) {
    zelk_check(task);
    LottieServiceMessage message = {};
    message.type = type;
    message.request.task = task;
    message.result.result_bool = result;
    return message;
}

}  // namespace

// Frames -------------------------------------------------------------------------

float lottie_service_next_frame(float current, uint32_t elapsed_ms, float fps, float max_frame) {
    // With max_frame 59 at 30 fps, 100 ms after frame 58 gives 61, which wraps to 2. Ten seconds
    // after frame 0 gives 300; (300 - 59) / 59 rounds up to 5 turns, leaving 300 - 295 = 5. A
    // value equal to max_frame is not wrapped.
    current += float(elapsed_ms) / 1000.0f * fps;
    if(current > max_frame) {
        // Once past the end, as often as needed: after a long stall the
        // index must still land inside the animation.
        current = max_frame > 0 ? current - max_frame * std::ceil((current - max_frame) / max_frame) : 0;
    }
    return current;
}

// The fraction is dropped, so 30 fps ticks every 33 ms. Playback speed does not suffer, because
// the frame index follows elapsed time and not the number of ticks.
uint32_t lottie_service_timer_period(float fps) {
    // A frame rate above 1000 would give a period of 0, which a periodic
    // timer cannot have.
    return std::max<uint32_t>(1, uint32_t(1000.0f / fps));
}

void lottie_service_task_update(void* context) {
    auto* task = static_cast<LottieServiceTask*>(context);
    // A source that failed after the start left nothing to draw.
    if(!task->canvas_buf) return;
    // The unsigned difference below stays right across a wrap of the tick counter.
    uint32_t now = zelk_get_tick();
    task->current_frame =
        lottie_service_next_frame(task->current_frame, now - task->last_frame_time, task->fps, task->max_frame);
    task->last_frame_time = now;
    // Only the value given to the renderer is rounded. The stored index keeps its fraction, since
    // 33 ms at 30 fps advances 0.99 of a frame and rounding each step would add up to drift.
    lottie_renderer_set_frame(task->renderer, std::round(task->current_frame));
    lottie_renderer_draw(task->renderer);
    if(task->callback) task->callback(task->canvas_buf, task->callback_context);
}

// Public calls ---------------------------------------------------------------------

LottieServiceTask* lottie_service_task_alloc(LottieService* service, LottieServiceTaskCallback callback,
                                             void* context) {
    zelk_check(service);
    LottieServiceTask* task = nullptr;
    LottieServiceMessage message = {};
    message.type = LottieServiceRequestTypeAlloc;
    message.request.alloc = {callback, context};
    message.result.result_task = &task;
    // The handler fills in `task` on the service thread before this call returns.
    lottie_service_send_message(service, &message);
    return task;
}

void lottie_service_task_free(LottieServiceTask* task) {
    LottieServiceMessage message = task_message(task, LottieServiceRequestTypeFree, nullptr);
    // The owner is read before the message is sent; afterwards the task no longer exists.
    lottie_service_send_message(task->owner, &message);
}

bool lottie_service_task_set_source(LottieServiceTask* task, const char* path) {
    bool result = false;
    LottieServiceMessage message = task_message(task, LottieServiceRequestTypeSetSource, &result);
    message.request.set_source = {task, path};
    lottie_service_send_message(task->owner, &message);
    return result;
}

bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_json) {
    bool result = false;
    LottieServiceMessage message = task_message(task, LottieServiceRequestTypeOverrideSlot, &result);
    message.request.override_slot = {task, slot_json};
    lottie_service_send_message(task->owner, &message);
    return result;
}

bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* out) {
    // `out` is written only when a buffer exists; on false it keeps its old contents.
    zelk_check(out);
    bool result = false;
    LottieServiceMessage message = task_message(task, LottieServiceRequestTypeGetInfo, &result);
    message.request.get_info = {task, out};
    lottie_service_send_message(task->owner, &message);
    return result;
}

bool lottie_service_task_start(LottieServiceTask* task) {
    bool result = false;
    LottieServiceMessage message = task_message(task, LottieServiceRequestTypeStart, &result);
    lottie_service_send_message(task->owner, &message);
    return result;
}

// Service ---------------------------------------------------------------------------

LottieService* lottie_service_alloc() {
    // The deque member needs a real constructor, so the object is built in place on calloc memory;
    // lottie_service_free mirrors this with an explicit destructor call and free.
    auto* service = new(calloc(1, sizeof(LottieService))) LottieService;
    service->event_loop = zelk_event_loop_alloc();
    service->message_queue = zelk_message_queue_alloc(1, sizeof(LottieServiceMessage));
    zelk_event_loop_subscribe_message_queue(service->event_loop, service->message_queue, ZelkEventLoopEventIn,
                                            lottie_service_message_queue_callback, service);
    return service;
}

void lottie_service_free(LottieService* service) {
    // The queue leaves the loop before either is freed, so the loop never holds a freed queue.
    zelk_event_loop_unsubscribe(service->event_loop, service->message_queue);
    zelk_event_loop_free(service->event_loop);
    zelk_message_queue_free(service->message_queue);
    service->~LottieService();
    free(service);
}

int32_t lottie_srv(void* context) {
    (void)context;
    LottieService* service = lottie_service_alloc();
    // Published once the queue is subscribed. Requests sent before the loop runs wait in the
    // queue.
    zelk_record_create(RECORD_LOTTIE, service);
    zelk_event_loop_run(service->event_loop);
    // The record still points to the service, so a loop that ended would leave callers blocked for
    // good; crash instead.
    zelk_crash(nullptr);
}
