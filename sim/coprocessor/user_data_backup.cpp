/*
 * Keeps a fixed-size byte area in memory, mirrors it to a file when there is a path, and lets the
 * device read, write and wipe it by message. The constructor fills the area from the file or with
 * new contents. on_message checks the message size, then the one-shot faults, then the command;
 * reading, writing and wiping need the session flag that NwpInit sets and NwpDeinit clears. A
 * change is passed to save() before its answer is sent.
 */
#include "user_data_backup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link_frame.h"
#include "sim_log.h"

namespace coproc {
namespace {

enum : uint32_t {
    CmdRead = 0,
    CmdWrite = 1,
    CmdNwpInit = 2,
    CmdNwpDeinit = 3,
    CmdUserDataWipe = 4,
    CmdAsk = 5,
    CmdNack = 6,
};

uint32_t u32_at(std::span<const uint8_t> p, size_t offset) {
    return (uint32_t)p[offset] | (uint32_t)p[offset + 1] << 8 | (uint32_t)p[offset + 2] << 16 |
           (uint32_t)p[offset + 3] << 24;
}

// Little-endian, the counterpart of u32_at. The caller provides room for four bytes at `offset`.
void put_u32_at(std::vector<uint8_t>& p, size_t offset, uint32_t value) {
    for(int i = 0; i < 4; i++) p[offset + i] = (uint8_t)(value >> (8 * i));
}

}  // namespace

// The path must be settled before load() runs, since both load() and save() take an empty path as
// memory only.
UserDataBackup::UserDataBackup(ChannelPort& port, std::string state_folder) : port_(port) {
    if(!state_folder.empty()) path_ = state_folder + "/coprocessor-user-data.bin";
    load();
}

void UserDataBackup::load() {
    area_.assign(kUserDataSize, 0);
    if(!path_.empty()) {
        if(FILE* f = fopen(path_.c_str(), "rb")) {
            const size_t got = fread(area_.data(), 1, kUserDataSize, f);
            fclose(f);
            // A missing or short file falls through, and the random bytes then overwrite whatever
            // part was read.
            if(got == kUserDataSize) return;
        }
    }
    // A new co-processor: an identity of its own.
    if(FILE* f = fopen("/dev/urandom", "rb")) {
        if(fread(area_.data(), 1, kUserDataSize, f) != kUserDataSize) memset(area_.data(), 0x5A, kUserDataSize);
        fclose(f);
    }
    // Written at once, so that the next start finds the same identity instead of making another.
    save();
}

// Written whole under a temporary name and moved over the old file, so that
// the simulator ending half-way never leaves a torn area behind.
void UserDataBackup::save() const {
    if(path_.empty()) return;
    const std::string temp = path_ + ".tmp";
    FILE* f = fopen(temp.c_str(), "wb");
    if(!f) return;
    const bool written = fwrite(area_.data(), 1, kUserDataSize, f) == kUserDataSize;
    // Buffered data may reach the disk only in fclose, so its result counts as much as that of
    // fwrite. On failure the old file stays in place.
    if(fclose(f) == 0 && written) rename(temp.c_str(), path_.c_str());
}

void UserDataBackup::answer(uint32_t cmd) {
    std::vector<uint8_t> message(kUserDataMessageSize, 0);
    put_u32_at(message, 0, cmd);
    port_.channel_send(IntercomChannelIdCryptoBackup, std::move(message));
}

void UserDataBackup::on_message(std::span<const uint8_t> p) {
    if(p.size() != kUserDataMessageSize) {
        port_.channel_protocol_error(IntercomChannelIdCryptoBackup,
                                     "message of " + std::to_string(p.size()) + " bytes");
        return;
    }
    const uint32_t cmd = u32_at(p, 0), address = u32_at(p, 4), size = u32_at(p, 8);
    // The faults come before the command, which is then not carried out: a refused NwpInit leaves
    // the session closed. With both faults armed, the first command goes unanswered and the second
    // is refused.
    if(fault_silent_) {
        fault_silent_ = false;
        sim_log("backup: command %u left unanswered (fault)", cmd);
        return;
    }
    if(fault_nack_) {
        fault_nack_ = false;
        sim_log("backup: command %u refused (fault)", cmd);
        answer(CmdNack);
        return;
    }
    switch(cmd) {
    case CmdNwpInit:
        initialised_ = true;
        answer(CmdAsk);
        return;
    case CmdNwpDeinit:
        initialised_ = false;
        answer(CmdAsk);
        return;
    case CmdRead: {
        // `break` leads to the Nack after the switch, while a command that succeeds returns from
        // its case.
        if(!initialised_) break;
        // The Ask and the data leave back to back, as the co-processor sends
        // them.
        answer(CmdAsk);
        size_t total = kUserDataSize;
        if(fault_short_ >= 0) {
            // N is capped at the area's size. `short 700` sends one message of 512 bytes and one
            // of 188; `short 0` sends the Ask alone.
            total = std::min<size_t>((size_t)fault_short_, kUserDataSize);
            fault_short_ = -1;
        }
        // A full read takes 20480 / 512 = 40 messages. Each holds command, address and size in 12
        // bytes, then up to 512 data bytes, which fills the 524 exactly.
        for(size_t at = 0; at < total; at += kUserDataChunk) {
            const size_t n = std::min(kUserDataChunk, total - at);
            std::vector<uint8_t> message(kUserDataMessageSize, 0);
            put_u32_at(message, 0, CmdRead);
            put_u32_at(message, 4, (uint32_t)at);
            put_u32_at(message, 8, (uint32_t)n);
            memcpy(message.data() + 12, area_.data() + at, n);
            port_.channel_send(IntercomChannelIdCryptoBackup, std::move(message));
        }
        return;
    }
    case CmdUserDataWipe:
        if(!initialised_) break;
        area_.assign(kUserDataSize, 0xFF);
        save();
        answer(CmdAsk);
        return;
    case CmdWrite:
        // The last address accepted is 20480 - 512 = 19968. Subtracting from the constant, rather
        // than adding to `address`, keeps a huge address from wrapping round and passing.
        if(!initialised_ || size != kUserDataChunk || address % kUserDataChunk != 0 ||
           address > kUserDataSize - kUserDataChunk) {
            break;
        }
        memcpy(area_.data() + address, p.data() + 12, kUserDataChunk);
        save();
        answer(CmdAsk);
        return;
    default: break;
    }
    answer(CmdNack);
}

bool UserDataBackup::command(const std::vector<std::string>& words, std::vector<std::string>& lines,
                             std::string& error) {
    if(words.size() == 1 && words[0] == "status") {
        // Wraps at 32 bits and depends on the order of the bytes: 1, 2 gives 33, but 2, 1 gives
        // 63.
        uint32_t sum = 0;
        for(uint8_t b : area_) sum = sum * 31 + b;
        char text[64];
        snprintf(text, sizeof text, "user data: %zu bytes, checksum %08x", area_.size(), sum);
        lines.push_back(text);
        lines.push_back(std::string("session: ") + (initialised_ ? "open" : "closed"));
        return true;
    }
    if(words.size() >= 2 && words[0] == "fault") {
        // Arming one fault leaves the others armed; "none" clears all three.
        if(words[1] == "nack" && words.size() == 2)
            fault_nack_ = true;
        else if(words[1] == "silent" && words.size() == 2)
            fault_silent_ = true;
        else if(words[1] == "short" && words.size() == 3)
            fault_short_ = strtoll(words[2].c_str(), nullptr, 10);
        else if(words[1] == "none" && words.size() == 2)
            fault_nack_ = fault_silent_ = false, fault_short_ = -1;
        else {
            error = "usage: backup fault nack|silent|short N|none";
            return false;
        }
        return true;
    }
    error = "usage: backup status | backup fault nack|silent|short N|none";
    return false;
}

}  // namespace coproc
