// Inside the link: the instance, the channel handles, the custom events of
// the service loop and the thread flags of the receive thread. For the link
// itself and its tests only.
#pragma once

#include "intercom.h"

#include <atomic>

#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/thread.h>
#include <zelk_hal_serial.h>

typedef enum : uint32_t {
    IntercomCustomEventSyncRequested = 1,
    IntercomCustomEventFrameSent = 2,
    IntercomCustomEventDataAvailable = 4,
} IntercomCustomEvent;

typedef enum : uint32_t {
    IntercomThreadFlagFrameReceived = 1,
    IntercomThreadFlagSyncStarted = 2,
    IntercomThreadFlagSyncFinished = 4,
} IntercomThreadFlag;

// One step of the byte handshake: send `leader` (every round, or only in the
// first one) and poll every `interval` ms until the peer sends it back.
typedef struct {
    uint8_t leader;
    uint32_t interval;
    bool repeat_leader;
} IntercomSyncSequence;

extern const IntercomSyncSequence intercom_sync_sequences[2];

struct IntercomChannel {
    Intercom* intercom;
    ZelkEventFlag* flags;  // IntercomChannelFlagPeerReady, never cleared
    IntercomRxCallback rx_callback;
    void* callback_context;
};

struct Intercom {
    ZelkThread* rx_thread;
    ZelkSemaphore* sync_semaphore;  // the receive thread's acknowledgement during synchronisation
    ZelkEventLoop* event_loop;
    ZelkSemaphore* tx_semaphore;   // the transmit slot: held from the copy into tx_frame until the DMA completes
    ZelkEventLoopTimer* tx_timer;  // transmit watchdog
    ZelkHalSerialHandle* serial;
    ZelkPubSub* pubsub;
    bool is_initial_sync_done;
    // Written by the flasher's thread, read where errors happen.
    std::atomic<bool> error_handling_disabled;
    std::atomic<bool> is_in_sync;
    IntercomChannel handles[IntercomChannelIdMax];
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;
    // Service thread: a peer request arrived while the slot was taken; the
    // attempt runs when that frame has left, and takes over its slot.
    bool sync_pending;
};

// Calls inside the link that its tests reach directly.
bool intercom_sync_serial(Intercom* intercom);
// Receive thread: checks rx_frame and hands its payload to the channel's
// callback (a frame that fails the check goes to the error handler).
void intercom_rx_frame(Intercom* intercom);
void intercom_error_handler(IntercomError error, Intercom* intercom);
const char* intercom_error_message(IntercomError error);
// Writes the dump of a corrupted frame to the log output.
void intercom_frame_dump(const IntercomFrame* frame);
