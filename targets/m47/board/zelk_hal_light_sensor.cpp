/*
 * Forwards each call, with the caller's bus handle, to the BH1730 driver and returns the driver's
 * result, keeping no state of its own.
 */
#include "zelk_hal_light_sensor.h"

#include <bh1730.h>

bool zelk_hal_light_sensor_init(ZelkHalI2cBusHandle* handle) { return bh1730_init(handle); }

bool zelk_hal_light_sensor_read_raw(ZelkHalI2cBusHandle* handle, ZelkHalLightSensorLightWavelength wavelength,
                                    uint16_t* value) {
    switch(wavelength) {
    case ZelkHalLightSensorLightWavelength600nm: return bh1730_read_raw_data0(handle, value);
    case ZelkHalLightSensorLightWavelength840nm: return bh1730_read_raw_data1(handle, value);
    // *value is left unwritten here, so callers must check the result.
    default: return false;
    }
}

bool zelk_hal_light_sensor_read_lux(ZelkHalI2cBusHandle* handle, float* value) {
    return bh1730_read_lux(handle, value);
}
