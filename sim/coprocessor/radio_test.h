// The radio-test programs of the co-processor's shell: "ble_per_test" (the
// BLE packet-error-rate test) and "wifi_rf_test" (the Wi-Fi one). Typing a
// program's name at the shell starts it; from then on every line the device
// types goes to the program until it ends, and the shell prompt comes back.
//
// What a program answers (every answer line is a prefix word, a space, a key
// and a signed decimal, ended by "\r\n"):
//   - on start, "start_app: 1" (late or never under a fault);
//   - configuration lines ("channel 3", "set_rate 6", ...) are kept, and
//     answered with nothing;
//   - "rx"/"tx" (BLE) and "rx 1000"/"tx_start" (Wi-Fi) start a run: at the
//     rate the control socket sets, one report, "tx_dones:" for a
//     transmitting run, "crc_pass_cnt:", "crc_fail_cnt:" and "rssi:" for a
//     receiving one;
//   - "stop" ends the run and keeps the program; "tx_stop" and "exit" end
//     the program.
// Faults (control socket): the start answer late or never, reports wrapped
// in colour escape sequences, each report line split over two messages, and
// an overlong line in front of every report.
//
// Everything here runs on the simulator's one event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace coproc {

class RadioTest {
public:
    // Shell output: `text` goes to the device `delay_us` from now.
    using Send = std::function<void(const std::string& text, uint64_t delay_us)>;

    explicit RadioTest(Send send) : send_(std::move(send)) {}

    // Whether a program runs; the shell hands it every line then.
    bool running() const { return program_ != Program::None; }
    // A shell line whose first word is `name`: starts that program and
    // returns true with its immediate answer in `out`; false when `name` is
    // not a program.
    bool start(const std::string& name, uint64_t now_us, std::string& out);
    // One line the device typed while a program runs (without its CR).
    // Returns the immediate answer; `ended` tells whether the program ended.
    std::string line(const std::string& line, uint64_t now_us, bool& ended);
    // The shell's session ended, or the co-processor restarts: the program ends.
    void end();

    void on_time(uint64_t now_us);
    std::optional<uint64_t> next_deadline() const;

    // The words after "cli per" on the control socket. False with `error`
    // set when they are wrong.
    bool command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error);
    void status_lines(std::vector<std::string>& lines) const;

private:
    enum class Program { None, Ble, Wifi };
    enum class Run { Idle, Rx, Tx };
    enum class Fault { None, Silent, Late, Escape, Split, Long };

    std::string prefix() const;
    std::string report_lines() const;
    void emit_report();

    Send send_;
    Program program_ = Program::None;
    Program last_program_ = Program::None;
    Run run_ = Run::Idle;
    std::optional<uint64_t> start_answer_due_;
    std::optional<uint64_t> next_report_;
    uint64_t reports_ = 0;
    // Lines the last program received, in order (a bounded record).
    std::vector<std::string> received_;

    // Set by the control socket; they outlast the programs.
    uint32_t rate_per_second_ = 2;
    int32_t tx_dones_ = 10, crc_fail_ = 1, crc_pass_ = 9, rssi_ = -42;
    Fault fault_ = Fault::None;
    uint32_t fault_late_ms_ = 0;
    uint32_t fault_long_bytes_ = 0;
};

}  // namespace coproc
