/*
 * Puts the back display to sleep, starts a one-shot animation on the front display's main layer,
 * then blocks its own thread on a flag. The exit signal's callback sets that flag, and the code
 * after the wait undoes the setup.
 */
#include "soft_off_app.h"

#include <anim_image.h>
#include <back_display.h>
#include <gui.h>

#include <zelk/core/check.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

namespace {

constexpr char kAnimation[] = "/ext/apps_assets/soft_off/animations/turn_off_72x16.anim";
constexpr uint32_t kFlagExit = 1;

bool signal_callback(uint32_t signal, void*, void* context) {
    if(signal != ZelkSignalExit) return false;
    // The context is the waiting thread's id, passed as a pointer when the callback was
    // registered.
    zelk_check(!(zelk_thread_flags_set(static_cast<ZelkThreadId>(context), kFlagExit) & ZelkFlagError));
    return true;
}

}  // namespace

int32_t soft_off_app(void* arg) {
    (void)arg;
    auto* gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    auto* back_display = static_cast<BackDisplaySrv*>(zelk_record_open(RECORD_BACK_DISPLAY));
    back_display_sleep_mode(back_display, true);
    ZelkThread* thread = zelk_thread_get_current();
    zelk_thread_set_signal_callback(thread, signal_callback, zelk_thread_get_current_id());

    // The lock covers changes to the widget tree only. Keeping it through the endless wait below
    // would shut other users out of the GUI.
    gui_lock(gui);
    AnimImage* animation =
        anim_image_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
    widget_set_align(anim_image_get_base(animation), AlignCenter);
    anim_image_set_source(animation, kAnimation);
    anim_image_set_loop(animation, false);
    gui_unlock(gui);

    zelk_thread_flags_wait(kFlagExit, ZelkFlagWaitAny, ZelkWaitForever);
    zelk_thread_set_signal_callback(thread, nullptr, nullptr);
    gui_lock(gui);
    anim_image_free(animation);
    gui_unlock(gui);
    back_display_sleep_mode(back_display, false);
    zelk_record_close(RECORD_BACK_DISPLAY);
    zelk_record_close(RECORD_GUI);
    return 0;
}
