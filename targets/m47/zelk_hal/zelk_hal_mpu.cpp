#include "zelk_hal_mpu.h"

#include "zelk_hal_reg.h"

#include <chip/core.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>

namespace {

constexpr uint8_t kRegionNull = 0;
constexpr uint8_t kRegionStack = 1;
constexpr uint32_t kGranule = 32;
constexpr uint32_t kNullGuardSize = 1024 * 1024;
// Attribute 0: device memory, non-gathering, non-reordering, no early write
// acknowledgement (the strictest: a guard region is never cached). Attribute 1:
// device memory with early write acknowledgement.
constexpr uint32_t kMair0 = 0x00u | (0x02u << 8);

void program(uint8_t region, uint32_t address, uint32_t size, uint32_t access) {
    zelk_check(size != 0);
    zelk_check(address % kGranule == 0);
    zelk_check(size % kGranule == 0);
    zelk_hal_mpu_disable();
    reg_write(CHIP_MPU_RNR, region);
    reg_write(CHIP_MPU_RBAR, address | access);
    // Limit: the last 32-byte block inside the region; attribute index 0.
    reg_write(CHIP_MPU_RLAR, ((address + size - 1) & ~(kGranule - 1)) | CHIP_MPU_RLAR_EN);
    zelk_hal_mpu_enable();
}

}  // namespace

void zelk_hal_mpu_init() {
    reg_write(CHIP_MPU_MAIR0, kMair0);
    zelk_hal_mpu_protect_no_access(kRegionNull, 0, kNullGuardSize);
    ZELK_LOG_I("MPU", "Initialization successful");
}

void zelk_hal_mpu_enable() {
    reg_write(CHIP_MPU_CTRL, CHIP_MPU_CTRL_ENABLE | CHIP_MPU_CTRL_PRIVDEFENA);
    chip_cpu_dsb();
    chip_cpu_isb();
}

void zelk_hal_mpu_disable() {
    chip_cpu_dsb();
    reg_write(CHIP_MPU_CTRL, 0);
}

void zelk_hal_mpu_protect_read_only(uint8_t region, uint32_t address, uint32_t size) {
    program(region, address, size, CHIP_MPU_RBAR_AP_RO_ANY);
}

void zelk_hal_mpu_protect_no_access(uint8_t region, uint32_t address, uint32_t size) {
    program(region, address, size, CHIP_MPU_RBAR_AP_RO_PRIV | CHIP_MPU_RBAR_XN);
}

void zelk_hal_mpu_set_stack_protection(uint32_t* stack) {
    zelk_check(stack);
    // Addresses are 32-bit on the chip; the low word keeps the alignment
    // that the rounding below depends on.
    uint32_t base = (uint32_t)(uintptr_t)stack;
    uint32_t guard = (base + kGranule - 1) & ~(kGranule - 1);
    zelk_hal_mpu_protect_read_only(kRegionStack, guard, kGranule);
}
