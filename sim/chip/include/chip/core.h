// The Cortex-M33 core beyond its memory-mapped registers: the vector table
// base, the special registers and the branch into another program.
#pragma once

#include <cstdint>

// One entry per exception number (0 to 16 + 127); entry 0 is unused.
typedef void (*ChipVector)();
inline constexpr uint32_t kChipVectorCount = 16 + 128;

// VTOR: the table the interrupt controller dispatches from.
void chip_cpu_set_vector_table(const ChipVector* table);

void chip_cpu_set_basepri(uint32_t value);
void chip_cpu_set_control(uint32_t value);
void chip_cpu_isb();
void chip_cpu_dsb();
void chip_cpu_wfi();

// Loads MSP from the image's first word and branches to its second.
//   - The ROM boot loader at 0x0BF90000 ends the run of this device process.
//   - The start of SRAM (0x20000000) holds a program that the firmware copied
//     there: two vector words, then the host executable that stands for the
//     program's code (an ELF image, whose size its own header tells). The
//     process image is replaced by it, with the device's own command line
//     (its state folder among it), as the CPU would leave the firmware for
//     it. Anything else there resets the device.
// Returns only when no program is found at `vector_address`.
void chip_cpu_branch(uint32_t vector_address);
