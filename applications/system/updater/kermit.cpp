/*
 * Sends one file as a state machine driven by the receiver's answers. kermit_start sends the first
 * packet; after that, kermit_feed_serial_data assembles each answer byte by byte in rx,
 * process_packet verifies it and process_ack sends the packet that follows. Two states run side by
 * side: rx.state is the place within the incoming packet, file_transfer_state the place within the
 * transfer. An error is latched in rx.state, so nothing more is parsed or sent until
 * kermit_reset_state.
 */
#include "kermit.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#include <cstdlib>
#include <cstring>

#define TAG "Kermit"

namespace {

constexpr uint8_t kMark = 0x01;
constexpr uint8_t kEnd = 0x0D;
constexpr uint8_t kQuote = '#';
constexpr const char* kFileName = "FIRMWA.RPS";
constexpr size_t kInitSize = 13;

// Moves a number from 0 to 94 into the printable range 32 to 126, so that it cannot be mistaken
// for a control byte on the line.
uint8_t tochar(uint32_t x) { return uint8_t(x + 32); }
// The reverse of tochar. A byte below 32 wraps to a huge number, so callers must check the range.
uint32_t unchar(uint8_t c) { return uint32_t(c) - 32; }

// The type-1 block check of `size` bytes.
uint8_t block_check(const uint8_t* bytes, size_t size) {
    uint32_t s = 0;
    for(size_t i = 0; i < size; ++i) s += bytes[i];
    // Folds bits 6 and 7 of the sum into the low six. A sum of 200 gives 200 + 3 = 203, its low
    // six bits are 11, and the check character is 43, a '+'.
    return tochar((s + ((s >> 6) & 3)) & 63);
}

}  // namespace

// The answer being assembled. It outlives a single call, so a packet may arrive split at any byte.
struct kermit_rx_t {
    uint8_t contents[kKermitMaxPacketLength];  // a received packet's data: at most MAXL - 3 bytes
    uint8_t type;
    kermit_packet_state_t state;
    uint8_t seq;
    uint32_t len;       // data bytes expected
    uint32_t received;  // data bytes so far
    // Kept as the character received, since block_check returns a character too.
    uint8_t checksum;
    // The bytes LEN, SEQ and TYPE as they came, for the check.
    uint8_t header[3];
};

struct kermit_t {
    uint32_t max_packet_length;
    // Both lengths start at the largest offered and are replaced by what the answer to Send-Init
    // states.
    uint32_t max_ext_packet_length;
    // The number the next packet will carry, 0 to 63. It advances with every send, so a valid
    // answer carries one less.
    uint8_t seq_counter;
    kermit_io_t io;
    void* io_context;
    kermit_rx_t rx;
    kermit_file_transfer_state_t file_transfer_state;
    uint8_t* packet;  // the packet being built: header, quoted data, check, end
    uint8_t* chunk;   // file bytes of one DATA packet
};

