// The shell's radio-test programs (see radio_test.h).
#include "radio_test.h"

#include <cerrno>
#include <cstdlib>

#include "sim_log.h"

namespace coproc {

namespace {

// Once the record is full, later lines are left out of it but still acted on. The program's name
// takes the first entry.
constexpr size_t kReceivedMax = 256;
constexpr uint64_t kSplitDelayUs = 20000;

// Accepts a decimal number only if it fills the whole text and lies within min and max; "12x"
// fails because strtol stops at the x. errno is cleared first since strtol sets it on overflow but
// does not reset it. `value` stays as it was on failure.
bool parse_long(const std::string& text, long min, long max, long& value) {
    if(text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = strtol(text.c_str(), &end, 10);
    if(errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
    value = parsed;
    return true;
}

std::string first_word(const std::string& line) {
    const size_t begin = line.find_first_not_of(' ');
    if(begin == std::string::npos) return "";
    const size_t end = line.find(' ', begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The shell's way with a typed line: surrounding blanks go.
std::string trimmed(const std::string& line) {
    const size_t begin = line.find_first_not_of(" \t");
    if(begin == std::string::npos) return "";
    return line.substr(begin, line.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

std::string RadioTest::prefix() const { return program_ == Program::Ble ? "ble_per:" : "wifi_rf:"; }

// Clears what the previous program left behind, but not the rate, the values or the fault, which
// belong to the control socket. `out` is left untouched under the late and silent faults; the late
// answer goes out through send_ from on_time().
bool RadioTest::start(const std::string& name, uint64_t now_us, std::string& out) {
    if(name != "ble_per_test" && name != "wifi_rf_test") return false;
    program_ = name == "ble_per_test" ? Program::Ble : Program::Wifi;
    last_program_ = program_;
    run_ = Run::Idle;
    next_report_.reset();
    start_answer_due_.reset();
    reports_ = 0;
    received_.clear();
    received_.push_back(name);
    sim_log("Cli: %s started", name.c_str());
    if(fault_ == Fault::Late) {
        start_answer_due_ = now_us + (uint64_t)fault_late_ms_ * 1000;
    } else if(fault_ != Fault::Silent) {
        out = prefix() + " start_app: 1\r\n";
    }
    return true;
}

// The answer is empty on every path: what a run reports comes later, from on_time() through send_.
std::string RadioTest::line(const std::string& typed, uint64_t now_us, bool& ended) {
    ended = false;
    const std::string text = trimmed(typed);
    if(text.empty()) return "";
    if(received_.size() < kReceivedMax) received_.push_back(text);
    const std::string word = first_word(text);
    const bool ble = program_ == Program::Ble;
    // "tx_stop" ends the Wi-Fi program alone; typed to the BLE one it is just recorded like a
    // configuration line.
    if(word == "exit" || (!ble && word == "tx_stop")) {
        sim_log("Cli: %s ended by %s", ble ? "ble_per_test" : "wifi_rf_test", word.c_str());
        end();
        ended = true;
        return "";
    }
    if(word == "stop") {
        run_ = Run::Idle;
        next_report_.reset();
        return "";
    }
    // The two programs start a transmitting run with different words, so "tx" typed to the Wi-Fi
    // program starts nothing. A start word during a run restarts the wait for the next report.
    const bool rx = word == "rx";
    const bool tx = ble ? word == "tx" : word == "tx_start";
    if(rx || tx) {
        run_ = rx ? Run::Rx : Run::Tx;
        // The first report comes one full period after the command, 500000 us at the default rate
        // of 2. command() keeps the rate at 1 or more, so the division is sound.
        next_report_ = now_us + 1000000 / rate_per_second_;
    }
    // Configuration lines are kept (received_) and need no answer.
    return "";
}

// last_program_, received_ and reports_ stay, so the control socket can still show them after the
// program has gone.
void RadioTest::end() {
    program_ = Program::None;
    run_ = Run::Idle;
    next_report_.reset();
    start_answer_due_.reset();
}

// Lines are joined by "\r\n" with none after the last; emit_report() relies on that when it takes
// them apart again.
std::string RadioTest::report_lines() const {
    auto key_line = [this](const char* key, int32_t value) {
        return prefix() + " " + key + " " + std::to_string(value);
    };
    if(run_ == Run::Tx) return key_line("tx_dones:", tx_dones_);
    return key_line("crc_pass_cnt:", crc_pass_) + "\r\n" + key_line("crc_fail_cnt:", crc_fail_) + "\r\n" +
           key_line("rssi:", rssi_);
}

void RadioTest::emit_report() {
    reports_++;
    std::string lines = report_lines();
    std::vector<std::string> split;
    size_t at = 0;
    // The last line has no terminator, so `end` becomes the size and `at` lands two past it, which
    // ends the loop.
    while(at <= lines.size()) {
        size_t end = lines.find("\r\n", at);
        if(end == std::string::npos) end = lines.size();
        split.push_back(lines.substr(at, end - at));
        at = end + 2;
    }
    // The overlong line goes first; the report itself then follows unchanged through the default
    // case.
    if(fault_ == Fault::Long) send_(std::string(fault_long_bytes_, 'x') + "\r\n", 0);
    uint64_t delay = 0;  // split halves go in order, one step apart
    for(const std::string& one : split) {
        switch(fault_) {
        case Fault::Escape: send_("\x1b[32m" + one + "\x1b[0m\r\n", 0); break;
        case Fault::Split: {
            // Cut inside the key, so that neither half parses alone.
            const size_t cut = one.find(' ') + 4;
            // For "wifi_rf: rssi: -42" the space is at 8 and the cut at 12, giving "wifi_rf: rss"
            // and "i: -42". The halves of a three-line report get delays of 0, 20, 20, 40, 40 and
            // 60 ms.
            send_(one.substr(0, cut), delay);
            delay += kSplitDelayUs;
            send_(one.substr(cut) + "\r\n", delay);
            break;
        }
        default: send_(one + "\r\n", 0); break;
        }
    }
}

void RadioTest::on_time(uint64_t now_us) {
    // Checked before the reports, so a start answer due in the same call goes out ahead of them.
    // Choosing another fault meanwhile does not cancel it.
    if(start_answer_due_ && now_us >= *start_answer_due_) {
        start_answer_due_.reset();
        send_(prefix() + " start_app: 1\r\n", 0);
    }
    if(next_report_ && now_us >= *next_report_) {
        emit_report();
        // The next report is counted from when this one was due, not from now, so small delays do
        // not add up. With a 500 ms period and a report due at 1.0 s, a call at 1.2 s sets 1.5 s,
        // while a call at 1.7 s sets 2.2 s. A new rate takes hold here, after the report already
        // scheduled.
        const uint64_t period = 1000000 / rate_per_second_;
        *next_report_ += period;
        // A simulator held up for long does not flood the device afterwards.
        if(*next_report_ <= now_us) *next_report_ = now_us + period;
    }
}

std::optional<uint64_t> RadioTest::next_deadline() const {
    if(start_answer_due_ && next_report_) return std::min(*start_answer_due_, *next_report_);
    // At most one of the two is set here; with neither, the result is empty and no wake-up is
    // needed.
    return start_answer_due_ ? start_answer_due_ : next_report_;
}

bool RadioTest::command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error) {
    if(words.empty()) {
        status_lines(lines);
        for(const std::string& line : received_) lines.push_back("received: " + line);
        return true;
    }
    long value = 0;
    if(words[0] == "rate" && words.size() == 2 && parse_long(words[1], 1, 1000, value)) {
        rate_per_second_ = (uint32_t)value;
        return true;
    }
    // All four numbers are parsed before any is stored, so a bad one leaves the old values whole.
    // The order is fail before pass, the reverse of the report's.
    if(words[0] == "values" && words.size() == 5) {
        long v[4];
        for(int i = 0; i < 4; i++) {
            if(!parse_long(words[(size_t)i + 1], INT32_MIN, INT32_MAX, v[i])) {
                error = "cli per values takes four signed 32-bit numbers";
                return false;
            }
        }
        tx_dones_ = (int32_t)v[0];
        crc_fail_ = (int32_t)v[1];
        crc_pass_ = (int32_t)v[2];
        rssi_ = (int32_t)v[3];
        return true;
    }
    if(words[0] == "fault" && words.size() >= 2) {
        const std::string& what = words[1];
        // One fault is active at a time, and each choice replaces the one before. A known name
        // with a missing or out-of-range number falls through to the usage text.
        if(words.size() == 2 && (what == "none" || what == "silent" || what == "escape" || what == "split")) {
            fault_ = what == "none"     ? Fault::None
                     : what == "silent" ? Fault::Silent
                     : what == "escape" ? Fault::Escape
                                        : Fault::Split;
            return true;
        }
        if(words.size() == 3 && what == "late" && parse_long(words[2], 0, 60000, value)) {
            fault_ = Fault::Late;
            fault_late_ms_ = (uint32_t)value;
            return true;
        }
        if(words.size() == 3 && what == "long" && parse_long(words[2], 1, 100000, value)) {
            fault_ = Fault::Long;
            fault_long_bytes_ = (uint32_t)value;
            return true;
        }
    }
    error =
        "usage: cli per | cli per rate <1..1000> | cli per values <tx_dones> <crc_fail> <crc_pass> <rssi> | "
        "cli per fault none|silent|late <ms>|escape|split|long <bytes>";
    return false;
}

void RadioTest::status_lines(std::vector<std::string>& lines) const {
    auto name = [](Program p) {
        return p == Program::Ble ? "ble_per_test" : p == Program::Wifi ? "wifi_rf_test" : "none";
    };
    // Indexed by the value of Fault, so the names must keep the order of that enum.
    static const char* const kFaults[] = {"none", "silent", "late", "escape", "split", "long"};
    std::string fault = kFaults[(int)fault_];
    if(fault_ == Fault::Late) fault += " " + std::to_string(fault_late_ms_) + " ms";
    if(fault_ == Fault::Long) fault += " " + std::to_string(fault_long_bytes_) + " bytes";
    lines.push_back(std::string("radio test: ") + name(program_) + " run " +
                    (run_ == Run::Rx   ? "rx"
                     : run_ == Run::Tx ? "tx"
                                       : "idle") +
                    " reports " + std::to_string(reports_) + " rate " + std::to_string(rate_per_second_) + "/s fault " +
                    fault);
    lines.push_back("radio test values: tx_dones " + std::to_string(tx_dones_) + " crc_fail " +
                    std::to_string(crc_fail_) + " crc_pass " + std::to_string(crc_pass_) + " rssi " +
                    std::to_string(rssi_));
    lines.push_back(std::string("radio test last program: ") + name(last_program_));
}

}  // namespace coproc
