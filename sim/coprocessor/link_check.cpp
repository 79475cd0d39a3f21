#include "link_check.h"

namespace coproc {

// Byte-wise form of the CRC: the three taps of 0x0007 become the three XORs
// of t, t << 1 and t << 2.
uint16_t link_check(const uint8_t* data, size_t size) {
    uint16_t c = 0;
    for(size_t i = 0; i < size; i++) {
        uint16_t t = (uint16_t)(data[i] ^ (c >> 8));
        c = (uint16_t)((c << 8) ^ t ^ (t << 1) ^ (t << 2));
    }
    return c;
}

}  // namespace coproc
