// The bench's commands for the board's power and sound parts (charger and
// battery, the USB-C supply and its Power Delivery source, light sensor,
// amplifier, audio interface, back OLED), and these parts on the board of a
// running device. An object of the firmware executable so that both take
// effect.
//
// What is physically so (the battery's charge, what is plugged in, the
// light) outlasts a reset: it is kept in <state>/board-power.txt, which the
// board reads when the process starts. A test may write that file before
// the first start to give the device its board from power-on; each line is
// one setting as the bench would give it ("battery present 3250",
// "usb 1 3", "pd_caps fixed:5000:3000 fixed:9000:3000", ...).
#include <bench/bench.h>
#include <board/amplifier.h>
#include <board/charger.h>
#include <board/light_sensor.h>
#include <board/oled.h>
#include <board/usb_pd_source.h>

#include <chip/models.h>
#include <chip/reset.h>

#include <kernel/host.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// The whole state that outlasts a reset. The defaults stand for each setting the file does not
// give, and an empty optional is written as "auto". A new field needs a line in save, a branch in
// load_line and a call in apply.
struct Settings {
    bool charger_present = true;
    bool battery_present = true;
    uint32_t battery_mv = 3800;
    std::optional<int32_t> battery_ma;
    int usb_line = -1;  // -1 unplugged, 0 no CC, 1 or 2
    // 1 is the default current level, 2 is 1.5 and 3 is 3.0, as usb_command maps them.
    int usb_level = 3;
    std::optional<uint32_t> usb_ma;
    std::optional<uint8_t> charge_status;
    float ts_pct = 50.0f, die_c = 30.0f;
    uint8_t fault0 = 0, fault1 = 0;
    std::vector<BoardPdObject> pd_caps = {{BoardPdObjectKind::Fixed, 5000, 5000, 3000}};
    int pd_rev = 3;
    bool light_present = true;
    uint16_t light0 = 200, light1 = 20;
};

// Guards settings() and is held across apply and save, so the board, the memory copy and the file
// change together and two commands cannot interleave.
std::mutex s_lock;

// Constructed on first use: the board is put together by a constructor
// that runs before the ordinary static objects.
Settings& settings() {
    static Settings* s = [] {
        KernHostHeapScope host_heap;
        return new Settings();
    }();
    return *s;
}

std::string settings_path() { return std::string(chip_state_folder()) + "/board-power.txt"; }

