/*
 * Plays the co-processor's end of the link channels: takes the device's frames, answers them, and
 * turns frames into one-line trace text. Both on_frame and describe index kHandlers by channel id,
 * so the order of that table ties a channel to its receiver and its decoder. Cli, status lights
 * and Matter are worked out here, with their state in the object, while Wi-Fi, Ble, backup and key
 * storage traffic is passed on to member objects. Frames leave through port_, at once or after a
 * delay, and the *_command methods can change the same state or send frames without the device
 * asking.
 */
#include "channels.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link_frame.h"
#include "sim_log.h"
#include "user_data_backup.h"

namespace coproc {

namespace {

// Reads a little-endian value: bytes 10 02 00 00 give 0x0210 = 528. There is no bounds check, so
// the caller must know that offset + 4 bytes exist. The casts come before the shifts because a
// plain byte promotes to int, where a high top byte would not fit.
uint32_t read_u32(std::span<const uint8_t> p, size_t offset) {
    return (uint32_t)p[offset] | ((uint32_t)p[offset + 1] << 8) | ((uint32_t)p[offset + 2] << 16) |
           ((uint32_t)p[offset + 3] << 24);
}

// The inverse of read_u32. The vector must already be large enough, as bytes are overwritten and
// not appended.
void put_u32(std::vector<uint8_t>& p, size_t offset, uint32_t value) {
    for(int i = 0; i < 4; i++) p[offset + i] = (uint8_t)(value >> (8 * i));
}

std::string textf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats through a fixed buffer, so a result longer than 255 characters is cut there. Text that
// may be longer has to be joined as std::string instead. The format attribute on the declaration
// lets the compiler check the arguments.
std::string textf(const char* fmt, ...) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

// Printable text of a fixed-size, NUL-padded field.
std::string text_field(std::span<const uint8_t> p, size_t offset, size_t size) {
    std::string out;
    // Stops at the end of the field, the end of the payload or the first NUL, whichever comes
    // first, so an unterminated field is still read within bounds. Other unprintable bytes become
    // dots to keep the trace on one line.
    for(size_t i = offset; i < offset + size && i < p.size() && p[i] != 0; i++) {
        out += (p[i] >= 0x20 && p[i] < 0x7F) ? (char)p[i] : '.';
    }
    return out;
}

// Wi-Fi control: 100-byte requests, 1016-byte answers.
constexpr size_t kWifiRequestSize = 100;
constexpr size_t kWifiResponseSize = 1016;
enum WifiRequestType : uint8_t {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4,
};
// Indexed by WifiRequestType, so the order must follow the enum.
constexpr const char* kWifiTypeNames[] = {"Init", "Scan", "Connect", "Disconnect", "BackendInfo"};

// Status lights: 12-byte commands; byte 8 says which.
constexpr size_t kStatusLightsSize = 12;
constexpr const char* kPresetNames[] = {"Off", "StaticColor", "Fade", "RainbowGradient", "Blink"};

// Ble: names of the system commands for the trace (ble.h has the rest).
constexpr const char* kBleCommandNames[] = {"Unknown",   "Init",      "Enable",        "Disable",
                                            "GetStatus", "SetStatus", "ForgetPairing", "SetDeviceName"};

// CryptoBackup: 524-byte messages {cmd, address, data_size, 512 data bytes}.
constexpr size_t kCryptoBackupSize = 524;
constexpr const char* kCryptoBackupNames[] = {"Read", "Write", "NwpInit", "NwpDeinit", "UserDataWipe", "Ask", "Nack"};

// TlsCrypto: {type, data_size, key_slot, 3 reserved} and data_size bytes.
constexpr size_t kTlsHeaderSize = 12;
// Lies far outside kTlsTypeNames, so a decoder has to test for it before looking up a name.
constexpr uint32_t kTlsTypeError = 0xFFFFFFFF;
constexpr const char* kTlsTypeNames[] = {"SignRequest", "SignResponse", "CertRequest", "CertResponse"};

// Matter: 284 bytes, type byte then body.
constexpr const char* kMatterTypeNames[] = {
    "SwitchState", "SwitchStartupMode", "Reset", "Commission", "PairingCodes", "CommissionStatus", "FabricCountUpdate"};
constexpr const char* kMatterStartupModeNames[] = {"off", "on", "toggle", "last"};
constexpr const char* kMatterStatusNames[] = {"started", "complete", "failed"};
// Text the cli burst command sends: numbered lines, so that a reader can
// tell a lost or reordered piece.
constexpr size_t kCliBurstMax = 1000000;

// The position in the table doubles as the value on the wire, so reordering a name table changes
// what is sent. -1 means the word is not in it.
template <size_t N>
int index_of(const char* const (&names)[N], const std::string& word) {
    for(size_t i = 0; i < N; i++) {
        if(word == names[i]) return (int)i;
    }
    return -1;
}

// Safe for any value taken from a frame: N is deduced from the array, and anything past the end
// reads "?".
template <size_t N>
const char* name_of(const char* const (&names)[N], size_t value) {
    return value < N ? names[value] : "?";
}

}  // namespace

InputMessage input_button_message(uint8_t button, uint8_t action) { return {InputDeviceButton, 0, button, action}; }

InputMessage input_switch_message(uint8_t position) { return {InputDeviceSwitch, 0, position, 0}; }

// The delta travels as two's complement, low byte first: -2 is 0xFFFE and gives FE then FF.
// describe_input puts it together again the same way.
InputMessage input_encoder_message(int16_t delta) {
    uint16_t raw = (uint16_t)delta;
    return {InputDeviceEncoder, 0, (uint8_t)(raw & 0xFF), (uint8_t)(raw >> 8)};
}

// Members are built in the order the header declares them, and config_ comes before backup_ and
// wifi_, which read it. The initialisers must use config_ and not the parameter, which has been
// moved from by then. The callback given to radio_ lets its programs print to the Cli channel,
// with a delay if they want one.
Channels::Channels(ChannelPort& port, ChannelConfig config)
        : port_(port),
          config_(std::move(config)),
          backup_(std::make_unique<UserDataBackup>(port, config_.state_folder)),
          radio_([this](const std::string& text, uint64_t delay_us) { cli_send_text(text, delay_us); }),
          wifi_(std::make_unique<WifiSim>(port_, config_.wifi)),
          ble_(port) {
    // Without a factory tls_ stays null, and each method that uses it tests for that.
    if(config_.make_tls_crypto) {
        tls_ = config_.make_tls_crypto(port_, config_.tls_folder.empty() ? config_.state_folder : config_.tls_folder);
    }
}

// Defined here because the header only forward-declares UserDataBackup, and unique_ptr needs the
// complete type to delete it.
Channels::~Channels() = default;

bool Channels::backup_command(const std::vector<std::string>& words, std::vector<std::string>& lines,
                              std::string& error) {
    return backup_->command(words, lines, error);
}

bool Channels::tls_command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error) {
    if(!tls_) return error = "no key storage in this simulator", false;
    return tls_->command(words, lines, error);
}

