// The co-processor's user-data area (20,480 bytes, the device's TLS
// identity among them) and its backup commands on the CryptoBackup channel:
// NwpInit, Read (Ask, then the area in 512-byte Read messages), UserDataWipe,
// Write (512 bytes at an offset) and NwpDeinit, each answered Ask, or Nack
// when refused. The area lives in "coprocessor-user-data.bin" of the state
// folder (random bytes when first made), so it outlasts the device's resets,
// which restart the simulator; without a state folder it is kept in memory.
//
// Faults, each for the next command only: `nack` refuses it, `silent`
// leaves it unanswered, `short N` sends only N bytes of the next Read.
//
// Runs on the simulator's event-loop thread, as every channel handler.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "channels.h"

namespace coproc {

constexpr size_t kUserDataSize = 20480;
constexpr size_t kUserDataMessageSize = 524;
constexpr size_t kUserDataChunk = 512;

class UserDataBackup {
public:
    UserDataBackup(ChannelPort& port, std::string state_folder);

    void on_message(std::span<const uint8_t> payload);
    // The words after "backup": fault nack|silent|short N|none, status.
    bool command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error);

private:
    void answer(uint32_t cmd);
    void load();
    void save() const;

    ChannelPort& port_;
    std::string path_;  // "" without a state folder
    std::vector<uint8_t> area_;
    bool initialised_ = false;  // between NwpInit and NwpDeinit
    // One-shot faults.
    bool fault_nack_ = false;
    bool fault_silent_ = false;
    int64_t fault_short_ = -1;
};

}  // namespace coproc
