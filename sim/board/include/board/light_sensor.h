// The ambient light sensor on I2C1 (7-bit address 0x29). Simulation side
// only; all calls are thread-safe.
//
// Every transfer starts with a command byte (bit 7 set, register number in
// bits 4-0); the registers that follow auto-increment. The two data
// channels (0x14-0x15 visible and infrared, 0x16-0x17 infrared, low byte
// first) read the values set here while the sensor is powered with its ADC
// on (CONTROL 0x00 bits 0 and 1), and 0 otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint8_t kBoardLightSensorAddress = 0x29;

void board_light_sensor_attach();
void board_light_sensor_set_present(bool present);
// The two channels' counts.
void board_light_sensor_set_raw(uint16_t data0, uint16_t data1);
// Counts that give `lux` through the sensor's formula at gain 1 and the
// 102.6 ms integration time, with the infrared channel at a tenth of the
// visible one.
void board_light_sensor_set_lux(double lux);
// The next `count` transfers are not acknowledged.
void board_light_sensor_fail_next(uint32_t count);

struct BoardLightSensorView {
    bool present;
    bool powered;
    uint16_t data0, data1;
    uint8_t timing, gain;
    uint32_t transfers;  // transfers addressed to the sensor so far
};
BoardLightSensorView board_light_sensor_view();
std::vector<std::string> board_light_sensor_describe();
