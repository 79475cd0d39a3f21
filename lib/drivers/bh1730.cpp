/*
 * Reads a two-channel light sensor over I2C and turns its counts into lux. bh1730_init has to
 * succeed first, since it powers the converter and sets the timing and gain the formula relies on.
 * Each public call that touches the chip holds the bus through a Bus object just for its
 * transfers, and the bytes are decoded after the release.
 */
#include "bh1730.h"

#include <zelk/core/check.h>

namespace {

constexpr uint8_t kAddress = 0x52;  // 0x29 shifted for the bus
constexpr uint32_t kTimeoutMs = 50;
constexpr uint8_t kCommand = 0x80;
constexpr uint8_t kRegControl = 0x00, kRegTiming = 0x01, kRegGain = 0x07, kRegData0 = 0x14, kRegData1 = 0x16;

// RAII hold of the bus for one call.
class Bus {
public:
    explicit Bus(ZelkHalI2cBusHandle* handle) : handle_(handle) { zelk_hal_i2c_acquire(handle_); }
    ~Bus() { zelk_hal_i2c_release(handle_); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

private:
    ZelkHalI2cBusHandle* handle_;
};

// The caller must already hold a Bus: this helper does not acquire the handle.
bool write(ZelkHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    return zelk_hal_i2c_write_reg_8(handle, kAddress, (uint8_t)(kCommand | reg), value, kTimeoutMs);
}

}  // namespace

bool bh1730_init(ZelkHalI2cBusHandle* handle) {
    zelk_check(handle);
    Bus bus(handle);
    return write(handle, kRegControl, 0x03) && write(handle, kRegTiming, 0xDA) && write(handle, kRegGain, 0x00);
}

bool bh1730_read_raw_data(ZelkHalI2cBusHandle* handle, uint16_t* value, uint8_t reg) {
    zelk_check(handle && value);
    uint8_t bytes[2];
    bool ok;
    {
        Bus bus(handle);
        ok = zelk_hal_i2c_read_mem(handle, kAddress, (uint8_t)(kCommand | reg), bytes, sizeof(bytes), kTimeoutMs);
    }
    // Low byte first: 0xE8, 0x03 gives 1000. On failure *value keeps its old content.
    if(ok) *value = (uint16_t)(bytes[0] | (bytes[1] << 8));
    return ok;
}

bool bh1730_read_raw_data0(ZelkHalI2cBusHandle* handle, uint16_t* value) {
    return bh1730_read_raw_data(handle, value, kRegData0);
}

bool bh1730_read_raw_data1(ZelkHalI2cBusHandle* handle, uint16_t* value) {
    return bh1730_read_raw_data(handle, value, kRegData1);
}

float bh1730_lux_from_raw(uint16_t data0, uint16_t data1) {
    // Guards the division below, so (0, 500) gives 0 lux.
    if(data0 == 0) return 0.0f;
    float d0 = data0, d1 = data1;
    float ratio = d1 / d0;
    float lux;
    // The bounds are strict, so a ratio of 0.26 falls in the second band. Counts 1000 and 100 give
    // ratio 0.1 and 1290 - 273.3 = 1016.7, about 1017.0 after the final scaling.
    if(ratio < 0.26f) {
        lux = 1.29f * d0 - 2.733f * d1;
    } else if(ratio < 0.55f) {
        lux = 0.795f * d0 - 0.859f * d1;
    } else if(ratio < 1.09f) {
        lux = 0.51f * d0 - 0.345f * d1;
    } else if(ratio < 2.13f) {
        lux = 0.276f * d0 - 0.13f * d1;
    } else {
        lux = 0.0f;
    }
    // The reference integration time of 102.6 ms over the one set (gain 1).
    return lux * 102.6f / 102.5696f;
}

bool bh1730_read_lux(ZelkHalI2cBusHandle* handle, float* value) {
    zelk_check(handle && value);
    uint8_t bytes[4];
    bool ok;
    {
        Bus bus(handle);
        // Four bytes from 0x14 run on into 0x16, so one transfer brings both channels.
        ok = zelk_hal_i2c_read_mem(handle, kAddress, (uint8_t)(kCommand | kRegData0), bytes, sizeof(bytes), kTimeoutMs);
    }
    if(!ok) return false;
    *value = bh1730_lux_from_raw((uint16_t)(bytes[0] | (bytes[1] << 8)), (uint16_t)(bytes[2] | (bytes[3] << 8)));
    return true;
}
