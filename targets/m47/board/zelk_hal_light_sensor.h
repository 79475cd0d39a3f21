// Light-sensor access for the light sensor service and the command line:
// raw channel counts and lux from the sensor on I2C1. Each call acquires
// and releases the bus itself, so any thread may call.
#pragma once

#include "zelk_hal_bus.h"

#include <cstdint>

typedef enum {
    ZelkHalLightSensorLightWavelength600nm = 0,  // data 0: visible and infrared
    ZelkHalLightSensorLightWavelength840nm = 1,  // data 1: infrared
} ZelkHalLightSensorLightWavelength;

bool zelk_hal_light_sensor_init(ZelkHalI2cBusHandle* handle);
// Another wavelength returns false without a transfer.
bool zelk_hal_light_sensor_read_raw(ZelkHalI2cBusHandle* handle, ZelkHalLightSensorLightWavelength wavelength,
                                    uint16_t* value);
bool zelk_hal_light_sensor_read_lux(ZelkHalI2cBusHandle* handle, float* value);
