// The control socket's "rom" command: the ROM boot loader's state and slots,
// its install time and its faults.
#include <cstdlib>

#include "coprocessor.h"

namespace coproc {

namespace {

// Takes only a whole decimal number from 0 to 1000000 and leaves value alone otherwise. "12x"
// fails because strtol stops at the x. Empty text needs its own test, since strtol then stops at
// the terminator at once, as it does after a good number.
bool parse_count(const std::string& text, int& value) {
    char* end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    if(text.empty() || *end != '\0' || v < 0 || v > 1000000) return false;
    value = int(v);
    return true;
}

}  // namespace

void Coprocessor::cmd_rom(const std::vector<std::string>& words, Reply& reply) {
    const char* usage =
        "usage: rom status | rom install-ms <ms> | rom fault corrupt-ack <packet>|nak <packet>|install-fail|none";
    int n = 0;
    if(words.size() == 2 && words[1] == "status") {
        rom_.status_lines(reply.lines);
        reply.line("device_info: sl_nwp_firmware: " + channels_.nwp_version());
    } else if(words.size() == 3 && words[1] == "install-ms" && parse_count(words[2], n)) {
        rom_.options().install_ms = uint32_t(n);
    } else if(words.size() == 4 && words[1] == "fault" && words[2] == "corrupt-ack" && parse_count(words[3], n)) {
        rom_.faults().corrupt_ack_packet = n;
    } else if(words.size() == 4 && words[1] == "fault" && words[2] == "nak" && parse_count(words[3], n)) {
        rom_.faults().nak_packet = n;
    } else if(words.size() == 3 && words[1] == "fault" && words[2] == "install-fail") {
        rom_.faults().install_fails = true;
    } else if(words.size() == 3 && words[1] == "fault" && words[2] == "none") {
        // parse_count refuses negative numbers, so this is the command's only way back to the -1
        // that means no faulty packet.
        rom_.faults() = RomLoader::Faults{};
    } else {
        // A count that parse_count refuses ends up here too.
        reply.fail(usage);
    }
}

}  // namespace coproc
