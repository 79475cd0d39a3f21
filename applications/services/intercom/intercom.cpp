// The co-processor link: synchronisation, framing, the channels, the
// transmit slot and watchdog, the receive thread and the error paths.
//
// Frames carry no start marker. After a synchronisation both sides exchange
// exactly 1024 bytes per frame, so a lost or extra byte shows up as an
// invalid frame, and only a new synchronisation realigns them.
#include "intercom.h"
#include "intercom_i.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk_hal_cortex.h>
#include <zelk_hal_gpio.h>
#include <zelk_hal_nvm.h>

namespace {

constexpr const char* kTag = "IntercomSrv";
constexpr const char* kChannelTag = "IntercomChannel";

// At ten bits a byte, a 1024-byte frame takes 10240 / 11250000 s, about 0.9 ms, so the one-second
// transmit watchdog leaves ample room for a peer that briefly holds the line off.
constexpr uint32_t kBaudRate = 11250000;
constexpr uint32_t kRxStackSize = 2048;
constexpr int kInitialSyncAttempts = 10;
constexpr uint32_t kInitialSyncRetryMs = 500;
constexpr uint32_t kSyncStepTimeoutMs = 1000;
// After a handshake the peer stays quiet while this side settles; senders
// wait for the slot meanwhile.
constexpr uint32_t kSyncSettleMs = 100;
constexpr uint32_t kTxWatchdogMs = 1000;
constexpr uint32_t kErrorRepeatMs = 5000;
constexpr uint32_t kRequestPulseUs = 10;

constexpr const char* kChannelNames[IntercomChannelIdMax] = {
    "Input", "Wifi", "WifiData", "StatusLights", "Cli", "Ble", "CryptoBackup", "TlsCrypto", "Matter", "Debug", "Meta",
};

constexpr uint32_t kRxThreadFlags =
    IntercomThreadFlagFrameReceived | IntercomThreadFlagSyncStarted | IntercomThreadFlagSyncFinished;

void publish_sync_state(Intercom* intercom, bool in_sync) {
    IntercomEvent event{};
    event.type = IntercomEventTypeSyncStateChanged;
    event.is_in_sync = in_sync;
    zelk_pubsub_publish(intercom->pubsub, &event);
}

void set_rx_flags(Intercom* intercom, uint32_t flags) {
    uint32_t result = zelk_thread_flags_set(zelk_thread_get_id(intercom->rx_thread), flags);
    zelk_check(!(result & ZelkFlagError));
}

void release_slot(Intercom* intercom) { zelk_check(zelk_semaphore_release(intercom->tx_semaphore) == ZelkStatusOk); }

// Hands the filled transmit frame to the service loop; the caller holds the slot.
void frame_ready(Intercom* intercom) {
    intercom->tx_frame.check = intercom_frame_check(&intercom->tx_frame);
    // From here the slot belongs to the transfer: the sender must neither touch tx_frame nor
    // release the slot, which the service loop does once the frame is out.
    zelk_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventDataAvailable);
}

// The signed difference stays right when the tick counter wraps: deadline 5 with the tick at
// 0xFFFFFFFB leaves 10. A deadline 30 ticks in the past gives -30 and is returned as 0, so the
// next acquire is a single try without waiting.
uint32_t ticks_left(uint32_t deadline) {
    int32_t left = (int32_t)(deadline - zelk_get_tick());
    return left > 0 ? (uint32_t)left : 0;
}

// Request line -------------------------------------------------------------------------

void intercom_sync_request() {
    // Open drain, so writing true lets go of the line instead of driving it. The pin ends as an
    // input because the peer's own requests arrive on the same line.
    zelk_hal_gpio_init(&gpio_917_irq, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow);
    zelk_hal_gpio_write(&gpio_917_irq, false);
    zelk_delay_us(kRequestPulseUs);
    zelk_hal_gpio_write(&gpio_917_irq, true);
    zelk_hal_gpio_init(&gpio_917_irq, GpioModeInput, GpioPullNo, GpioSpeedLow);
}

