// The host ports of the forwards that the command line leaves to the
// computer (HOST_PORT 0): chosen once for the state folder and kept.
//
// A port is chosen when the state folder has none yet (or the one it has is
// in use by another program) and written to <state>/usb-forwards.txt, so
// that a later start of the same folder forwards the same ports. While the
// process lives, each TCP port is held by a socket bound to it that does not
// listen (the user-mode network's listener shares it, both with
// SO_REUSEADDR), so that no other program is given it, not even between a
// reset's exec and the new image's listener. That socket alone crosses the
// reset; the new image takes it over, so a reset keeps every port.
//
// Called from the computer's constructor and its thread only.
#pragma once

#include <cstdint>

namespace usb_host {

struct ForwardPort {
    uint16_t port = 0;  // 0: none could be had
    // Held by the image before a reset (so already announced), not chosen now.
    bool kept_from_reset = false;
};

// The port for the forward of `device_port`.
ForwardPort forward_port_take(bool udp, uint16_t device_port);

// The port `taken` could not be forwarded (another program listens there):
// let it go and choose another, kept from now on. 0 when none could be had.
uint16_t forward_port_replace(bool udp, uint16_t device_port, uint16_t taken);

// True in an image that a reset started: what the first one printed holds.
bool forward_ports_after_reset();

}  // namespace usb_host