namespace {

// MARK, LEN, SEQ, TYPE, two extended length digits and the header check make 7 bytes; the last 2
// leave room for the check and the end byte.
size_t packet_capacity() { return 7 + kKermitMaxExtPacketLength + 2; }

// Frames the data as one packet and sends it in a single call. An extended packet can hold far
// more than the 94 that one length character can count.
bool send_packet(kermit_t* k, uint8_t type, const uint8_t* data, size_t n, bool extended) {
    uint8_t* p = k->packet;
    size_t at = 0;
    const uint8_t seq = k->seq_counter;
    k->seq_counter = uint8_t((k->seq_counter + 1) % 64);
    p[at++] = kMark;
    if(extended) {
        // A LEN of zero marks the packet as extended; the real length follows TYPE.
        p[at++] = tochar(0);
        p[at++] = tochar(seq);
        p[at++] = type;
        // The extended length counts the data and the check, as two base-95 digits. For 9022 data
        // bytes it is 9023 = 94 * 95 + 93, so both digits stay printable.
        p[at++] = tochar(uint32_t((n + 1) / 95));
        p[at++] = tochar(uint32_t((n + 1) % 95));
        // The header has its own check over the five bytes from LEN to the second length digit, so
        // a damaged length can be noticed before it is used.
        p[at] = block_check(p + 1, 5);
        at++;
    } else {
        // LEN counts SEQ, TYPE, the data and the check. The 13 bytes of Send-Init give 16, sent as
        // '0'.
        p[at++] = tochar(uint32_t(n + 3));
        p[at++] = tochar(seq);
        p[at++] = type;
    }
    if(n > 0) memmove(p + at, data, n);  // DATA packets are quoted in place
    at += n;
    // Covers everything after MARK, in an extended packet the header check as well.
    p[at] = block_check(p + 1, at - 1);
    at++;
    p[at++] = kEnd;
    ZELK_LOG_T(TAG, "Sending %d bytes", int(at));
    // A partly sent packet counts as failed, because the receiver could not make sense of it.
    return k->io.comms_send(k->io_context, p, at) == int32_t(at);
}

// Quotes `size` file bytes into `out`; returns the encoded length.
size_t quote(const uint8_t* bytes, size_t size, uint8_t* out) {
    size_t n = 0;
    for(size_t i = 0; i < size; ++i) {
        const uint8_t b = bytes[i];
        // Matches 0 to 31, 128 to 159, and 127. Flipping bit 6 makes them harmless on the line:
        // 0x0D becomes "#M" and 127 becomes "#?". The top bit is kept, so 0x8D is sent as '#' and
        // 0xCD.
        if((b & 0x60) == 0 || b == 127) {
            out[n++] = kQuote;
            out[n++] = b ^ 0x40;
        } else if(b == kQuote) {
            out[n++] = kQuote;
            out[n++] = kQuote;
        } else {
            out[n++] = b;
        }
    }
    return n;
}

// Returns false so that a caller can write "send_packet(...) || fail(k)" and both latch and report
// the error.
bool fail(kermit_t* k) {
    k->rx.state = KERMIT_PACKET_STATE_ERROR;
    return false;
}

// Turns one read of the file into one DATA packet, or into the EOF packet when nothing is left.
bool send_next_data(kermit_t* k) {
    const size_t want = kermit_data_bytes_per_packet(k->max_ext_packet_length);
    const int32_t got = k->io.src_file_read(k->io_context, k->chunk, want);
    if(got < 0) {
        ZELK_LOG_E(TAG, "File read failed");
        return fail(k);
    }
    if(got == 0) {
        ZELK_LOG_I(TAG, "EOF packet");
        // Set with the EOF packet, so that its acknowledgement leads to BREAK and not to another
        // read.
        k->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF;
        return send_packet(k, KERMIT_PACKET_TYPE_EOF, nullptr, 0, false) || fail(k);
    }
    // Quoted after the packet header's 7 bytes, in place.
    uint8_t* encoded = k->packet + packet_capacity() - 2 * size_t(got);
    // Quoting writes to the tail of the buffer, where even the worst case fits: 4511 bytes may
    // become 9022, which start at 9033 - 9022 = 11.
    const size_t n = quote(k->chunk, size_t(got), encoded);
    // The two ranges can overlap, as when 9022 bytes move from offset 11 to 7, so memcpy would not
    // do.
    memmove(k->packet + 7, encoded, n);
    // send_packet copies from data onto the same place: build it directly.
    return send_packet(k, KERMIT_PACKET_TYPE_DATA, k->packet + 7, n, true) || fail(k);
}

// The transfer state tells which packet this acknowledgement is for, and so what to send next.
bool process_ack(kermit_t* k) {
    kermit_rx_t& rx = k->rx;
    switch(k->file_transfer_state) {
    case KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS: {
        if(rx.len != kInitSize) {
            ZELK_LOG_E(TAG, "Invalid ACK packet size: %ld", long(rx.len));
            return fail(k);
        }
        const uint32_t maxl = unchar(rx.contents[0]);
        // Two base-95 digits: "~~" is 94 * 95 + 94 = 9024.
        const uint32_t maxlx = unchar(rx.contents[11]) * 95 + unchar(rx.contents[12]);
        // Lengths no packet of ours fits would end the file early (a DATA
        // packet of no bytes reads as its end) or overrun the receiver.
        if(maxl < 3 + strlen(kFileName) + 1 || maxl > kKermitMaxPacketLength || maxlx > kKermitMaxExtPacketLength ||
           kermit_data_bytes_per_packet(maxlx) == 0) {
            ZELK_LOG_E(TAG, "Invalid lengths in ACK: %lu, %lu", (unsigned long)maxl, (unsigned long)maxlx);
            return fail(k);
        }
        k->max_packet_length = maxl;
        k->max_ext_packet_length = maxlx;
        ZELK_LOG_I(TAG, "Established max len: %ld, max ext len: %ld", long(maxl), long(maxlx));
        // The acknowledgement of the FILE packet sent below is what triggers the first read of the
        // file.
        k->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA;
        return send_packet(k, KERMIT_PACKET_TYPE_FILE, reinterpret_cast<const uint8_t*>(kFileName), strlen(kFileName),
                           false) ||
               fail(k);
    }
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA: return send_next_data(k);
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF:
        k->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_BREAK;
        return send_packet(k, KERMIT_PACKET_TYPE_BREAK, nullptr, 0, false) || fail(k);
    case KERMIT_FILE_TRANSFER_STATE_SEND_BREAK:
        k->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_DONE;
        ZELK_LOG_I(TAG, "File transfer done");
        return true;
    default: ZELK_LOG_E(TAG, "Invalid state for ACK packet: %d", int(k->file_transfer_state)); return fail(k);
    }
}

bool process_packet(kermit_t* k) {
    kermit_rx_t& rx = k->rx;
    // The check covers LEN, SEQ, TYPE and the data: a corrupted answer (a
    // wrong MAXL or MAXLX among them) must not be taken at face value.
    uint8_t checked[3 + kKermitMaxPacketLength];
    memcpy(checked, rx.header, 3);
    // Fits, because the length test in kermit_feed_serial_data keeps len at 91 or less.
    memcpy(checked + 3, rx.contents, rx.len);
    if(block_check(checked, 3 + rx.len) != rx.checksum) {
        ZELK_LOG_E(TAG, "Invalid packet check");
        return fail(k);
    }
    // The counter has already moved on: packet 5 leaves it at 6, so the answer must carry 5. After
    // packet 63 it stands at 0.
    if(uint8_t((unchar(rx.seq) + 1) % 64) != k->seq_counter) {
        ZELK_LOG_E(TAG, "Broken sequencing");
        return fail(k);
    }
    if(rx.type == KERMIT_PACKET_TYPE_NAK) {
        ZELK_LOG_E(TAG, "NAK received");
        return fail(k);
    }
    if(rx.type != KERMIT_PACKET_TYPE_ACK) {
        ZELK_LOG_E(TAG, "Unsupported packet type: '%c' (%02xh)", rx.type, rx.type);
        return fail(k);
    }
    return process_ack(k);
}

}  // namespace

