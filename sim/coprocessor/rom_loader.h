// The co-processor's ROM boot loader on USART2, entered by a reset with boot
// select low. It answers the flasher's dialogue as the boot loader's text
// menu does, each prompt in a burst of its own (the flasher discards what it
// has received whenever a prompt matches):
//   - "Enter 'U'" once it has started; a 'U' gives the version line and the
//     menu (with "Change UART Baud Rate");
//   - 'b' gives the rate list; a key of it switches the loader to that rate,
//     where it waits for the device's 'U', answers with one 'U' for the
//     device's auto-baud and then "Baud Rate was updated successfully!" and
//     "Enter Next Command";
//   - 'B' (network-processor image) or '4' (application image) asks for the
//     slot, a slot key asks for the file ("Send NWP firmware(*.rps) " or
//     "Send MCU firmware(*.rps)") and the Kermit receiver takes it;
//   - once the transfer has ended, after the install time, the verdict:
//     "Upgradation Successful" with the image stored in its slot file, or
//     "Upgradation Failed".
// Bytes at a rate other than the loader's arrive garbled (uart_line.h), and
// its own leave at its rate.
//
// Slot files: <state>/coprocessor-slot-nwp-N.rps and coprocessor-slot-m4-N.rps,
// written whole under a temporary name and renamed, each 4 KiB block a write
// of the power cuts (power_cut.h). The network-processor image of slot 0 is
// the firmware the co-processor runs: its version is what device_info shows.
//
// Not thread-safe: the simulator's event loop owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rom_loader_kermit.h"

namespace coproc {

class RomLoader {
public:
    struct Options {
        std::string state_folder;  // where the slot files live ("" : none are kept)
        uint32_t install_ms = 1000;
    };
    struct Faults {
        int corrupt_ack_packet = -1;  // Kermit packet whose ACK has a wrong check
        int nak_packet = -1;          // Kermit packet answered NAK
        bool install_fails = false;   // the next verdict is "Upgradation Failed"
    };
    struct Burst {
        uint32_t rate;
        std::vector<uint8_t> bytes;
    };

    explicit RomLoader(Options options);

    // The co-processor starts into the loader, or is held in reset.
    void start(uint64_t now_us);
    void stop();
    bool active() const { return state_ != State::Off; }

    void on_bytes(std::span<const uint8_t> bytes, uint32_t rate, uint64_t now_us);
    // Moves what is due into the output.
    void on_time(uint64_t now_us);
    std::optional<uint64_t> next_deadline() const;
    std::vector<Burst> take_output();

    Faults& faults() { return faults_; }
    Options& options() { return options_; }
    void status_lines(std::vector<std::string>& lines) const;
    // The version text of the firmware image in network-processor slot 0, as
    // device_info prints it; empty without one.
    std::string firmware_version() const;

private:
    enum class State { Off, Started, Menu, RateList, AwaitNewLeader, Updated, SlotPrompt, Kermit, Installing, Ended };

    void say(uint64_t at_us, const std::string& text);
    void on_byte(uint8_t byte, uint64_t now_us);
    void finish_install(uint64_t now_us);
    bool store_slot(const std::vector<uint8_t>& image);
    std::string slot_path(bool nwp, int slot) const;

    Options options_;
    Faults faults_;
    State state_ = State::Off;
    uint32_t rate_ = 115200;
    bool nwp_image_ = true;
    int slot_ = 0;
    uint64_t install_at_us_ = 0;
    uint64_t last_release_us_ = 0;
    std::optional<KermitReceiver> kermit_;
    struct Timed {
        uint64_t at_us;
        Burst burst;
    };
    std::vector<Timed> pending_;  // in release order
    std::vector<Burst> out_;
    std::string last_result_ = "none";
};

// The version text of an RPS image as the co-processor prints it
// ("%x%x.%u.%u.%u.%u.%u.%u"); empty when the image is too short.
std::string rps_version_text(std::span<const uint8_t> image);

}  // namespace coproc
