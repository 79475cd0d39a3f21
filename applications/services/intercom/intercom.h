// The link to the network co-processor: eleven logical channels multiplexed
// over USART1 in fixed frames of 1024 bytes, owned by the service "intercom"
// (record "intercom").
//
// The service thread "IntercomSrv" synchronises the two sides, starts every
// frame transmission and watches it; the thread "IntercomRxSrv" receives
// frames and runs each channel's receive callback. Link events
// (synchronisation state, fatal link errors) go out on the link's hub.
//
// Threading rules:
//   - intercom_channel_open and intercom_tx may be called from any thread
//     and block: opening until the first successful synchronisation, sending
//     until the peer announced the channel and every frame is handed over
//     (or the timeout ran out);
//   - receive callbacks run on "IntercomRxSrv" with a pointer into the
//     receive buffer that is valid only during the call; they copy what they
//     need and return, because the next frame is received only afterwards;
//     they never wait for a frame of the same link;
//   - hub subscribers get IntercomEvent on the publishing thread (the service
//     thread or the receive thread) and only copy it to their own thread;
//   - NULL arguments, opening Meta or an id above 10, a context without a
//     callback and a send of 0 bytes are crashes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zelk/core/pubsub.h>

#define RECORD_INTERCOM "intercom"

typedef enum : uint8_t {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdDebug = 9,
    IntercomChannelIdMeta = 10,
    IntercomChannelIdMax = 11,
} IntercomChannelId;

// The wire unit in both directions: always exactly 1024 bytes, little-endian.
inline constexpr size_t kIntercomFrameSize = 1024;
inline constexpr size_t kIntercomFrameDataSize = 1019;

typedef struct __attribute__((packed)) {
    uint8_t channel_id;  // IntercomChannelId
    uint16_t data_size;  // 1..1019 when sent by this side
    uint8_t data[kIntercomFrameDataSize];
    uint16_t check;  // over the first data_size + 3 bytes
} IntercomFrame;
static_assert(sizeof(IntercomFrame) == kIntercomFrameSize, "a frame is 1024 bytes on the wire");

typedef enum : uint8_t {
    IntercomMetaTypeChannelReady = 0,
    IntercomMetaTypeMax = 1,
} IntercomMetaType;

// The Meta channel's payload: exactly 2 bytes.
typedef struct __attribute__((packed)) {
    uint8_t type;        // IntercomMetaType
    uint8_t channel_id;  // 0..9: the channel the sender has just opened
} IntercomMetaFrame;
static_assert(sizeof(IntercomMetaFrame) == 2, "a Meta message is 2 bytes");

typedef enum {
    IntercomErrorSync = 0,
    IntercomErrorFraming = 1,
    IntercomErrorTransmit = 2,
} IntercomError;

typedef enum : uint8_t {
    IntercomEventTypeError = 0,
    IntercomEventTypeSyncStateChanged = 1,
} IntercomEventType;

typedef struct {
    IntercomEventType type;
    union {
        const char* message;  // Error: constant text
        bool is_in_sync;      // SyncStateChanged
    };
} IntercomEvent;

typedef enum : uint32_t {
    IntercomChannelFlagPeerReady = 1,
} IntercomChannelFlag;

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;

// Called on "IntercomRxSrv" with the payload of one frame (1..1019 bytes as
// the peer sent it); `data` is valid only during the call.
typedef void (*IntercomRxCallback)(const uint8_t* data, size_t size, void* context);

// Service entry of "intercom": builds the link and runs its loop for ever.
int32_t intercom_srv(void* context);

// Builds the link, creates the record "intercom" and runs the initial
// synchronisation (up to 10 attempts, 500 ms apart). Returns after success,
// or after all attempts failed with error handling off; with it on, a failed
// start never returns. To be called on the thread that then runs the link's
// event loop (intercom_srv does both).
Intercom* intercom_alloc();

// Stores the callback and context of channel `id` (0..9) and announces the
// channel to the peer. A NULL callback makes a send-only channel. Blocks
// until the first successful synchronisation. Each channel is opened once.
IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId id, IntercomRxCallback callback,
                                       void* context);

// Sends `size` bytes as consecutive frames of at most 1019 bytes. Returns the
// bytes handed to the link: 0 when the peer has not announced the channel
// within the timeout, fewer than `size` when the timeout ran out between
// frames. `timeout_ms` covers the whole call; ZelkWaitForever waits without
// limit. The data is copied: the caller may reuse it at once.
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t size, uint32_t timeout_ms);

ZelkPubSub* intercom_get_pubsub(Intercom* intercom);

// Link errors are only logged while handling is disabled (the co-processor
// flasher does so while it reflashes the co-processor).
void intercom_error_handling_disable(Intercom* intercom);
void intercom_error_handling_enable(Intercom* intercom);

// The channel's name in log lines ("Unknown" for an empty table entry); an id
// above 10 is a crash.
const char* intercom_channel_id_name(IntercomChannelId id);

// The frame check value: CRC-16 with polynomial 0x0007, initial value 0, most
// significant bit first, no reflection, no final XOR.
uint16_t intercom_check_calc(const uint8_t* data, size_t size);
// The check value of a frame as it should be: over channel id, size and the
// first data_size payload bytes. data_size must be at most 1019.
uint16_t intercom_frame_check(const IntercomFrame* frame);
// A received frame is valid when data_size is at most 1019 and the check
// matches; the unused rest of the payload does not count.
bool intercom_frame_is_valid(const IntercomFrame* frame);
