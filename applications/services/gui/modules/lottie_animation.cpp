/*
 * Plays an animation by copying frames from the Lottie thread into a buffer that a library canvas
 * displays. The buffer and its size are shared by both threads and guarded by the GUI lock.
 * Allocation opens the service record and creates the task; setting a source loads the file, sizes
 * the buffer from the task's information, attaches it to the canvas and starts playback. Deletion
 * stops the task before it releases the record and the buffer.
 */
#include "lottie_animation.h"

#include <lottie_service.h>
#include <zelk/core/check.h>
#include <zelk/core/mutex.h>
#include <zelk/core/record.h>

#include <cstring>

#include "widget_class.h"

struct LottieAnimation {
    Widget base;
    lv_obj_t* canvas;
    uint32_t* canvas_buf;
    size_t canvas_buf_size;
    LottieServiceTask* lottie_task;
};

namespace {

// How long a frame waits for the GUI lock before it is dropped: the Lottie thread must go on to
// its next frame.
constexpr uint32_t kLockWaitTicks = 16;

void lottie_animation_destructor(const lv_obj_class_t*, lv_obj_t* obj);

const lv_obj_class_t lottie_animation_class =
    widget_module_class("widget-lottie-animation", sizeof(LottieAnimation), LV_SIZE_CONTENT, LV_SIZE_CONTENT,
                        {nullptr, lottie_animation_destructor});

// On the Lottie thread.
void frame_callback(const void* frame, void* context) {
    auto* l = static_cast<LottieAnimation*>(context);
    ZelkMutex* gui_lock = *lv_lock_get_mutex();
    // The wait must stay bounded: the destructor holds this lock while it waits for the Lottie
    // thread, so an endless wait here would deadlock.
    if(zelk_mutex_acquire(gui_lock, kLockWaitTicks) != ZelkStatusOk) return;
    if(l->canvas_buf) {
        // The copy is made under the lock, so the GUI does not draw a half-written frame. The
        // library cannot see the memory change, hence the invalidation that follows.
        std::memcpy(l->canvas_buf, frame, l->canvas_buf_size);
        lv_obj_invalidate(&l->base.base);
    }
    zelk_mutex_release(gui_lock);
}

void lottie_animation_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* l = reinterpret_cast<LottieAnimation*>(obj);
    // Waits for the service, whose frame in flight gives up on the GUI lock this thread holds;
    // no frame follows.
    lottie_service_task_free(l->lottie_task);
    l->lottie_task = nullptr;
    zelk_record_close(RECORD_LOTTIE);
    // The canvas, a child of this object, is already deleted and the task has ended, so neither
    // side uses the buffer any more.
    lv_free(l->canvas_buf);
    l->canvas_buf = nullptr;
}

LottieAnimation* checked(LottieAnimation* lottie_animation) {
    zelk_check(lottie_animation);
    return lottie_animation;
}

}  // namespace

LottieAnimation* lottie_animation_alloc(Widget* parent) {
    auto* l = reinterpret_cast<LottieAnimation*>(widget_create_object(&lottie_animation_class, parent));
    lv_obj_remove_flag(&l->base.base, LV_OBJ_FLAG_SCROLLABLE);
    l->canvas = lv_canvas_create(&l->base.base);
    auto* service = static_cast<LottieService*>(zelk_record_open(RECORD_LOTTIE));
    l->lottie_task = lottie_service_task_alloc(service, frame_callback, l);
    return l;
}

void lottie_animation_free(LottieAnimation* lottie_animation) {
    widget_delete_object(&checked(lottie_animation)->base.base);
}

Widget* lottie_animation_get_base(LottieAnimation* lottie_animation) { return &checked(lottie_animation)->base; }

bool lottie_animation_set_source(LottieAnimation* lottie_animation, const char* file_path) {
    LottieAnimation* l = checked(lottie_animation);
    zelk_check(file_path);
    if(!lottie_service_task_set_source(l->lottie_task, file_path)) return false;
    LottieServiceTaskInfo info;
    if(!lottie_service_task_get_info(l->lottie_task, &info)) return false;
    // A failure before this point leaves the former buffer and picture in place. From here the old
    // address may be invalid, so the caller must hold the GUI lock until the canvas has the new
    // one. The zeros show as transparent until the first frame arrives.
    l->canvas_buf = static_cast<uint32_t*>(lv_realloc(l->canvas_buf, info.canvas_buf_size));
    std::memset(l->canvas_buf, 0, info.canvas_buf_size);
    l->canvas_buf_size = info.canvas_buf_size;
    lv_canvas_set_buffer(l->canvas, l->canvas_buf, info.canvas_width, info.canvas_height, LV_COLOR_FORMAT_ARGB8888);
    // Set after the buffer, because attaching one rebuilds the header. White at alpha 128 arrives
    // with its colour already at 128; without the flag, blending would scale it again to about 64
    // and darken soft edges.
    lv_canvas_get_draw_buf(l->canvas)->header.flags |= LV_IMAGE_FLAGS_PREMULTIPLIED;
    return lottie_service_task_start(l->lottie_task);
}

bool lottie_animation_override_slot(LottieAnimation* lottie_animation, const char* slot_str) {
    LottieAnimation* l = checked(lottie_animation);
    zelk_check(slot_str);
    return lottie_service_task_override_slot(l->lottie_task, slot_str);
}
