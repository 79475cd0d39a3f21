// A device with its USB network service for tests: the runtime, the hardware
// layer, a storage service on a card image (with an optional settings
// file), network start and "USBSrv", and the simulated computer's USB host
// on the controller model. One device per process.
#pragma once

#include <usb_host/usb_host.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace usb_network_test {

struct Options {
    // Written to the settings file before the service starts; none when empty.
    std::optional<std::string> settings;
    // The chip's unique id as the hardware identity gives it (byte 0 first).
    std::array<uint8_t, 12> uid = {0x2a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};
};

// Starts everything once; later calls return at once. The USB host is
// started but its link may not be up yet.
void start(const Options& options = Options{});
usb_host::UsbHost& host();

// Frames the device sent since the last take, matching `match`, waited for
// up to `timeout_ms`: the first one, or nothing.
std::optional<usb_host::Parsed> wait_frame(const std::function<bool(const usb_host::Parsed&)>& match, int timeout_ms);
// Drops the frames seen so far.
void clear_frames();
bool send(const usb_host::Bytes& frame);

// The log so far, and a wait for a line containing `needle`.
std::string log_text();
bool wait_log(const std::string& needle, int timeout_ms);

// The device's side of the link: address and MAC.
usb_host::Ip4 device_ip();
usb_host::Mac device_mac();

// A DHCP exchange as a client with `mac` makes it: the answer's type and
// lease, or nothing within `timeout_ms`.
std::optional<std::pair<uint8_t, usb_host::DhcpLease>> dhcp(uint8_t type, const usb_host::Mac& mac,
                                                            const usb_host::Ip4* requested, int timeout_ms = 5000);

}  // namespace usb_network_test
