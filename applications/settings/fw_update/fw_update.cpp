// The firmware update settings ("fw_update", shown as "Firmware"): one scene that checks the update
// server (when Wi-Fi is up), tells whether a new version is there and, on Ok or Start, downloads it
// with its progress on both displays, checks its SHA-256, unpacks and prepares it and applies it,
// which resets the device into the update.
//
// The scene holds the updater's session from the download on. Leaving while the download runs
// aborts it and waits for the updater to end it before the session is let go, so that nobody else
// can start writing the bundle while this download still does.
//
// Threading: the updater's state callbacks (its own thread, or the thread reaper for a check's
// result) and the key callback (GUI thread) write the scene's texts and progress under the scene's
// lock and queue an event; the application thread reads them under the lock when it handles the
// event, and does every widget call under the GUI lock.
#include "fw_update_model.h"

#include <flex_box.h>
#include <flex_layout.h>
#include <image.h>
#include <label.h>
#include <progress_bar.h>
#include <settings_app_descriptor.h>
#include <settings_frame.h>
#include <updater.h>
#include <wifi.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>
#include <zelk/core/record.h>
#include <zelk/core/semaphore.h>

#define TAG "FwUpdate"

namespace {

constexpr char kAppId[] = "fw_update";
constexpr char kTitle[] = "Firmware";
constexpr char kFrontIcon[] = "/ext/apps_assets/fw_update/images/microchip_front_8x8.bin";
constexpr char kBackIcon[] = "/ext/apps_assets/fw_update/images/microchip_back_12x12.bin";
constexpr char kDownloadImage[] = "/ext/apps_assets/fw_update/images/download_12x12.bin";
constexpr Color kFrontText = {0xFF, 0xFF, 0xFF, 0xFF};
// The front matrix's width inside the scene's padding, and what "100%" and a gap take of it.
constexpr int32_t kFrontTextRoom = 68;
// While the percentage shows, the front status label shrinks to 68 - 22 = 46 so that the two do
// not overlap.
constexpr int32_t kFrontPercentRoom = 22;

// How long leaving waits for an aborted download to end (the download client gives up on a
// silent server after 30 s).
constexpr uint32_t kAbortWaitMs = 40000;

// AppEventAboutToExit goes to the frame's configuration. Its value 0 also serves
// update_state_callback() as the mark for having nothing to post, so no event of the scene may
// take that value.
enum : uint32_t {
    AppEventAboutToExit = 0,
    SceneEventBackPressed = 1,
    SceneEventUpdateStatus = 2,
    SceneEventDownloadStarted = 3,
    SceneEventDownloadDone = 4,
    SceneEventInstallationStarted = 5,
    SceneEventErrorOccurred = 6,
};

// The scene allocates the strings on enter and frees them on exit. The URL, the hash and the new
// version are filled from the updater's check result and mean something only while is_new_version
// is set, which is what the download and the hash check test first.
struct FirmwareUpdateInfo {
    ZelkString* fw_url;
    ZelkString* fw_sha256;
    ZelkString* new_fw_version;
    ZelkString* fw_current_version;
    bool is_new_version;
};

// What the widgets show now: a text set again would start its marquee over, so that one
// refreshed on every progress report would never run round.
struct Shown {
    bool drawn;
    bool progress_visible;
    uint8_t progress;
};

// The lock guards what the callbacks share with the application thread: fw_status, progress_value,
// download_running and the check's results in fw_info. The widgets, shown, shown_status and
// update_in_progress are used without it, by the application thread alone. The current version is
// set before any callback is registered and not changed afterwards.
struct SettingsSceneFwUpdate {
    Label* label_status_back;
    Label* label_status_back_percent;
    Image* image_back;
    ProgressBar* bar_back;
    Label* label_fw_name_download;
    Label* label_fw_current_version;
    Label* label_status_front;
    Label* label_status_front_percent;
    ProgressBar* bar_front;
    FlexLayout* back_column;
    FlexBox* back_box;
    FlexLayout* front_column;
    Widget* front_box;
    uint8_t progress_value;
    Updater* updater;
    ZelkStateSub* update_state_subscription;
    ZelkStateSub* update_check_subscription;
    ZelkString* fw_status;
    FirmwareUpdateInfo fw_info;
    bool update_in_progress;  // this scene holds the updater's session
    bool download_running;    // a download of this scene has not ended yet
    Shown shown;
    ZelkString* shown_status;
    ZelkMutex* lock;
    ZelkSemaphore* download_ended;
};

struct FwUpdate {
    SettingsFrame frame;
};

const SettingsFrameConfig kFrame = {
    .log_tag = TAG,
    .input_queue_size = 8,
    .event_queue_size = 8,
    .about_to_exit_event = AppEventAboutToExit,
};

FwUpdate* app_of(void* context) { return settings_app_of<FwUpdate>(context); }

SettingsSceneFwUpdate* scene_data(FwUpdate* app) { return settings_scene_data<SettingsSceneFwUpdate>(app->frame, 0); }

// Holds the scene's lock for a block. set_status() takes the lock itself, so it is not to be
// called while a Locked is alive; code already inside such a block writes fw_status directly. The
// GUI lock must not be taken inside one either: refresh_locked() takes the two in the opposite
// order, and the pair could deadlock.
class Locked {
public:
    explicit Locked(SettingsSceneFwUpdate* data) : lock_(data->lock) {
        zelk_check(zelk_mutex_acquire(lock_, ZelkWaitForever) == ZelkStatusOk);
    }
    ~Locked() { zelk_mutex_release(lock_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    ZelkMutex* lock_;
};

void post(FwUpdate* app, uint32_t event) {
    // The frame drops an event only when its queue is full; this scene never queues more than a
    // few at once.
    if(!settings_frame_post(&app->frame, event)) ZELK_LOG_W(TAG, "Event %lu dropped", (unsigned long)event);
}

void set_status(SettingsSceneFwUpdate* data, const char* text) {
    Locked locked(data);
    zelk_string_set_str(data->fw_status, text);
}

// ---- Updater callbacks (updater thread) ----

void check_state_callback(const void* value, void* context) {
    FwUpdate* app = app_of(context);
    SettingsSceneFwUpdate* data = scene_data(app);
    const auto* state = static_cast<const UpdaterCheckState*>(value);
    // Only the stop event carries a result; the others would be read as one.
    if(state->event != UpdaterCheckEventStop) return;
    {
        Locked locked(data);
        // Cleared first and set again only after the updater has filled in the strings, so a
        // failed or empty check leaves start_download() with nothing to start.
        data->fw_info.is_new_version = false;
        switch(state->result) {
        case UpdaterCheckResultNotAvailable: zelk_string_set_str(data->fw_status, "No new version"); break;
        case UpdaterCheckResultFailure: zelk_string_set_str(data->fw_status, "Error checking update"); break;
        case UpdaterCheckResultAvailable: {
            // The structure only lends the scene's own strings to the updater, which writes the
            // version, URL and hash straight into them. That is why the call is made with the
            // scene's lock held.
            UpdateCheckInfo info = {};
            info.version = data->fw_info.new_fw_version;
            info.url = data->fw_info.fw_url;
            info.sha256 = data->fw_info.fw_sha256;
            updater_get_check_info(data->updater, &info);
            zelk_string_set_str(data->fw_status, "New version, press OK to update");
            data->fw_info.is_new_version = true;
            break;
        }
        default: break;
        }
    }
    post(app, SceneEventUpdateStatus);
}

// Turns an updater state into a text and at most one event. A change of detail is taken whatever
// the action, so the texts of unpacking and preparing also reach the screen. Apart from that, only
// the progress and the end of a download count, and other states pass without an event.
void update_state_callback(const void* value, void* context) {
    FwUpdate* app = app_of(context);
    SettingsSceneFwUpdate* data = scene_data(app);
    const auto* state = static_cast<const UpdaterUpdateState*>(value);
    uint32_t event = 0;
    bool ended = false;
    {
        Locked locked(data);
        if(state->event == UpdaterUpdateEventDetailChange) {
            zelk_string_set_str(data->fw_status, state->detail);
            event = SceneEventUpdateStatus;
        } else if(state->action == UpdaterUpdateActionDownload && state->event == UpdaterUpdateEventActionProgress) {
            data->progress_value =
                fw_update_progress_percent(state->as_download.received_size, state->as_download.total_size);
            fw_update_download_text(data->fw_status, state->as_download.speed_bytes_per_sec,
                                    state->as_download.received_size, state->as_download.total_size);
            event = SceneEventUpdateStatus;
        } else if(state->action == UpdaterUpdateActionDownload && state->event == UpdaterUpdateEventActionDone) {
            // Remembers whether this scene was waiting for the download before the flag is
            // cleared. A done state that arrives with no download running must not release the
            // semaphore, or a later exit would take that count for the end of its own download.
            ended = data->download_running;
            data->download_running = false;
            if(state->status == UpdaterStatusOk) {
                zelk_string_set_str(data->fw_status, "Checking sha256...");
                event = SceneEventDownloadDone;
            } else {
                zelk_string_printf(data->fw_status, "Download failed: %s", updater_get_status_string(state->status));
                event = SceneEventErrorOccurred;
            }
        }
    }
    if(ended) zelk_semaphore_release(data->download_ended);
    if(event != 0) post(app, event);
}

// ---- Keys (GUI thread) ----

bool input_callback(const InputEvent* event, void* context) {
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
    FwUpdate* app = app_of(context);
    SettingsSceneFwUpdate* data = scene_data(app);
    {
        Locked locked(data);
        // Clears what an earlier attempt left behind, so the bars stay hidden until the new
        // download reports progress.
        data->progress_value = 0;
    }
    post(app, SceneEventDownloadStarted);
    return true;
}

// ---- The widgets ----

Label* label_in(Widget* parent, const char* text, Align align) {
    Label* label = label_alloc(parent);
    label_set_text(label, text);
    widget_set_align(label_get_base(label), align);
    return label;
}

// A text wider than its room runs round in it.
void runs_round(Label* label) {
    widget_set_width(label_get_base(label), LV_PCT(100));
    label_set_long_content_mode(label, LabelLongContentModeScrollCircular, 0);
}

// Builds, from top to bottom, a box with the image, status and percentage, then the progress bar,
// then two small lines of text. Runs under the GUI lock, and needs fw_current_version already set
// because that line is formatted once, here.
void build_back(FwUpdate* app, SettingsSceneFwUpdate* data) {
    data->back_column = flex_layout_alloc(app->frame.back_scene_window, FlexLayoutTypeColumn);
    Widget* column = flex_layout_get_base(data->back_column);
    widget_set_padding(column, 7, 7, 5, 6);
    flex_layout_set_spacing(data->back_column, 7);

    data->back_box = flex_box_alloc(column);
    Widget* box = flex_box_get_base(data->back_box);
    widget_set_height_content(box);
    data->image_back = image_alloc(box);
    image_set_source(data->image_back, kDownloadImage);
    widget_set_align(image_get_base(data->image_back), AlignLeftMid);
    data->label_status_back = label_in(box, "", AlignLeftMid);
    widget_set_pos(label_get_base(data->label_status_back), 16, 0);
    data->label_status_back_percent = label_in(box, "0%", AlignRightMid);

    data->bar_back = progress_bar_alloc(column);
    widget_set_height(progress_bar_get_base(data->bar_back), 4);

    // This label shows the scene's status line: refresh_locked() copies fw_status into it, be it a
    // check result, the download's figures or an error.
    data->label_fw_name_download = label_in(column, "Checking for update...", AlignLeftMid);
    label_set_text_font_size(data->label_fw_name_download, LabelFontSizeSmall);
    runs_round(data->label_fw_name_download);
    data->label_fw_current_version = label_in(column, "", AlignLeftMid);
    label_set_text_font_size(data->label_fw_current_version, LabelFontSizeSmall);
    label_set_text_fmt(data->label_fw_current_version, "Current version: %s",
                       zelk_string_get_cstr(data->fw_info.fw_current_version));
    runs_round(data->label_fw_current_version);
}

void build_front(FwUpdate* app, SettingsSceneFwUpdate* data) {
    data->front_column = flex_layout_alloc(app->frame.front_scene_window, FlexLayoutTypeColumn);
    Widget* column = flex_layout_get_base(data->front_column);
    widget_set_padding(column, 2, 2, 1, 2);
    flex_layout_set_spacing(data->front_column, 2);

    // The status runs round in the room the percentage leaves it: the matrix is narrower than
    // "Downloading" and "100%" side by side.
    data->front_box = widget_alloc(column);
    // The box takes the height that the 4 pixel bar and the spacing leave in the column.
    flex_layout_set_child_widget_grow(data->front_column, data->front_box, 1);
    data->label_status_front = label_in(data->front_box, "", AlignLeftMid);
    label_set_text_color(data->label_status_front, kFrontText);
    label_set_long_content_mode(data->label_status_front, LabelLongContentModeScrollCircular, 0);
    widget_set_width(label_get_base(data->label_status_front), kFrontTextRoom);
    // This text is replaced before it can be seen: the first refresh, still under the same GUI
    // lock, empties and hides the percentage and gives the status label the whole width.
    data->label_status_front_percent = label_in(data->front_box, "See back screen", AlignRightMid);
    label_set_text_color(data->label_status_front_percent, kFrontText);

    data->bar_front = progress_bar_alloc(column);
    widget_set_height(progress_bar_get_base(data->bar_front), 4);
}

// Under the GUI lock.
void refresh_locked(SettingsSceneFwUpdate* data) {
    ZelkString* status = zelk_string_alloc();
    uint8_t progress;
    {
        Locked locked(data);
        zelk_string_set(status, data->fw_status);
        progress = data->progress_value;
    }
    // Progress 0 stands for no download to show. A download that has just begun therefore appears
    // only as text until it reaches its first whole percent.
    const bool visible = progress > 0;
    Shown& now = data->shown;
    // Layout, font and fixed texts change only when the progress appears or disappears. On the
    // first call drawn is still false, which forces every part to be set once.
    if(!now.drawn || now.progress_visible != visible) {
        widget_set_visible(progress_bar_get_base(data->bar_front), visible);
        widget_set_visible(progress_bar_get_base(data->bar_back), visible);
        widget_set_visible(label_get_base(data->label_status_front_percent), visible);
        widget_set_visible(label_get_base(data->label_status_back_percent), visible);
        widget_set_width(label_get_base(data->label_status_front),
                         visible ? kFrontTextRoom - kFrontPercentRoom : kFrontTextRoom);
        label_set_text(data->label_status_front, visible ? "Downloading" : "See back screen");
        if(visible) label_set_text(data->label_status_back, "Downloading");
        if(!visible) label_set_text(data->label_status_front_percent, "");
        // The progress line changes too often to run round: it is set in the narrowest font, in
        // which that of a large bundle (" 2048.00 kB/s, 10240kB/20480kB") fits the display.
        if(visible) {
            label_set_font(data->label_fw_name_download, GuiFontTiny6);
        } else {
            label_set_text_font_size(data->label_fw_name_download, LabelFontSizeSmall);
        }
    }
    // When the progress appears, this block runs as well: going from 0 to 7, both the visibility
    // and the number differ, so the percentages are filled in the same call. Going back to 0, the
    // front label stays empty as set above.
    if(!now.drawn || now.progress != progress) {
        progress_bar_set_value(data->bar_front, progress);
        progress_bar_set_value(data->bar_back, progress);
        if(visible) label_set_text_fmt(data->label_status_front_percent, "%d%%", progress);
        label_set_text_fmt(data->label_status_back_percent, "%d%%", progress);
    }
    if(!now.drawn || !zelk_string_equal(status, data->shown_status)) {
        label_set_text(data->label_fw_name_download, zelk_string_get_cstr(status));
        zelk_string_set(data->shown_status, status);
    }
    // Recorded last, since the comparisons above need the values of the previous call.
    now = {true, visible, progress};
    zelk_string_free(status);
}

void refresh(FwUpdate* app) {
    gui_lock(app->frame.gui);
    refresh_locked(scene_data(app));
    gui_unlock(app->frame.gui);
}

// ---- Steps (application thread) ----

void start_download(FwUpdate* app, SettingsSceneFwUpdate* data) {
    ZelkString* url = zelk_string_alloc();
    bool ready;
    {
        Locked locked(data);
        ready = data->fw_info.is_new_version && !zelk_string_empty(data->fw_info.fw_url);
        zelk_string_set(url, data->fw_info.fw_url);
    }
    if(ready) {
        const UpdaterStatus status = updater_session_start(data->updater);
        if(status != UpdaterStatusOk) {
            {
                Locked locked(data);
                zelk_string_printf(data->fw_status, "Update failed: %s", updater_get_status_string(status));
            }
            post(app, SceneEventUpdateStatus);
        } else {
            // From here on the session belongs to the scene. It is kept after a failed download or
            // a wrong hash too, and fw_update_exit() gives it back.
            data->update_in_progress = true;
            {
                Locked locked(data);
                // Must be set before the download is started. The updater reports from its own
                // thread, and if the done state came first, it would find the flag false and
                // release nothing; the flag set afterwards would then make leaving wait the full
                // 40 s for an end already past.
                data->download_running = true;
            }
            // The outcome is not taken from this call: progress and the end arrive through
            // update_state_callback().
            updater_download(data->updater, zelk_string_get_cstr(url), nullptr, false);
        }
    }
    zelk_string_free(url);
}

// Compares the downloaded bundle with the hash from the check result and queues either the
// installation or the error. The download was started with a null path, so this relies on that
// meaning the default bundle path used here.
void check_sha(FwUpdate* app, SettingsSceneFwUpdate* data) {
    ZelkString* sha = zelk_string_alloc();
    bool ready;
    {
        Locked locked(data);
        ready = data->fw_info.is_new_version;
        zelk_string_set(sha, data->fw_info.fw_sha256);
    }
    if(ready) {
        // The bundle is not unpacked before it proves to be the one the server named.
        const bool matches = updater_verify_bundle_sha(data->updater, UPDATER_DEFAULT_BUNDLE_PATH,
                                                       zelk_string_get_cstr(sha), true) == UpdaterStatusOk;
        if(matches) {
            ZELK_LOG_I(TAG, "Bundle SHA-256 verified: installing");
        } else {
            ZELK_LOG_E(TAG, "Bundle SHA-256 mismatch");
        }
        // The text is set before the event is posted, because the handler of either event starts
        // by refreshing the screen from it.
        set_status(data, matches ? "Installing..." : "Error: sha256 mismatch");
        post(app, matches ? SceneEventInstallationStarted : SceneEventErrorOccurred);
    }
    zelk_string_free(sha);
}

// After a download the scene already holds the session, so none is opened or stopped here;
// otherwise the function brackets its work with one of its own. The steps are chained: a bundle
// that fails to unpack is not prepared, and one that fails to prepare is not applied.
void install(SettingsSceneFwUpdate* data) {
    const bool own_session = !data->update_in_progress;
    if(own_session && updater_session_start(data->updater) != UpdaterStatusOk) return;
    if(updater_unpack(data->updater, nullptr, nullptr, nullptr, true) == UpdaterStatusOk &&
       updater_installation_prepare(data->updater, nullptr, true) == UpdaterStatusOk) {
        updater_installation_apply(data->updater, false);
    }
    if(own_session) updater_session_stop(data->updater);
}

// ---- The scene ----

void fw_update_enter(void* context) {
    FwUpdate* app = app_of(context);
    SettingsSceneFwUpdate* data = scene_data(app);
    // The updater, lock, semaphore and strings all have to exist before the key callback and the
    // subscriptions below, since those use them from other threads.
    data->updater = static_cast<Updater*>(zelk_record_open(RECORD_UPDATER));
    data->lock = zelk_mutex_alloc(ZelkMutexTypeNormal);
    // Holds at most one count and starts empty, so that a wait in fw_update_exit() lasts until a
    // download's done state has been seen.
    data->download_ended = zelk_semaphore_alloc(1, 0);
    data->fw_status = zelk_string_alloc_set_str("Checking for update...");
    data->shown_status = zelk_string_alloc();
    data->fw_info.fw_url = zelk_string_alloc();
    data->fw_info.fw_sha256 = zelk_string_alloc();
    data->fw_info.new_fw_version = zelk_string_alloc();
    data->fw_info.fw_current_version = zelk_string_alloc_set_str(updater_get_active_version());
    data->progress_value = 0;

    gui_lock(app->frame.gui);
    // A key pressed from now on is only queued and handled after enter has returned, so the
    // callback may be registered before the widgets are built.
    gui_layer_add_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), input_callback, app);
    build_back(app, data);
    build_front(app, data);
    refresh_locked(data);  // no frame shows the widgets before they hold the scene's texts
    gui_unlock(app->frame.gui);

