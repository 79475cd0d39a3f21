// Check value of a link frame, written from the link's own description (the
// simulator shares no framing code with the firmware, so one mistake cannot
// pass both sides).
//
// 16-bit CRC: polynomial x^16 + x^2 + x + 1 (0x0007), initial value 0, most
// significant bit first, no reflection, no final XOR.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coproc {

uint16_t link_check(const uint8_t* data, size_t size);

}  // namespace coproc