// Interrupt context. One edge, one attempt: only a successful attempt arms
// the line again.
void intercom_sync_requested_isr(void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    zelk_hal_gpio_remove_int_callback(&gpio_917_irq);
    zelk_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventSyncRequested);
}

// Synchronisation ----------------------------------------------------------------------

bool intercom_sync_sequence(Intercom* intercom, const IntercomSyncSequence* sequence) {
    // Sends the leader and polls for the same byte from the peer, reading at most one byte per
    // pass; other bytes are thrown away. With repeat_leader set the leader goes out again on each
    // pass, otherwise once. The elapsed time is checked at the start of each pass.
    const uint32_t start = zelk_get_tick();
    bool send_leader = true;
    for(;;) {
        if(zelk_get_tick() - start >= zelk_ms_to_ticks(kSyncStepTimeoutMs)) return false;
        if(send_leader) {
            if(zelk_hal_serial_tx(intercom->serial, &sequence->leader, 1, kSyncStepTimeoutMs) != 1) return false;
            if(!zelk_hal_serial_tx_wait_complete(intercom->serial, kSyncStepTimeoutMs)) return false;
            send_leader = sequence->repeat_leader;
        }
        if(zelk_hal_serial_rx_available(intercom->serial) && zelk_hal_serial_rx(intercom->serial) == sequence->leader) {
            return true;
        }
        zelk_delay_ms(sequence->interval);
    }
}

// One attempt; the caller holds the transmit slot (or, before the first
// success, the slot has never been released). On success the slot is
// released; after a failure it stays held.
bool intercom_try_sync(Intercom* intercom) {
    // The receive thread must let go of the port before the handshake reads it byte by byte. The
    // flag asks it to stop the DMA, and the semaphore it releases in reply confirms that; without
    // the wait both would compete for the same bytes.
    set_rx_flags(intercom, IntercomThreadFlagSyncStarted);
    zelk_check(zelk_semaphore_acquire(intercom->sync_semaphore, ZelkWaitForever) == ZelkStatusOk);

    bool ok = intercom_sync_serial(intercom);
    if(ok) {
        // Armed before the buffers are cleared, so a request the peer makes from here on is
        // caught; the failure branch below takes the callback off again.
        zelk_hal_gpio_init(&gpio_917_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
        zelk_hal_gpio_add_int_callback(&gpio_917_irq, intercom_sync_requested_isr, intercom);
        // The peer is quiet after the handshake until this side listens again;
        // one that goes on sending is not in step, and the attempt fails.
        ok = zelk_hal_serial_clear(intercom->serial, ZelkHalSerialDirectionTxRx);
        if(!ok) {
            zelk_hal_gpio_remove_int_callback(&gpio_917_irq);
            ZELK_LOG_W(kTag, "Peer kept sending after the handshake");
        }
    }
    if(ok) {
        intercom->is_in_sync.store(true, std::memory_order_release);
        publish_sync_state(intercom, true);
        intercom->is_initial_sync_done = true;
        zelk_delay_ms(kSyncSettleMs);
        release_slot(intercom);
    } else if(intercom->is_initial_sync_done) {
        // Does not return unless error handling is disabled. The first attempts skip it because
        // intercom_alloc retries them itself.
        intercom_error_handler(IntercomErrorSync, intercom);
    }

    // Sent after a failed attempt too, since reception by DMA has to start again; the acquire
    // waits until the receive thread has done so.
    set_rx_flags(intercom, IntercomThreadFlagSyncFinished);
    zelk_check(zelk_semaphore_acquire(intercom->sync_semaphore, ZelkWaitForever) == ZelkStatusOk);
    return ok;
}

// The first attempts: nobody has ever released the slot, so it cannot be had.
bool intercom_try_initial_sync(Intercom* intercom) {
    zelk_check(!intercom->is_initial_sync_done);
    zelk_check(zelk_semaphore_acquire(intercom->tx_semaphore, 0) != ZelkStatusOk);
    return intercom_try_sync(intercom);
}

// Service loop -----------------------------------------------------------------------

void intercom_on_sync_requested(Intercom* intercom) {
    // A frame in flight (or a sender filling the frame) keeps the slot; the
    // attempt then waits for FrameSent instead of blocking the loop that
    // would release it.
    if(zelk_semaphore_acquire(intercom->tx_semaphore, 0) == ZelkStatusOk) {
        intercom_try_sync(intercom);
    } else {
        intercom->sync_pending = true;
    }
}

// A pending synchronisation inherits the slot while it is still held. Releasing it first would let
// a waiting sender start a frame in the middle of the handshake.
void intercom_on_frame_sent(Intercom* intercom) {
    zelk_event_loop_timer_stop(intercom->tx_timer);
    if(intercom->sync_pending) {
        intercom->sync_pending = false;
        intercom_try_sync(intercom);  // takes over the slot of the frame that has just left
    } else {
        release_slot(intercom);
    }
}

// The DMA reads tx_frame in place, so the buffer must stay untouched until FrameSent, which
// holding the slot ensures. The full frame size goes out, however small the payload.
void intercom_on_data_available(Intercom* intercom) {
    zelk_event_loop_timer_start(intercom->tx_timer, zelk_ms_to_ticks(kTxWatchdogMs));
    zelk_hal_serial_dma_tx(intercom->serial, reinterpret_cast<const uint8_t*>(&intercom->tx_frame),
                           sizeof(IntercomFrame));
}

// One call can carry several events. A request that arrives together with FrameSent finds the slot
// held and sets sync_pending; FrameSent, handled next, then starts the attempt. A request that
// meets DataAvailable stays pending until that frame has gone out.
void intercom_custom_event(uint32_t events, void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    if(events & IntercomCustomEventSyncRequested) intercom_on_sync_requested(intercom);
    if(events & IntercomCustomEventFrameSent) intercom_on_frame_sent(intercom);
    if(events & IntercomCustomEventDataAvailable) intercom_on_data_available(intercom);
}

// Runs when a frame has not completed in time. With error handling enabled the handler never
// returns, so the service loop stops and the slot stays taken; senders with a finite timeout then
// run into it.
void intercom_tx_watchdog(void* context) {
    intercom_error_handler(IntercomErrorTransmit, static_cast<Intercom*>(context));
}

// Serial callbacks, interrupt context.
void intercom_serial_tx_callback(ZelkHalSerialHandle*, ZelkHalSerialTxEvent event, void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    if(event & ZelkHalSerialTxEventComplete) {
        zelk_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventFrameSent);
    }
}