// Drops the shell session without sending a Disconnect. The Matter and status-light fields are
// left alone, so status_lines still reports their last values after a reset.
void Channels::reset() {
    cli_session_ = false;
    cli_line_.clear();
    cli_last_cr_ = false;
    radio_.end();
    wifi_->link_reset();
    ble_.reset();
}

void Channels::on_time(uint64_t now_us) {
    ble_.on_time(now_us);
    radio_.on_time(now_us);
}

// The earlier of the two deadlines, or the one that exists. It is empty when neither Ble nor the
// radio test has anything due.
std::optional<uint64_t> Channels::next_deadline() const {
    const std::optional<uint64_t> ble = ble_.next_deadline(), radio = radio_.next_deadline();
    if(ble && radio) return std::min(*ble, *radio);
    return ble ? ble : radio;
}

bool Channels::ble_command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error,
                           ChannelDone done, bool& deferred) {
    return ble_.command(words, lines, error, std::move(done), deferred);
}

void Channels::coprocessor_reset() { wifi_->coprocessor_reset(); }

void Channels::on_frame(uint8_t channel, std::span<const uint8_t> payload) {
    // This test also keeps the index below inside kHandlers, whatever id arrives.
    if(channel >= IntercomChannelIdMeta) return;  // Meta belongs to the link
    const Handler& handler = kHandlers[channel];
    // A channel without a receiver, such as Debug, has its frames dropped without counting an
    // error.
    if(handler.receive) (this->*handler.receive)(payload);
}

