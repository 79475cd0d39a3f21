// The front matrix's bit stream, as pure functions: the chained LED driver
// chips take 16-bit words on SDI, clocked by DCLK, and a command is the
// number of DCLK cycles at the end of a transfer during which LE is high.
// OCTOSPI1 in dual-line mode carries SDI on IO0 and LE on IO1, so every byte
// of the stream holds four clock cycles: bits 7, 5, 3, 1 are LE and bits
// 6, 4, 2, 0 SDI for cycles 1 to 4.
//
// A frame is 72 x 16 pixels of 3 bytes (blue, green, red) from the top-left
// pixel, row by row. It goes out as 384 latch groups of three pixels, each
// pixel three gamma-corrected words; the last clock of each group latches.
//
// No state, no hardware: every function may be called from any context.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t FRONT_DISPLAY_WIDTH = 72;
inline constexpr uint32_t FRONT_DISPLAY_HEIGHT = 16;
inline constexpr size_t FRONT_DISPLAY_PIXELS = FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT;
inline constexpr size_t FRONT_DISPLAY_FRAME_SIZE = FRONT_DISPLAY_PIXELS * 3;       // 3456
inline constexpr size_t LED_DRIVER_WORD_BYTES = 4;                                 // 16 DCLK cycles
inline constexpr size_t LED_DRIVER_GROUP_BYTES = 9 * LED_DRIVER_WORD_BYTES;        // 36
inline constexpr size_t LED_DRIVER_GROUPS = FRONT_DISPLAY_PIXELS / 3;              // 384
inline constexpr size_t LED_DRIVER_BUFFER_SIZE = FRONT_DISPLAY_PIXELS * 3 * 4;     // 13824
inline constexpr size_t LED_DRIVER_REG_MESSAGE_SIZE = 10 * LED_DRIVER_WORD_BYTES;  // 40
inline constexpr float FRONT_DISPLAY_GAMMA = 0.35f;
// A byte of the stream with LE high in its first three cycles and SDI low:
// the VSYNC command, written straight into the data register.
inline constexpr uint8_t LED_DRIVER_VSYNC_BYTE = 0xA8;
inline constexpr size_t FRONT_DISPLAY_SCAN_LINES = 24;
inline constexpr uint8_t FRONT_DISPLAY_SCAN_BLANK = 0x20;

// Each value is the command's number of LE cycles.
typedef enum : uint8_t {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCommand;

// A nibble b3 b2 b1 b0 spread onto bits 6, 4, 2, 0.
extern const uint8_t interleave_lut[16];

// One register write of the configuration: the command and its values in the
// order red, green, blue (values[0..2]).
struct LedDriverRegWrite {
    LedDriverCommand command;
    uint16_t values[3];
};
// What every initialisation writes, in order.
extern const LedDriverRegWrite led_driver_init_table[5];
// The row-select byte of each scan line while the outputs are on.
extern const uint8_t front_display_scan_order[FRONT_DISPLAY_SCAN_LINES];

// Writes `value` as 4 bytes (most significant bit first), LE low.
void led_driver_encode_cmd_16(uint8_t* out, uint16_t value);
// Sets LE in the last `command` cycles of the `size` bytes at `buf` (the
// cycles before buf + size); a command longer than a word reaches back into
// the words before it.
void led_driver_set_command(uint8_t* buf, size_t size, LedDriverCommand command);
// For each stream pixel k (0..1151), the frame pixel (row x 72 + column)
// sent there.
void led_driver_build_index_lut(uint16_t* index_lut);
// The frame pixel sent as stream pixel k (0..1151): the wiring of the
// matrix, which the table above holds for the encoder.
uint16_t led_driver_stream_pixel_index(uint32_t k);
// The grey-scale word for each colour byte: brightness (clamped to 100) x
// 65535 / 100, times (i / 255) ^ (1 / gamma).
void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness, float gamma);
// Encodes a 3456-byte frame into 13824 bytes.
void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame, const uint16_t* index_lut, const uint16_t* gamma_lut);
// The 40-byte message of one register write: a Preactive word, then three
// repetitions of values[2], values[1], values[0], the command's LE cycles at
// the end.
void led_driver_write_reg(uint8_t* buf, LedDriverCommand command, const uint16_t values[3]);

// Automatic brightness of the front matrix from a light level (0..10, more
// counts as 10): floor(L x L x 75 / 100) + 25, within 25..100.
uint8_t front_display_light_sensor_level_to_brightness(uint32_t level);
// The override when it is not 255 (automatic), else the automatic brightness.
uint8_t front_display_get_brightness(int32_t brightness_override, uint32_t sensor_level);
