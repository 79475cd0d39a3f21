// What the co-processor does on each link channel: one handler per channel
// id, which decodes what the device sends (for the trace) and answers where
// the answer is fixed and cheap. Fuller behaviours of the radio, key storage
// and backup channels are marked "not yet" where they would go.
//
// Everything here runs on the simulator's one event-loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ble.h"
#include "radio_test.h"
#include "tls_crypto.h"
#include "wifi_sim.h"

namespace coproc {

// Input channel message (4 bytes): device, padding, then per device the
// button and action, the switch position, or a signed 16-bit delta.
enum InputDevice : uint8_t {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
};
enum InputButton : uint8_t {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
};
enum InputAction : uint8_t {
    InputActionPress = 0,
    InputActionRelease = 1,
};

using InputMessage = std::array<uint8_t, 4>;
InputMessage input_button_message(uint8_t button, uint8_t action);
InputMessage input_switch_message(uint8_t position);
InputMessage input_encoder_message(int16_t delta);

// Cli channel header: type << 6 | length.
enum CliMessageType : uint8_t {
    CliMessageTypeSpawn = 0,
    CliMessageTypeDisconnect = 1,
    CliMessageTypeData = 2,
};
constexpr size_t kCliDataMax = 63;
constexpr const char* kCliPrompt = "\r\n917>: ";

// Matter channel: 284-byte frames, a type byte and its body.
constexpr size_t kMatterFrameSize = 284;
enum MatterFrameType : uint8_t {
    MatterFrameTypeSwitchState = 0,
    MatterFrameTypeSwitchStartupMode = 1,
    MatterFrameTypeReset = 2,
    MatterFrameTypeCommission = 3,
    MatterFrameTypePairingCodes = 4,
    MatterFrameTypeCommissionStatus = 5,
    MatterFrameTypeFabricCountUpdate = 6,
};
// The pairing-code body: the QR payload text in 256 bytes, then the manual
// code in 27, each NUL-terminated.
constexpr size_t kMatterQrCodeSize = 256;
constexpr size_t kMatterManualCodeSize = 27;

// What a channel handler may do to the link.
class ChannelPort {
public:
    virtual ~ChannelPort() = default;
    // Queues one message as one frame; it leaves once the device has
    // announced the channel.
    virtual void channel_send(uint8_t channel, std::vector<uint8_t> payload) = 0;
    // The same after `delay_us`; a co-processor reset drops what still waits.
    virtual void channel_send_later(uint8_t channel, std::vector<uint8_t> payload, uint64_t delay_us) = 0;
    // Counts a message that breaks its channel's format (it is dropped).
    virtual void channel_protocol_error(uint8_t channel, const std::string& why) = 0;
    // The simulator's clock.
    virtual uint64_t channel_now_us() const = 0;
};

struct ChannelConfig {
    std::string nwp_version = "b0.2.14.0.5.0.1";
    // What the Matter stack hands out for a commissioning window.
    std::string matter_qr_code = "MT:K3.F5Q0C00KA0648G00";
    std::string matter_manual_code = "20457113946";
    // Delay of the PairingCodes answer; -1 never answers.
    int64_t matter_commission_delay_ms = 20;
    // The access points and the network behind Wi-Fi.
    WifiSimConfig wifi;
    // Where what outlasts a reset lives (the user-data area); "" keeps it
    // in memory.
    std::string state_folder;
    // The key storage of TlsCrypto (tls_crypto.h) and the folder of its
    // files ("": the state folder). Without it every request gets Error.
    std::function<std::unique_ptr<TlsCryptoSide>(ChannelPort&, const std::string&)> make_tls_crypto;
    std::string tls_folder;
};

class UserDataBackup;

class Channels {
public:
    Channels(ChannelPort& port, ChannelConfig config);
    ~Channels();

    // A valid frame from the device on channels 0..9.
    void on_frame(uint8_t channel, std::span<const uint8_t> payload);
    // One-line decoding for the trace; never quotes secrets (passphrases,
    // key material).
    std::string describe(uint8_t channel, std::span<const uint8_t> payload) const;
    // How many leading payload bytes the trace may show in hex (the pairing
    // codes are never shown).
    size_t trace_hex_limit(uint8_t channel, std::span<const uint8_t> payload) const;
    // The co-processor starts afresh (reset): open sessions end.
    void reset();
    // The co-processor is held in reset while the device stays: before
    // reset(), so that what was associated can say it has gone.
    void coprocessor_reset();
    // What device_info reports from now on (the image a restart runs).
    void set_nwp_version(std::string version) { config_.nwp_version = std::move(version); }
    const std::string& nwp_version() const { return config_.nwp_version; }
    // Lines for the control socket's status.
    void status_lines(std::vector<std::string>& lines) const;

    // Control commands: the words after "cli" or "matter". False with
    // `error` set when the words are wrong or the state does not allow it.
    bool cli_command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error);
    bool matter_command(const std::vector<std::string>& words, std::string& error);
    // The words after "ble" (ble.h).
    bool ble_command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error,
                     ChannelDone done, bool& deferred);
    // Time moved on; the next time a channel has something due.
    void on_time(uint64_t now_us);
    std::optional<uint64_t> next_deadline() const;
    bool wifi_command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error);
    // Frames of the network behind Wi-Fi wait for the device while this is
    // readable; deliver them then.
    int wifi_ready_fd() const { return wifi_->ready_fd(); }
    bool wifi_ping(int count, int size, std::function<void(std::vector<std::string>)> done, std::string& error) {
        return wifi_->ping(count, size, std::move(done), error);
    }
    void wifi_deliver() { wifi_->deliver_frames(); }
    bool backup_command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error);
    bool tls_command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error);

private:
    struct Handler {
        void (Channels::*receive)(std::span<const uint8_t> payload);  // nullptr: traced only
        std::string (*describe)(std::span<const uint8_t> payload);
    };
    static const Handler kHandlers[];

    void input_frame(std::span<const uint8_t> payload);
    void cli_frame(std::span<const uint8_t> payload);
    void cli_send_text(const std::string& text, uint64_t delay_us = 0);
    std::string cli_run(const std::string& command);
    void wifi_frame(std::span<const uint8_t> payload);
    void wifi_data_frame(std::span<const uint8_t> payload);
    void status_lights_frame(std::span<const uint8_t> payload);
    void ble_frame(std::span<const uint8_t> payload);
    void crypto_backup_frame(std::span<const uint8_t> payload);
    void tls_crypto_frame(std::span<const uint8_t> payload);
    void matter_frame(std::span<const uint8_t> payload);
    void matter_send(MatterFrameType type, uint8_t value);

    ChannelPort& port_;
    ChannelConfig config_;
    std::unique_ptr<UserDataBackup> backup_;
    std::unique_ptr<TlsCryptoSide> tls_;

    bool cli_session_ = false;
    std::string cli_line_;
    bool cli_last_cr_ = false;
    // The shell's radio-test programs.
    RadioTest radio_;

    // The Matter stack: an on/off switch that keeps its state and start-up
    // behaviour across co-processor resets (a factory reset clears them).
    bool matter_switch_ = false;
    uint8_t matter_startup_mode_ = 0;
    uint8_t matter_fabrics_ = 0;
    uint64_t matter_commissions_ = 0;

    std::unique_ptr<WifiSim> wifi_;

    bool lights_seen_ = false;
    uint8_t lights_preset_ = 0;
    uint8_t lights_blue_ = 0, lights_green_ = 0, lights_red_ = 0, lights_alpha_ = 0;
    bool brightness_seen_ = false;
    float lights_brightness_ = 0;

    BleStack ble_;
};

}  // namespace coproc
