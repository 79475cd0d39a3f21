// The bench's co-processor commands, and the co-processor port of a running
// device. An object of the firmware executable so that both take effect.
//
// "coprocessor LINE" forwards any control command to the simulator and
// relays its reply; "key", "switch" and "encoder" forward the same words.
#include <bench/bench.h>
#include <board/coprocessor.h>

#include <chip/reset.h>

#include <kernel/host.h>

#include <string>
#include <vector>

namespace {

std::string join(const std::string& first, const std::vector<std::string>& args) {
    std::string line = first;
    for(const auto& a : args) line += " " + a;
    return line;
}

void forward(const std::string& line, bench::Reply& r) {
    std::vector<std::string> lines;
    std::string error;
    bool ok = board_coprocessor_control(line, &lines, &error);
    for(const auto& l : lines) r.line(l);
    if(!ok) r.fail(error);
}

// Before the bench answers (see bench::register_command).
__attribute__((constructor(205))) void register_commands() {
    bench::register_command("coprocessor",
                            "coprocessor LINE: sends a control command to the co-processor simulator (its help: "
                            "coprocessor help)",
                            [](const std::vector<std::string>& args, bench::Reply& r) {
                                if(args.empty()) {
                                    r.fail("usage: coprocessor LINE");
                                    return;
                                }
                                std::vector<std::string> rest(args.begin() + 1, args.end());
                                forward(join(args[0], rest), r);
                            });
    for(const char* name : {"key", "switch", "encoder"}) {
        std::string word = name;
        bench::register_command(
            word, word + " ...: the co-processor simulator's " + word + " command",
            [word](const std::vector<std::string>& args, bench::Reply& r) { forward(join(word, args), r); });
    }
}

// After the chip's reset has read the state folder (constructor 200) and the
// bench runs (210): the co-processor joins the board.
__attribute__((constructor(230))) void connect_coprocessor() {
    KernHostHeapScope host_heap;
    board_coprocessor_start(board_coprocessor_config_from_process(chip_state_folder()));
}

}  // namespace