size_t kermit_data_bytes_per_packet(uint32_t max_ext_packet_length) {
    // One byte goes to the check and the rest is halved: 9024 gives 4511. Zero is caught first,
    // since the unsigned subtraction would wrap.
    return max_ext_packet_length == 0 ? 0 : (max_ext_packet_length - 1) / 2;
}

// The callback table is copied, but io_context is kept as a pointer and must stay valid as long as
// the sender is used.
kermit_t* kermit_alloc(const kermit_io_t* io, void* io_context) {
    zelk_check(io && io->src_file_read && io->comms_send);
    kermit_t* k = static_cast<kermit_t*>(malloc(sizeof(kermit_t)));
    memset(k, 0, sizeof(*k));
    k->io = *io;
    k->io_context = io_context;
    // Both buffers are sized for the largest lengths accepted, so a new negotiation needs no
    // reallocation.
    k->packet = static_cast<uint8_t*>(malloc(packet_capacity()));
    k->chunk = static_cast<uint8_t*>(malloc(kermit_data_bytes_per_packet(kKermitMaxExtPacketLength)));
    kermit_reset_state(k);
    return k;
}

void kermit_free(kermit_t* k) {
    zelk_check(k);
    free(k->packet);
    free(k->chunk);
    free(k);
}

void kermit_reset_state(kermit_t* k) {
    zelk_check(k);
    k->max_packet_length = kKermitMaxPacketLength;
    k->max_ext_packet_length = kKermitMaxExtPacketLength;
    k->seq_counter = 0;
    memset(&k->rx, 0, sizeof(k->rx));
    k->rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
    k->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_IDLE;
}

