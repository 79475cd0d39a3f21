// The bench's card command, and the card in the slot of a running device.
// An object of the firmware executable so that both take effect.
#include <bench/bench.h>
#include <board/card.h>

#include <kernel/host.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const struct {
    const char* name;
    BoardCardFault fault;
    // clang-format off
} kFaults[] = {{"none", BoardCardFault::None},
               {"read", BoardCardFault::Read},
               {"write", BoardCardFault::Write},
               {"absent", BoardCardFault::Absent},
               {"slow", BoardCardFault::Slow},
               {"hold", BoardCardFault::Hold}};
// clang-format on

constexpr const char* kFaultVariable = "KIVO_CARD_FAULT";

// A fault is the card's, so it outlasts a reset (the process starts again
// with the same environment): a missing card is still missing after it.
void set_fault(BoardCardFault fault, const char* name) {
    board_card_set_fault(fault);
    KernHostHeapScope host_heap;
    if(fault == BoardCardFault::None) {
        unsetenv(kFaultVariable);
    } else {
        setenv(kFaultVariable, name, 1);
    }
}

void card(const std::vector<std::string>& args, bench::Reply& r) {
    if(args.size() == 2 && args[0] == "fault") {
        for(const auto& f : kFaults) {
            if(args[1] == f.name) {
                set_fault(f.fault, f.name);
                return;
            }
        }
    }
    if(args.size() == 3 && args[0] == "fault" && args[1] == "write-after") {
        char* end = nullptr;
        const unsigned long long blocks = strtoull(args[2].c_str(), &end, 10);
        if(!args[2].empty() && *end == '\0') {
            board_card_refuse_writes_after(blocks);
            return;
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
    r.fail("usage: card fault [read|write|absent|slow|hold|none|write-after BLOCKS] | card stats");
}

// Before the bench answers (see bench::register_command).
__attribute__((constructor(205))) void register_commands() {
    bench::register_command(
        "card",
        "card fault [read|write|absent|slow|hold|none|write-after BLOCKS]: card faults (read or write errors, no "
        "card, slow transfers, transfers that wait until the fault changes), kept over a reset; "
        "write-after: BLOCKS more written blocks, then every write refused, until none (not kept "
        "over a reset); without a name, the current one. card stats: blocks read and written",
        card);
}

// After the chip's reset has read the state folder (constructor 200): the
// card goes into its slot (or the eMMC chip onto the board, KIVO_CARD_KIND)
// with the fault it has from power-on (KIVO_CARD_FAULT, a name of the bench's
// card fault); its image opens when the firmware first talks to it.
__attribute__((constructor(220))) void insert_card() {
    board_card_attach("", board_card_options_from_env());
    const char* name = getenv(kFaultVariable);
    if(!name || !*name) return;
    for(const auto& f : kFaults) {
        if(strcmp(name, f.name) == 0) {
            board_card_set_fault(f.fault);
            return;
        }
    }
    fprintf(stderr, "card: %s=%s is not a card fault (read, write, absent, slow, hold, none); ignored\n",
            kFaultVariable, name);
}

}  // namespace
