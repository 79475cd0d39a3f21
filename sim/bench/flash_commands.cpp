// The bench's "flash": what each bank of the main flash holds and which one
// a reset starts.
#include <bench/bench.h>

#include <chip/models.h>

#include <string>
#include <vector>

namespace {

// Bare "flash" and "flash status" give the same report; any other arguments end in the usage error
// before the chip model is asked. The handler only reads, so it changes neither bank.
void flash(const std::vector<std::string>& args, bench::Reply& r) {
    if(!args.empty() && !(args.size() == 1 && args[0] == "status")) {
        r.fail("usage: flash [status]");
        return;
    }
    const std::vector<ChipFlashBank> banks = chip_flash_banks();
    for(size_t i = 0; i < banks.size(); ++i) {
        const ChipFlashBank& b = banks[i];
        // Banks count from 1 in the reply, so index 0 prints as "bank 1". An image without a
        // version shows "-", which keeps the field from being blank.
        std::string line = "bank " + std::to_string(i + 1) + ": " + b.origin + ", " + std::to_string(b.image_bytes) +
                           " bytes, version " + (b.version.empty() ? "-" : b.version);
        // The two marks are tested separately, so one line can end in ", running, next reset";
        // when they stand on different banks, the next reset changes which one runs.
        if(b.at_reset_vector) line += ", running";
        if(b.after_next_reset) line += ", next reset";
        r.line(line);
    }
}

// Before the bench answers: lower priorities run first, so 205 precedes its start at 210.
__attribute__((constructor(205))) void register_commands() {
    bench::register_command("flash",
                            "flash [status]: each bank of the main flash (the build's own image, one written "
                            "through the controller, or erased), its size and firmware version; which bank runs "
                            "and which the next reset starts",
                            flash);
}

}  // namespace
