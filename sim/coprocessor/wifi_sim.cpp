// The co-processor's Wi-Fi (see wifi_sim.h).
#include "wifi_sim.h"

#include "channels.h"
#include "link_frame.h"
#include "sim_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace coproc {

namespace {

// A request is one type byte, the SSID field, the passphrase field and a security byte: 1 + 34 +
// 64 + 1 = 100. Changing a field size moves the offsets that control_frame and trace_hex_limit
// derive from it.
constexpr size_t kRequestSize = 100;
constexpr size_t kResponseSize = 1016;
// Two bytes more than the longest SSID that `ap add` accepts, so a name copied into a zeroed field
// always keeps a terminator.
constexpr size_t kSsidSize = 34;
constexpr size_t kPassphraseSize = 64;
// One scan entry: the 34-byte SSID, the security byte and the magnitude of the signal reading.
constexpr size_t kScanResultSize = 36;
constexpr size_t kScanMax = 28;
// Counted from the start of the response: the 4-byte header and 28 entries of 36 bytes give 4 +
// 1008 = 1012.
constexpr size_t kScanCountOffset = 1012;
constexpr uint8_t kMac[6] = {0x02, 0x09, 0x17, 0x00, 0x00, 0x01};

// Byte 0 of requests and responses alike. TypeBackendInfo is only sent, by report(); as a request
// it ends in a protocol error.
enum Type : uint8_t { TypeInit = 0, TypeScan = 1, TypeConnect = 2, TypeDisconnect = 3, TypeBackendInfo = 4 };
enum Status : uint8_t {
    StatusOk = 0,
    StatusError = 1,
    StatusTimeout = 2,
    StatusAlreadyDisconnected = 4,
    StatusAccessPointNotFound = 6,
    StatusAuthenticationFailed = 7,
};
enum BackendState : uint8_t { BackendDisconnected = 0, BackendConnected = 1, BackendReconnecting = 2 };

// The index is the security byte on the wire, so the order is fixed. The two lookup functions
// below use the literal 7 as the number of entries and must change with this table.
constexpr const char* kSecurityNames[] = {"open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition"};

// Delays of the reports that follow a loss, in microseconds.
constexpr uint64_t kReportDelayUs = 20 * 1000;
constexpr uint64_t kDefaultGapMs = 300;

// Reads a fixed-size field that ends at its first zero byte or, when completely filled, at its
// last byte: a 64-character passphrase has no terminator. The caller must make sure that p covers
// offset + size.
std::string field_text(std::span<const uint8_t> p, size_t offset, size_t size) {
    std::string out;
    for(size_t i = offset; i < offset + size && p[i] != 0; i++) out += (char)p[i];
    return out;
}

// Takes exactly six hexadecimal groups. The trailing %c matches only if something follows the
// sixth group, which makes sscanf return 7 instead of 6 and rejects text such as
// "02:a9:00:00:00:01x".
std::optional<std::array<uint8_t, 6>> parse_bssid(const std::string& text) {
    std::array<uint8_t, 6> b{};
    unsigned v[6];
    char tail;
    if(sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) {
        return std::nullopt;
    }
    for(int i = 0; i < 6; i++) {
        // %x puts no limit on a group's value, so "1ff" gets this far and is refused here.
        if(v[i] > 255) return std::nullopt;
        b[(size_t)i] = (uint8_t)v[i];
    }
    return b;
}

std::string bssid_text(const std::array<uint8_t, 6>& b) {
    // Twelve digits, five colons and the terminator.
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

// A BSSID of the access point's own when none is given.
std::array<uint8_t, 6> default_bssid(const std::string& ssid) {
    // A 32-bit FNV-1a hash of the SSID fills the last four bytes, so the same name gets the same
    // BSSID in every run. The leading 0x02 marks the address as locally administered and unicast.
    uint32_t hash = 2166136261u;
    for(char c : ssid) hash = (hash ^ (uint8_t)c) * 16777619u;
    return {0x02, 0xA9, (uint8_t)(hash >> 24), (uint8_t)(hash >> 16), (uint8_t)(hash >> 8), (uint8_t)hash};
}

// Accepts a decimal number only if it is the whole text and lies within low..high; *out is left
// alone otherwise. An empty text needs its own test because strtol then leaves end on the
// terminator, just as after a complete number.
bool parse_number(const std::string& text, long low, long high, long* out) {
    char* end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    if(text.empty() || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

// "key=value" words after the positional ones of `ap add`.
bool apply_option(const std::string& word, AccessPoint* ap) {
    const size_t eq = word.find('=');
    if(eq == std::string::npos) return false;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    long n;
    // The comma operator stores the value and then returns true. A value out of range falls
    // through to the final false. The upper bound of 0 matters to the scan answer, which sends the
    // negated reading as an unsigned byte.
    if(key == "rssi" && parse_number(value, -127, 0, &n)) return ap->rssi = (int32_t)n, true;
    if(key == "channel" && parse_number(value, 1, 196, &n)) return ap->channel = (uint16_t)n, true;
    if(key == "bssid") {
        const auto b = parse_bssid(value);
        if(!b) return false;
        ap->bssid = *b;
        return true;
    }
    return false;
}

// Runs of spaces and tabs count as one separator and yield no empty words. There is no quoting, so
// a blank always ends a word.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while(at < line.size()) {
        const size_t start = line.find_first_not_of(" \t", at);
        if(start == std::string::npos) break;
        const size_t end = line.find_first_of(" \t", start);
        words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = end == std::string::npos ? line.size() : end;
    }
    return words;
}

// The words of `ap add` (after "add") into an access point.
bool access_point_from_words(const std::vector<std::string>& w, AccessPoint* ap, std::string* error) {
    // Shared by the console command and the table file, so both obey the same limits. On failure
    // *error is set and *ap may already be partly filled; callers pass a scratch object and store
    // it only on success.
    if(w.size() < 2)
        return *error = "usage: wifi ap add SSID SECURITY [PASSPHRASE] [rssi=N] [channel=N] [bssid=X]", false;
    *ap = AccessPoint{};
    ap->ssid = w[0];
    if(ap->ssid.size() > 32) return *error = "an SSID has at most 32 characters", false;
    const auto security = wifi_security_from_name(w[1]);
    if(!security) return *error = "unknown security " + w[1], false;
    ap->security = *security;
    // Set before the options are read, so that a bssid= word can override it.
    ap->bssid = default_bssid(ap->ssid);
    size_t i = 2;
    // The passphrase is optional and is told from an option by having no '='. In "lab open
    // rssi=-60" the third word is therefore already an option.
    if(i < w.size() && w[i].find('=') == std::string::npos) ap->passphrase = w[i++];
    if(ap->passphrase.size() > kPassphraseSize) return *error = "a passphrase has at most 64 characters", false;
    if(ap->security != 0 && ap->passphrase.empty()) return *error = "a secured access point needs a passphrase", false;
    for(; i < w.size(); i++) {
        if(!apply_option(w[i], ap)) return *error = "bad option " + w[i], false;
    }
    return true;
}

}  // namespace

const char* wifi_security_name(uint8_t security) { return security < 7 ? kSecurityNames[security] : "unsupported"; }

// Ignores case, so "WPA2" and "wpa2" both give 2.
std::optional<uint8_t> wifi_security_from_name(const std::string& name) {
    for(uint8_t i = 0; i < 7; i++) {
        if(strcasecmp(name.c_str(), kSecurityNames[i]) == 0) return i;
    }
    return std::nullopt;
}

// SSID SECURITY PASSPHRASE|- RSSI CHANNEL BSSID on|off
bool wifi_parse_access_point(const std::string& line, AccessPoint* ap) {
    // Rewrites the seven columns as `ap add` words and lets that parser check them: "lab wpa2
    // secret99 -60 6 02:a9:00:00:00:01 on" becomes lab, wpa2, secret99, rssi=-60, channel=6 and
    // bssid=02:a9:00:00:00:01. The on/off column has no such word and is handled afterwards.
    const std::vector<std::string> w = split(line);
    if(w.size() != 7) return false;
    std::vector<std::string> add = {w[0], w[1]};
    if(w[2] != "-") add.push_back(w[2]);
    add.push_back("rssi=" + w[3]);
    add.push_back("channel=" + w[4]);
    add.push_back("bssid=" + w[5]);
    std::string error;
    if(!access_point_from_words(add, ap, &error)) return false;
    if(w[6] != "on" && w[6] != "off") return false;
    ap->on = w[6] == "on";
    return true;
}

// The inverse of wifi_parse_access_point. An empty passphrase is written as "-" because the parser
// insists on seven words.
std::string wifi_format_access_point(const AccessPoint& ap) {
    return ap.ssid + " " + wifi_security_name(ap.security) + " " + (ap.passphrase.empty() ? "-" : ap.passphrase) + " " +
           std::to_string(ap.rssi) + " " + std::to_string(ap.channel) + " " + bssid_text(ap.bssid) + " " +
           (ap.on ? "on" : "off");
}

// net_ is built from the member config_, since the parameter has been moved from by then. Members
// are initialised in declaration order, so config_ has to be declared before net_.
WifiSim::WifiSim(ChannelPort& port, WifiSimConfig config) : port_(port), config_(std::move(config)), net_(config_.net) {
    load_table();
    net_.start();
}

WifiSim::~WifiSim() = default;

// A file that cannot be opened simply yields no lines and leaves the table empty. A malformed line
// is logged with its number and skipped, and the rest still loads.
void WifiSim::load_table() {
    if(config_.access_points_file.empty()) return;
    std::ifstream in(config_.access_points_file);
    std::string line;
    size_t number = 0;
    while(std::getline(in, line)) {
        number++;
        if(line.empty() || line[0] == '#') continue;
        AccessPoint ap;
        if(!wifi_parse_access_point(line, &ap)) {
            sim_log("%s:%zu: not an access point, skipped", config_.access_points_file.c_str(), number);
            continue;
        }
        // Keeps one entry per SSID, the later line winning; find() returns the first match and
        // relies on this.
        if(AccessPoint* old = find(ap.ssid)) {
            *old = ap;
        } else {
            table_.push_back(ap);
        }
    }
}

// Writes the whole table to a neighbouring file and then renames it over the real one, so a write
// failure noticed here leaves the previous table in place.
void WifiSim::save_table() const {
    if(config_.access_points_file.empty()) return;
    const std::string temporary = config_.access_points_file + ".tmp";
    {
        // The inner scope closes the stream, and so flushes it, before the rename below.
        std::ofstream out(temporary, std::ios::trunc);
        out << "# SSID SECURITY PASSPHRASE|- RSSI CHANNEL BSSID on|off\n";
        for(const AccessPoint& ap : table_) out << wifi_format_access_point(ap) << "\n";
        if(!out) {
            sim_log("cannot write %s", temporary.c_str());
            return;
        }
    }
    if(rename(temporary.c_str(), config_.access_points_file.c_str()) != 0) {
        sim_log("cannot replace %s", config_.access_points_file.c_str());
    }
}

// The pointer leads into table_ and is good only until an entry is added or removed. The
// comparison is case-sensitive.
AccessPoint* WifiSim::find(const std::string& ssid) {
    for(AccessPoint& ap : table_) {
        if(ap.ssid == ssid) return &ap;
    }
    return nullptr;
}

// Sends a response of fixed size: type, status, two zero bytes, then the body, cut at 1012 bytes
// or padded with zeros.
void WifiSim::answer(uint8_t type, uint8_t status, std::span<const uint8_t> body) {
    std::vector<uint8_t> out(kResponseSize, 0);
    out[0] = type;
    out[1] = status;
    std::copy(body.begin(), body.begin() + (long)std::min(body.size(), kResponseSize - 4), out.begin() + 4);
    port_.channel_send(IntercomChannelIdWifiControl, std::move(out));
}

// Sends an unrequested state report: state at byte 4, BSSID at 5 to 10, signal at 12 to 15,
// channel at 16 and 17. Without an access point, or when disconnected, the BSSID stays zero, the
// signal is -99 and the channel 0. The values are copied now, so a delayed report does not follow
// later changes to the entry.
void WifiSim::report(uint8_t state, const AccessPoint* ap, uint64_t delay_us) {
    std::vector<uint8_t> out(kResponseSize, 0);
    out[0] = TypeBackendInfo;
    out[4] = state;
    int32_t rssi = -99;
    uint16_t channel = 0;
    if(ap && state != BackendDisconnected) {
        std::copy(ap->bssid.begin(), ap->bssid.end(), out.begin() + 5);
        rssi = ap->rssi;
        channel = ap->channel;
    }
    memcpy(out.data() + 12, &rssi, 4);
    memcpy(out.data() + 16, &channel, 2);
    if(delay_us == 0) {
        port_.channel_send(IntercomChannelIdWifiControl, std::move(out));
    } else {
        port_.channel_send_later(IntercomChannelIdWifiControl, std::move(out), delay_us);
    }
}

// Keeps the SSID rather than a pointer, because table entries move or vanish when the table is
// edited. associated_ and the network's flag change together, here and in disassociate().
void WifiSim::associate(const AccessPoint& ap) {
    associated_ = ap.ssid;
    net_.set_associated(true);
}

void WifiSim::disassociate() {
    associated_.reset();
    net_.set_associated(false);
}

// Handles one request from the device. The size test comes first because the fixed offsets below
// depend on it. Each well-formed request of a known type gets one answer, except a connect under
// the silent fault.
void WifiSim::control_frame(std::span<const uint8_t> p) {
    if(p.size() != kRequestSize) {
        port_.channel_protocol_error(IntercomChannelIdWifiControl, "request of " + std::to_string(p.size()) + " bytes");
        return;
    }
    switch(p[0]) {
    case TypeInit:
        // Initialising drops any association without a report; the device has to connect again.
        disassociate();
        answer(TypeInit, StatusOk, kMac);
        return;
    case TypeScan: {
        scans_++;
        std::vector<uint8_t> body(kResponseSize - 4, 0);
        size_t n = 0;
        for(const AccessPoint& ap : table_) {
            // Entries switched off are left out, and once 28 are listed the rest are passed over.
            if(!ap.on || n == kScanMax) continue;
            uint8_t* at = body.data() + n * kScanResultSize;
            memcpy(at, ap.ssid.data(), std::min(ap.ssid.size(), kSsidSize));
            at[kSsidSize] = ap.security;
            // A reading of -60 is sent as 60.
            at[kSsidSize + 1] = (uint8_t)std::min<int32_t>(255, -ap.rssi);  // the reading's magnitude
            n++;
        }
        // The body starts 4 bytes into the response, so the count goes to 1012 - 4 = 1008, just
        // behind the last possible entry.
        body[kScanCountOffset - 4] = (uint8_t)n;
        answer(TypeScan, StatusOk, body);
        return;
    }
    case TypeConnect: {
        connects_++;
        const std::string ssid = field_text(p, 1, kSsidSize);
        const std::string passphrase = field_text(p, 1 + kSsidSize, kPassphraseSize);
        const uint8_t security = p[99];
        // A fault takes effect before the table is consulted, so it hits any SSID, known or not.
        // The attempt has already been counted.
        switch(connect_fault_) {
        case ConnectFault::Silent: return;
        case ConnectFault::Timeout: answer(TypeConnect, StatusTimeout); return;
        case ConnectFault::Error: answer(TypeConnect, StatusError); return;
        case ConnectFault::None: break;
        }
        const AccessPoint* ap = find(ssid);
        // An access point that is switched off looks to the device like one that does not exist.
        if(ap == nullptr || !ap->on) {
            answer(TypeConnect, StatusAccessPointNotFound);
            return;
        }
        // The security must match exactly: a wpa2 request does not join a wpa_wpa2_mixed entry.
        // For an open one the passphrase is ignored.
        if(ap->security != security || (ap->security != 0 && ap->passphrase != passphrase)) {
            answer(TypeConnect, StatusAuthenticationFailed);
            return;
        }
        // Frames are let through before the device learns of its success, so it can send as soon
        // as the answer arrives. The answer precedes the state report.
        associate(*ap);
        answer(TypeConnect, StatusOk);
        report(BackendConnected, ap, 0);
        return;
    }
    case TypeDisconnect:
        if(!associated_) {
            answer(TypeDisconnect, StatusAlreadyDisconnected);
            return;
        }
        disassociate();
        answer(TypeDisconnect, StatusOk);
        return;
    default: port_.channel_protocol_error(IntercomChannelIdWifiControl, "request type " + std::to_string(p[0])); return;
    }
}

// Association is not tested here; the network has been told of it through set_associated.
void WifiSim::data_frame(std::span<const uint8_t> payload) { net_.from_device(payload); }

// Passes waiting frames on to the device first, then hands a finished ping to its caller.
void WifiSim::deliver_frames() {
    for(std::vector<uint8_t>& frame : net_.take_for_device()) {
        port_.channel_send(IntercomChannelIdWifiData, std::move(frame));
    }
    WifiNet::PingResult result;
    if(ping_done_ && net_.take_ping_result(&result)) {
        // The callback is taken out and the member cleared before the call, so the callback may
        // start another ping; ping() refuses while ping_done_ is set. The explicit nullptr is
        // needed because a moved-from std::function need not be empty.
        auto done = std::move(ping_done_);
        ping_done_ = nullptr;
        done(std::move(result.lines));
    }
}

// One ping at a time. The callback is kept only once the network has accepted the request, so
// after a false return it is never called.
bool WifiSim::ping(int count, int size, std::function<void(std::vector<std::string>)> done, std::string& error) {
    if(ping_done_) return error = "a ping is running", false;
    if(!net_.start_ping(count, size, &error)) return false;
    ping_done_ = std::move(done);
    return true;
}

// Unlike coprocessor_reset, this sends no reports.
void WifiSim::link_reset() { disassociate(); }

// Does nothing when there was no association to lose. Otherwise frames stop at once, and the
// device hears "reconnecting" after 20 ms and "disconnected" after 20 + 300 = 320 ms.
void WifiSim::coprocessor_reset() {
    if(!associated_) return;
    disassociate();
    report(BackendReconnecting, nullptr, kReportDelayUs);
    report(BackendDisconnected, nullptr, kReportDelayUs + kDefaultGapMs * 1000);
}

// For a connect request the limit is 1 + 34 = 35 bytes, the type and the SSID. The passphrase
// starts at byte 35 and so stays out of the trace.
size_t WifiSim::trace_hex_limit(std::span<const uint8_t> payload) const {
    if(payload.size() == kRequestSize && payload[0] == TypeConnect) return 1 + kSsidSize;
    return payload.size();
}

void WifiSim::status_lines(std::vector<std::string>& lines) const {
    lines.push_back("wifi access points: " + std::to_string(table_.size()));
    lines.push_back("wifi associated: " + (associated_ ? *associated_ : std::string("none")));
    lines.push_back("wifi requests: connect " + std::to_string(connects_) + " scan " + std::to_string(scans_));
}

// w[0] is the word "ap" itself, so a lone word lists the table and the verb is w[1]. Each verb
// that changes the table also saves it.
bool WifiSim::ap_command(const std::vector<std::string>& w, std::vector<std::string>& lines, std::string& error) {
    if(w.size() == 1) {
        for(const AccessPoint& ap : table_) {
            // The passphrase is the access point's secret: it is not shown.
            lines.push_back(ap.ssid + " " + wifi_security_name(ap.security) + " rssi " + std::to_string(ap.rssi) +
                            " channel " + std::to_string(ap.channel) + " bssid " + bssid_text(ap.bssid) + " " +
                            (ap.on ? "on" : "off") + (ap.passphrase.empty() ? "" : " passphrase set"));
        }
        return true;
    }
    const std::string& verb = w[1];
    if(verb == "add") {
        AccessPoint ap;
        if(!access_point_from_words({w.begin() + 2, w.end()}, &ap, &error)) return false;
        if(AccessPoint* old = find(ap.ssid)) {
            *old = ap;
        } else {
            table_.push_back(ap);
        }
        save_table();
        return true;
    }
    if(verb == "clear" && w.size() == 2) {
        table_.clear();
        save_table();
        return true;
    }
    if((verb == "remove" || verb == "on" || verb == "off") && w.size() == 3) {
        AccessPoint* ap = find(w[2]);
        if(!ap) return error = "no access point " + w[2], false;
        // Worked out before the branches below, which clear the association and may erase the
        // entry.
        const bool ours = associated_ && *associated_ == ap->ssid;
        if(verb == "on") {
            ap->on = true;
        } else {
            // Gone while the device is with it: the co-processor tries to
            // keep the association, then gives up.
            if(ours) {
                disassociate();
                report(BackendReconnecting, nullptr, 0);
                report(BackendDisconnected, nullptr, kDefaultGapMs * 1000);
            }
            if(verb == "off") {
                ap->on = false;
            } else {
                // The pointer difference gives the entry's index, as find() returned an address
                // inside table_. ap must not be used after this.
                table_.erase(table_.begin() + (ap - table_.data()));
            }
        }
        save_table();
        return true;
    }
    error =
        "usage: wifi ap [add SSID SECURITY [PASSPHRASE] [rssi=N] [channel=N] [bssid=X] | remove SSID | on SSID | "
        "off SSID | clear]";
    return false;
}

bool WifiSim::command(const std::vector<std::string>& w, std::vector<std::string>& lines, std::string& error) {
    // Reads an optional gap in milliseconds and returns microseconds: no word gives 300 ms or
    // 300000, and "50" gives 50000. Anything outside 0 to 600000 ms is refused.
    const auto gap_us = [&](size_t index, uint64_t* out) {
        long ms = (long)kDefaultGapMs;
        if(w.size() > index && !parse_number(w[index], 0, 600000, &ms)) return false;
        *out = (uint64_t)ms * 1000;
        return true;
    };
    if(w.empty()) {
        status_lines(lines);
        return true;
    }
    const std::string& verb = w[0];
    if(verb == "ap") return ap_command(w, lines, error);
    if(verb == "net" && w.size() == 1) {
        lines = net_.status();
        return true;
    }
    // Looked up anew for every command; null when nothing is associated or the table no longer
    // holds the SSID.
    AccessPoint* ap = associated_ ? find(*associated_) : nullptr;
    if(verb == "drop" || verb == "lose") {
        uint64_t gap = 0;
        if(w.size() > 2 || !gap_us(1, &gap)) return error = "usage: wifi " + verb + " [MS]", false;
        if(!ap) return error = "no association", false;
        // Both verbs first report "reconnecting". A drop keeps the association, so frames go on
        // passing during the gap and only the reports show it; a lose stops them at once and
        // reports "disconnected" after the gap.
        report(BackendReconnecting, ap, 0);
        if(verb == "drop") {
            report(BackendConnected, ap, gap);
        } else {
            disassociate();
            report(BackendDisconnected, nullptr, gap);
        }
        return true;
    }
    if(verb == "roam") {
        uint64_t gap = 0;
        long channel = 0;
        const auto bssid = w.size() >= 3 ? parse_bssid(w[1]) : std::nullopt;
        if(w.size() < 3 || w.size() > 4 || !bssid || !parse_number(w[2], 1, 196, &channel) || !gap_us(3, &gap)) {
            return error = "usage: wifi roam BSSID CHANNEL [MS]", false;
        }
        if(!ap) return error = "no association", false;
        // This report must go out before the entry changes, so that it carries the old BSSID and
        // channel; the "connected" report after the gap carries the new ones.
        report(BackendReconnecting, ap, 0);
        ap->bssid = *bssid;
        ap->channel = (uint16_t)channel;
        save_table();
        report(BackendConnected, ap, gap);
        return true;
    }
    if(verb == "report" && (w.size() == 2 || w.size() == 3)) {
        static const std::pair<const char*, uint8_t> kStates[] = {{"disconnected", BackendDisconnected},
                                                                  {"connected", BackendConnected},
                                                                  {"reconnecting", BackendReconnecting}};
        long count = 1;
        if(w.size() == 3 && !parse_number(w[2], 1, 100, &count))
            return error = "usage: wifi report STATE [COUNT]", false;
        for(const auto& [name, state] : kStates) {
            if(w[1] != name) continue;
            // Sends the bare report without touching the association, so the device can be told a
            // state that differs from the real one.
            for(long i = 0; i < count; i++) report(state, ap, 0);
            return true;
        }
        return error = "usage: wifi report disconnected|connected|reconnecting [COUNT]", false;
    }
    // The fault stays in force for every later connect request until "none" clears it.
    if(verb == "fault" && w.size() == 3 && w[1] == "connect") {
        if(w[2] == "none")
            connect_fault_ = ConnectFault::None;
        else if(w[2] == "timeout")
            connect_fault_ = ConnectFault::Timeout;
        else if(w[2] == "silent")
            connect_fault_ = ConnectFault::Silent;
        else if(w[2] == "error")
            connect_fault_ = ConnectFault::Error;
        else
            return error = "usage: wifi fault connect none|timeout|silent|error", false;
        return true;
    }
    if(verb == "fault" && w.size() == 3 && w[1] == "dhcp" && (w[2] == "silent" || w[2] == "none")) {
        net_.set_dhcp_silent(w[2] == "silent");
        return true;
    }
    error =
        "usage: wifi [ap ... | net | drop [MS] | lose [MS] | roam BSSID CHANNEL [MS] | report STATE [COUNT] | "
        "fault connect none|timeout|silent|error | fault dhcp silent|none]";
    return false;
}

}  // namespace coproc
