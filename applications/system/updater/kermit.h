// The Kermit file sender the co-processor flasher speaks to the co-processor's
// ROM boot loader: Send-Init, one FILE packet, extended DATA packets, EOF and
// BREAK, each acknowledged before the next leaves. Type-1 block checks, '#'
// control quoting, no 8-bit quoting, no windows and no retransmission: any
// failure ends the transfer and the caller retries the whole run.
//
// Not thread-safe: one thread feeds the sender (the flasher's loop). The io
// callbacks run on that thread inside kermit_start and
// kermit_feed_serial_data.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
    KERMIT_PACKET_TYPE_INIT = 'S',
    KERMIT_PACKET_TYPE_DATA = 'D',
    KERMIT_PACKET_TYPE_EOF = 'Z',
    KERMIT_PACKET_TYPE_ACK = 'Y',
    KERMIT_PACKET_TYPE_NAK = 'N',
    KERMIT_PACKET_TYPE_BREAK = 'B',
    KERMIT_PACKET_TYPE_FILE = 'F',
} kermit_packet_type_t;

typedef enum {
    KERMIT_PACKET_STATE_ERROR = 0,
    KERMIT_PACKET_STATE_WAIT_MARK = 1,
    KERMIT_PACKET_STATE_WAIT_LEN = 2,
    KERMIT_PACKET_STATE_WAIT_SEQ = 3,
    KERMIT_PACKET_STATE_WAIT_TYPE = 4,
    KERMIT_PACKET_STATE_WAIT_CONTENTS = 5,
    KERMIT_PACKET_STATE_WAIT_CHECKSUM = 6,
    KERMIT_PACKET_STATE_WAIT_END = 7,
} kermit_packet_state_t;

typedef enum {
    KERMIT_FILE_TRANSFER_STATE_IDLE = 0,
    KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS = 1,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_NAME = 2,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA = 3,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF = 4,
    KERMIT_FILE_TRANSFER_STATE_SEND_BREAK = 5,
    KERMIT_FILE_TRANSFER_STATE_DONE = 6,
} kermit_file_transfer_state_t;

// Both return a byte count, negative on an error. `src_file_read` returns 0
// at the end of the file.
typedef struct {
    int32_t (*src_file_read)(void* context, uint8_t* buffer, size_t length);
    int32_t (*comms_send)(void* context, const uint8_t* buffer, size_t length);
} kermit_io_t;

typedef struct kermit_t kermit_t;

inline constexpr uint32_t kKermitMaxPacketLength = 94;
inline constexpr uint32_t kKermitMaxExtPacketLength = 9024;

kermit_t* kermit_alloc(const kermit_io_t* io, void* io_context);
void kermit_free(kermit_t* kermit);
// Back to IDLE with the lengths of a reset, ready for kermit_start.
void kermit_reset_state(kermit_t* kermit);
// Sends the Send-Init packet (from IDLE only; a crash otherwise). False when
// it could not be sent whole.
bool kermit_start(kermit_t* kermit, uint32_t timeout_seconds);
// Takes bytes from the receiver. False once the transfer failed (a NAK, a
// packet that is malformed or whose check does not hold, a sequence error,
// a short send); every later call fails too until the next reset.
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length);
// True from kermit_start until the transfer is DONE.
bool kermit_is_active(const kermit_t* kermit);
kermit_file_transfer_state_t kermit_get_state(const kermit_t* kermit);
// The lengths the receiver's Send-Init answer gave (94 and 9024 before it).
uint32_t kermit_get_max_packet_length(const kermit_t* kermit);
uint32_t kermit_get_max_ext_packet_length(const kermit_t* kermit);
// File bytes one DATA packet carries at most: worst-case quoting doubles
// them, and the extended length counts the check character too.
size_t kermit_data_bytes_per_packet(uint32_t max_ext_packet_length);