void intercom_serial_rx_callback(ZelkHalSerialHandle*, ZelkHalSerialRxEvent event, void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    if(event & ZelkHalSerialRxEventData) set_rx_flags(intercom, IntercomThreadFlagFrameReceived);
}

// Reception ----------------------------------------------------------------------------

void intercom_meta_rx(const uint8_t* data, size_t size, void* context) {
    // Runs on the receive thread. A ready message sets PeerReady on the named channel, which lets
    // senders waiting in intercom_tx go on. The id is range-checked before it indexes handles.
    auto* intercom = static_cast<Intercom*>(context);
    if(size != sizeof(IntercomMetaFrame)) {
        ZELK_LOG_W(kChannelTag, "Meta frame of %u bytes dropped", (unsigned)size);
        return;
    }
    const uint8_t type = data[0];
    const uint8_t id = data[1];
    if(type == IntercomMetaTypeChannelReady) {
        if(id >= IntercomChannelIdMeta) {
            ZELK_LOG_W(kChannelTag, "Meta frame for channel %u dropped", (unsigned)id);
            return;
        }
        uint32_t result = zelk_event_flag_set(intercom->handles[id].flags, IntercomChannelFlagPeerReady);
        zelk_check(!(result & ZelkFlagError));
        ZELK_LOG_D(kChannelTag, "OTHER side ready: %s", intercom_channel_id_name((IntercomChannelId)id));
    } else if(type == IntercomMetaTypeMax) {
        ZELK_LOG_W(kChannelTag, "Meta frame of type %u dropped", (unsigned)type);
    }
}