    data->update_in_progress = false;
    // Subscribed before the check is started, so that its result is not missed. The callbacks
    // touch no widgets; they change the shared values and queue a refresh.
    data->update_state_subscription =
        zelk_state_subscribe(updater_get_update_state(data->updater), update_state_callback, app);
    data->update_check_subscription =
        zelk_state_subscribe(updater_get_check_state(data->updater), check_state_callback, app);

    WifiInfo info = {};
    Wifi* wifi = static_cast<Wifi*>(zelk_record_open(RECORD_WIFI));
    // Both conditions count: the state is looked at only when the query itself succeeded.
    const bool connected = wifi_get_info(wifi, &info) == WifiStatusOk && info.state == WifiStateConnected;
    zelk_record_close(RECORD_WIFI);
    if(connected) {
        ZELK_LOG_I(TAG, "Version %s: checking for update", zelk_string_get_cstr(data->fw_info.fw_current_version));
        updater_check_for_update(data->updater);
    } else {
        ZELK_LOG_I(TAG, "Version %s: no Wi-Fi, no check", zelk_string_get_cstr(data->fw_info.fw_current_version));
        // No check runs, so is_new_version stays false and Ok starts nothing on this visit to the
        // scene.
        set_status(data, "No WiFi connection");
        post(app, SceneEventUpdateStatus);
    }
}

bool fw_update_event(const SceneManagerEvent* event, void* context) {
    FwUpdate* app = app_of(context);
    SettingsSceneFwUpdate* data = scene_data(app);
    if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(kAppId);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    // An update that goes well passes through here as DownloadStarted, a series of UpdateStatus,
    // DownloadDone and InstallationStarted. Each step queues the next, so the texts in between get
    // drawn.
    switch(event->event) {
    case SceneEventBackPressed: return scene_manager_handle_back_event(app->frame.scene_manager);
    case SceneEventUpdateStatus:
    // An error needs no more than a refresh, because whoever posted the event has already put its
    // text into fw_status.
    case SceneEventErrorOccurred: refresh(app); return true;
    case SceneEventDownloadStarted: start_download(app, data); return true;
    case SceneEventDownloadDone:
        // Drawn first, because the hash check keeps this thread busy and "Checking sha256..."
        // could not appear until it was over.
        refresh(app);
        check_sha(app, data);
        return true;
    case SceneEventInstallationStarted:
        // Likewise shows "Installing..." before the unpacking occupies this thread.
        refresh(app);
        install(data);
        return true;
    default: return false;
    }
}

// Undoes enter: first the keys and the widgets, then the download, the subscriptions and the
// session, and last the memory that the callbacks use.
void fw_update_exit(void* context) {
    FwUpdate* app = app_of(context);
    SettingsSceneFwUpdate* data = scene_data(app);
    gui_lock(app->frame.gui);
    gui_layer_remove_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), input_callback);
    // Children are freed before the box or column that holds them.
    label_free(data->label_status_back);
    label_free(data->label_status_back_percent);
    image_free(data->image_back);
    flex_box_free(data->back_box);
    progress_bar_free(data->bar_back);
    label_free(data->label_fw_name_download);
    label_free(data->label_fw_current_version);
    flex_layout_free(data->back_column);
    label_free(data->label_status_front);
    label_free(data->label_status_front_percent);
    widget_free(data->front_box);
    progress_bar_free(data->bar_front);
    flex_layout_free(data->front_column);
    gui_unlock(app->frame.gui);

    bool running;
    {
        Locked locked(data);
        // Only copied under the lock. Waiting with the lock held would block
        // update_state_callback(), which needs it to record the end and release the semaphore, and
        // the wait would run into its timeout.
        running = data->download_running;
    }
    if(running) {
        // The bundle is the download's until it has ended: the session goes only then.
        ZELK_LOG_I(TAG, "Leaving during the download: aborting it");
        updater_abort_download(data->updater);
        if(zelk_semaphore_acquire(data->download_ended, kAbortWaitMs) != ZelkStatusOk) {
            ZELK_LOG_E(TAG, "The aborted download did not end in time");
        }
    }
    // Comes after the wait, since it is the update subscription that reports the download's end,
    // and before the strings, semaphore and lock are freed, since the callbacks use them.
    zelk_state_unsubscribe(data->update_state_subscription);
    zelk_state_unsubscribe(data->update_check_subscription);
    // Stops the session only if this scene started it, so that one held by another user of the
    // updater is left alone.
    if(data->update_in_progress) updater_session_stop(data->updater);
    data->update_in_progress = false;
    zelk_record_close(RECORD_UPDATER);
    zelk_string_free(data->fw_status);
    zelk_string_free(data->shown_status);
    zelk_string_free(data->fw_info.fw_url);
    zelk_string_free(data->fw_info.fw_sha256);
    zelk_string_free(data->fw_info.new_fw_version);
    zelk_string_free(data->fw_info.fw_current_version);
    zelk_semaphore_free(data->download_ended);
    zelk_mutex_free(data->lock);
    *data = {};
}

const Scene fw_update_scene = {fw_update_enter, fw_update_exit, fw_update_event, sizeof(SettingsSceneFwUpdate)};
const SceneArray fw_update_scenes[] = {&fw_update_scene};

}  // namespace

int32_t fw_update_entry(void* arg) {
    if(settings_app_descriptor_is_descriptor(arg)) {
        settings_app_descriptor_set(static_cast<SettingsAppDescriptor*>(arg), kTitle, kFrontIcon, kBackIcon);
        return 0;
    }
    auto* app = new FwUpdate{};
    settings_frame_init(&app->frame, &kFrame, fw_update_scenes, 1, app);
    gui_lock(app->frame.gui);
    nav_bar_push_location(app->frame.back_nav_bar, "FW UPDATE");
    gui_unlock(app->frame.gui);
    scene_manager_next_scene(app->frame.scene_manager, 0);
    settings_frame_run(&app->frame);
    // Taking the frame down runs the scene's exit if the scene is still active, so this can last
    // as long as the wait for an aborted download. The application has to outlive it.
    settings_frame_deinit(&app->frame);
    delete app;
    return 0;
}