void Channels::input_frame(std::span<const uint8_t>) {
    port_.channel_protocol_error(IntercomChannelIdInput, "the device sends nothing on Input");
}

// ---- Cli ----

void Channels::cli_send_text(const std::string& text, uint64_t delay_us) {
    // The length field has six bits, so a message carries at most 63 bytes: a text of 130 bytes
    // leaves as 63, 63 and 4. All pieces get the same delay, and an empty text sends nothing.
    for(size_t offset = 0; offset < text.size(); offset += kCliDataMax) {
        size_t n = std::min(kCliDataMax, text.size() - offset);
        std::vector<uint8_t> message(1 + n);
        // Type in the top two bits, length in the lower six: a full piece of Data starts with 2 <<
        // 6 | 63 = 0xBF.
        message[0] = (uint8_t)((CliMessageTypeData << 6) | n);
        memcpy(message.data() + 1, text.data() + offset, n);
        if(delay_us)
            port_.channel_send_later(IntercomChannelIdCli, std::move(message), delay_us);
        else
            port_.channel_send(IntercomChannelIdCli, std::move(message));
    }
}

// Returns the output of one finished line, without a prompt, which cli_frame adds. Only the first
// word is looked at, so arguments are ignored, and a blank line gives no output.
std::string Channels::cli_run(const std::string& command) {
    // Trim the words the way a shell would before looking at the name.
    size_t begin = command.find_first_not_of(" \t");
    if(begin == std::string::npos) return "";
    size_t end = command.find_last_not_of(" \t");
    std::string line = command.substr(begin, end - begin + 1);
    std::string name = line.substr(0, line.find(' '));
    if(name == "device_info") {
        return "sl_nwp_firmware: " + config_.nwp_version + "\r\n";
    }
    if(name == "help") {
        return "ble_per_test\r\ndevice_info\r\nexit\r\nhelp\r\nwifi_rf_test\r\n";
    }
    // A program's exit that reaches the shell (its program ended already).
    if(name == "exit") return "";
    return "Unknown command: " + name + "\r\n";
}