void start_rx_dma(Intercom* intercom) {
    zelk_hal_serial_dma_rx_start(intercom->serial, reinterpret_cast<uint8_t*>(&intercom->rx_frame),
                                 sizeof(IntercomFrame));
}

int32_t intercom_rx_thread(void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    // A completion that raced a stop is stale: between SyncStarted and
    // SyncFinished the handshake owns the port.
    bool receiving = false;
    for(;;) {
        // One wake-up can carry several flags, and the order of the checks matters. A frame that
        // completed before a stop is still dispatched, since receiving is still true; a stale
        // completion that comes with SyncFinished is ignored, because receiving becomes true only
        // further down.
        uint32_t flags = zelk_thread_flags_wait(kRxThreadFlags, ZelkFlagWaitAny, ZelkWaitForever);
        zelk_check(!(flags & ZelkFlagError));
        if((flags & IntercomThreadFlagFrameReceived) && receiving) {
            // Dispatch finishes before the DMA restarts, as both use the one rx_frame buffer. A
            // channel callback must copy what it wants to keep, and a slow one holds up reception
            // for all channels.
            intercom_rx_frame(intercom);
            start_rx_dma(intercom);
        }
        if(flags & IntercomThreadFlagSyncStarted) {
            zelk_hal_serial_dma_rx_stop(intercom->serial);
            receiving = false;
            zelk_check(zelk_semaphore_release(intercom->sync_semaphore) == ZelkStatusOk);
        }
        if(flags & IntercomThreadFlagSyncFinished) {
            start_rx_dma(intercom);
            receiving = true;
            zelk_check(zelk_semaphore_release(intercom->sync_semaphore) == ZelkStatusOk);
        }
    }
    return 0;
}

// Waits for the slot without limit, so a channel opened before the first handshake blocks here
// until the link is up. Calling this from the service loop could deadlock, since that loop is what
// frees the slot.
void intercom_channel_send_ready(IntercomChannel* channel) {
    Intercom* intercom = channel->intercom;
    const auto id = (IntercomChannelId)(channel - intercom->handles);
    zelk_check(zelk_semaphore_acquire(intercom->tx_semaphore, ZelkWaitForever) == ZelkStatusOk);
    intercom->tx_frame.channel_id = IntercomChannelIdMeta;
    intercom->tx_frame.data_size = sizeof(IntercomMetaFrame);
    intercom->tx_frame.data[0] = IntercomMetaTypeChannelReady;
    intercom->tx_frame.data[1] = id;
    frame_ready(intercom);
    ZELK_LOG_D(kChannelTag, "THIS side ready: %s", intercom_channel_id_name(id));
}

// Payloads of these channels hold key material and user secrets: a dump
// keeps their frame header and check value but not their bytes.
bool channel_data_is_secret(uint8_t id) {
    return id == IntercomChannelIdCryptoBackup || id == IntercomChannelIdTlsCrypto;
}

}  // namespace

// Dispatches the received frame to its channel. Frames that pass the check
// but break the protocol (unknown channel, no receiver) are dropped.
void intercom_rx_frame(Intercom* intercom) {
    const IntercomFrame* frame = &intercom->rx_frame;
    if(!intercom_frame_is_valid(frame)) {
        // With error handling enabled this does not return and reception ends. When it is
        // disabled, the frame is skipped and the receive thread starts the DMA for the next one.
        intercom_error_handler(IntercomErrorFraming, intercom);
        return;
    }
    const uint8_t id = frame->channel_id;
    if(id >= IntercomChannelIdMax) {
        ZELK_LOG_W(kTag, "Frame for unknown channel %u dropped", (unsigned)id);
        return;
    }
    IntercomChannel* channel = &intercom->handles[id];
    IntercomRxCallback callback;
    void* context;
    {
        // Callback and context are copied as a pair, so a concurrent intercom_channel_open cannot
        // leave a new callback with an old context. The call itself is made outside the critical
        // section.
        ZELK_CRITICAL_ENTER();
        callback = channel->rx_callback;
        context = channel->callback_context;
        ZELK_CRITICAL_EXIT();
    }
    if(!callback) {
        ZELK_LOG_W(kTag, "Frame for %s dropped: no receiver", intercom_channel_id_name((IntercomChannelId)id));
        return;
    }
    callback(frame->data, frame->data_size, context);
}

