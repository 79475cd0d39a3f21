#include <board/amplifier.h>

#include <chip/models.h>

#include <kernel/kernel.h>

#include <chrono>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSettle = std::chrono::milliseconds(2);
constexpr KernTick kSettleTicks = 2 * kKernTickHz / 1000;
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
    KernTick last_rise_tick = 0;
};
Amplifier s_amp;

// A high has lasted long enough once 2 ms have passed in host time and in
// device time. The driver sends its train with interrupts off, where the
// tick stands still: a host that holds the driver's thread up for
// milliseconds mid-train stretches a 5 us high in host time only, and the
// chip's amplifier never sees such a high.
bool long_high(const Amplifier& a, Clock::time_point now) {
    return now - a.last_rise >= kSettle && kern_tick_count() - a.last_rise_tick >= kSettleTicks;
}

bool settled(const Amplifier& a, Clock::time_point now) { return a.high && long_high(a, now); }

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
        s_amp.last_rise_tick = kern_tick_count();
    } else if(s_amp.counting && long_high(s_amp, now)) {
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
