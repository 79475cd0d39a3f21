// Serial control: the six port handles, the log's port, and the thread
// "SerialControlDriver" that runs acquisition, release and log changes.
//
// The log is routed to USART6 at 230400 baud already in the early init
// (zelk_hal_serial_control_init_early), so that the hardware-layer lines
// logged before the start-up thread configures logging reach the port as
// well; the start-up thread's own configuration then finds the log already
// on that port and keeps it there.
#include "zelk_hal_serial.h"

#include <zelk/core/api_lock.h>
#include <zelk/core/check.h>
#include <zelk/core/event_flag.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/thread.h>

namespace {

constexpr uint32_t kEarlyLogBaud = 230400;

typedef enum {
    ZelkHalSerialControlMessageTypeStop = 0,
    ZelkHalSerialControlMessageTypeAcquire = 1,
    ZelkHalSerialControlMessageTypeRelease = 2,
    ZelkHalSerialControlMessageTypeIsBusy = 3,
    ZelkHalSerialControlMessageTypeLogging = 4,
} ZelkHalSerialControlMessageType;

// The pointers lead to variables of the thread that posted the message. They stay valid because
// that thread waits in `call` until the handler has run.
typedef struct {
    ZelkHalSerialControlMessageType type;
    ZelkApiLock api_lock;
    void* input;
    void* output;
} ZelkHalSerialControlMessage;
static_assert(sizeof(ZelkHalSerialControlMessage) <= 32);

struct LoggingConfig {
    ZelkHalSerialId id;
    uint32_t baud_rate;
};

typedef struct {
    ZelkHalSerialHandle handles[ZelkHalSerialIdMax];
    ZelkMessageQueue* queue;
    ZelkThread* thread;
    // The port wanted for the log, kept even while the log cannot have it; `ZelkHalSerialIdMax`
    // means none.
    ZelkHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    ZelkLogHandler log_handler;
    // The port the log is on right now, null while it is detached. It differs from the configured
    // port while someone else holds that one.
    ZelkHalSerialHandle* log_serial;
    bool running;
} ZelkHalSerialControl;

ZelkHalSerialControl s_control;
bool s_created = false;

void log_output(const uint8_t* data, size_t size, void* context) {
    auto* control = static_cast<ZelkHalSerialControl*>(context);
    if(control->log_serial && size > 0) zelk_hal_serial_tx(control->log_serial, data, size, ZelkWaitForever);
}

// Runs its body once. The later init would otherwise clear the log configuration that the early
// init has stored and put in use.
void create_state() {
    if(s_created) return;
    for(uint32_t i = 0; i < ZelkHalSerialIdMax; ++i) s_control.handles[i] = {(ZelkHalSerialId)i, false};
    s_control.log_config_serial_id = ZelkHalSerialIdMax;
    s_control.log_handler = {log_output, &s_control};
    s_created = true;
}

// The handler goes first, so that no log line is sent to a port that is being shut down. The
// configuration stays, which lets `log_attach` restore the log later.
void log_detach() {
    if(!s_control.log_serial) return;
    zelk_log_remove_handler(s_control.log_handler);
    ZelkHalSerialHandle* h = s_control.log_serial;
    s_control.log_serial = nullptr;
    zelk_hal_serial_deinit(h);
}

// Does nothing when no port is configured, when the port is held by a user, or when the log is
// already attached. Callers may therefore try it without checking first.
void log_attach() {
    ZelkHalSerialId id = s_control.log_config_serial_id;
    if(id >= ZelkHalSerialIdMax || s_control.handles[id].in_use || s_control.log_serial) return;
    zelk_hal_serial_init(&s_control.handles[id], s_control.log_config_serial_baud_rate);
    s_control.log_serial = &s_control.handles[id];
    zelk_log_add_handler(s_control.log_handler);
}

bool handle_stop(ZelkHalSerialControlMessage*) { return false; }

// Answers null when the port is taken instead of waiting for it. The log does not count as a user:
// it is moved off the port and stays silent until the release.
bool handle_acquire(ZelkHalSerialControlMessage* m) {
    auto id = *static_cast<ZelkHalSerialId*>(m->input);
    ZelkHalSerialHandle* h = &s_control.handles[id];
    if(h->in_use) {
        *static_cast<ZelkHalSerialHandle**>(m->output) = nullptr;
        return true;
    }
    if(s_control.log_config_serial_id == id) log_detach();
    h->in_use = true;
    *static_cast<ZelkHalSerialHandle**>(m->output) = h;
    return true;
}

// The order matters: the port is shut down for its user, then marked free, and only then offered
// to the log, because `log_attach` refuses a port that is in use.
bool handle_release(ZelkHalSerialControlMessage* m) {
    auto* h = static_cast<ZelkHalSerialHandle*>(m->input);
    zelk_check(h->in_use);
    zelk_hal_serial_deinit(h);
    h->in_use = false;
    if(s_control.log_config_serial_id == h->id) log_attach();
    return true;
}

bool handle_is_busy(ZelkHalSerialControlMessage* m) {
    auto id = *static_cast<ZelkHalSerialId*>(m->input);
    *static_cast<bool*>(m->output) = s_control.handles[id].in_use;
    return true;
}

bool handle_logging(ZelkHalSerialControlMessage* m) {
    auto* config = static_cast<LoggingConfig*>(m->input);
    // Compared before the new values are stored. After an early init at 230400 baud, a request for
    // USART6 at 230400 is the same and returns without a detach; 115200 would detach and attach
    // again.
    bool same = s_control.log_serial && s_control.log_serial->id == config->id &&
                s_control.log_config_serial_id == config->id &&
                s_control.log_config_serial_baud_rate == config->baud_rate;
    s_control.log_config_serial_id = config->id;
    s_control.log_config_serial_baud_rate = config->baud_rate;
    if(same) return true;  // already there: no line is lost by a detour
    log_detach();
    // If the new port is held, this does nothing, and the stored configuration takes effect when
    // that port is released.
    log_attach();
    return true;
}

typedef bool (*Handler)(ZelkHalSerialControlMessage*);
// Indexed by message type, so the order must follow the values of the enum.
const Handler zelk_hal_serial_control_handlers[] = {handle_stop, handle_acquire, handle_release, handle_is_busy,
                                                    handle_logging};

int32_t control_thread(void*) {
    bool go_on = true;
    // After a stop the loop still empties the queue, so that callers whose messages are already
    // queued are woken.
    while(go_on || zelk_message_queue_get_count(s_control.queue) > 0) {
        ZelkHalSerialControlMessage m;
        zelk_check(zelk_message_queue_get(s_control.queue, &m, ZelkWaitForever) == ZelkStatusOk);
        zelk_check((uint32_t)m.type <= ZelkHalSerialControlMessageTypeLogging);
        if(!zelk_hal_serial_control_handlers[m.type](&m)) go_on = false;
        // Comes after the handler, since the caller reads its output and frees the lock as soon as
        // it wakes.
        zelk_api_lock_unlock(m.api_lock);
    }
    return 0;
}

// Posts a message and blocks until the control thread has handled it. A handler must not call
// this: its own thread would wait for itself.
void call(ZelkHalSerialControlMessageType type, void* input, void* output) {
    ZelkHalSerialControlMessage m{type, zelk_api_lock_alloc(), input, output};
    zelk_check(zelk_message_queue_put(s_control.queue, &m, ZelkWaitForever) == ZelkStatusOk);
    zelk_api_lock_wait_and_free(m.api_lock);
}

}  // namespace

