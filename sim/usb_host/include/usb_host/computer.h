// The computer on the device's USB port, behind the simulated USB host.
//
// Modes:
//   slirp (default): a user-mode network (libslirp). The computer first
//     gets its address from the device's DHCP server, as a real one does,
//     then forwards ports of 127.0.0.1 to the device (--usb-forward).
//     Nothing else is reachable: the user-mode network is restricted, and
//     no outside address is resolved or reached.
//   tap:NAME: a TAP interface NAME (needs root) whose frames are the
//     computer's; tests move it into a network namespace they create and
//     run real clients there.
//   none: the cable stays unplugged.
//
// Options: --usb-net slirp|tap:NAME|none (or KIVO_USB_NET) and, for slirp,
// --usb-forward [udp:]HOST_PORT:DEVICE_PORT, repeatable (HOST_PORT 0 picks
// a free port); without any, 0:80, 0:23 and 0:5001. The forwards are
// printed at start and shown by the bench command "net".
//
// The other way, --usb-host-udp COMPUTER_PORT[:HOST_PORT] (slirp, repeatable)
// lets the device reach a service of the host: datagrams it sends to the
// computer's address on COMPUTER_PORT go to 127.0.0.1:HOST_PORT (the same
// port when none is given), and the answers come back from the computer's
// port. Tests serve NTP to the device this way.
#pragma once

#include <sim_net/slirp_net.h>

#include <cstdint>
#include <string>
#include <vector>

namespace usb_host {

using Forward = sim_net::Forward;

// UDP from the device to the computer's port, relayed to a host port.
struct HostUdp {
    uint16_t computer_port = 0;
    uint16_t host_port = 0;  // on 127.0.0.1
};

struct ComputerConfig {
    enum class Mode { Slirp, Tap, None } mode = Mode::Slirp;
    std::string tap_name;
    std::vector<Forward> forwards;
    std::vector<HostUdp> host_udp;
};

// From the command line and the environment; false with `error` set on a
// malformed option.
bool computer_config_from_arguments(const std::vector<std::string>& arguments, const char* environment,
                                    ComputerConfig* config, std::string* error);

// Starts the computer and its USB host; once per process.
void computer_start(const ComputerConfig& config);
// Stops them (for tests).
void computer_stop();

// The lines the bench command "net" shows.
std::vector<std::string> computer_status();
// ICMP echo from the computer to the device (slirp mode): one line per
// reply or loss, then the round-trip summary. False with `error` when the
// computer has no address yet or is not in slirp mode.
bool computer_ping(int count, int size, std::vector<std::string>* lines, std::string* error);
// The cable: out, the device is detached from the host.
void computer_set_cable(bool plugged);

}  // namespace usb_host
