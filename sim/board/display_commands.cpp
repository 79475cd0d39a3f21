// Bench commands of the two displays: the pictures as the panels show them
// (decoded from what the firmware sent), the front matrix's supply line and
// the back panel's frame-sync rate.
#include <board/led_matrix.h>
#include <board/oled.h>

#include <bench/bench.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

constexpr const char* kUsage =
    "display front [png FILE [SCALE] | record on|off | record save DIR] | display back [png FILE] | "
    "display supply 0|1 | display fr HZ|off";

constexpr uint32_t kSupplyHoldTicks = 2;
constexpr uint32_t kSupplyHoldHostLimitMs = 10000;

bool parse_number(const std::string& text, uint32_t max, uint32_t* out) {
    if(text.empty() || text.size() > 6) return false;
    uint32_t value = 0;
    for(char c : text) {
        if(c < '0' || c > '9') return false;
        value = value * 10 + (uint32_t)(c - '0');
    }
    if(value > max) return false;
    *out = value;
    return true;
}

void display_command(const Args& a, bench::Reply& r) {
    auto lines = [&](const std::vector<std::string>& text) {
        for(const auto& line : text) r.line(line);
    };
    if(!a.empty() && a[0] == "front") {
        if(a.size() == 1) return lines(board_led_matrix_describe());
        uint32_t scale = 1;
        if(a[1] == "png" && (a.size() == 3 || (a.size() == 4 && parse_number(a[3], 64, &scale) && scale > 0))) {
            if(!board_led_matrix_write_png(a[2], scale)) r.fail("cannot write " + a[2]);
            return;
        }
        if(a[1] == "record" && a.size() == 3 && (a[2] == "on" || a[2] == "off")) {
            board_led_matrix_record(a[2] == "on");
            return;
        }
        if(a[1] == "record" && a.size() == 4 && a[2] == "save") {
            int count = board_led_matrix_save_recording(a[3]);
            if(count < 0) return r.fail("cannot write into " + a[3]);
            r.line("frames " + std::to_string(count));
            return;
        }
    } else if(!a.empty() && a[0] == "back") {
        if(a.size() == 1) return lines(board_oled_describe());
        if(a.size() == 3 && a[1] == "png") {
            if(!board_oled_write_png(a[2])) r.fail("cannot write " + a[2]);
            return;
        }
    } else if(a.size() == 2 && a[0] == "supply" && (a[1] == "0" || a[1] == "1")) {
        board_led_matrix_set_supply(a[1] == "1");
        // A supply that fails or returns stays so until the firmware has
        // taken the line's interrupt: it reads the line there, and a dip
        // shorter than that latency would pass unseen, which no supply a
        // person switches can do to the chip.
        kern_tick_wait_from_host(kSupplyHoldTicks, kSupplyHoldHostLimitMs);
        return;
    } else if(a.size() == 2 && a[0] == "fr") {
        uint32_t hz = 0;
        if(a[1] == "off" || (parse_number(a[1], 1000, &hz) && hz > 0)) {
            board_oled_set_frame_rate(hz);
            return;
        }
    }
    r.fail(std::string("usage: ") + kUsage);
}

// Before the bench answers (see bench::register_command).
__attribute__((constructor(205))) void register_commands() {
    bench::register_command("display", std::string(kUsage) + ": the front matrix and the back panel", display_command);
}

// With the other board parts, after the chip's reset has read the state
// folder.
__attribute__((constructor(241))) void attach_front_matrix() {
    KernHostHeapScope host_heap;
    board_led_matrix_attach();
}

}  // namespace
