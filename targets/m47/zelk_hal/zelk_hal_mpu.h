// Memory protection unit: a guard over the first 1 MiB so that writes
// through and calls of NULL pointers fault, and a 32-byte guard below the
// running task's stack so that an overflow faults at once. Region 0 is the
// NULL guard, region 1 the stack guard; the rest are free for callers.
// Programming a region switches the MPU off for the moment it takes, so it
// runs with interrupts that could touch protected memory kept off by the
// caller (the kernel calls the stack guard from its context switch).
#pragma once

#include <cstdint>

void zelk_hal_mpu_init();
// On, with the default memory map as background for privileged code.
void zelk_hal_mpu_enable();
void zelk_hal_mpu_disable();
// `address` and `size` are multiples of 32 bytes, `size` non-zero.
// Read-only for any privilege level, executable.
void zelk_hal_mpu_protect_read_only(uint8_t region, uint32_t address, uint32_t size);
// Read-only for privileged code, no access unprivileged, never executable.
void zelk_hal_mpu_protect_no_access(uint8_t region, uint32_t address, uint32_t size);
// Region 1 becomes a read-only guard of 32 bytes at the stack's lowest
// address rounded up to 32 bytes.
void zelk_hal_mpu_set_stack_protection(uint32_t* stack);
