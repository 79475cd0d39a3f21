// The bench's commands for the chip: the clock, the persistent state, reset.
#include <bench/bench.h>

#include <chip/bus.h>
#include <chip/models.h>
#include <chip/regs.h>
#include <chip/reset.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace bench {

namespace {

// The persistent block at the start of the backup SRAM, as the firmware
// keeps it (little-endian): magic, version, flags, boot mode, fault data,
// switch position.
struct Field {
    const char* name;
    uint32_t offset;
    uint32_t size;
};
// clang-format off
constexpr Field kFields[] = {
    {"magic", 0, 4}, {"version", 4, 4}, {"flags", 8, 4}, {"boot_mode", 12, 1}, {"fault_data", 16, 4},
    {"switch_pos", 20, 4},
};
// clang-format on
constexpr const char* kFlagNames[] = {"debug", "detailed_filename", "storage_format_internal",
                                      "reboot_into_shipping_mode"};

// 24 bytes reach exactly to the end of switch_pos (offset 20, size 4), so a field added after it
// needs a larger size here.
volatile uint8_t* block() { return chip_memory(CHIP_BKPSRAM_BASE, 24); }

uint32_t read_field(const Field& f) {
    uint32_t value = 0;
    // Built lowest byte first, whatever the host's byte order: bytes 34 12 00 00 read as 0x1234. A
    // one-byte field leaves the upper 24 bits zero.
    for(uint32_t i = 0; i < f.size; ++i) value |= (uint32_t)block()[f.offset + i] << (8 * i);
    return value;
}

void write_field(const Field& f, uint32_t value) {
    // Writes no more than the field's size, so setting boot_mode leaves the three bytes between it
    // and fault_data alone.
    for(uint32_t i = 0; i < f.size; ++i) block()[f.offset + i] = (uint8_t)(value >> (8 * i));
}

bool parse_number(const std::string& text, int64_t* out) {
    char* end = nullptr;
    // Base 0 takes decimal, hex with 0x and octal with a leading zero: "010" gives 8.
    long long v = strtoll(text.c_str(), &end, 0);
    // Empty text also leaves end at a terminator, so it needs its own test; "12x" stops at the x
    // and is refused. On failure *out is not written.
    if(text.empty() || *end != '\0') return false;
    *out = v;
    return true;
}

// UTC with milliseconds: 1500 gives 1970-01-01T00:00:01.500Z.
std::string iso(int64_t ms) {
    time_t seconds = (time_t)(ms / 1000);
    tm t{};
    gmtime_r(&seconds, &t);
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, (int)(ms % 1000));
    return text;
}

void rtc(const std::vector<std::string>& args, Reply& r) {
    if(args.empty() || args[0] == "get") {
        int64_t now = chip_rtc_now_ms();
        r.line("time " + iso(now));
        r.line("epoch_ms " + std::to_string(now));
        r.line("offset_ms " + std::to_string(chip_rtc_get_offset_ms()));
        return;
    }
    int64_t value;
    if(args.size() != 2 || !parse_number(args[1], &value)) {
        r.fail("usage: rtc get | rtc offset MS | rtc move MS");
        return;
    }
    if(args[0] == "offset") {
        chip_rtc_set_offset_ms(value);
    } else if(args[0] == "move") {
        // A move adds to the current offset where the branch above replaces it: from 5000, a move
        // of -2000 leaves 3000.
        chip_rtc_set_offset_ms(chip_rtc_get_offset_ms() + value);
    } else {
        r.fail("usage: rtc get | rtc offset MS | rtc move MS");
        return;
    }
    r.line("offset_ms " + std::to_string(chip_rtc_get_offset_ms()));
}

void state(const std::vector<std::string>& args, Reply& r) {
    if(args.empty()) {
        for(const auto& f : kFields) {
            char text[64];
            snprintf(text, sizeof(text), "%s 0x%" PRIx32, f.name, read_field(f));
            r.line(text);
        }
        return;
    }
    int64_t value;
    // The range is that of the field's single byte. Input that fails a test here or in the flag
    // branch ends at the usage error below.
    if(args[0] == "boot_mode" && args.size() == 2 && parse_number(args[1], &value) && value >= 0 && value <= 255) {
        // Fields are picked by their place in kFields, so reordering that table changes what is
        // written.
        write_field(kFields[3], (uint32_t)value);
        return;
    }
    if(args[0] == "flag" && args.size() == 3 && parse_number(args[2], &value)) {
        for(uint32_t bit = 0; bit < 4; ++bit) {
            if(args[1] == kFlagNames[bit]) {
                uint32_t flags = read_field(kFields[2]);
                // The position in kFlagNames is the bit number: storage_format_internal is bit 2,
                // mask 4, so setting it turns flags 0x1 into 0x5. Any nonzero value sets the bit,
                // and the other bits are kept.
                flags = value ? flags | (1u << bit) : flags & ~(1u << bit);
                write_field(kFields[2], flags);
                return;
            }
        }
    }
    r.fail(
        "usage: state | state boot_mode N | state flag debug|detailed_filename|storage_format_internal|"
        "reboot_into_shipping_mode 0|1");
}

// Before the bench answers (see bench::register_command).
__attribute__((constructor(205))) void register_commands() {
    // Lower constructor numbers run first, so 205 fills the command table before 210 opens the
    // socket.
    register_command("rtc", "rtc get | rtc offset MS | rtc move MS: the real-time clock (UTC) and its offset", rtc);
    register_command("state", "state [boot_mode N | flag NAME 0|1]: the persistent block in the backup SRAM", state);
    register_command("reset", "reset: resets the device (the process starts again, the state folder is kept)",
                     [](const std::vector<std::string>&, Reply&) { chip_system_reset(); });
}

// After the chip's reset has read the state folder (constructor 200), and
// before main: the bench's threads are host threads.
__attribute__((constructor(210))) void start_bench() {
    std::string folder = chip_state_folder();
    start(folder + "/bench.sock");
}

}  // namespace

}  // namespace bench
