// The back OLED: a 160 x 80 grey-scale panel behind its controller on SPI1
// (chip select PA6, data/command PC4 low for commands, supply enable PC0,
// frame-sync output PC5). Simulation side only; all calls are thread-safe.
//
// The controller takes the bytes the bus shifts out while chip select is
// low: with data/command low they are commands and their parameters (the
// parameter count is the command's own), with it high they are display
// data. Data goes into the display RAM (80 bytes of two 4-bit pixels per
// row, the left pixel in the low nibble, 160 rows) at the address window of
// commands 0x21 (columns) and 0x22 (rows), left to right and then down, and
// wraps within the window. The panel shows RAM rows 0-79 as its picture,
// top to bottom, in the orientation the board's set-up gives it.
//
// While the panel is lit (supply on, display on) the controller pulses its
// frame-sync line once per frame (100 Hz).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t kBoardOledWidth = 160;
inline constexpr uint32_t kBoardOledHeight = 80;

void board_oled_attach();

struct BoardOledCommand {
    uint8_t command;
    std::vector<uint8_t> parameters;
    bool supplied = false;  // PC0 was high when the command was taken
};

struct BoardOledView {
    bool supply_on;                       // PC0 high
    bool display_on;                      // 0xAF seen after the last 0xAE
    bool lit;                             // both
    uint8_t contrast;                     // 0x81
    bool inverted;                        // 0xA7
    bool all_on;                          // 0xA5
    uint64_t data_bytes;                  // display data bytes taken so far
    uint64_t commands;                    // commands taken so far
    uint64_t frames;                      // frame-sync pulses so far
    uint32_t frame_hz;                    // the frame-sync rate (0: no edges)
    std::array<uint8_t, 16> grey_levels;  // 0xBE's table, level 0 first (0)
};
BoardOledView board_oled_view();

// The picture in RAM: 160 x 80 values 0..15, row by row from the top left.
std::vector<uint8_t> board_oled_picture();
// What the panel shows: the picture while lit (inverted or all on as
// commanded), black otherwise.
std::vector<uint8_t> board_oled_shown();
// The commands taken, oldest first (the last 512); `clear` empties the log.
std::vector<BoardOledCommand> board_oled_command_log(bool clear = false);
// The shown picture as an 8-bit grey PNG (each level times 17).
bool board_oled_write_png(const std::string& path);
// The frame-sync line's rate while lit (100 Hz at power-on); 0: no edges,
// as a panel whose sync output is broken.
void board_oled_set_frame_rate(uint32_t hz);
std::vector<std::string> board_oled_describe();
