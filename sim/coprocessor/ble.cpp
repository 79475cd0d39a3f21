/*
 * Plays both ends of the device's BLE link, the co-processor's GATT server and a scripted phone,
 * over one shared table of characteristic values. Device frames enter through on_frame, which
 * checks the header and hands them to the system or service handler; control words enter through
 * command. Those two and on_time set now_ first, and all timing is measured from it. A phone write
 * or HTTP request becomes the single operation_, moved on by the device's Update responses, by
 * UART TX values and by on_time, and closed by finish, which gives the deferred reply. The caller
 * has to call on_time when next_deadline falls due, or a stalled operation would not time out.
 */
#include "ble.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channels.h"
#include "link_frame.h"

namespace coproc {

namespace {

// Both constants are positions in the table the constructor builds, so reordering that table means
// changing them too.
constexpr uint8_t kNordicUart = 2;
constexpr uint8_t kUartTx = 1;
// An entry starts with one byte for the characteristic index and one for the value's length; a
// single count byte precedes the first entry.
constexpr size_t kPackEntryHeader = 2;
// The most a phone writes at once: one pack entry in one message.
constexpr size_t kWriteMax = BleStack::kMessageLimit - 1 - BleStack::kHeaderSize - 1 - kPackEntryHeader;
// Also the fixed limit for a plain write; only the http command can choose another one with -t.
constexpr uint64_t kHttpTimeoutMs = 10000;
// An answer that says nothing of its length ends when no piece came for
// this long.
constexpr uint64_t kHttpQuietUs = 1000 * 1000;

// The attribute makes the compiler check arguments against the format. Results longer than 255
// characters are cut, not refused.
std::string textf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string textf(const char* fmt, ...) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

// Little-endian, whatever the host's byte order. Nothing is bounds-checked here, so the caller
// must know that four bytes exist from `offset` on.
uint32_t read_u32(std::span<const uint8_t> p, size_t offset) {
    return (uint32_t)p[offset] | ((uint32_t)p[offset + 1] << 8) | ((uint32_t)p[offset + 2] << 16) |
           ((uint32_t)p[offset + 3] << 24);
}

std::string hex_of(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for(uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Appends to `out`, and on a bad digit leaves the bytes decoded so far in it. An empty text
// succeeds with no bytes, which is why callers also test for an empty result.
bool hex_decode(const std::string& text, std::vector<uint8_t>& out) {
    if(text.size() % 2) return false;
    for(size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        // strtoul by itself would accept a pair such as " 5" or "+5", so both characters have to
        // be digits first.
        if(!isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1])) return false;
        out.push_back((uint8_t)strtoul(pair, nullptr, 16));
    }
    return true;
}

std::string printable(std::span<const uint8_t> bytes) {
    std::string out;
    for(uint8_t b : bytes) out += (b >= 0x20 && b < 0x7F) ? (char)b : '.';
    return out;
}

// The whole word must be a decimal number within min..max, both included. `value` is written even
// when the result is false, so use it only after success; a number too big for long saturates and
// then fails the range test unless the limit is that large.
bool parse_count(const std::string& word, long min, long max, long& value) {
    char* end = nullptr;
    value = strtol(word.c_str(), &end, 10);
    return !word.empty() && *end == '\0' && value >= min && value <= max;
}

// Whether `answer` holds a whole HTTP answer; `open_ended` when only the
// end of the pieces can tell.
bool http_answer_complete(const std::vector<uint8_t>& answer, bool& open_ended) {
    open_ended = false;
    const std::string text(answer.begin(), answer.end());
    const size_t head_end = text.find("\r\n\r\n");
    if(head_end == std::string::npos) return false;
    std::string head = text.substr(0, head_end);
    // Header names are case-insensitive in HTTP, so the searches below run on a lower-case copy of
    // the head.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return (char)tolower(c); });
    const size_t body = head_end + 4;
    // Matching from the preceding line break keeps the name from being found in the middle of
    // another header. The 17 skipped below is the length of this search text: 2 for the line break
    // and 15 for "content-length:".
    if(size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        const unsigned long length = strtoul(head.c_str() + at + 17, nullptr, 10);
        return text.size() >= body + length;
    }
    // A chunked body ends with a zero-size chunk, the five bytes "0\r\n\r\n". Requiring body + 5
    // keeps the comparison from reaching back into the head.
    if(head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        return text.size() >= body + 5 && text.compare(text.size() - 5, 5, "0\r\n\r\n") == 0;
    }
    // In "HTTP/1.1 204 No Content" the status starts at offset 9. The statuses tested next have no
    // body, so the end of the head is the end of the answer.
    const int status = head.size() > 12 ? atoi(head.c_str() + 9) : 0;
    if((status >= 100 && status < 200) || status == 204 || status == 304) return true;
    open_ended = true;
    return false;
}

}  // namespace

// The position in this table is the service index used in frames, and the position in the inner
// list is the characteristic index. There must be kServiceCount entries, since service_frame
// checks an index against that constant alone. The number after each name is its capacity in
// bytes.
BleStack::BleStack(ChannelPort& port) : port_(port) {
    services_ = {
        {"Device Information",
         "info",
         {{"Serial Number", 0, {}}, {"Hardware Revision", 0, {}}, {"Software Revision", 0, {}}}},
        {"Battery Service", "battery", {{"Battery Level", 1, {}}, {"Battery Status", 3, {}}}},
        {"Nordic UART", "uart", {{"Uart Rx", 237, {}}, {"Uart Tx", 237, {}}}},
        {"HM10 UART", "hm10", {{"HM10 Rx", 100, {}}, {"HM10 Tx", 100, {}}}},
        {"Device Events", "events", {{"Event Flags", 4, {}}}},
    };
}

// Pairing, the device name, the configured faults and the transmit-done counters survive a reset.
// The operation is failed last, so its callback runs with the rest of the state already cleared.
void BleStack::reset() {
    for(Service& s : services_) {
        s.initialised = false;
        for(Characteristic& c : s.chars) c.value.clear();
    }
    state_ = BleStateReset;
    advertising_ = connected_ = false;
    remote_address_.clear();
    notifications_.clear();
    finish(false, {}, "the co-processor was reset");
}

// ---- Messages ----

void BleStack::send_message(uint8_t source, uint8_t type, uint8_t command, uint16_t index, uint8_t result,
                            std::span<const uint8_t> data) {
    // The zero fill also covers the padding at offsets 3 and 7, which nothing below writes.
    std::vector<uint8_t> out(kHeaderSize + data.size(), 0);
    out[0] = source;
    out[1] = type;
    out[2] = command;
    out[4] = (uint8_t)(index & 0xFF);
    out[5] = (uint8_t)(index >> 8);
    out[6] = result;
    // Low byte first, as read_u32 expects: 300 bytes of data give 2C 01 00 00.
    for(int i = 0; i < 4; i++) out[8 + i] = (uint8_t)(data.size() >> (8 * i));
    std::copy(data.begin(), data.end(), out.begin() + kHeaderSize);
    port_.channel_send(IntercomChannelIdBle, std::move(out));
}

void BleStack::send_system(uint8_t type, uint8_t command, uint8_t result, std::span<const uint8_t> data) {
    send_message(BleSourceSystem, type, command, 0, result, data);
}

void BleStack::send_service(uint8_t type, uint8_t command, uint16_t index, uint8_t result,
                            std::span<const uint8_t> data) {
    send_message(BleSourceService, type, command, index, result, data);
}

// Byte 0 is the state, byte 1 the pairing and the remaining 18 the address. At most 17 characters
// are copied into zeroed space, so the address always ends in a zero, and with no phone connected
// it is all zeros.
std::vector<uint8_t> BleStack::status_body() const {
    std::vector<uint8_t> body(kBleStatusSize, 0);
    body[0] = state_;
    body[1] = paired_ ? BlePairingPaired : BlePairingNotPaired;
    memcpy(body.data() + 2, remote_address_.data(), std::min(remote_address_.size(), kBleAddressSize - 1));
    return body;
}

void BleStack::report_status(uint8_t result) {
    send_system(BleFrameTypeRequest, BleCommandSetStatus, result, status_body());
}

void BleStack::on_frame(std::span<const uint8_t> payload) {
    // The length test comes first because read_u32 needs bytes 8 to 11. The stated data size must
    // match exactly: a 20-byte message has to say 8.
    if(payload.size() < kHeaderSize || read_u32(payload, 8) != payload.size() - kHeaderSize) {
        port_.channel_protocol_error(IntercomChannelIdBle, textf("message of %zu bytes", payload.size()));
        return;
    }
    if(payload.size() >= kMessageLimit) {
        port_.channel_protocol_error(IntercomChannelIdBle, textf("message of %zu bytes, 500 or more", payload.size()));
        return;
    }
    // Taken before dispatch, because answer pieces and elapsed times handled further down use
    // now_.
    now_ = port_.channel_now_us();
    const uint8_t source = payload[0], type = payload[1], command = payload[2], result = payload[6];
    const uint16_t index = (uint16_t)(payload[4] | (payload[5] << 8));
    auto data = payload.subspan(kHeaderSize);
    // Responses stop here, whether or not they match. Only the Update response for the service
    // being written has an effect; one for another service leaves the operation waiting.
    if(type == BleFrameTypeResponse) {
        // The device took a value the phone wrote: the next piece may go.
        if(source == BleSourceService && command == BleServiceCommandUpdate && operation_ && operation_->awaiting_ack &&
           index == operation_->service) {
            operation_->awaiting_ack = false;
            write_next_piece();
        }
        return;
    }
    if(type != BleFrameTypeRequest) {
        port_.channel_protocol_error(IntercomChannelIdBle, textf("frame type %u", type));
        return;
    }
    if(source == BleSourceSystem) {
        system_frame(type, command, result, data);
    } else if(source == BleSourceService) {
        service_frame(type, command, index, data);
    } else {
        port_.channel_protocol_error(IntercomChannelIdBle, textf("source %u", source));
    }
}

// Each known request gets its Response before any SetStatus that follows from it. The error state
// is sticky: Init, Enable and Disable leave it alone, and only reset() clears it.
void BleStack::system_frame(uint8_t, uint8_t command, uint8_t, std::span<const uint8_t> data) {
    switch(command) {
    case BleCommandInit:
        if(state_ != BleStateError) state_ = BleStateReady;
        send_system(BleFrameTypeResponse, command, 1, {});
        return;
    case BleCommandEnable:
        advertising_ = true;
        // Enabling again while a phone is connected must not show the link as merely advertising.
        if(state_ != BleStateError) state_ = connected_ ? BleStateConnected : BleStateAdvertising;
        send_system(BleFrameTypeResponse, command, 1, {});
        report_status();
        return;
    case BleCommandDisable:
        advertising_ = false;
        // Turning BLE off drops the phone as well, so its operation has to be failed here;
        // otherwise it would wait for a device that has closed the link.
        if(connected_) {
            connected_ = false;
            remote_address_.clear();
            finish(false, {}, "the device stopped BLE");
        }
        if(state_ != BleStateError) state_ = BleStateReady;
        send_system(BleFrameTypeResponse, command, 1, {});
        report_status();
        return;
    case BleCommandGetStatus: send_system(BleFrameTypeResponse, command, 1, status_body()); return;
    case BleCommandForgetPairing:
        paired_ = false;
        send_system(BleFrameTypeResponse, command, 1, {});
        return;
    case BleCommandSetDeviceName:
        device_name_.assign(data.begin(), data.end());
        send_system(BleFrameTypeResponse, command, 1, {});
        return;
    default: port_.channel_protocol_error(IntercomChannelIdBle, textf("system request %u", command)); return;
    }
}

// Works in two passes over the same entries: the first only validates, the second stores. A pack
// with one bad entry therefore changes nothing, and the second pass can index without checks.
// `notify` is set for Updates, whose values also go to the phone.
bool BleStack::store_pack(Service& service, std::span<const uint8_t> pack, bool from_init, bool notify) {
    if(pack.empty()) {
        port_.channel_protocol_error(IntercomChannelIdBle, std::string(service.name) + ": a pack without its count");
        return false;
    }
    // Checked whole before anything is kept.
    size_t at = 1;
    for(size_t i = 0; i < pack[0]; i++) {
        // The first half guards the read of pack[at + 1] in the second. For the pack {1, 0, 3, a,
        // b, c}, `at` is 1 and 1 + 2 + 3 = 6 equals the size, so it fits; one byte fewer would be
        // refused.
        if(at + kPackEntryHeader > pack.size() || at + kPackEntryHeader + pack[at + 1] > pack.size()) {
            port_.channel_protocol_error(IntercomChannelIdBle,
                                         std::string(service.name) + ": pack runs past its frame");
            return false;
        }
        const uint8_t index = pack[at], size = pack[at + 1];
        if(index >= service.chars.size()) {
            port_.channel_protocol_error(IntercomChannelIdBle, textf("%s: no characteristic %u", service.name, index));
            return false;
        }
        const Characteristic& ch = service.chars[index];
        // A characteristic with capacity 0 takes up to 255 bytes from an Init, the most a length
        // byte can state. From an Update it takes no more than the length of the value it holds at
        // that moment.
        const size_t capacity = ch.capacity ? ch.capacity : (from_init ? 255 : ch.value.size());
        if(size > capacity) {
            port_.channel_protocol_error(IntercomChannelIdBle, textf("%s: %u bytes for %s (%zu at most)", service.name,
                                                                     size, ch.name, capacity));
            return false;
        }
        at += kPackEntryHeader + size;
    }
    at = 1;
    // Recovers the index from the address, so `service` must be an element of services_ and not a
    // copy.
    const uint8_t service_index = (uint8_t)(&service - services_.data());
    for(size_t i = 0; i < pack[0]; i++) {
        const uint8_t index = pack[at], size = pack[at + 1];
        std::span<const uint8_t> value = pack.subspan(at + kPackEntryHeader, size);
        service.chars[index].value.assign(value.begin(), value.end());
        at += kPackEntryHeader + size;
        if(!notify) continue;
        // UART TX values belong to the HTTP answer while such an operation runs and are not listed
        // as notifications. operation_ is tested anew for each entry because http_piece may finish
        // it; later entries of the same pack then become ordinary notifications.
        if(operation_ && operation_->http && service_index == kNordicUart && index == kUartTx) {
            http_piece(value);
        } else if(connected_) {
            notifications_.push_back({service_index, index, {value.begin(), value.end()}});
        }
    }
    return true;
}

// Says whether to swallow one transmit-done, and uses up one of the count when it does. With a
// count of 2, two matching calls return true and the third false; a negative count is never used
// up.
bool BleStack::withhold_tx_done(uint8_t service) {
    if(tx_done_withheld_ == 0 || (tx_done_service_ >= 0 && tx_done_service_ != service)) return false;
    if(tx_done_withheld_ > 0) tx_done_withheld_--;
    return true;
}

void BleStack::service_frame(uint8_t, uint8_t command, uint16_t index, std::span<const uint8_t> data) {
    if(index >= kServiceCount) {
        port_.channel_protocol_error(IntercomChannelIdBle, textf("service index %u", index));
        return;
    }
    Service& service = services_[index];
    if(command == BleServiceCommandInit) {
        // The refusal applies to one Init: it is cleared here, the reply carries result 0, and the
        // pack is neither checked nor stored.
        if(refuse_init_ == (int)index) {
            refuse_init_ = -1;
            send_service(BleFrameTypeResponse, command, index, 0, {});
            return;
        }
        if(!store_pack(service, data, true, false)) return;
        service.initialised = true;
        send_service(BleFrameTypeResponse, command, index, 1, {});
        return;
    }
    if(command == BleServiceCommandUpdate) {
        if(!store_pack(service, data, false, true)) return;
        // One transmit-done per value sent: [1, characteristic].
        size_t at = 1;
        // Indexing without checks relies on store_pack having accepted this same pack. Two values
        // give two responses and a count of zero gives none; a withheld one is only counted.
        for(size_t i = 0; i < data[0]; i++) {
            const uint8_t done[2] = {1, data[at]};
            at += kPackEntryHeader + data[at + 1];
            if(withhold_tx_done((uint8_t)index)) {
                tx_done_dropped_++;
                continue;
            }
            tx_done_answered_++;
            send_service(BleFrameTypeResponse, command, index, 1, done);
        }
        return;
    }
    port_.channel_protocol_error(IntercomChannelIdBle, textf("service command %u", command));
}

// ---- The phone ----

int BleStack::service_of(const std::string& word) const {
    // Takes the alias or the plain index. The comparison is textual, so "2" finds the UART but
    // "02" does not. The -1 for no match must be tested before it is used as an index.
    for(size_t i = 0; i < services_.size(); i++) {
        if(word == services_[i].alias || word == std::to_string(i)) return (int)i;
    }
    return -1;
}

// Only one operation can exist at a time. On refusal `op` is dropped without calling its callback,
// and the caller reports `error` at once instead.
bool BleStack::start_operation(Operation op, std::string& error) {
    if(operation_) {
        error = "the phone is busy with an earlier write";
        return false;
    }
    op.start_us = now_;
    operation_ = std::move(op);
    write_next_piece();
    return true;
}

// Sends one piece and then waits; on_frame calls again when the device has confirmed it. With
// nothing left to send, a plain write is finished, while an HTTP operation ends only if its answer
// is already whole.
void BleStack::write_next_piece() {
    if(!operation_ || operation_->awaiting_ack) return;
    Operation& op = *operation_;
    if(op.pieces.empty()) {
        if(!op.http) {
            finish(true, {textf("written in %zu ms", (size_t)((now_ - op.start_us) / 1000))}, "");
        } else if(bool open_ended; http_answer_complete(op.answer, open_ended)) {
            http_piece({});
        }
        return;
    }
    std::vector<uint8_t> piece = std::move(op.pieces.front());
    op.pieces.pop_front();
    // A pack of a single entry. The length has to fit in one byte, which holds because a piece is
    // at most 237 bytes for a sized characteristic and at most 255 for an unsized one.
    std::vector<uint8_t> pack{1, op.ch, (uint8_t)piece.size()};
    pack.insert(pack.end(), piece.begin(), piece.end());
    op.awaiting_ack = true;
    send_service(BleFrameTypeRequest, BleServiceCommandUpdate, op.service, 1, pack);
}

// Needs a running operation. An empty `value` adds nothing and just repeats the completion test,
// which write_next_piece uses after the last confirmation.
void BleStack::http_piece(std::span<const uint8_t> value) {
    Operation& op = *operation_;
    if(!value.empty()) {
        op.answer.insert(op.answer.end(), value.begin(), value.end());
        op.answer_pieces.push_back(value.size());
        op.last_piece_us = now_;
    }
    bool open_ended;
    // An answer can be whole before the device has confirmed the entire request. It is then held
    // until the last confirmation arrives.
    if(!op.pieces.empty() || op.awaiting_ack || !http_answer_complete(op.answer, open_ended)) return;
    finish_http(now_ - op.start_us);
}

// All the reply's text is built before finish destroys the operation that `op` refers to. Piece
// sizes are kept in order of arrival, for example "237 237 26".
void BleStack::finish_http(uint64_t elapsed_us) {
    const Operation& op = *operation_;
    std::string pieces;
    for(size_t n : op.answer_pieces) pieces += (pieces.empty() ? "" : " ") + std::to_string(n);
    const std::string text(op.answer.begin(), op.answer.end());
    finish(true,
           {"status: " + text.substr(0, text.find("\r\n")), "bytes: " + std::to_string(op.answer.size()),
            "pieces: " + pieces, "us: " + std::to_string(elapsed_us), "hex: " + hex_of(op.answer)},
           "");
}

// Every operation ends here, and without one the call does nothing. The callback is moved out and
// operation_ cleared before it runs, so it is called once and may itself start a new operation.
void BleStack::finish(bool ok, std::vector<std::string> lines, const std::string& error) {
    if(!operation_) return;
    ChannelDone done = std::move(operation_->done);
    operation_.reset();
    if(done) done(ok, std::move(lines), error);
}

void BleStack::on_time(uint64_t now_us) {
    now_ = now_us;
    if(!operation_) return;
    Operation& op = *operation_;
    bool open_ended = false;
    // http_answer_complete must run before `open_ended` is read, so the order of these conditions
    // matters. This test also precedes the deadline, so an open-ended answer that has gone quiet
    // succeeds even if both are due.
    if(op.http && op.pieces.empty() && !op.awaiting_ack && !http_answer_complete(op.answer, open_ended) && open_ended &&
       now_ >= op.last_piece_us + kHttpQuietUs) {
        // No length to wait for: what came is the answer.
        finish_http(op.last_piece_us - op.start_us);
        return;
    }
    // Covers plain writes too, where the answer counts in the message are zero.
    if(now_ >= op.deadline_us) {
        finish(false, {},
               textf("no whole answer within %llu ms: %zu bytes in %zu notifications%s",
                     (unsigned long long)((op.deadline_us - op.start_us) / 1000), op.answer.size(),
                     op.answer_pieces.size(), op.awaiting_ack ? ", a write not taken" : ""));
    }
}

std::optional<uint64_t> BleStack::next_deadline() const {
    if(!operation_) return std::nullopt;
    uint64_t due = operation_->deadline_us;
    // The quiet time that may end an open-ended answer, until it has passed.
    const uint64_t quiet_end = operation_->last_piece_us + kHttpQuietUs;
    // A last_piece_us of 0 means no piece has come yet. A quiet time already passed is left out,
    // or the caller would be told again and again of a moment that is over.
    if(operation_->http && operation_->last_piece_us && quiet_end > now_) due = std::min(due, quiet_end);
    return due;
}

// `error` must be empty on entry, because some branches decide failure by whether it has been
// filled. False means refused, with `error` as the reason; true with `deferred` unset means
// `lines` is the complete answer.
bool BleStack::command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error,
                       ChannelDone done, bool& deferred) {
    now_ = port_.channel_now_us();
    const std::string what = words.empty() ? "" : words[0];
    const size_t n = words.size();
    // The address may have at most 17 characters, so that the status's 18-byte field keeps its
    // closing zero.
    if(what == "connect" && n == 2) {
        if(!advertising_)
            error = "not advertising (the device has not enabled BLE)";
        else if(connected_)
            error = "a phone is connected already";
        else if(words[1].size() >= kBleAddressSize)
            error = "an address of at most 17 characters";
        if(!error.empty()) return false;
        connected_ = true;
        remote_address_ = words[1];
        if(state_ != BleStateError) state_ = BleStateConnected;
        report_status();
        return true;
    }
    if(what == "disconnect" && n == 1) {
        if(!connected_) {
            error = "no phone is connected";
            return false;
        }
        connected_ = false;
        remote_address_.clear();
        // connected_ is already false here, so the operation's callback sees the phone as gone.
        finish(false, {}, "the phone disconnected");
        if(state_ != BleStateError) state_ = advertising_ ? BleStateAdvertising : BleStateReady;
        report_status();
        return true;
    }
    if(what == "pair" && n == 1) {
        if(!connected_) {
            error = "no phone is connected";
            return false;
        }
        paired_ = true;
        report_status();
        return true;
    }
    if(what == "error" && n == 1) {
        // Only the reported state changes; the connection and advertising flags stay as they were.
        state_ = BleStateError;
        report_status();
        return true;
    }
    if(what == "read" && n == 3) {
        const int s = service_of(words[1]);
        long c = -1;
        // The test for a negative `s` has to come first, since the next part indexes services_
        // with it.
        if(s < 0 || !parse_count(words[2], 0, (long)services_[s].chars.size() - 1, c)) {
            error = "read takes a service (info, battery, uart, hm10, events or 0..4) and a characteristic index";
            return false;
        }
        const Characteristic& ch = services_[s].chars[c];
        lines.push_back(std::string("name: ") + ch.name);
        lines.push_back("hex: " + hex_of(ch.value));
        lines.push_back("text: " + printable(ch.value));
        return true;
    }
    if(what == "notifications" && n == 1) {
        for(const Notification& note : notifications_) {
            lines.push_back(std::string(services_[note.service].alias) + " " + std::to_string(note.ch) + " " +
                            hex_of(note.value));
        }
        // Reading empties the list, so each notification is shown once. Disconnecting does not
        // clear it.
        notifications_.clear();
        return true;
    }
    if((what == "write" && n == 4) || what == "http") {
        Operation op;
        std::vector<uint8_t> bytes;
        size_t piece_max = 0;
        if(what == "write") {
            const int s = service_of(words[1]);
            long c = -1;
            if(s < 0 || !parse_count(words[2], 0, (long)services_[s].chars.size() - 1, c) ||
               !hex_decode(words[3], bytes) || bytes.empty()) {
                error = "write takes a service, a characteristic index and hex bytes";
                return false;
            }
            const Characteristic& ch = services_[s].chars[c];
            // With no fixed capacity, the length of the stored value sets the piece size; an empty
            // value gives 0, which is refused below.
            piece_max = std::min(ch.capacity ? ch.capacity : ch.value.size(), kWriteMax);
            op.service = (uint8_t)s;
            op.ch = (uint8_t)c;
        } else {
            size_t at = 1;
            long timeout_ms = kHttpTimeoutMs;
            if(n >= 3 && words[1] == "-t") {
                if(!parse_count(words[2], 1, 600000, timeout_ms)) {
                    error = "http -t takes milliseconds 1..600000";
                    return false;
                }
                at = 3;
            }
            // The count is compared first, so words[at] is not read when the request is missing,
            // as in a bare "http".
            if(n != at + 1 || !hex_decode(words[at], bytes) || bytes.empty()) {
                error = "usage: ble http [-t MS] <request as hex>";
                return false;
            }
            op.http = true;
            op.service = kNordicUart;
            op.ch = 0;
            piece_max = services_[kNordicUart].chars[0].capacity;
            op.deadline_us = now_ + (uint64_t)timeout_ms * 1000;
        }
        // One chain for both commands, reporting the first obstacle. The zero test is essential:
        // the loop that cuts pieces advances by piece_max and would never end with 0.
        if(!connected_)
            error = "no phone is connected";
        else if(!services_[op.service].initialised)
            error = std::string(services_[op.service].name) + " is not set up";
        else if(piece_max == 0)
            error = "the characteristic takes no value";
        if(!error.empty()) return false;
        // Longer values are split, not refused: 500 bytes for the UART's 237 become pieces of 237,
        // 237 and 26.
        for(size_t at = 0; at < bytes.size(); at += piece_max) {
            op.pieces.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + piece_max));
        }
        if(!op.http) op.deadline_us = now_ + kHttpTimeoutMs * 1000;
        // The callback is handed over only after the checks have passed, and `deferred` is set
        // only once the operation has started, so a refused command is answered directly.
        op.done = std::move(done);
        if(!start_operation(std::move(op), error)) return false;
        deferred = true;
        return true;
    }
    if(what == "fault") {
        if(n == 2 && words[1] == "none") {
            // Stops all faults but keeps the counts of answered and withheld transmit-dones.
            tx_done_withheld_ = 0;
            tx_done_service_ = -1;
            refuse_init_ = -1;
            return true;
        }
        if(n == 4 && words[1] == "tx-done") {
            const int s = words[2] == "any" ? -1 : service_of(words[2]);
            long count = 0;
            // service_of gives -1 for an unknown word and -1 also stands for any service, so the
            // word itself has to be checked to tell them apart.
            if((s < 0 && words[2] != "any") || (words[3] != "always" && !parse_count(words[3], 0, 1000000, count))) {
                error = "fault tx-done takes a service or any, and a count or always";
                return false;
            }
            tx_done_service_ = s;
            tx_done_withheld_ = words[3] == "always" ? -1 : count;
            return true;
        }
        if(n == 3 && words[1] == "refuse-init" && service_of(words[2]) >= 0) {
            refuse_init_ = service_of(words[2]);
            return true;
        }
        error =
            "usage: ble fault tx-done <service>|any <count>|always | ble fault refuse-init <service> | "
            "ble fault none";
        return false;
    }
    error =
        "usage: ble connect <address> | disconnect | pair | error | read <service> <char> | "
        "write <service> <char> <hex> | notifications | http [-t MS] <hex> | fault ...";
    return false;
}

void BleStack::status_lines(std::vector<std::string>& lines) const {
    // Indexed by the state's value, so the order is fixed. Position 1 has a name although BleState
    // defines no such value; numbers past the end print "?".
    static const char* const kStates[] = {"reset", "initialization", "ready", "advertising", "connected", "error"};
    lines.push_back(std::string("ble state: ") + (state_ < 6 ? kStates[state_] : "?"));
    lines.push_back(std::string("ble pairing: ") + (paired_ ? "paired" : "not paired"));
    lines.push_back("ble phone: " + (connected_ ? remote_address_ : std::string("none")));
    lines.push_back("ble name: " + device_name_);
    std::string services;
    for(const Service& s : services_) {
        if(s.initialised) services += (services.empty() ? "" : ", ") + std::string(s.name);
    }
    lines.push_back("ble services: " + services);
    // Totals since the object was created, as neither reset() nor "fault none" sets them back.
    lines.push_back(textf("ble tx-done: %llu answered, %llu withheld", (unsigned long long)tx_done_answered_,
                          (unsigned long long)tx_done_dropped_));
}

}  // namespace coproc
