// The front matrix's parts as their data sheets and the board's schematic
// describe them, for the matrix model. Written here once, from the parts,
// never taken from the firmware: a firmware constant that is wrong then
// shows as a wrong picture instead of passing both sides.
//
// LED driver chips (chained, 48 channels each of 16-bit grey scale):
//   - DCLK clocks SDI in, most significant bit of each 16-bit word first;
//   - a command is the number of DCLK cycles during which LE is high at the
//     end of a word (the list below);
//   - a latch group is nine words, one per channel of three RGB pixels.
// The board drives SDI, LE and DCLK from OCTOSPI1 in dual-line mode: IO0 is
// SDI, IO1 is LE, and each byte on the bus carries four DCLK cycles, the
// first in bits 7 (LE) and 6 (SDI), the last in bits 1 and 0.
//
// Row shift registers (on SPI2): one byte per scan line selects the rows it
// lights; the byte 0x20 holds every row driver off.
#pragma once

#include <cstddef>
#include <cstdint>

namespace led_driver {

inline constexpr uint32_t kWidth = 72;
inline constexpr uint32_t kHeight = 16;
inline constexpr uint32_t kPixels = kWidth * kHeight;
inline constexpr uint32_t kWordBits = 16;
inline constexpr uint32_t kCyclesPerBusByte = 4;
inline constexpr uint32_t kGroupWords = 9;        // three pixels of three channels
inline constexpr uint32_t kGroups = kPixels / 3;  // latch groups of a frame

// LE clocks at the end of a word.
enum Command : uint32_t {
    kDataLatch = 1,
    kWriteConfig5Debug = 2,
    kVsync = 3,
    kWriteConfig1 = 4,
    kWriteConfig2 = 6,
    kWriteConfig3 = 8,
    kWriteConfig4 = 10,
    kEnableOutputs = 12,
    kDisableOutputs = 13,
    kPreactive = 14,
};

// Bus byte cycle `cycle` (0 first): its LE and SDI levels.
constexpr bool bus_le(uint8_t byte, uint32_t cycle) { return byte & (0x80u >> (2 * cycle)); }
constexpr bool bus_sdi(uint8_t byte, uint32_t cycle) { return byte & (0x40u >> (2 * cycle)); }

// The board's wiring: latch group g (0 first after VSYNC) lights three
// pixels of one row, in the order of the channels it shifts: columns c + 48,
// c + 24 and c of that row, with c = g / 16; the row is 15 - j for
// j = g mod 16 below 8 (the lower half, bottom up) and j - 8 above (the upper
// half, top down). Each pixel's three words drive its blue, green and red
// LEDs in that order.
struct GroupPixel {
    uint32_t row;
    uint32_t column;
};
constexpr GroupPixel group_pixel(uint32_t group, uint32_t slot) {
    const uint32_t c = group / 16, j = group % 16;
    const uint32_t row = j < 8 ? 15 - j : j - 8;
    return {row, c + (2 - slot) * 24};
}
inline constexpr uint32_t kWordBlue = 0, kWordGreen = 1, kWordRed = 2;

// The picture a person sees: an LED's duty (its word over 65535) on the
// panel's perceptual scale, 255 x duty ^ 0.35 as a byte.
inline constexpr double kPerceivedExponent = 0.35;

// Row shift registers.
inline constexpr uint8_t kRowsOff = 0x20;
inline constexpr size_t kScanLinesKept = 24;  // the last pass's bytes, for the bench

}  // namespace led_driver
