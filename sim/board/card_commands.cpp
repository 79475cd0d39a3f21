// The bench's card command, and the card in the slot of a running device.
// An object of the firmware executable so that both take effect.
#include <bench/bench.h>
#include <board/card.h>

#include <string>
#include <vector>

namespace {

void card(const std::vector<std::string>& args, bench::Reply& r) {
    static const struct {
        const char* name;
        BoardCardFault fault;
    } kFaults[] = {{"none", BoardCardFault::None},
                   {"read", BoardCardFault::Read},
                   {"write", BoardCardFault::Write},
                   {"absent", BoardCardFault::Absent},
                   {"slow", BoardCardFault::Slow}};
    if(args.size() == 2 && args[0] == "fault") {
        for(const auto& f : kFaults) {
            if(args[1] == f.name) {
                board_card_set_fault(f.fault);
                return;
            }
        }
    }
    if(args.size() == 1 && args[0] == "fault") {
        for(const auto& f : kFaults) {
            if(f.fault == board_card_fault()) r.line(f.name);
        }
        return;
    }
    if(args.size() == 1 && args[0] == "stats") {
        r.line("read " + std::to_string(board_card_blocks_read()));
        r.line("written " + std::to_string(board_card_blocks_written()));
        return;
    }
    r.fail("usage: card fault [read|write|absent|slow|none] | card stats");
}

[[maybe_unused]] const bool s_registered = [] {
    bench::register_command("card",
                            "card fault [read|write|absent|slow|none]: card faults (read or write errors, no card, "
                            "slow transfers); without a name, the current one. card stats: blocks read and written",
                            card);
    return true;
}();

// After the chip's reset has read the state folder (constructor 200): the
// card goes into its slot; its image opens when the firmware first talks to it.
__attribute__((constructor(220))) void insert_card() { board_card_attach(); }

}  // namespace
