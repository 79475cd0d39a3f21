// Register access helpers of the hardware layer (internal).
#pragma once

#include <chip/bus.h>
#include <chip/regs.h>

#include <cstdint>

inline uint32_t reg_read(uint32_t address) { return chip_read32(address); }
inline void reg_write(uint32_t address, uint32_t value) { chip_write32(address, value); }
// Read and write are separate steps: an interrupt that changes the same register in between loses
// its change. The same holds for reg_clear() and reg_modify().
inline void reg_set(uint32_t address, uint32_t bits) { chip_write32(address, chip_read32(address) | bits); }
inline void reg_clear(uint32_t address, uint32_t bits) { chip_write32(address, chip_read32(address) & ~bits); }
// Value bits outside the mask are dropped: 0xABCD with mask 0xFF and value 0x112 becomes 0xAB12.
inline void reg_modify(uint32_t address, uint32_t mask, uint32_t value) {
    chip_write32(address, (chip_read32(address) & ~mask) | (value & mask));
}
inline bool reg_is_set(uint32_t address, uint32_t bits) { return (chip_read32(address) & bits) == bits; }
