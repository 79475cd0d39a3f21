/*
 * Talks the co-processor's serial boot loader through loading a firmware image, or only reads its
 * version in probe mode. sl_update_inner_run resets the chip and blocks in the event loop; the
 * receive interrupt puts bytes into rx_buffer, on_rx_buffer gathers them in rx_string, and
 * handle_state answers the awaited prompt and moves bootloader_state on. During the upload the
 * bytes go to the Kermit sender instead, which reads the file and writes to the port through
 * callbacks. A watchdog ends a run that has gone silent. The state left when the loop stops
 * decides the result.
 */
#include "sl_updater.h"

#include "kermit.h"

#include <intercom.h>
#include <storage.h>
#include <zelk_hal_cortex.h>
#include <zelk_hal_serial.h>

#include <zelk/core/check.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/stream_buffer.h>

#include <cstdlib>
#include <string>
#include <string_view>

#define TAG "SlUpdater"
#define RECORD_INTERCOM "intercom"

// Ordered from fastest to slowest and indexed by baud_throttle, so a caller slows down by raising
// the number. The choice is the key to press in the boot loader's menu.
const SlUpdaterBaudeRate sl_updater_baudrate[kSlUpdaterBaudrateCount] = {
    {"4", 921600}, {"3", 460800}, {"2", 230400}, {"5", 115200}, {"1", 38400}, {"0", 9600},
};

namespace {

constexpr size_t kRxBufferSize = 512;
constexpr uint32_t kWatchdogMs = 3000;
constexpr uint32_t kTickMs = 100;
constexpr uint32_t kStartRate = 115200;
constexpr uint32_t kAutoBaudTimeoutMs = 13000;
constexpr uint32_t kKermitTimeoutSeconds = 2;
constexpr uint32_t kTxTimeoutMs = 1000;
constexpr uint8_t kMaxBaudThrottle = 6;

}  // namespace

// One object serves many runs in turn. It is allocated with calloc, which runs no constructors, so
// members such as the string are held by pointer.
struct SlUpdater {
    ZelkEventLoop* event_loop;
    ZelkStreamBuffer* rx_buffer;
    // Bytes received and not yet matched: binary-safe, since garbled bytes
    // and Kermit packets arrive here too.
    std::string* rx_string;
    ZelkString* bootloader_version;
    // Null outside a run; the public functions test it to refuse use during one.
    ZelkHalSerialHandle* serial_handle;
    ZelkEventLoopTimer* idle_timer;
    uint32_t idle_timer_ms;  // its period: the watchdog's, then the install timeout
    uint32_t last_activity;  // tick of the last arrival or completed send
    Intercom* intercom;
    uint32_t install_timeout_seconds;
    // Set once the first silence after the upload has switched the watchdog to the install
    // timeout.
    bool install_timeout_running;
    bool is_stack_image;
    uint8_t baud_throttle;
    // Both the prompt being waited for and, after the loop stops, the outcome of the run.
    Si917BootloaderState bootloader_state;
    Si917BootloaderMode bootloader_mode;
    Storage* storage;
    File* firmware_file;
    uint64_t firmware_size;
    uint64_t firmware_position;
    kermit_t* kermit;
    SlUpdaterProgressCallback progress_callback;
    void* progress_context;
};

