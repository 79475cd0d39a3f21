// The co-processor's Wi-Fi: a table of simulated access points, the
// answers to the device's WifiControl requests (Init, Scan, Connect,
// Disconnect), the BackendInfo reports of a lost, regained or roamed
// association and of a co-processor reset, and the network behind WifiData
// (wifi_net.h).
//
// The table is kept in a file (one access point a line, see docs/wifi.md)
// that control commands rewrite, so that it outlasts the simulator, which
// ends and starts again with every device reset.
//
// Runs on the simulator's one event-loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wifi_net.h"

namespace coproc {

class ChannelPort;

struct WifiSimConfig {
    std::string access_points_file;  // empty: the table lives in memory only
    WifiNetConfig net;
};

struct AccessPoint {
    std::string ssid;
    uint8_t security = 0;  // the device's security mode values
    std::string passphrase;
    int32_t rssi = -45;
    uint16_t channel = 6;
    std::array<uint8_t, 6> bssid{};
    bool on = true;
};

// Names of the security modes as the commands and the table file take them.
const char* wifi_security_name(uint8_t security);
std::optional<uint8_t> wifi_security_from_name(const std::string& name);
// One line of the table file; false when malformed.
bool wifi_parse_access_point(const std::string& line, AccessPoint* ap);
std::string wifi_format_access_point(const AccessPoint& ap);

class WifiSim {
public:
    WifiSim(ChannelPort& port, WifiSimConfig config);
    ~WifiSim();

    void control_frame(std::span<const uint8_t> payload);  // channel 1
    void data_frame(std::span<const uint8_t> payload);     // channel 2
    // A device connected afresh: nothing is associated.
    void link_reset();
    // The co-processor is reset: an association ends with Reconnecting and
    // then Disconnected.
    void coprocessor_reset();
    // The words after "wifi"; lines for the answer.
    bool command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error);
    void status_lines(std::vector<std::string>& lines) const;
    // Trace bytes a message may show: a Connect never shows its passphrase.
    size_t trace_hex_limit(std::span<const uint8_t> payload) const;

    // "wifi ping COUNT SIZE": `done` gets the lines once the echo is over.
    bool ping(int count, int size, std::function<void(std::vector<std::string>)> done, std::string& error);

    // Frames of the network for the device (the loop polls ready_fd).
    int ready_fd() const { return net_.ready_fd(); }
    void deliver_frames();

private:
    enum class ConnectFault { None, Timeout, Silent, Error };

    AccessPoint* find(const std::string& ssid);
    void load_table();
    void save_table() const;
    void answer(uint8_t type, uint8_t status, std::span<const uint8_t> body = {});
    void report(uint8_t state, const AccessPoint* ap, uint64_t delay_us);
    void associate(const AccessPoint& ap);
    void disassociate();
    bool ap_command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error);

    ChannelPort& port_;
    WifiSimConfig config_;
    WifiNet net_;
    std::vector<AccessPoint> table_;
    std::optional<std::string> associated_;  // the SSID joined
    ConnectFault connect_fault_ = ConnectFault::None;
    uint64_t connects_ = 0, scans_ = 0;
    std::function<void(std::vector<std::string>)> ping_done_;
};

}  // namespace coproc
