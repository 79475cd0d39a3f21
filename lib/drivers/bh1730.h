// Ambient light sensor driver (I2C1, 7-bit address 0x29). Every register
// number goes out with the command bit 0x80; the data channels are 16-bit
// little-endian; every transfer has a 50 ms timeout.
//
// Threading: each call acquires and releases the I2C handle itself, so
// several threads may call it. A failed transfer returns false.
#pragma once

#include <zelk_hal_bus.h>

#include <cstdint>

// ADC and power on, integration time 102.6 ms, gain 1; stops at the first
// failed write.
bool bh1730_init(ZelkHalI2cBusHandle* handle);
bool bh1730_read_raw_data(ZelkHalI2cBusHandle* handle, uint16_t* value, uint8_t reg);
bool bh1730_read_raw_data0(ZelkHalI2cBusHandle* handle, uint16_t* value);  // visible and infrared
bool bh1730_read_raw_data1(ZelkHalI2cBusHandle* handle, uint16_t* value);  // infrared
// Both channels in one read, through the sensor's lux formula.
bool bh1730_read_lux(ZelkHalI2cBusHandle* handle, float* value);
// The formula alone: lux from the two channels' counts.
float bh1730_lux_from_raw(uint16_t data0, uint16_t data1);