namespace {

void progress(SlUpdater* u, uint8_t phase, uint64_t percentage) {
    if(u->progress_callback)
        u->progress_callback(phase, uint8_t(percentage > 100 ? 100 : percentage), u->progress_context);
}

void end_run(SlUpdater* u) {
    ZELK_LOG_I(TAG, "Stopping event loop, state: %d", u->bootloader_state);
    zelk_event_loop_stop(u->event_loop);
}

void send(SlUpdater* u, const char* text, size_t size) {
    zelk_hal_serial_tx(u->serial_handle, reinterpret_cast<const uint8_t*>(text), size, kTxTimeoutMs);
}

void send_char(SlUpdater* u, char c) { send(u, &c, 1); }

// True when the text has arrived: everything received so far is dropped.
bool take(SlUpdater* u, std::string_view text) {
    // A miss leaves the text in place, so a prompt split over two arrivals is found once its
    // second half comes.
    if(u->rx_string->find(text) == std::string::npos) return false;
    u->rx_string->clear();
    return true;
}

int32_t file_read(void* context, uint8_t* buffer, size_t length) {
    auto* u = static_cast<SlUpdater*>(context);
    const size_t n = storage_file_read(u->firmware_file, buffer, length);
    if(n > 0) {
        u->firmware_position += n;
        // The extra 1 prevents a division by zero and keeps the upload just under 100: a full 1000
        // of 1000 bytes shows 99.
        progress(u, SL_UPDATER_PROGRESS_PHASE_UPLOADING, 100 * u->firmware_position / (u->firmware_size + 1));
    }
    return int32_t(n);
}

// A long packet at a low rate takes seconds on the line (9024 bytes at 9600
// baud: 9.4 s): the send may take twice its line time, and the watchdog,
// which waits for the next sign of life, counts from its end.
int32_t serial_send(void* context, const uint8_t* buffer, size_t length) {
    auto* u = static_cast<SlUpdater*>(context);
    ZELK_LOG_T(TAG, "Sending %d bytes", int(length));
    // Asked from the port, because auto-detection may have settled on a rate other than the
    // table's.
    const uint32_t baud = zelk_hal_serial_get_baud_rate(u->serial_handle);
    // Ten bits per byte on the line. 9024 bytes at 9600 baud take 9400 ms, so the limit below is
    // 1000 + 18800 ms.
    const uint64_t line_ms = baud ? uint64_t(length) * 10 * 1000 / baud : 0;
    const size_t sent = zelk_hal_serial_tx(u->serial_handle, buffer, length, uint32_t(kTxTimeoutMs + 2 * line_ms));
    // Taken after the send, so that on_watchdog can recognize an expiry that fell due during it.
    u->last_activity = zelk_get_tick();
    zelk_event_loop_timer_start(u->idle_timer, u->idle_timer_ms);
    return int32_t(sent);
}

const kermit_io_t kKermitIo = {file_read, serial_send};

// Runs once per arrival and makes at most one step. Until the awaited text is there it returns and
// keeps what has come so far; a new state is acted on at the next arrival.
void handle_state(SlUpdater* u) {
    const SlUpdaterBaudeRate& row = sl_updater_baudrate[u->baud_throttle];
    switch(u->bootloader_state) {
    case Si917BootloaderStateInit:
        if(!take(u, "Enter 'U'")) return;
        send_char(u, 'U');
        ZELK_LOG_I(TAG, "Leader sent: %c", 'U');
        u->bootloader_state = Si917BootloaderStateBoot;
        return;
    case Si917BootloaderStateBoot:
        if(u->bootloader_mode == Si917BootloaderModeProbe) {
            const size_t at = u->rx_string->find("BootLoader Version");
            // Searching from the end finds the last carriage return. One that stands before the
            // marker does not count, so the code waits until the version text is complete.
            const size_t cr = at == std::string::npos ? at : u->rx_string->rfind('\r');
            if(cr == std::string::npos || cr < at) return;
            const std::string line = u->rx_string->substr(at, cr - at);
            zelk_string_set_str(u->bootloader_version, line.c_str());
            u->rx_string->clear();
            ZELK_LOG_I(TAG, "Probe success");
            // A probe ends here without an install. The loop is stopped by the next arrival or by
            // the watchdog, and either way the run counts as a success.
            u->bootloader_state = Si917BootloaderStateInstallSuccess;
            return;
        }
        if(!take(u, "Change UART Baud Rate\r\n")) return;
        send_char(u, 'b');
        ZELK_LOG_I(TAG, "UART Baud Rate change request sent: %c", 'b');
        u->bootloader_state = Si917BootloaderStateChangeBaudRate;
        return;
    case Si917BootloaderStateChangeBaudRate:
        // Waits for a line of the rate menu, so the choice is not sent before the menu is there.
        if(!take(u, "5 115200\r\n")) return;
        send(u, row.choice, 1);
        ZELK_LOG_I(TAG, "UART Baud Rate speed request sent: %s", row.choice);
        // The choice must leave at the old rate; changing the port's rate earlier would garble it.
        zelk_hal_serial_tx_wait_complete(u->serial_handle, kTxTimeoutMs);
        zelk_hal_serial_set_baud_rate(u->serial_handle, row.baudrate);
        ZELK_LOG_I(TAG, "Reference baud set %ld", long(row.baudrate));
        // 'U' is 0x55, whose alternating bits suit rate detection, and the auto-baud mode below is
        // built on that byte.
        send_char(u, 'U');
        zelk_hal_serial_tx_wait_complete(u->serial_handle, kTxTimeoutMs);
        if(zelk_hal_serial_set_auto_baud_rate(u->serial_handle, ZelkHalSerialAutoBaudRateMode0x55Frame,
                                              kAutoBaudTimeoutMs)) {
            ZELK_LOG_I(TAG, "Baud rate auto set %ld", long(zelk_hal_serial_get_baud_rate(u->serial_handle)));
        } else {
            // The run goes on regardless: the next state keeps sending leaders, and silence ends
            // it through the watchdog.
            ZELK_LOG_E(TAG, "Baud rate auto set failed");
        }
        u->bootloader_state = Si917BootloaderStateChangeBaudRateNewLeader;
        return;
    case Si917BootloaderStateChangeBaudRateNewLeader:
        if(take(u, "Baud Rate was updated successfully!")) {
            ZELK_LOG_I(TAG, "BL baud rate set to %ld", long(zelk_hal_serial_get_baud_rate(u->serial_handle)));
            u->bootloader_state = Si917BootloaderStateSetImageType;
            return;
        }
        // Any arrival without the success text, garbled bytes included, is answered with another
        // leader.
        send_char(u, 'U');
        ZELK_LOG_I(TAG, "New Leader sent: %c", 'U');
        return;
    case Si917BootloaderStateChangeBaudRateSuccess:
    case Si917BootloaderStateSetImageType: {
        if(!take(u, "Enter Next Command")) return;
        zelk_delay_ms(10);
        // Must agree with the prompts of the next two states: 'B' leads to the wireless image
        // prompts, '4' to the M4 ones.
        const char type = u->is_stack_image ? 'B' : '4';
        send_char(u, type);
        ZELK_LOG_I(TAG, "Image type set to: %c", type);
        u->bootloader_state = Si917BootloaderStateSetImageSlot;
        return;
    }
    case Si917BootloaderStateSetImageSlot: {
        if(!take(u, u->is_stack_image ? "Enter Wireless Image No(0-f)" : "Enter M4 Image No(1-f)")) return;
        // The first slot each prompt offers: 0 of 0-f for the wireless image, 1 of 1-f for the M4
        // image.
        const char slot = u->is_stack_image ? '0' : '1';
        send_char(u, slot);
        ZELK_LOG_I(TAG, "Image slot set to: %c", slot);
        u->bootloader_state = Si917BootloaderStateKermitInit;
        return;
    }
    case Si917BootloaderStateKermitInit:
        // The space that ends the first prompt is part of the match, so the state moves on only
        // when it has arrived.
        if(!take(u, u->is_stack_image ? "Send NWP firmware(*.rps) " : "Send MCU firmware(*.rps)")) return;
        ZELK_LOG_W(TAG, "Kermit init");
        u->bootloader_state = Si917BootloaderStateKermitSend;
        if(!kermit_start(u->kermit, kKermitTimeoutSeconds)) {
            ZELK_LOG_E(TAG, "Kermit error");
            end_run(u);
        }
        return;
    case Si917BootloaderStateKermitSend: {
        if(!kermit_is_active(u->kermit)) return;
        const std::string bytes = std::move(*u->rx_string);
        // A moved-from string has unspecified contents. Clearing it makes sure no byte is fed to
        // Kermit twice.
        u->rx_string->clear();
        if(!kermit_feed_serial_data(u->kermit, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
            ZELK_LOG_E(TAG, "Kermit error");
            end_run(u);
            return;
        }
        // Still active means the last packet sent awaits its answer, so there is nothing to do
        // until more bytes come.
        if(kermit_is_active(u->kermit)) return;
        ZELK_LOG_I(TAG, "Kermit upload complete");
        u->bootloader_state = Si917BootloaderStateWaitInstall;
        progress(u, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, 0);
        return;
    }
    case Si917BootloaderStateWaitInstall:
        if(take(u, "Upgradation Successful")) {
            ZELK_LOG_W(TAG, "Install success");
            u->bootloader_state = Si917BootloaderStateInstallSuccess;
            end_run(u);
        } else if(take(u, "Upgradation Failed")) {
            ZELK_LOG_E(TAG, "Install failed");
            u->bootloader_state = Si917BootloaderStateInstallFail;
            end_run(u);
        }
        return;
    case Si917BootloaderStateInstallSuccess:
    // Reached when more bytes arrive after a successful probe.
    case Si917BootloaderStateInstallFail: end_run(u); return;
    }
    ZELK_LOG_E(TAG, "Invalid state: %d", u->bootloader_state);
    end_run(u);
}

// Interrupt: every byte the port holds goes to the buffer, none waits.
void on_serial_rx(ZelkHalSerialHandle* handle, ZelkHalSerialRxEvent event, void* context) {
    auto* u = static_cast<SlUpdater*>(context);
    if(!(event & ZelkHalSerialRxEventData)) return;
    while(zelk_hal_serial_rx_available(handle)) {
        const uint8_t byte = zelk_hal_serial_rx(handle);
        // The timeout is zero because an interrupt must not block.
        zelk_stream_buffer_send(u->rx_buffer, &byte, 1, 0);
    }
}

void on_rx_buffer(void*, void* context) {
    auto* u = static_cast<SlUpdater*>(context);
    // A start rather than a restart: the first arrival may come before the
    // loop has applied the run's start of the timer.
    u->last_activity = zelk_get_tick();
    zelk_event_loop_timer_start(u->idle_timer, u->idle_timer_ms);
    char chunk[64];
    size_t n;
    while((n = zelk_stream_buffer_receive(u->rx_buffer, chunk, sizeof(chunk), 0)) > 0) u->rx_string->append(chunk, n);
    // Called after the buffer is drained, so the state sees everything that has arrived and not
    // just one chunk of 64 bytes.
    handle_state(u);
}

void on_watchdog(void* context) {
    auto* u = static_cast<SlUpdater*>(context);
    // An expiry that fell due while a long send held the loop, before the
    // send's end restarted the timer: stale.
    if(zelk_get_tick() - u->last_activity < zelk_ms_to_ticks(u->idle_timer_ms)) return;
    // The first silence after the upload is not a failure, since the chip may be busy installing.
    // It starts the longer wait once; with 60 seconds and no further bytes, the run ends about 63
    // seconds after the last sign of life.
    if(u->bootloader_state == Si917BootloaderStateWaitInstall && !u->install_timeout_running) {
        u->install_timeout_running = true;
        ZELK_LOG_I(TAG, "Setting install timeout to %d seconds", int(u->install_timeout_seconds));
        // Also becomes the period for later arrivals, because on_rx_buffer restarts the timer with
        // this field.
        u->idle_timer_ms = u->install_timeout_seconds * 1000;
        zelk_event_loop_timer_start(u->idle_timer, u->idle_timer_ms);
        return;
    }
    ZELK_LOG_W(TAG, "Watchdog expired");
    end_run(u);
}

// Shows the install wait as progress, worked out from the watchdog's remaining time and not from
// anything the chip reports.
void on_tick(void* context) {
    auto* u = static_cast<SlUpdater*>(context);
    if(u->bootloader_state != Si917BootloaderStateWaitInstall || !u->install_timeout_running) return;
    const uint64_t timeout = uint64_t(u->install_timeout_seconds) * 1000;
    const uint64_t left = zelk_event_loop_timer_get_remaining_time(u->idle_timer);
    const uint64_t elapsed = timeout > left ? timeout - left : 0;
    // With a timeout of 60000 and 45000 left this gives 25. Bytes arriving meanwhile restart the
    // timer, so the value can fall back. A zero timeout shows 100 instead of dividing by zero.
    progress(u, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, timeout ? 100 * elapsed / timeout : 100);
}

// Performs one whole session and returns when the loop stops. Everything left from an earlier run
// is reset first, and the port and the intercom are given back whatever the outcome.
bool sl_update_inner_run(SlUpdater* u, Si917BootloaderMode mode, uint8_t baud_throttle) {
    u->bootloader_mode = mode;
    // Throttle 6 passes the callers' check, and with six rows it is brought down to the last one,
    // index 5 at 9600 baud.
    u->baud_throttle =
        baud_throttle > kSlUpdaterBaudrateCount - 1 ? uint8_t(kSlUpdaterBaudrateCount - 1) : baud_throttle;
    // kermit_start crashes unless the sender is idle, so a second run depends on this reset.
    kermit_reset_state(u->kermit);
    u->rx_string->clear();
    zelk_stream_buffer_reset(u->rx_buffer);
    u->install_timeout_running = false;
    u->bootloader_state = Si917BootloaderStateInit;
    // The previous run may have left the install timeout here.
    u->idle_timer_ms = kWatchdogMs;
    u->last_activity = zelk_get_tick();
    zelk_event_loop_timer_start(u->idle_timer, u->idle_timer_ms);

    u->intercom = static_cast<Intercom*>(zelk_record_open(RECORD_INTERCOM));
    // Switched off before the chip is reset and on again only after the closing reset, so it stays
    // off for the whole boot loader session.
    intercom_error_handling_disable(u->intercom);
    u->serial_handle = zelk_hal_serial_control_acquire(ZelkHalSerialIdUsart2);
    zelk_check(u->serial_handle);
    zelk_hal_serial_init(u->serial_handle, kStartRate);
    // Reception is running before the reset, so the boot loader's first prompt is not missed.
    zelk_hal_serial_set_callback(u->serial_handle, nullptr, on_serial_rx, u);
    zelk_hal_serial_async_rx_start(u->serial_handle, false);

    zelk_hal_power_reset_917(true);
    send_char(u, 0x00);
    // Blocks until end_run; all the handlers above that are not interrupts run inside this call.
    zelk_event_loop_run(u->event_loop);
    zelk_event_loop_timer_stop(u->idle_timer);

    // Every other state counts as a failure, whether the watchdog, Kermit or the boot loader ended
    // the run.
    const bool ok = u->bootloader_state == Si917BootloaderStateInstallSuccess;
    zelk_hal_power_reset_917(false);
    intercom_error_handling_enable(u->intercom);
    zelk_record_close(RECORD_INTERCOM);
    u->intercom = nullptr;
    // Stopped before the callback and the handle go, so that no interrupt works with a released
    // port.
    zelk_hal_serial_async_rx_stop(u->serial_handle);
    zelk_hal_serial_set_callback(u->serial_handle, nullptr, nullptr, nullptr);
    zelk_hal_serial_control_release(u->serial_handle);
    u->serial_handle = nullptr;
    return ok;
}

}  // namespace

SlUpdater* sl_updater_alloc() {
    ZELK_LOG_I(TAG, "Starting");
    auto* u = static_cast<SlUpdater*>(calloc(1, sizeof(SlUpdater)));
    u->event_loop = zelk_event_loop_alloc();
    u->rx_buffer = zelk_stream_buffer_alloc(kRxBufferSize, 1);
    u->rx_string = new std::string();
    u->bootloader_version = zelk_string_alloc();
    u->install_timeout_seconds = 1;
    u->storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    u->firmware_file = storage_file_alloc(u->storage);
    u->kermit = kermit_alloc(&kKermitIo, u);
    // Created after the loop it belongs to, and started only by a run.
    u->idle_timer = zelk_event_loop_timer_alloc(u->event_loop, on_watchdog, ZelkEventLoopTimerTypePeriodic, u);
    zelk_event_loop_subscribe_stream_buffer(u->event_loop, u->rx_buffer, ZelkEventLoopEventIn, on_rx_buffer, u);
    zelk_event_loop_tick_set(u->event_loop, kTickMs, on_tick, u);
    return u;
}

void sl_updater_free(SlUpdater* u) {
    zelk_check(u);
    // Freeing during a run would pull the port and the buffers from under the interrupt.
    zelk_check(!u->serial_handle);
    // The tick, the subscription and the timer are detached before the loop is freed, and the loop
    // before the objects its handlers use.
    zelk_event_loop_tick_set(u->event_loop, 0, nullptr, nullptr);
    zelk_event_loop_unsubscribe(u->event_loop, u->rx_buffer);
    zelk_event_loop_timer_free(u->idle_timer);
    zelk_event_loop_free(u->event_loop);
    kermit_free(u->kermit);
    storage_file_free(u->firmware_file);
    zelk_record_close(RECORD_STORAGE);
    zelk_string_free(u->bootloader_version);
    delete u->rx_string;
    zelk_stream_buffer_free(u->rx_buffer);
    free(u);
    ZELK_LOG_I(TAG, "Stopped");
}

void sl_updater_set_progress_callback(SlUpdater* u, SlUpdaterProgressCallback callback, void* context) {
    zelk_check(u);
    u->progress_callback = callback;
    u->progress_context = context;
}

bool sl_updater_run(SlUpdater* u, const char* firmware_path, bool is_stack_image, uint32_t install_timeout_seconds,
                    uint8_t baud_throttle) {
    zelk_check(u && firmware_path);
    zelk_check(!u->serial_handle);
    zelk_check(baud_throttle <= kMaxBaudThrottle);
    if(!storage_file_open(u->firmware_file, firmware_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        ZELK_LOG_E(TAG, "Failed to open firmware file");
        // The file object is reused by later runs, so it is closed after a failed open too.
        storage_file_close(u->firmware_file);
        return false;
    }
    // Serves only as the base of the upload percentage; the upload itself ends when a read returns
    // nothing.
    u->firmware_size = storage_file_size(u->firmware_file);
    u->firmware_position = 0;
    u->is_stack_image = is_stack_image;
    u->install_timeout_seconds = install_timeout_seconds;
    const bool ok = sl_update_inner_run(u, Si917BootloaderModeDefault, baud_throttle);
    storage_file_close(u->firmware_file);
    return ok;
}

// Opens no firmware file, because probe mode finishes at the version text, before any image is
// asked for.
bool sl_update_probe(SlUpdater* u, uint8_t baud_throttle, ZelkString* version) {
    zelk_check(u && version);
    zelk_check(!u->serial_handle);
    zelk_check(baud_throttle <= kMaxBaudThrottle);
    // Clears the version of an earlier probe before the new run.
    zelk_string_reset(u->bootloader_version);
    const bool ok = sl_update_inner_run(u, Si917BootloaderModeProbe, baud_throttle);
    // The caller's string is written only on success and keeps its old contents otherwise.
    if(ok) zelk_string_set(version, u->bootloader_version);
    return ok;
}
