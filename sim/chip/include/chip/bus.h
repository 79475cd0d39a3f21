// The chip's system bus as the firmware sees it: 32-bit register reads and
// writes at the peripheral addresses of regs.h, the memories that the
// firmware reads in place (backup SRAM, OTP, unique id), and the bus address
// of a buffer for DMA.
//
// Register accesses may come from any firmware context (tasks, main before
// the scheduler, interrupt handlers) and from device-model threads; each
// access is atomic with respect to the peripheral's own behaviour.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t chip_read32(uint32_t address);
void chip_write32(uint32_t address, uint32_t value);

// Memory-mapped regions that the firmware reads (and, for the backup SRAM,
// writes) with plain loads and stores. Returns the first byte of `size`
// bytes at `address`, which must lie in one region (backup SRAM, the OTP
// area, the unique-id words, the heap's part of SRAM); anything else is a
// fault of the simulation. Any context; the heap's part is returned without
// allocating, since the heap asks for it while it sets itself up.
volatile uint8_t* chip_memory(uint32_t address, size_t size);

// The address a DMA channel must be given to reach `buffer`. Valid until 64
// other buffers were mapped since the window was last mapped or reached by
// a channel (windows go least recently used first).
uint32_t chip_dma_address(const void* buffer);