void Channels::cli_frame(std::span<const uint8_t> payload) {
    uint8_t type = payload[0] >> 6;
    size_t length = payload[0] & 0x3F;
    // The header's length must account for the whole message: 0x83 is Data with length 3, so
    // exactly 4 bytes are expected.
    if(payload.size() != length + 1) {
        port_.channel_protocol_error(IntercomChannelIdCli,
                                     textf("message of %zu bytes for length %zu", payload.size(), length));
        return;
    }
    if(type == CliMessageTypeSpawn) {
        if(length != 0) {
            port_.channel_protocol_error(IntercomChannelIdCli, "Spawn with a payload");
            return;
        }
        // A Spawn starts from an empty line even if a session was already open, so half-typed text
        // does not leak into the new one.
        cli_session_ = true;
        cli_line_.clear();
        cli_last_cr_ = false;
        cli_send_text(kCliPrompt);
        return;
    }
    if(type == CliMessageTypeDisconnect) {
        if(length != 0) {
            port_.channel_protocol_error(IntercomChannelIdCli, "Disconnect with a payload");
            return;
        }
        // The device's join waits for our own Disconnect.
        cli_session_ = false;
        cli_line_.clear();
        radio_.end();
        port_.channel_send(IntercomChannelIdCli, {(uint8_t)(CliMessageTypeDisconnect << 6)});
        return;
    }
    // Catches the one type value the two bits can hold beyond the three known ones, and Data that
    // carries nothing.
    if(type != CliMessageTypeData || length == 0) {
        port_.channel_protocol_error(IntercomChannelIdCli, textf("message type %u length %zu", type, length));
        return;
    }
    // The session flag stays false here, so the shell replies while cli_command still refuses
    // disconnect and burst.
    if(!cli_session_) sim_log("Cli: data without a Spawn, answering anyway");
    std::string out;
    for(size_t i = 1; i <= length; i++) {
        char c = (char)payload[i];
        // The previous byte's state must be saved before it is overwritten. It lives in a member
        // because a "\r\n" pair can be split over two messages, and the "\n" that opens the second
        // must not run an empty line.
        bool was_cr = cli_last_cr_;
        cli_last_cr_ = (c == '\r');
        if(c == '\n' && was_cr) continue;
        if(c == '\r' || c == '\n') {
            out += "\r\n";
            // A running program takes the line and prints no prompt until it
            // ends; a program's name starts it.
            const uint64_t now = port_.channel_now_us();
            bool prompt = true;
            if(radio_.running()) {
                out += radio_.line(cli_line_, now, prompt);
            } else {
                // Only the first word decides whether a program starts. A blank line gives an
                // empty name.
                const size_t begin = cli_line_.find_first_not_of(" \t");
                const std::string name =
                    begin == std::string::npos ? "" : cli_line_.substr(begin, cli_line_.find(' ', begin) - begin);
                std::string answer;
                // When a program starts, its own answer goes out and the prompt is held back.
                // Otherwise the line falls through to the built-in commands and the prompt
                // follows.
                prompt = !radio_.start(name, now, answer);
                out += prompt ? cli_run(cli_line_) : answer;
            }
            if(prompt) out += kCliPrompt;
            cli_line_.clear();
        } else if(c == 0x08 || c == 0x7F) {
            // Backspace on an empty line echoes nothing, which keeps the prompt on the screen.
            // Otherwise the echo steps back, blanks the character and steps back again.
            if(!cli_line_.empty()) {
                cli_line_.pop_back();
                out += "\b \b";
            }
        } else {
            cli_line_ += c;
            out += c;
        }
    }
    // Echo and output of the whole message are gathered first and sent together, which takes fewer
    // frames than one per character.
    cli_send_text(out);
}

bool Channels::cli_command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error) {
    const std::string what = words.empty() ? "" : words[0];
    // The first word was just matched, so words is not empty and begin() + 1 is valid.
    if(what == "per") return radio_.command({words.begin() + 1, words.end()}, lines, error);
    if(what == "disconnect" && words.size() == 1) {
        if(!cli_session_) {
            error = "no cli session is open";
            return false;
        }
        // The same teardown as for a Disconnect from the device, but started from this side.
        cli_session_ = false;
        cli_line_.clear();
        radio_.end();
        port_.channel_send(IntercomChannelIdCli, {(uint8_t)(CliMessageTypeDisconnect << 6)});
        return true;
    }
    if(what == "burst" && words.size() == 2) {
        char* end = nullptr;
        long bytes = strtol(words[1].c_str(), &end, 10);
        // strtol stops at the first character that is not a digit, so "12x" fails the *end test. A
        // number too large for long is clamped to its limit and then fails the upper bound.
        if(words[1].empty() || *end != '\0' || bytes < 1 || (size_t)bytes > kCliBurstMax) {
            error = "cli burst takes a byte count 1..1000000";
            return false;
        }
        if(!cli_session_) {
            error = "no cli session is open";
            return false;
        }
        std::string text;
        // Whole lines are added until there is enough, then resize cuts to the exact byte count,
        // so the last line may be partial.
        for(unsigned line = 0; text.size() < (size_t)bytes; line++) {
            text += textf("burst line %06u ........................................\r\n", line);
        }
        text.resize((size_t)bytes);
        cli_send_text(text);
        return true;
    }
    error = "usage: cli disconnect | cli burst <bytes 1..1000000> | cli per ...";
    return false;
}

// ---- Wi-Fi control ----

void Channels::wifi_frame(std::span<const uint8_t> payload) { wifi_->control_frame(payload); }

void Channels::wifi_data_frame(std::span<const uint8_t> payload) { wifi_->data_frame(payload); }

bool Channels::wifi_command(const std::vector<std::string>& words, std::vector<std::string>& lines,
                            std::string& error) {
    return wifi_->command(words, lines, error);
}

// ---- Status lights ----