bool parse_int(const std::string& text, long long* out, long long min, long long max) {
    char* end = nullptr;
    // Base 0 takes hexadecimal and octal too: "0x10" is 16 and "010" is 8.
    long long v = strtoll(text.c_str(), &end, 0);
    // The whole text must be a number, so "12mV" fails. Empty text needs its own test because
    // strtoll then stops at the terminator, just as after a good number. A value too large for
    // long long saturates and falls outside the callers' ranges. On failure the output is left as
    // it was.
    if(text.empty() || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

bool parse_float(const std::string& text, float* out) {
    char* end = nullptr;
    float v = strtof(text.c_str(), &end);
    if(text.empty() || *end != '\0') return false;
    *out = v;
    return true;
}

std::string optional_text(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "auto"; }

// Rewrites the whole file, each line in the form load_line reads back. Comment lines in a file
// written by hand are therefore gone after the first setting is changed.
void save(const Settings& s) {
    std::ofstream out(settings_path(), std::ios::trunc);
    out << "charger " << (s.charger_present ? "present" : "absent") << "\n";
    out << "battery " << (s.battery_present ? "present" : "absent") << " " << s.battery_mv << "\n";
    out << "battery_ma " << optional_text(s.battery_ma ? std::optional<int64_t>(*s.battery_ma) : std::nullopt) << "\n";
    out << "usb " << s.usb_line << " " << s.usb_level << "\n";
    out << "usb_ma " << optional_text(s.usb_ma ? std::optional<int64_t>(*s.usb_ma) : std::nullopt) << "\n";
    out << "charge_status " << optional_text(s.charge_status ? std::optional<int64_t>(*s.charge_status) : std::nullopt)
        << "\n";
    out << "temps " << s.ts_pct << " " << s.die_c << "\n";
    // Widened because a uint8_t would be streamed as a character: 65 would come out as "A".
    out << "faults " << (unsigned)s.fault0 << " " << (unsigned)s.fault1 << "\n";
    out << "pd_caps";
    for(const auto& o : s.pd_caps) out << " " << board_pd_object_text(o);
    out << "\n";
    out << "pd_rev " << s.pd_rev << "\n";
    out << "light " << (s.light_present ? "present" : "absent") << " " << s.light0 << " " << s.light1 << "\n";
}

// One line of the file; false when it does not parse (the line is ignored).
bool load_line(Settings& s, const Args& w) {
    long long a = 0, b = 0;
    if(w.size() == 2 && w[0] == "charger") {
        s.charger_present = w[1] == "present";
        return w[1] == "present" || w[1] == "absent";
    }
    // The range check is part of the condition, so a number out of range falls through the
    // remaining branches to the final false. "battery present 3250" gives present and 3250.
    if(w.size() == 3 && w[0] == "battery" && parse_int(w[2], &a, 0, 20000)) {
        s.battery_present = w[1] == "present";
        s.battery_mv = (uint32_t)a;
        return true;
    }
    if(w.size() == 2 && w[0] == "battery_ma") {
        // The comma clears the override and then returns true; the same form serves the other
        // "auto" settings.
        if(w[1] == "auto") return s.battery_ma.reset(), true;
        if(!parse_int(w[1], &a, -10000, 10000)) return false;
        s.battery_ma = (int32_t)a;
        return true;
    }
    if(w.size() == 3 && w[0] == "usb" && parse_int(w[1], &a, -1, 2) && parse_int(w[2], &b, 1, 3)) {
        s.usb_line = (int)a;
        s.usb_level = (int)b;
        return true;
    }
    if(w.size() == 2 && w[0] == "usb_ma") {
        if(w[1] == "auto") return s.usb_ma.reset(), true;
        if(!parse_int(w[1], &a, 0, 10000)) return false;
        s.usb_ma = (uint32_t)a;
        return true;
    }
    if(w.size() == 2 && w[0] == "charge_status") {
        if(w[1] == "auto") return s.charge_status.reset(), true;
        if(!parse_int(w[1], &a, 0, 7)) return false;
        s.charge_status = (uint8_t)a;
        return true;
    }
    if(w.size() == 3 && w[0] == "temps") return parse_float(w[1], &s.ts_pct) && parse_float(w[2], &s.die_c);
    if(w.size() == 3 && w[0] == "faults" && parse_int(w[1], &a, 0, 255) && parse_int(w[2], &b, 0, 255)) {
        s.fault0 = (uint8_t)a;
        s.fault1 = (uint8_t)b;
        return true;
    }
    if(w.size() >= 2 && w[0] == "pd_caps") {
        // Collected in a local list first, so one bad object leaves the earlier capabilities in
        // place.
        std::vector<BoardPdObject> caps;
        for(size_t i = 1; i < w.size(); ++i) {
            BoardPdObject o;
            if(!board_pd_parse_object(w[i], &o)) return false;
            caps.push_back(o);
        }
        s.pd_caps = caps;
        return true;
    }
    if(w.size() == 2 && w[0] == "pd_rev" && parse_int(w[1], &a, 2, 3)) {
        s.pd_rev = (int)a;
        return true;
    }
    if(w.size() == 4 && w[0] == "light" && parse_int(w[2], &a, 0, 65535) && parse_int(w[3], &b, 0, 65535)) {
        s.light_present = w[1] == "present";
        s.light0 = (uint16_t)a;
        s.light1 = (uint16_t)b;
        return true;
    }
    return false;
}

Args split(const std::string& line) {
    Args words;
    std::istringstream in(line);
    std::string word;
    while(in >> word) words.push_back(word);
    return words;
}

// Lays the file over the settings already in s. Without a file the loop ends at once and the
// defaults stay; when a setting appears twice, the later line wins.
void load(Settings& s) {
    std::ifstream in(settings_path());
    std::string line;
    while(std::getline(in, line)) {
        Args w = split(line);
        // Words from split are never empty, so the first character exists once the list is known
        // not to be empty.
        if(w.empty() || w[0][0] == '#') continue;
        if(!load_line(s, w)) fprintf(stderr, "board: %s: ignored line '%s'\n", settings_path().c_str(), line.c_str());
    }
}

void apply_usb(const Settings& s) {
    if(s.usb_line < 0) {
        board_usb_unplug();
    } else {
        board_usb_plug(s.usb_line, s.usb_level);
    }
}

// Moves the board from `was` to `now`; everything when `all`.
void apply(const Settings& was, const Settings& now, bool all) {
    // Presence, battery, charge status and the plug are touched only when they differ, so changing
    // a temperature does not plug the supply in again. The settings without a condition are simply
    // handed over each time.
    if(all || was.charger_present != now.charger_present) board_charger_set_present(now.charger_present);
    if(all || was.battery_present != now.battery_present || was.battery_mv != now.battery_mv) {
        board_charger_set_battery(now.battery_present, now.battery_mv);
    }
    board_charger_set_battery_current(now.battery_ma);
    board_charger_set_bus_current(now.usb_ma);
    if(all || was.charge_status != now.charge_status) board_charger_set_charge_status(now.charge_status);
    board_charger_set_temperatures(now.ts_pct, now.die_c);
    board_charger_set_faults(now.fault0, now.fault1);
    board_pd_set_capabilities(now.pd_caps);
    board_pd_set_revision(now.pd_rev);
    if(all || was.light_present != now.light_present) board_light_sensor_set_present(now.light_present);
    board_light_sensor_set_raw(now.light0, now.light1);
    // Last, so the charger, the battery and the source's capabilities are already in place when
    // the supply is plugged in.
    if(all || was.usb_line != now.usb_line || was.usb_level != now.usb_level) apply_usb(now);
}

// Applies one setting (the file's form) and keeps it.
void set(const Args& words, bench::Reply& r) {
    std::lock_guard<std::mutex> guard(s_lock);
    // Parsed into a copy, so a refused value changes neither the board nor the file.
    Settings next = settings();
    if(!load_line(next, words)) {
        r.fail("bad value");
        return;
    }
    // Must run before the assignment below, because it finds what to change by comparing the old
    // settings with the new ones.
    apply(settings(), next, false);
    settings() = next;
    save(settings());
}

void lines(bench::Reply& r, const std::vector<std::string>& text) {
    for(const auto& l : text) r.line(l);
}

// Settings go through set and are kept in the file. The nack count goes straight to the board
// model and is not saved, so it does not come back after a restart.
void charger_command(const Args& a, bench::Reply& r) {
    if(a.empty()) return lines(r, board_charger_describe());
    long long n = 0;
    if(a.size() == 1 && (a[0] == "present" || a[0] == "absent")) return set({"charger", a[0]}, r);
    if(a.size() == 2 && a[0] == "nack" && parse_int(a[1], &n, 0, 1000000)) return board_charger_fail_next((uint32_t)n);
    if(a.size() == 2 && a[0] == "status") return set({"charge_status", a[1]}, r);
    if(a.size() == 3 && a[0] == "temps") return set({"temps", a[1], a[2]}, r);
    if(a.size() == 3 && a[0] == "faults") return set({"faults", a[1], a[2]}, r);
    r.fail("usage: charger [present|absent | nack N | status auto|0..7 | temps TS_PERCENT DIE_C | faults F0 F1]");
}

void battery_command(const Args& a, bench::Reply& r) {
    Settings now;
    {
        // The lock covers only the copy. set takes the same non-recursive mutex, so calling it
        // from inside this block would deadlock.
        std::lock_guard<std::mutex> guard(s_lock);
        now = settings();
    }
    if(a.empty()) {
        r.line(std::string("present ") + (now.battery_present ? "1" : "0"));
        r.line("mv " + std::to_string(now.battery_mv));
        return;
    }
    if(a.size() == 1 && (a[0] == "present" || a[0] == "absent")) {
        // The file keeps presence and voltage on one line, so the half not given comes from the
        // copy: "battery absent" at 3800 mV becomes "battery absent 3800".
        return set({"battery", a[0], std::to_string(now.battery_mv)}, r);
    }
    if(a.size() == 2 && a[0] == "mv") return set({"battery", now.battery_present ? "present" : "absent", a[1]}, r);
    if(a.size() == 2 && a[0] == "ma") return set({"battery_ma", a[1]}, r);
    r.fail("usage: battery [present|absent | mv MV | ma MA|auto]");
}

void usb_command(const Args& a, bench::Reply& r) {
    if(a.empty()) return lines(r, board_charger_describe());
    if(a.size() >= 1 && a.size() <= 3 && a[0] == "plug") {
        // Words left out default to cc1 and 3.0. "usb plug cc2 1.5" becomes the setting "usb 2 2",
        // and a plain "usb plug" becomes "usb 1 3".
        std::string line = a.size() >= 2 ? a[1] : "cc1";
        std::string level = a.size() >= 3 ? a[2] : "3.0";
        int l = line == "cc1" ? 1 : line == "cc2" ? 2 : line == "none" ? 0 : -1;
        int v = level == "default" ? 1 : level == "1.5" ? 2 : level == "3.0" ? 3 : 0;
        if(l < 0 || v == 0) {
            r.fail("usage: usb plug [cc1|cc2|none] [default|1.5|3.0]");
            return;
        }
        return set({"usb", std::to_string(l), std::to_string(v)}, r);
    }
    // The level goes back to 3 as well, since the setting always carries both numbers.
    if(a.size() == 1 && a[0] == "unplug") return set({"usb", "-1", "3"}, r);
    if(a.size() == 2 && a[0] == "ma") return set({"usb_ma", a[1]}, r);
    r.fail("usage: usb [plug [cc1|cc2|none] [default|1.5|3.0] | unplug | ma MA|auto]");
}

void pd_command(const Args& a, bench::Reply& r) {
    long long n = 0;
    if(a.empty()) return lines(r, board_pd_describe());
    const std::string& c = a[0];
    if(c == "caps" && a.size() >= 2) {
        Args words = {"pd_caps"};
        words.insert(words.end(), a.begin() + 1, a.end());
        // A throwaway copy that parses the list so the rules on its length and first object can be
        // checked before anything is applied. load_line succeeds only with at least one object, so
        // pd_caps[0] exists when it is read. "fixed:5000:3000 fixed:9000:3000" passes; the same
        // two in reverse order are refused.
        Settings probe;
        if(!load_line(probe, words) || probe.pd_caps.size() > 7 || probe.pd_caps[0].kind != BoardPdObjectKind::Fixed ||
           probe.pd_caps[0].max_mv != 5000) {
            r.fail(
                "capabilities: 1 to 7 objects (fixed:MV:MA, pps:MIN:MAX:MA, var:MIN:MAX:MA, battery:MIN:MAX:MW), "
                "the first fixed:5000:MA");
            return;
        }
        return set(words, r);
    }
    if(c == "rev" && a.size() == 2) return set({"pd_rev", a[1]}, r);
    // From here on the commands act once on the source or the port and store nothing in the
    // settings.
    if(a.size() == 1 && c == "hard-reset") return board_pd_send_hard_reset();
    if(a.size() == 1 && c == "soft-reset") return board_pd_send_soft_reset();
    if(a.size() == 1 && c == "ping") return board_pd_send_ping();
    if(a.size() == 1 && c == "get-sink-cap") return board_pd_send_get_sink_cap();
    if(a.size() == 2 && c == "drop-goodcrc" && parse_int(a[1], &n, 0, 100)) return board_pd_drop_goodcrc((uint32_t)n);
    if(a.size() == 1 && c == "discard-tx") return chip_ucpd_discard_next_transmission();
    if(a.size() == 2 && c == "typec-events" && (a[1] == "on" || a[1] == "off")) {
        // The call takes the opposite sense: "off" suppresses the events and "on" lets them
        // through.
        return chip_ucpd_suppress_typec_events(a[1] == "off");
    }
    // With "clear" the entries are still printed; the flag is passed on with the same request.
    if(c == "log" && a.size() <= 2) return lines(r, board_pd_log(a.size() == 2 && a[1] == "clear"));
    if(a.size() == 1 && c == "port") {
        ChipUcpdStats st = chip_ucpd_stats();
        r.line("sent " + std::to_string(st.sent));
        r.line("discarded " + std::to_string(st.discarded));
        r.line("delivered " + std::to_string(st.delivered));
        r.line("hard_resets_sent " + std::to_string(st.hard_resets_sent));
        r.line(std::string("receiver ") + (st.receiver_on ? "on" : "off"));
        r.line("cc_selected " + std::to_string(st.cc_selected));
        return;
    }
    r.fail(
        "usage: pd [caps OBJ... | rev 2|3 | hard-reset | soft-reset | ping | get-sink-cap | drop-goodcrc N | "
        "discard-tx | typec-events on|off | log [clear] | port]");
}

void light_command(const Args& a, bench::Reply& r) {
    Settings now;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        now = settings();
    }
    long long n = 0;
    float lux = 0;
    std::string presence = now.light_present ? "present" : "absent";
    if(a.empty()) return lines(r, board_light_sensor_describe());
    if(a.size() == 3 && a[0] == "raw") return set({"light", presence, a[1], a[2]}, r);
    // The comparison also refuses "nan", which strtof accepts but which is not greater than or
    // equal to 0.
    if(a.size() == 2 && a[0] == "lux" && parse_float(a[1], &lux) && lux >= 0) {
        // The sensor model turns lux into counts, which are read back and saved, since the file
        // holds counts only. For 100 lux the kept line is "light present 98 10". set then gives
        // the board the same counts again.
        board_light_sensor_set_lux(lux);
        BoardLightSensorView v = board_light_sensor_view();
        return set({"light", presence, std::to_string(v.data0), std::to_string(v.data1)}, r);
    }
    if(a.size() == 1 && (a[0] == "present" || a[0] == "absent")) {
        return set({"light", a[0], std::to_string(now.light0), std::to_string(now.light1)}, r);
    }
    if(a.size() == 2 && a[0] == "nack" && parse_int(a[1], &n, 0, 1000000)) {
        return board_light_sensor_fail_next((uint32_t)n);
    }
    r.fail("usage: light [raw DATA0 DATA1 | lux LUX | present|absent | nack N]");
}

void sai_command(const Args& a, bench::Reply& r) {
    if(!a.empty()) {
        r.fail("usage: sai");
        return;
    }
    ChipSaiStats s = chip_sai_stats();
    char rate[32];
    // Two decimals, where std::to_string would print six.
    snprintf(rate, sizeof(rate), "%.2f", s.rate_hz);
    r.line(std::string("enabled ") + (s.enabled ? "1" : "0"));
    r.line(std::string("rate_hz ") + rate);
    r.line("frames " + std::to_string(s.frames));
    r.line("underruns " + std::to_string(s.underruns));
    r.line("playbacks " + std::to_string(s.playbacks));
    // A dash keeps the line at two words when there is no recording yet.
    r.line("last_recording " + (s.last_recording.empty() ? std::string("-") : s.last_recording));
}

void oled_command(const Args& a, bench::Reply& r) {
    if(a.empty()) return lines(r, board_oled_describe());
    if(a.size() == 2 && a[0] == "png") {
        if(!board_oled_write_png(a[1])) r.fail("cannot write " + a[1]);
        return;
    }
    if(a[0] == "log" && a.size() <= 2) {
        // The supply line's level stands before the first command taken at
        // it (off before the first command).
        bool supplied = false;
        for(const auto& c : board_oled_command_log(a.size() == 2 && a[1] == "clear")) {
            if(c.supplied != supplied) {
                supplied = c.supplied;
                r.line(std::string("supply ") + (supplied ? "1" : "0"));
            }
            char text[8];
            snprintf(text, sizeof(text), "%02X", c.command);
            std::string line = text;
            for(uint8_t p : c.parameters) {
                // Command 0x81 with parameter 0x40 prints as "81 40". Each piece needs at most
                // four characters with its terminator, so the buffer is reused for all of them.
                snprintf(text, sizeof(text), " %02X", p);
                line += text;
            }
            r.line(line);
        }
        return;
    }
    r.fail("usage: oled [png PATH | log [clear]]");
}

// Before the bench answers (see bench::register_command).
__attribute__((constructor(205))) void register_commands() {
    bench::register_command("charger",
                            "charger [present|absent | nack N | status auto|0..7 | temps TS_PERCENT DIE_C | faults F0 "
                            "F1]: the battery charger (N: transfers not acknowledged)",
                            charger_command);
    bench::register_command("battery", "battery [present|absent | mv MV | ma MA|auto]: the battery", battery_command);
    bench::register_command("usb",
                            "usb [plug [cc1|cc2|none] [default|1.5|3.0] | unplug | ma MA|auto]: the USB-C supply "
                            "(none: VBUS without CC)",
                            usb_command);
    bench::register_command("pd",
                            "pd [caps OBJ... | rev 2|3 | hard-reset | soft-reset | ping | get-sink-cap | drop-goodcrc "
                            "N | discard-tx | typec-events on|off | log [clear] | port]: the USB Power Delivery source",
                            pd_command);
    bench::register_command("light", "light [raw DATA0 DATA1 | lux LUX | present|absent | nack N]: the light sensor",
                            light_command);
    bench::register_command("amp", "amp: the speaker amplifier's enable line",
                            [](const Args&, bench::Reply& r) { lines(r, board_amplifier_describe()); });
    bench::register_command("sai", "sai: the audio interface (frames played, underruns, the last recording)",
                            sai_command);
    bench::register_command("oled",
                            "oled [png PATH | log [clear]]: the back OLED panel (the log holds its commands, and "
                            "\"supply 0|1\" where its supply line changed)",
                            oled_command);
}

// After the chip's reset has read the state folder (constructor 200): the
// parts join the board with what the state folder says of them.
__attribute__((constructor(240))) void attach_power_parts() {
    // Covers the whole function, so what attaching, loading and applying allocate comes from the
    // host's heap.
    KernHostHeapScope host_heap;
    board_charger_attach();
    board_light_sensor_attach();
    board_amplifier_attach();
    board_oled_attach();
    board_usb_attach();
    // The parts are attached before the settings reach them, so a part the file calls absent joins
    // first and is then taken off. The lock is taken after attaching and held through load and
    // apply.
    std::lock_guard<std::mutex> guard(s_lock);
    load(settings());
    // Old and new are the same object here, so a comparison would find nothing to change; the flag
    // makes each setting reach the board. Nothing is saved at this point, so the file stays as it
    // was until a command changes a setting.
    apply(settings(), settings(), true);
}

}  // namespace
