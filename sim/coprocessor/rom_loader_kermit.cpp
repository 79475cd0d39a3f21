/*
 * Turns a byte stream into checked Kermit packets, a decoded file and the answers to the sender.
 * feed() gathers one packet between mark and carriage return, checks its lengths, checks and
 * sequence, and passes it to packet(), which acts on the type and replies through answer(). A
 * packet that breaks a rule goes through reject() instead, which marks the whole transfer failed.
 * Packet state is kept in members, so a packet may arrive split over several calls.
 */
#include "rom_loader_kermit.h"

namespace coproc {
namespace {

constexpr uint8_t kMark = 0x01, kEol = 0x0D;

uint8_t tochar(uint32_t x) { return uint8_t(x + 32); }
int unchar(uint8_t c) { return int(c) - 32; }

}  // namespace

// Folds bits 6 and 7 of the sum into the low six bits, so they count as well. A sum of 197 gives
// 197 + 3 = 200, of which the low six bits are 8, sent as '('.
uint8_t kermit_block_check(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    for(uint8_t b : bytes) sum += b;
    return tochar((sum + ((sum >> 6) & 3)) & 63);
}

KermitReceiver::KermitReceiver(Options options) : options_(options) {}

// Appends one short packet to out. The length counts sequence, type, data and check but not
// itself, hence the 3: an ACK without data for sequence 0 is mark, "# Y>", carriage return.
void KermitReceiver::answer(uint8_t type, uint8_t seq, std::span<const uint8_t> data, bool corrupt,
                            std::vector<uint8_t>& out) {
    std::vector<uint8_t> p = {kMark, tochar(uint32_t(data.size() + 3)), tochar(seq), type};
    p.insert(p.end(), data.begin(), data.end());
    uint8_t check = kermit_block_check(std::span<const uint8_t>(p).subspan(1));
    // Adding 17 modulo 64 can't give the same value again, and the result stays printable: '(' (8)
    // becomes '9' (25).
    if(corrupt) check = tochar((unchar(check) + 17) & 63);
    p.push_back(check);
    p.push_back(kEol);
    out.insert(out.end(), p.begin(), p.end());
}

// Keeps the first reason only, as later errors often follow from it. Reception goes on, but
// failed_ stays set.
void KermitReceiver::reject(const std::string& why, uint8_t seq, std::vector<uint8_t>& out) {
    failed_ = true;
    if(error_.empty()) error_ = why;
    answer('N', seq, {}, false, out);
}

void KermitReceiver::feed(std::span<const uint8_t> bytes, std::vector<uint8_t>& out) {
    for(uint8_t c : bytes) {
        if(done_) return;
        if(!in_packet_) {
            if(c == kMark) {
                in_packet_ = true;
                buffer_.clear();
            }
            continue;
        }
        buffer_.push_back(c);
        // Only a carriage return ends a packet, so one inside the data has to come quoted.
        if(c != kEol) continue;
        in_packet_ = false;
        std::vector<uint8_t> p;
        p.swap(buffer_);
        p.pop_back();  // the end of line
        // LEN SEQ TYPE [LENX1 LENX2 HCHECK] DATA CHECK
        if(p.size() < 4) {
            reject("packet too short", expected_seq_, out);
            continue;
        }
        const int len = unchar(p[0]);
        const uint8_t seq = uint8_t(unchar(p[1]));
        const uint8_t type = p[2];
        size_t data_at = 3;
        size_t data_size = 0;
        // A length of zero marks the extended form, whose real length is two base-95 digits: '~'
        // and '~' give 94 * 95 + 94 = 9024. It counts the data and the block check.
        if(len == 0) {
            if(p.size() < 7) {
                reject("extended header too short", expected_seq_, out);
                continue;
            }
            if(p[3] < 32 || p[3] > 126 || p[4] < 32 || p[4] > 126) printable_ = false;
            const uint32_t lenx = uint32_t(unchar(p[3])) * 95 + uint32_t(unchar(p[4]));
            // The header has a check of its own, tested before the extended length is relied on.
            if(kermit_block_check(std::span<const uint8_t>(p).first(5)) != p[5]) {
                reject("header check", expected_seq_, out);
                continue;
            }
            if(lenx > options_.maxlx) {
                reject("extended length " + std::to_string(lenx) + " above " + std::to_string(options_.maxlx),
                       expected_seq_, out);
                continue;
            }
            if(lenx > longest_) longest_ = lenx;
            data_at = 6;
            if(lenx < 1 || p.size() != data_at + lenx) {
                reject("extended length does not match the packet", expected_seq_, out);
                continue;
            }
            data_size = lenx - 1;
        } else {
            if(p[0] < 32 || p[0] > 126) printable_ = false;
            // The test for less than 3 comes first, so a negative length from unchar never reaches
            // the unsigned cast. The packet is one byte longer than its length, which leaves
            // itself out.
            if(len < 3 || uint32_t(len) > options_.maxl || p.size() != size_t(len) + 1) {
                reject("length " + std::to_string(len), expected_seq_, out);
                continue;
            }
            data_size = size_t(len) - 3;
        }
        if(kermit_block_check(std::span<const uint8_t>(p).first(p.size() - 1)) != p.back()) {
            reject("block check", expected_seq_, out);
            continue;
        }
        if(seq != expected_seq_) {
            reject("sequence " + std::to_string(seq) + " where " + std::to_string(expected_seq_) + " was due",
                   expected_seq_, out);
            continue;
        }
        packet(seq, type, std::span<const uint8_t>(p).subspan(data_at, data_size), out);
    }
}

void KermitReceiver::packet(uint8_t seq, uint8_t type, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
    const uint32_t index = packets_++;
    // This NAK leaves expected_seq_ and failed_ alone. A resend has the next index, so it is taken
    // normally.
    if(int(index) == options_.nak_packet) {
        answer('N', seq, {}, false, out);
        return;
    }
    const bool corrupt = int(index) == options_.corrupt_ack_packet;
    std::vector<uint8_t> reply;
    if(type == 'S') {
        // The last two characters are maxlx in base 95, the same form the extended header uses.
        reply = {tochar(options_.maxl),
                 tochar(5),
                 tochar(0),
                 0x40,
                 tochar(13),
                 '#',
                 'N',
                 '1',
                 ' ',
                 tochar(2),
                 tochar(0),
                 tochar(options_.maxlx / 95),
                 tochar(options_.maxlx % 95)};
    } else if(type == 'F') {
        file_name_.assign(data.begin(), data.end());
    } else if(type == 'D') {
        for(size_t i = 0; i < data.size(); ++i) {
            uint8_t b = data[i];
            if(b == '#') {
                if(++i >= data.size()) {
                    reject("quote at the end of a packet", seq, out);
                    return;
                }
                b = data[i];
                // "#M" becomes 0x4D ^ 0x40 = 0x0D, while "##" stays a plain '#'.
                if(b != '#') b ^= 0x40;
            }
            file_.push_back(b);
        }
    } else if(type == 'B') {
        done_ = true;
    } else if(type != 'Z') {
        reject(std::string("packet type ") + char(type), seq, out);
        return;
    }
    answer('Y', seq, reply, corrupt, out);
    // Moves on only after an ACK, and wraps from 63 to 0.
    expected_seq_ = uint8_t((expected_seq_ + 1) % 64);
}

}  // namespace coproc
