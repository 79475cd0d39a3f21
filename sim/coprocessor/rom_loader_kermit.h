// The Kermit receiver of the co-processor's ROM boot loader: takes the
// sender's bytes, checks every packet (mark, lengths, header and block
// checks, sequence, end of line), decodes '#'-quoted data into the file and
// answers each packet with an ACK, or a NAK for one that fails. A Send-Init
// is answered with the loader's own parameters (MAXL, MAXLX). Its own code,
// apart from the firmware's sender, so that one mistake cannot pass both
// sides.
//
// Faults for tests, each counted in packets from the transfer's start: the
// ACK to packet N leaves with a wrong check character, or packet N is
// answered NAK.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace coproc {

class KermitReceiver {
public:
    struct Options {
        uint32_t maxl = 94;
        uint32_t maxlx = 9024;
        int corrupt_ack_packet = -1;  // 0-based packet index, -1 none
        int nak_packet = -1;
    };

    explicit KermitReceiver(Options options);

    // Takes bytes; answers go to `out`.
    void feed(std::span<const uint8_t> bytes, std::vector<uint8_t>& out);

    bool done() const { return done_; }  // BREAK acknowledged
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    const std::vector<uint8_t>& file() const { return file_; }
    const std::string& file_name() const { return file_name_; }
    uint32_t packets() const { return packets_; }
    // The longest extended length a DATA packet declared, and whether every
    // length character was printable.
    uint32_t longest_data_packet() const { return longest_; }
    bool lengths_printable() const { return printable_; }

private:
    void packet(uint8_t seq, uint8_t type, std::span<const uint8_t> data, std::vector<uint8_t>& out);
    void answer(uint8_t type, uint8_t seq, std::span<const uint8_t> data, bool corrupt, std::vector<uint8_t>& out);
    void reject(const std::string& why, uint8_t seq, std::vector<uint8_t>& out);

    Options options_;
    std::vector<uint8_t> buffer_;  // bytes of the packet being received
    bool in_packet_ = false;
    uint8_t expected_seq_ = 0;
    uint32_t packets_ = 0;
    bool done_ = false;
    bool failed_ = false;
    std::string error_;
    std::vector<uint8_t> file_;
    std::string file_name_;
    uint32_t longest_ = 0;
    bool printable_ = true;
};

// The block check of `bytes` (type 1), as a printable character.
uint8_t kermit_block_check(std::span<const uint8_t> bytes);

}  // namespace coproc
