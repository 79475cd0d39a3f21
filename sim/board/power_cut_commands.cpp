// The bench's power cuts: "cut after N" loses the power once N more writes
// of the card, the flash or a co-processor slot have been made (power_cut.h),
// "cut status" tells the writes counted and whether a cut is armed. An
// object of the firmware executable, which also gives the cut its effect on
// the board: the co-processor simulator loses its power with the device.
#include <bench/bench.h>
#include <board/coprocessor.h>

#include <power_cut/power_cut.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void cut(const std::vector<std::string>& args, bench::Reply& r) {
    if(args.size() >= 2 && args[0] == "after") {
        if(!power_cut_arm_from_words(std::vector<std::string>(args.begin() + 1, args.end()))) {
            r.fail("cut after N [card] [flash] [slot]: N is a count of writes, the kinds card, flash or slot");
        }
        return;
    }
    if(args.size() == 1 && (args[0] == "off" || args[0] == "status" || args[0] == "clear")) {
        if(args[0] == "off") power_cut_disarm();
        if(args[0] == "clear") power_cut_reset_counts();
        const PowerCutStatus s = power_cut_status();
        r.line(std::string("armed ") + (s.armed ? "yes" : "no") + " remaining " + std::to_string(s.remaining));
        for(int i = 0; i < kPowerCutWriteKinds; ++i) {
            r.line(std::string(power_cut_kind_name(static_cast<PowerCutWrite>(i))) + " " + std::to_string(s.writes[i]));
        }
        r.line("cuts " + std::to_string(s.cuts));
        return;
    }
    r.fail("usage: cut after N [card] [flash] [slot] | cut off | cut status | cut clear");
}

__attribute__((constructor(205))) void register_commands() {
    bench::register_command("cut",
                            "cut after N [card] [flash] [slot]: the power goes before the next write once N more "
                            "writes (of the kinds named; all by default) were made; cut off; cut status: the writes "
                            "counted since the last arm or clear; cut clear",
                            cut);
}

// After the chip's reset has opened the record (constructor 200).
__attribute__((constructor(221))) void install_cut() { power_cut_set_handler(board_coprocessor_power_off); }

}  // namespace