bool kermit_start(kermit_t* k, uint32_t timeout_seconds) {
    zelk_check(k && k->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_IDLE);
    k->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS;
    // process_ack reads the answer with this same layout: the packet length at index 0 and the
    // extended length at 11 and 12. The timeout must not exceed 94, the most tochar can carry as a
    // printable character.
    const uint8_t init[kInitSize] = {
        tochar(kKermitMaxPacketLength),
        tochar(timeout_seconds),
        tochar(0),
        0x40,
        tochar(13),
        kQuote,
        'N',
        '1',
        ' ',
        tochar(2),
        tochar(0),
        tochar(kKermitMaxExtPacketLength / 95),
        tochar(kKermitMaxExtPacketLength % 95),
    };
    return send_packet(k, KERMIT_PACKET_TYPE_INIT, init, sizeof(init), false) || fail(k);
}

bool kermit_feed_serial_data(kermit_t* k, const uint8_t* data, size_t length) {
    zelk_check(k);
    kermit_rx_t& rx = k->rx;
    for(size_t i = 0; i < length; ++i) {
        const uint8_t c = data[i];
        switch(rx.state) {
        case KERMIT_PACKET_STATE_ERROR: ZELK_LOG_E(TAG, "Error state"); return false;
        case KERMIT_PACKET_STATE_WAIT_MARK:
            // Anything before MARK is skipped without an error, such as text still arriving from
            // the receiver.
            if(c == kMark) rx.state = KERMIT_PACKET_STATE_WAIT_LEN;
            break;
        case KERMIT_PACKET_STATE_WAIT_LEN: {
            const uint32_t n = unchar(c);
            if(c < 32 || n > k->max_packet_length) {
                ZELK_LOG_E(TAG, "Invalid packet length: %u > %lu", unsigned(n), (unsigned long)k->max_packet_length);
                return fail(k);
            }
            // Without this test a shorter length would wrap in the subtraction below and overrun
            // contents.
            if(n < 3) {
                ZELK_LOG_E(TAG, "Invalid packet length: %u < 3", unsigned(n));
                return fail(k);
            }
            rx.header[0] = c;
            // LEN also counts SEQ, TYPE and the check, so a bare acknowledgement has LEN 3 and no
            // data.
            rx.len = n - 3;
            rx.received = 0;
            rx.state = KERMIT_PACKET_STATE_WAIT_SEQ;
            break;
        }
        case KERMIT_PACKET_STATE_WAIT_SEQ:
            rx.header[1] = c;
            rx.seq = c;
            rx.state = KERMIT_PACKET_STATE_WAIT_TYPE;
            break;
        case KERMIT_PACKET_STATE_WAIT_TYPE:
            rx.header[2] = c;
            rx.type = c;
            // An empty packet goes straight to its check, which would otherwise be stored as data.
            rx.state = rx.len > 0 ? KERMIT_PACKET_STATE_WAIT_CONTENTS : KERMIT_PACKET_STATE_WAIT_CHECKSUM;
            break;
        case KERMIT_PACKET_STATE_WAIT_CONTENTS:
            // A carriage return inside data would have been quoted, so a bare one here means that
            // bytes were lost.
            if(c == kEnd) {
                ZELK_LOG_E(TAG, "Packet cut short");
                return fail(k);
            }
            rx.contents[rx.received++] = c;
            if(rx.received == rx.len) rx.state = KERMIT_PACKET_STATE_WAIT_CHECKSUM;
            break;
        case KERMIT_PACKET_STATE_WAIT_CHECKSUM:
            rx.checksum = c;
            rx.state = KERMIT_PACKET_STATE_WAIT_END;
            break;
        case KERMIT_PACKET_STATE_WAIT_END:
            if(c != kEnd) {
                ZELK_LOG_E(TAG, "Invalid end of packet");
                return fail(k);
            }
            // Must come before process_packet: set afterwards, it would wipe out an error latched
            // there.
            rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
            if(!process_packet(k)) return false;
            break;
        }
    }
    // Reports a latched error even when length is 0 and the loop never ran.
    return rx.state != KERMIT_PACKET_STATE_ERROR;
}

bool kermit_is_active(const kermit_t* k) {
    // A failure leaves the transfer state as it was, so a failed transfer still counts as active
    // until the reset.
    return k->file_transfer_state != KERMIT_FILE_TRANSFER_STATE_IDLE &&
           k->file_transfer_state != KERMIT_FILE_TRANSFER_STATE_DONE;
}

kermit_file_transfer_state_t kermit_get_state(const kermit_t* k) { return k->file_transfer_state; }
uint32_t kermit_get_max_packet_length(const kermit_t* k) { return k->max_packet_length; }
uint32_t kermit_get_max_ext_packet_length(const kermit_t* k) { return k->max_ext_packet_length; }