// Attaches the log directly in the caller's thread, as no control thread is needed for it. It
// belongs before `zelk_hal_serial_control_init`, after which the state is changed by the control
// thread.
void zelk_hal_serial_control_init_early() {
    create_state();
    s_control.log_config_serial_id = ZelkHalSerialIdUsart6;
    s_control.log_config_serial_baud_rate = kEarlyLogBaud;
    log_attach();
}

void zelk_hal_serial_control_init() {
    zelk_check(!s_control.running);
    create_state();
    s_control.queue = zelk_message_queue_alloc(8, sizeof(ZelkHalSerialControlMessage));
    s_control.thread = zelk_thread_alloc_ex("SerialControlDriver", 768, control_thread, nullptr);
    zelk_thread_set_priority(s_control.thread, ZelkThreadPriorityHighest);
    // Set before the thread starts; requests made from then on wait in the queue.
    s_control.running = true;
    zelk_thread_start(s_control.thread);
}

ZelkHalSerialHandle* zelk_hal_serial_control_acquire(ZelkHalSerialId id) {
    zelk_check((uint32_t)id < ZelkHalSerialIdMax);
    zelk_check(s_control.running);
    ZelkHalSerialHandle* out = nullptr;
    call(ZelkHalSerialControlMessageTypeAcquire, &id, &out);
    return out;
}

void zelk_hal_serial_control_release(ZelkHalSerialHandle* handle) {
    zelk_check(handle);
    zelk_check(s_control.running);
    call(ZelkHalSerialControlMessageTypeRelease, handle, nullptr);
}

bool zelk_hal_serial_control_is_busy(ZelkHalSerialId id) {
    zelk_check((uint32_t)id < ZelkHalSerialIdMax);
    zelk_check(s_control.running);
    bool busy = false;
    call(ZelkHalSerialControlMessageTypeIsBusy, &id, &busy);
    return busy;
}

void zelk_hal_serial_control_set_logging_config(ZelkHalSerialId id, uint32_t baud_rate) {
    // Unlike in acquire, `ZelkHalSerialIdMax` itself is accepted: it detaches the log and leaves
    // it without a port.
    zelk_check((uint32_t)id <= ZelkHalSerialIdMax);
    zelk_check(baud_rate >= 9600 && baud_rate <= 4000000);
    if(!s_control.running) return;
    LoggingConfig config{id, baud_rate};
    call(ZelkHalSerialControlMessageTypeLogging, &config, nullptr);
}