void Channels::status_lights_frame(std::span<const uint8_t> payload) {
    if(payload.size() != kStatusLightsSize) {
        port_.channel_protocol_error(IntercomChannelIdStatusLights, textf("command of %zu bytes", payload.size()));
        return;
    }
    // Byte 8 selects how the leading bytes are read: as preset, blue, green, red and alpha, or as
    // one float. Each command updates only its own fields, so a new brightness keeps the colour.
    if(payload[8] == 0) {
        lights_seen_ = true;
        lights_preset_ = payload[0];
        lights_blue_ = payload[1];
        lights_green_ = payload[2];
        lights_red_ = payload[3];
        lights_alpha_ = payload[4];
    } else if(payload[8] == 1) {
        brightness_seen_ = true;
        // Copied with memcpy because the payload need not be aligned for a float. The bytes are
        // taken in the host's order.
        memcpy(&lights_brightness_, payload.data(), sizeof(float));
    } else {
        port_.channel_protocol_error(IntercomChannelIdStatusLights, textf("command id %u", payload[8]));
    }
}

// ---- Ble ----

void Channels::ble_frame(std::span<const uint8_t> payload) { ble_.on_frame(payload); }

// ---- CryptoBackup ----

void Channels::crypto_backup_frame(std::span<const uint8_t> payload) { backup_->on_message(payload); }

// ---- TlsCrypto ----

void Channels::tls_crypto_frame(std::span<const uint8_t> payload) {
    // The size test has to come first: it protects the read at offset 4 and keeps the subtraction
    // from wrapping. A 20-byte message must state a data size of 8.
    if(payload.size() < kTlsHeaderSize || read_u32(payload, 4) != payload.size() - kTlsHeaderSize) {
        port_.channel_protocol_error(IntercomChannelIdTlsCrypto, textf("message of %zu bytes", payload.size()));
        return;
    }
    if(tls_) {
        tls_->on_message(payload);
        return;
    }
    // Without key storage every request fails with Error, which carries the
    // request's slot as every answer must.
    std::vector<uint8_t> answer(kTlsHeaderSize, 0);
    // The zero fill leaves the data size at 0, which matches an answer that is a bare header.
    put_u32(answer, 0, kTlsTypeError);
    answer[8] = payload[8];
    port_.channel_send(IntercomChannelIdTlsCrypto, std::move(answer));
}

// ---- Matter ----

void Channels::matter_send(MatterFrameType type, uint8_t value) {
    // Every Matter frame has the full 284 bytes, so what lies beyond the type and value is zero
    // padding.
    std::vector<uint8_t> frame(kMatterFrameSize, 0);
    frame[0] = type;
    frame[1] = value;
    port_.channel_send(IntercomChannelIdMatter, std::move(frame));
}

void Channels::matter_frame(std::span<const uint8_t> payload) {
    if(payload.size() != kMatterFrameSize) {
        port_.channel_protocol_error(IntercomChannelIdMatter, textf("frame of %zu bytes", payload.size()));
        return;
    }
    switch(payload[0]) {
    case MatterFrameTypeSwitchState:
        // Only 0 and 1 are valid. A rejected value leaves the stored switch state as it was.
        if(payload[1] > 1) {
            port_.channel_protocol_error(IntercomChannelIdMatter, textf("switch value %u", payload[1]));
            return;
        }
        matter_switch_ = payload[1] == 1;
        return;
    case MatterFrameTypeSwitchStartupMode:
        // The name table sets the accepted range, here 0 to 3, so adding a name also admits a new
        // mode.
        if(payload[1] >= std::size(kMatterStartupModeNames)) {
            port_.channel_protocol_error(IntercomChannelIdMatter, textf("start-up mode %u", payload[1]));
            return;
        }
        matter_startup_mode_ = payload[1];
        return;
    case MatterFrameTypeReset:
        // A factory reset forgets the fabrics and the switch's settings; the
        // stack reports nothing about it.
        matter_switch_ = false;
        matter_startup_mode_ = 0;
        matter_fabrics_ = 0;
        return;
    case MatterFrameTypeCommission: {
        // Counted before the delay is looked at, so requests that get no answer still show in the
        // status. A Reset does not clear this counter.
        matter_commissions_++;
        if(config_.matter_commission_delay_ms < 0) return;
        std::vector<uint8_t> codes(kMatterFrameSize, 0);
        codes[0] = MatterFrameTypePairingCodes;
        const std::string& qr = config_.matter_qr_code;
        const std::string& manual = config_.matter_manual_code;
        // One byte of each field is held back, so a code that is too long is cut and still ends in
        // a NUL from the zero fill. The QR text starts at byte 1 and the manual code at 1 + 256 =
        // 257, and its 27 bytes end the frame at 284.
        memcpy(codes.data() + 1, qr.data(), std::min(qr.size(), kMatterQrCodeSize - 1));
        memcpy(codes.data() + 1 + kMatterQrCodeSize, manual.data(), std::min(manual.size(), kMatterManualCodeSize - 1));
        // Milliseconds to microseconds: the default of 20 becomes 20000. The delay is never
        // negative here because that case returned above.
        port_.channel_send_later(IntercomChannelIdMatter, std::move(codes),
                                 (uint64_t)config_.matter_commission_delay_ms * 1000);
        return;
    }
    default:
        port_.channel_protocol_error(IntercomChannelIdMatter, textf("frame type %u from the device", payload[0]));
        return;
    }
}

