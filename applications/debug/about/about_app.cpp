// "About": the version record (firmware version, git branch and commit, build
// date) in a window on each display that Up and Down scroll; short Back exits.
#include <debug_app.h>
#include <version/version.h>

#include <zelk/core/check.h>

#include <cstdint>

namespace {

struct About {
    DebugApp* app;
    Widget* window[GuiDisplayIdMax];
};

uint32_t key_map(const InputEvent* event, bool*, void*) {
    return event->key == InputKeyBack && event->type == InputTypeShort ? 0 : kDebugAppNoEvent;
}

void on_event(uint32_t, void* context) { debug_app_exit(static_cast<About*>(context)->app); }

}  // namespace

int32_t about_app(void*) {
    About about = {};
    about.app = debug_app_alloc(16, 1, key_map, on_event, &about);
    const Version* version = version_get();
    Gui* gui = debug_app_get_gui(about.app);
    gui_lock(gui);
    for(int d = 0; d < GuiDisplayIdMax; ++d) {
        const auto display = static_cast<GuiDisplayId>(d);
        Widget* window = widget_alloc(debug_app_get_root(about.app, display));
        widget_set_scrollbar_mode(window, WidgetScrollBarModeAuto);
        Label* label = label_alloc(window);
        label_set_line_spacing(label, 2);
        // The front matrix is 72 pixels wide: long values go on to the next
        // line there, and the window scrolls to them.
        if(display == GuiDisplayIdFront) {
            widget_set_width(label_get_base(label), GUI_FRONT_WIDTH);
            label_set_long_content_mode(label, LabelLongContentModeWrap, 0);
        }
        label_set_text_fmt(label, "Firmware version:\n %s\nGit branch:\n %s\nGit commit:\n %s\nBuild date:\n %s",
                           version_get_version(version), version_get_gitbranch(version), version_get_githash(version),
                           version_get_builddate(version));
        about.window[d] = window;
    }
    gui_unlock(gui);

    debug_app_run(about.app);

    gui_lock(gui);
    for(Widget* window : about.window) widget_free(window);
    gui_unlock(gui);
    debug_app_free(about.app);
    return 0;
}