// The first step repeats 0x55 every 5 ms until a 0x55 arrives. The second sends 0xAA once and
// polls every 1 ms; surplus 0x55 bytes left from the first step do not match and are dropped, one
// per pass.
const IntercomSyncSequence intercom_sync_sequences[2] = {
    {0x55, 5, true},
    {0xAA, 1, false},
};

// Check value ------------------------------------------------------------------------------

uint16_t intercom_check_calc(const uint8_t* data, size_t size) {
    zelk_check(data || size == 0);
    // Example for the bytes 01 00 00: the first gives t = 1 and c = 1 ^ 2 ^ 4 = 0x0007; the second
    // has t = 0 and shifts c to 0x0700; the third takes t = 7 from the high byte, and c becomes 7
    // ^ 14 ^ 28 = 0x0015.
    uint16_t c = 0;
    for(size_t i = 0; i < size; ++i) {
        const uint16_t t = (uint16_t)(data[i] ^ (c >> 8));
        c = (uint16_t)((c << 8) ^ t ^ (t << 1) ^ (t << 2));
    }
    return c;
}

// Covers the first data_size + 3 bytes of the frame, so 10 payload bytes mean 13 checked bytes;
// the unused rest of the payload area is left out. Everything covered must be filled in before
// this is called.
uint16_t intercom_frame_check(const IntercomFrame* frame) {
    zelk_check(frame);
    zelk_check(frame->data_size <= kIntercomFrameDataSize);
    return intercom_check_calc(reinterpret_cast<const uint8_t*>(frame), (size_t)frame->data_size + 3);
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    zelk_check(frame);
    // The size test must stay first: intercom_frame_check treats an oversized data_size as fatal,
    // and a corrupted frame can carry any 16-bit value there.
    return frame->data_size <= kIntercomFrameDataSize && frame->check == intercom_frame_check(frame);
}

const char* intercom_channel_id_name(IntercomChannelId id) {
    zelk_check((uint32_t)id < IntercomChannelIdMax);
    const char* name = kChannelNames[id];
    return name ? name : "Unknown";
}

// Errors -----------------------------------------------------------------------------------

const char* intercom_error_message(IntercomError error) {
    switch(error) {
    case IntercomErrorSync: return "Externally requested sync failed";
    case IntercomErrorFraming: return "Corrupted frame received";
    case IntercomErrorTransmit: return "Other side has died";
    default: return "Unknown error";
    }
}

void intercom_frame_dump(const IntercomFrame* frame) {
    // Only the receive thread dumps, and it never returns from the error
    // loop that follows; the text is too big for its stack.
    static char text[64 + kIntercomFrameDataSize * 3 + (kIntercomFrameDataSize / 32) * 2 + 32];
    const uint8_t id = frame->channel_id;
    const uint16_t size = frame->data_size;
    const uint16_t check = frame->check;
    size_t n = (size_t)snprintf(text, sizeof(text), "chan : %hhu\r\nsize : %hu\r\ndata : \r\n", id, size);
    if(channel_data_is_secret(id)) {
        n += (size_t)snprintf(text + n, sizeof(text) - n, "(not shown for this channel)");
    } else {
        // Walks the whole payload area instead of data_size bytes, since data_size may itself be
        // corrupt.
        for(size_t i = 0; i < kIntercomFrameDataSize; ++i) {
            if(i > 0 && i % 32 == 0) n += (size_t)snprintf(text + n, sizeof(text) - n, "\r\n");
            n += (size_t)snprintf(text + n, sizeof(text) - n, "%02X ", frame->data[i]);
        }
    }
    n += (size_t)snprintf(text + n, sizeof(text) - n, "\r\ncheck: 0x%04X", check);
    zelk_log_tx(reinterpret_cast<const uint8_t*>(text), std::min(n, sizeof(text) - 1));
}