bool Channels::matter_command(const std::vector<std::string>& words, std::string& error) {
    const std::string what = words.empty() ? "" : words[0];
    if(what == "switch" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
        // The local state changes together with the frame that reports it, so the status and the
        // device agree on what was sent.
        matter_switch_ = words[1] == "on";
        matter_send(MatterFrameTypeSwitchState, matter_switch_ ? 1 : 0);
        return true;
    }
    // The word's place in the table is the byte sent: "complete" goes out as 1.
    if(what == "status" && words.size() == 2 && index_of(kMatterStatusNames, words[1]) >= 0) {
        matter_send(MatterFrameTypeCommissionStatus, (uint8_t)index_of(kMatterStatusNames, words[1]));
        return true;
    }
    if(what == "fabrics" && words.size() == 2) {
        char* end = nullptr;
        long count = strtol(words[1].c_str(), &end, 10);
        // The test for an empty word matters here, since strtol turns "" into 0, which is a valid
        // count.
        if(words[1].empty() || *end != '\0' || count < 0 || count > 255) {
            error = "matter fabrics takes a count 0..255";
            return false;
        }
        matter_fabrics_ = (uint8_t)count;
        matter_send(MatterFrameTypeFabricCountUpdate, matter_fabrics_);
        return true;
    }
    if(what == "commission-delay" && words.size() == 2) {
        if(words[1] == "never") {
            // A negative delay is the mark for no answer, which matter_frame tests and
            // status_lines prints as "never".
            config_.matter_commission_delay_ms = -1;
            return true;
        }
        char* end = nullptr;
        long ms = strtol(words[1].c_str(), &end, 10);
        if(words[1].empty() || *end != '\0' || ms < 0 || ms > 60000) {
            error = "matter commission-delay takes milliseconds 0..60000 or never";
            return false;
        }
        // Read when a Commission arrives, so it applies from the next request on. An answer
        // already queued keeps its delay.
        config_.matter_commission_delay_ms = ms;
        return true;
    }
    error =
        "usage: matter switch on|off | matter status started|complete|failed | matter fabrics <0..255> | "
        "matter commission-delay <ms>|never";
    return false;
}

// ---- Decoding for the trace (one line; never passphrases or key material) ----

