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

// Loads MSP from the image's first word and branches to its second. Returns
// only when no program is found at `vector_address` (the simulation has no
// images in SRAM or flash); the ROM boot loader at 0x0BF90000 ends the run
// of this device process.
void chip_cpu_branch(uint32_t vector_address);