// With error handling enabled this takes over the calling thread for good: it reports the loss of
// sync once, then republishes the error every five seconds, so late subscribers still learn of it.
// The disable flag is read on entry only and does not end a loop already running.
void intercom_error_handler(IntercomError error, Intercom* intercom) {
    zelk_check(intercom);
    if(intercom->error_handling_disabled.load()) {
        ZELK_LOG_E(kTag, "Intercom error in disabled state: %d", (int)error);
        return;
    }
    if(error == IntercomErrorFraming) intercom_frame_dump(&intercom->rx_frame);
    if(intercom->is_in_sync.load(std::memory_order_acquire)) publish_sync_state(intercom, false);
    intercom->is_in_sync.store(false, std::memory_order_release);
    const char* message = intercom_error_message(error);
    for(;;) {
        IntercomEvent event{};
        event.type = IntercomEventTypeError;
        event.message = message;
        zelk_pubsub_publish(intercom->pubsub, &event);
        ZELK_LOG_E(kTag, "%s", message);
        zelk_delay_ms(kErrorRepeatMs);
    }
}

// Public calls -----------------------------------------------------------------------------

bool intercom_sync_serial(Intercom* intercom) {
    for(const auto& sequence : intercom_sync_sequences) {
        if(!intercom_sync_sequence(intercom, &sequence)) return false;
    }
    return true;
}

// Builds the service and brings up the link before returning. Both semaphores start empty:
// sync_semaphore carries confirmations from the receive thread, and tx_semaphore must keep senders
// out until the first handshake succeeds.
Intercom* intercom_alloc() {
    auto* intercom = new Intercom{};
    intercom->rx_thread = zelk_thread_alloc_service("IntercomRxSrv", kRxStackSize, intercom_rx_thread, intercom);
    zelk_thread_set_priority(intercom->rx_thread, ZelkThreadPriorityNormal);
    intercom->sync_semaphore = zelk_semaphore_alloc(1, 0);
    intercom->event_loop = zelk_event_loop_alloc();
    intercom->tx_semaphore = zelk_semaphore_alloc(1, 0);
    intercom->tx_timer =
        zelk_event_loop_timer_alloc(intercom->event_loop, intercom_tx_watchdog, ZelkEventLoopTimerTypeOnce, intercom);
    intercom->serial = zelk_hal_serial_control_acquire(ZelkHalSerialIdUsart1);
    zelk_check(intercom->serial);
    intercom->pubsub = zelk_pubsub_alloc();
    intercom->error_handling_disabled.store(false);
    for(uint32_t id = 0; id < IntercomChannelIdMax; ++id) {
        intercom->handles[id].intercom = intercom;
        intercom->handles[id].flags = zelk_event_flag_alloc();
    }
    // Installed directly, since intercom_channel_open refuses this id, and before the receive
    // thread starts, so that no ready message finds the channel without a receiver.
    intercom->handles[IntercomChannelIdMeta].rx_callback = intercom_meta_rx;
    intercom->handles[IntercomChannelIdMeta].callback_context = intercom;
    zelk_event_loop_set_custom_event_callback(intercom->event_loop, intercom_custom_event, intercom);
    zelk_hal_serial_init(intercom->serial, kBaudRate);
    zelk_hal_serial_set_hw_flow_control(intercom->serial, ZelkHalSerialHwFlowControlRtsCts);
    zelk_hal_serial_set_callback(intercom->serial, intercom_serial_tx_callback, intercom_serial_rx_callback, intercom);
    zelk_thread_start(intercom->rx_thread);
    // Published before the handshake, so other services can already fetch the record and open
    // channels; they then wait for the slot until the link is up.
    zelk_record_create(RECORD_INTERCOM, intercom);

    bool in_sync = false;
    // Each attempt sends a fresh request pulse. The logged number is the attempts left: the first
    // failure prints 9, the tenth 0.
    for(int attempt = 0; attempt < kInitialSyncAttempts && !in_sync; ++attempt) {
        intercom_sync_request();
        in_sync = intercom_try_initial_sync(intercom);
        if(!in_sync) {
            ZELK_LOG_E(kTag, "Initial sync failed, retrying (#%d) in %ld ms", kInitialSyncAttempts - 1 - attempt,
                       (long)kInitialSyncRetryMs);
            zelk_delay_ms(kInitialSyncRetryMs);
        }
    }
    if(!in_sync) intercom_error_handler(IntercomErrorSync, intercom);
    return intercom;
}