namespace {

std::string describe_input(std::span<const uint8_t> p) {
    if(p.size() != 4) return "input: bad size";
    if(p[0] == InputDeviceButton) return textf("input: button %u action %u", p[2], p[3]);
    if(p[0] == InputDeviceSwitch) return textf("input: switch %u", p[2]);
    // The cast to int16_t restores the sign: FE FF combines to 65534 and prints as -2.
    if(p[0] == InputDeviceEncoder) return textf("input: encoder %d", (int16_t)(p[2] | (p[3] << 8)));
    return textf("input: device %u", p[0]);
}

// Size alone tells the direction: 100 bytes is a request and 1016 an answer. Both start with the
// type byte, so one name table serves them.
std::string describe_wifi(std::span<const uint8_t> p) {
    if(p.size() == kWifiRequestSize) {
        // The passphrase (bytes 35..98) is never shown.
        if(p[0] == WifiRequestTypeConnect) {
            return textf("wifi: Connect ssid \"%s\" security %u", text_field(p, 1, 34).c_str(), p[99]);
        }
        return textf("wifi: %s", name_of(kWifiTypeNames, p[0]));
    }
    if(p.size() == kWifiResponseSize) return textf("wifi: %s status %u", name_of(kWifiTypeNames, p[0]), p[1]);
    return "wifi: bad size";
}

std::string describe_ethernet(std::span<const uint8_t> p) {
    if(p.size() < 14) return "ethernet: short";
    // Destination address first, then source, as they lie in the Ethernet header. The type is
    // big-endian, unlike the other multi-byte fields decoded here.
    return textf("ethernet: %02x:%02x:%02x:%02x:%02x:%02x <- %02x:%02x:%02x:%02x:%02x:%02x type %04x", p[0], p[1], p[2],
                 p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], (p[12] << 8) | p[13]);
}

std::string describe_status_lights(std::span<const uint8_t> p) {
    if(p.size() != kStatusLightsSize) return "lights: bad size";
    if(p[8] == 1) {
        float brightness;
        memcpy(&brightness, p.data(), sizeof(brightness));
        return textf("lights: brightness %.2f", brightness);
    }
    // The colour is stored as blue, green, red from byte 1, so it is printed backwards to read as
    // rgb.
    return textf("lights: %s rgb %u,%u,%u", name_of(kPresetNames, p[0]), p[3], p[2], p[1]);
}

std::string describe_cli(std::span<const uint8_t> p) {
    uint8_t type = p[0] >> 6;
    if(type == CliMessageTypeSpawn) return "cli: Spawn";
    if(type == CliMessageTypeDisconnect) return "cli: Disconnect";
    std::string text;
    // Starts after the header byte. Line ends are written as escapes and other unprintable bytes
    // as dots, so that shell output stays on one trace line.
    for(size_t i = 1; i < p.size(); i++) {
        char c = (char)p[i];
        if(c == '\r')
            text += "\\r";
        else if(c == '\n')
            text += "\\n";
        else if(c >= 0x20 && c < 0x7F)
            text += c;
        else
            text += '.';
    }
    return "cli: \"" + text + "\"";
}

// Byte 2 means different things by source: a command number for System, and Init or Update
// otherwise. The index is a 16-bit little-endian value at byte 4.
std::string describe_ble(std::span<const uint8_t> p) {
    if(p.size() < BleStack::kHeaderSize) return "ble: short";
    return textf("ble: %s %s %s index %u result %u data %u", p[0] == BleSourceSystem ? "System" : "Service",
                 p[1] == BleFrameTypeRequest ? "Request" : "Response",
                 p[0] == BleSourceSystem ? name_of(kBleCommandNames, p[2]) : (p[2] == 1 ? "Init" : "Update"),
                 p[4] | (p[5] << 8), p[6], read_u32(p, 8));
}

std::string describe_crypto_backup(std::span<const uint8_t> p) {
    if(p.size() != kCryptoBackupSize) return "backup: bad size";
    return textf("backup: %s address %u size %u", name_of(kCryptoBackupNames, read_u32(p, 0)), read_u32(p, 4),
                 read_u32(p, 8));
}

std::string describe_tls_crypto(std::span<const uint8_t> p) {
    if(p.size() < kTlsHeaderSize) return "tls: short";
    uint32_t type = read_u32(p, 0);
    // Only the slot and the size are printed, never the bytes after the header, which may be key
    // material.
    return textf("tls: %s slot %u size %u", type == kTlsTypeError ? "Error" : name_of(kTlsTypeNames, type), p[8],
                 read_u32(p, 4));
}

