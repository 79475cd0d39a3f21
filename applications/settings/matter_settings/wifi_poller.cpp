/*
 * Runs a worker thread that reduces Wi-Fi readings to a two-value link state and passes each
 * change to a callback. Allocation starts the thread and waits for its first pass; from then on
 * the thread alternates between a reading and a timed wait that doubles as the stop signal. The
 * mutex covers the state, the callback and its context, which the setter and getter reach from
 * other threads.
 */
#include "wifi_poller.h"

#include <wifi.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>
#include <zelk/core/record.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/thread.h>

#define TAG "WifiPoller"

namespace {

constexpr uint32_t WifiPollerFlagStop = 1;
constexpr uint32_t kPollIntervalMs = 2000;
constexpr uint32_t kMutexWaitMs = 1000;
constexpr uint32_t kFirstReadingWaitMs = 1000;

}  // namespace

struct WifiPoller {
    ZelkThread* thread;
    ZelkMutex* mutex;
    ZelkSemaphore* first_reading;
    WifiPollerCallback callback;
    void* cb_context;
    WifiPollerState state;
};

namespace {

void poll_once(WifiPoller* poller, Wifi* wifi) {
    WifiInfo info = {};
    const WifiStatus status = wifi_get_info(wifi, &info);
    if(status != WifiStatusOk) {
        ZELK_LOG_E(TAG, "wifi_get_info_failed: %d", int(status));
        return;
    }
    // Anything but connected counts as Unknown, so moves between the other Wi-Fi states cause no
    // callback.
    const WifiPollerState state = info.state == WifiStateConnected ? WifiPollerStateLinkUp : WifiPollerStateUnknown;
    // A timeout here only delays a change: the stored state stays as it was, so a later pass finds
    // the same difference and reports it then.
    if(zelk_mutex_acquire(poller->mutex, kMutexWaitMs) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "State busy, reading dropped");
        return;
    }
    if(state != poller->state) {
        poller->state = state;
        // The callback must not call wifi_poller_get_state or wifi_poller_set_callback: both wait
        // without limit for the mutex held here.
        if(poller->callback) poller->callback(state, poller->cb_context);
    }
    zelk_mutex_release(poller->mutex);
}

int32_t poller_thread(void* context) {
    auto* poller = static_cast<WifiPoller*>(context);
    // The Wi-Fi service starts only once the co-processor answers: until then the poller keeps
    // asking, so that it never waits on a record that may not come while it is being stopped.
    Wifi* wifi = nullptr;
    bool first = true;
    while(true) {
        if(!wifi) wifi = static_cast<Wifi*>(zelk_record_try_open(RECORD_WIFI));
        if(wifi) poll_once(poller, wifi);
        // Released after the first pass even if it got no reading, so an absent service does not
        // hold up wifi_poller_alloc.
        if(first) {
            zelk_semaphore_release(poller->first_reading);
            first = false;
        }
        const uint32_t flags = zelk_thread_flags_wait(WifiPollerFlagStop, ZelkFlagWaitAny, kPollIntervalMs);
        // A timeout or error comes back in the same word as the flags, so it is ruled out before
        // the stop bit is tested.
        if(!(flags & ZelkFlagError) && (flags & WifiPollerFlagStop)) break;
    }
    if(wifi) zelk_record_close(RECORD_WIFI);
    return 0;
}

WifiPoller* checked(WifiPoller* poller) {
    zelk_check(poller);
    return poller;
}

}  // namespace

WifiPoller* wifi_poller_alloc() {
    auto* poller = new WifiPoller{};
    poller->mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
    poller->first_reading = zelk_semaphore_alloc(1, 0);
    poller->thread = zelk_thread_alloc_ex("SettingsWifiPoller", 2048, poller_thread, poller);
    // The thread uses the mutex and the semaphore at once, so both are created before it starts.
    zelk_thread_start(poller->thread);
    zelk_semaphore_acquire(poller->first_reading, kFirstReadingWaitMs);
    return poller;
}

void wifi_poller_free(WifiPoller* poller) {
    checked(poller);
    zelk_thread_flags_set(zelk_thread_get_id(poller->thread), WifiPollerFlagStop);
    zelk_thread_join(poller->thread);
    zelk_thread_free(poller->thread);
    zelk_semaphore_free(poller->first_reading);
    zelk_mutex_free(poller->mutex);
    delete poller;
}

// The current state is not replayed: a callback set while the link is already up hears nothing
// until it changes, so read the state separately.
void wifi_poller_set_callback(WifiPoller* poller, WifiPollerCallback callback, void* context) {
    checked(poller);
    zelk_check(zelk_mutex_acquire(poller->mutex, ZelkWaitForever) == ZelkStatusOk);
    poller->callback = callback;
    poller->cb_context = context;
    zelk_mutex_release(poller->mutex);
}

WifiPollerState wifi_poller_get_state(WifiPoller* poller) {
    checked(poller);
    zelk_check(zelk_mutex_acquire(poller->mutex, ZelkWaitForever) == ZelkStatusOk);
    const WifiPollerState state = poller->state;
    zelk_mutex_release(poller->mutex);
    return state;
}