int32_t intercom_srv(void* context) {
    (void)context;
    // The reset has to precede intercom_alloc, as it would break a handshake already under way.
    if(zelk_hal_nvm_is_flag_set(ZelkHalNvmFlagDebug)) {
        zelk_hal_power_reset_917(false);
        ZELK_LOG_I(kTag, "917 was reset");
    }
    Intercom* intercom = intercom_alloc();
    zelk_event_loop_run(intercom->event_loop);
    zelk_crash("Intercom loop returned");
}

// Opening a channel again replaces its receiver and announces it once more. A null callback is
// accepted only with a null context; received frames are then dropped with a warning.
IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId id, IntercomRxCallback callback,
                                       void* context) {
    zelk_check(intercom);
    zelk_check((uint32_t)id < IntercomChannelIdMeta);
    zelk_check(callback || !context);
    IntercomChannel* channel = &intercom->handles[id];
    {
        ZELK_CRITICAL_ENTER();
        channel->rx_callback = callback;
        channel->callback_context = context;
        ZELK_CRITICAL_EXIT();
    }
    // Announced after the receiver is stored, because the peer may send as soon as it learns that
    // the channel is ready.
    intercom_channel_send_ready(channel);
    return channel;
}

// One timeout covers the wait for the peer's ready message and for all the slots. Returns size on
// success, 0 if the peer was not ready in time, or the bytes already handed over if a slot did not
// come free. A full count means the data was copied into frames, not that the peer has received
// it.
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t size, uint32_t timeout_ms) {
    zelk_check(channel);
    zelk_check(data);
    zelk_check(size > 0);
    Intercom* intercom = channel->intercom;
    const bool forever = timeout_ms == ZelkWaitForever;
    const uint32_t timeout = forever ? (uint32_t)ZelkWaitForever : zelk_ms_to_ticks(timeout_ms);
    const uint32_t deadline = zelk_get_tick() + timeout;

    // NoClear leaves PeerReady set, so later sends on this channel pass at once.
    uint32_t ready =
        zelk_event_flag_wait(channel->flags, IntercomChannelFlagPeerReady, ZelkFlagWaitAll | ZelkFlagNoClear, timeout);
    if(ready & ZelkFlagError) return 0;

    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto id = (uint8_t)(channel - intercom->handles);
    size_t sent = 0;
    // One byte more than kIntercomFrameDataSize goes out as two frames, the second with data_size
    // 1. The slot is taken anew for each frame, so frames of other senders can fall between the
    // pieces.
    while(sent < size) {
        const uint32_t wait = forever ? (uint32_t)ZelkWaitForever : ticks_left(deadline);
        if(zelk_semaphore_acquire(intercom->tx_semaphore, wait) != ZelkStatusOk) return sent;
        const size_t chunk = std::min(size - sent, kIntercomFrameDataSize);
        memcpy(intercom->tx_frame.data, bytes + sent, chunk);
        intercom->tx_frame.data_size = (uint16_t)chunk;
        intercom->tx_frame.channel_id = id;
        frame_ready(intercom);
        sent += chunk;
    }
    return size;
}

ZelkPubSub* intercom_get_pubsub(Intercom* intercom) {
    zelk_check(intercom);
    return intercom->pubsub;
}

// While disabled, errors are only logged and the handler returns, so the receive thread and the
// service loop keep running.
void intercom_error_handling_disable(Intercom* intercom) {
    zelk_check(intercom);
    intercom->error_handling_disabled.store(true);
}

void intercom_error_handling_enable(Intercom* intercom) {
    zelk_check(intercom);
    intercom->error_handling_disabled.store(false);
}
