#include <board/amplifier.h>

#include <chip/models.h>

#include <chrono>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSettle = std::chrono::milliseconds(2);
constexpr uint32_t kPortH = 7, kEnablePin = 3;

struct Amplifier {
    std::mutex lock;
    bool attached = false;
    bool high = false;
    bool counting = false;  // a sequence has begun and not yet settled or ended
    uint32_t count = 0;
    uint32_t power_ons = 0;
    uint64_t rising = 0;
    Clock::time_point last_rise;
};
Amplifier s_amp;

bool settled(const Amplifier& a, Clock::time_point now) { return a.high && now - a.last_rise >= kSettle; }

// Runs with the chip lock held, on the thread that moved the pin.
void line_changed(ChipGpioDrive drive) {
    bool high = drive == ChipGpioDrive::High;  // a released line is pulled down
    std::lock_guard<std::mutex> guard(s_amp.lock);
    if(high == s_amp.high) return;
    auto now = Clock::now();
    if(high) {
        s_amp.rising++;
        if(!s_amp.counting) {
            s_amp.counting = true;
            s_amp.count = 0;
            s_amp.power_ons++;
        }
        s_amp.count++;
        s_amp.last_rise = now;
    } else if(s_amp.counting && now - s_amp.last_rise >= kSettle) {
        s_amp.counting = false;  // it was on: this low turns it off
    }
    s_amp.high = high;
}

}  // namespace

void board_amplifier_attach() {
    {
        std::lock_guard<std::mutex> guard(s_amp.lock);
        if(s_amp.attached) return;
        s_amp.attached = true;
    }
    chip_gpio_watch(kPortH, kEnablePin, line_changed);
}

BoardAmplifierView board_amplifier_view() {
    std::lock_guard<std::mutex> guard(s_amp.lock);
    return {settled(s_amp, Clock::now()), s_amp.count, s_amp.power_ons, s_amp.rising};
}

std::vector<std::string> board_amplifier_describe() {
    BoardAmplifierView v = board_amplifier_view();
    return {std::string("on ") + (v.on ? "1" : "0"), "mode " + std::to_string(v.mode),
            "power_ons " + std::to_string(v.power_ons), "rising_edges " + std::to_string(v.rising_edges)};
}