// The pairing codes are never shown.
std::string describe_matter(std::span<const uint8_t> p) {
    if(p.size() != kMatterFrameSize) return "matter: bad size";
    switch(p[0]) {
    case MatterFrameTypeSwitchState: return textf("matter: SwitchState %s", p[1] ? "on" : "off");
    case MatterFrameTypeSwitchStartupMode:
        return textf("matter: SwitchStartupMode %s", name_of(kMatterStartupModeNames, p[1]));
    case MatterFrameTypeCommissionStatus:
        return textf("matter: CommissionStatus %s", name_of(kMatterStatusNames, p[1]));
    case MatterFrameTypeFabricCountUpdate: return textf("matter: FabricCountUpdate %u", p[1]);
    // Covers Reset, Commission and PairingCodes by name alone, which is what keeps the codes out
    // of the line.
    default: return textf("matter: %s", name_of(kMatterTypeNames, p[0]));
    }
}

std::string describe_meta(std::span<const uint8_t> p) {
    if(p.size() != 2) return "meta: bad size";
    if(p[0] == IntercomMetaTypeChannelReady) return textf("meta: ChannelReady %s", channel_name(p[1]));
    return textf("meta: type %u", p[0]);
}

}  // namespace

// What each channel carries and what this side does with it. Meta is the
// link's own (handled there); Debug has no user.
const Channels::Handler Channels::kHandlers[IntercomChannelIdMax] = {
    {&Channels::input_frame, describe_input},
    {&Channels::wifi_frame, describe_wifi},
    {&Channels::wifi_data_frame, describe_ethernet},
    {&Channels::status_lights_frame, describe_status_lights},
    {&Channels::cli_frame, describe_cli},
    {&Channels::ble_frame, describe_ble},
    {&Channels::crypto_backup_frame, describe_crypto_backup},
    {&Channels::tls_crypto_frame, describe_tls_crypto},
    {&Channels::matter_frame, describe_matter},
    {nullptr, nullptr},
    {nullptr, describe_meta},
};

std::string Channels::describe(uint8_t channel, std::span<const uint8_t> payload) const {
    // The decoders may read byte 0 without a check because an empty payload stops here. Unlike
    // on_frame this lets Meta through, as its frames are traced too.
    if(channel >= IntercomChannelIdMax || payload.empty() || !kHandlers[channel].describe) return "";
    return kHandlers[channel].describe(payload);
}

// The two seen flags separate "nothing received yet" from a real value of zero, such as the Off
// preset. The key storage adds its lines only when there is one.
void Channels::status_lines(std::vector<std::string>& lines) const {
    lines.push_back(lights_seen_ ? textf("status lights: %s rgb %u,%u,%u", name_of(kPresetNames, lights_preset_),
                                         lights_red_, lights_green_, lights_blue_)
                                 : "status lights: none");
    lines.push_back(brightness_seen_ ? textf("status lights brightness: %.2f", lights_brightness_)
                                     : "status lights brightness: none");
    lines.push_back(std::string("cli session: ") + (cli_session_ ? "open" : "closed"));
    radio_.status_lines(lines);
    lines.push_back(std::string("matter switch: ") + (matter_switch_ ? "on" : "off"));
    lines.push_back(std::string("matter startup mode: ") + name_of(kMatterStartupModeNames, matter_startup_mode_));
    lines.push_back(textf("matter fabrics: %u", matter_fabrics_));
    lines.push_back(config_.matter_commission_delay_ms < 0
                        ? std::string("matter pairing codes: never")
                        : textf("matter pairing codes: after %lld ms", (long long)config_.matter_commission_delay_ms));
    lines.push_back(textf("matter commission requests: %llu", (unsigned long long)matter_commissions_));
    ble_.status_lines(lines);
    wifi_->status_lines(lines);
    if(tls_) tls_->status_lines(lines);
}

size_t Channels::trace_hex_limit(uint8_t channel, std::span<const uint8_t> payload) const {
    // Just the type byte may be shown in hex, since the codes begin right after it. This has to go
    // together with describe_matter, as either one alone would still print them.
    if(channel == IntercomChannelIdMatter && !payload.empty() && payload[0] == MatterFrameTypePairingCodes) return 1;
    // Wi-Fi control frames can hold a passphrase, so the limit is left to the object that handles
    // them.
    if(channel == IntercomChannelIdWifiControl) return wifi_->trace_hex_limit(payload);
    return payload.size();
}

}  // namespace coproc
