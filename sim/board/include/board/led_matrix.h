// The front matrix: 72 x 16 RGB LEDs behind chained LED driver chips on
// OCTOSPI1 (SDI on IO0, LE on IO1, DCLK the clock) and row shift registers
// on SPI2, supplied through the load switch whose enable and power-good line
// is PB12 (open drain, pulled up: low means no supply). Simulation side
// only; all calls are thread-safe.
//
// The chips take what the bus clocks in: 16-bit words on SDI, a command by
// the number of clocks LE stays high at the end of a word (1 latches a group
// of nine words, 3 is VSYNC, 14 prepares a register write, 4/6/8/10 write
// configuration registers 1 to 4, 12 enables the outputs, 13 disables them).
// Latch groups are counted from VSYNC; the 384th completes a frame, which is
// decoded back into a picture (the inverse of the encoder's pixel order and
// of its gamma curve) and shown while the chips' outputs are enabled, the
// row-select bytes are not blank (0x20) and the supply is on. Without the
// supply the chips forget their configuration and their frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t kBoardMatrixWidth = 72;
inline constexpr uint32_t kBoardMatrixHeight = 16;

void board_led_matrix_attach();

struct BoardMatrixRegisterWrite {
    uint8_t command;              // LE clocks: 4, 6, 8, 10, 12, 13, 2
    std::vector<uint16_t> words;  // the nine words shifted before it, first first
};

struct BoardMatrixView {
    bool supply_on;                  // PB12 high
    bool outputs_enabled;            // EnOp seen since the supply came (or DisOp after it)
    bool rows_enabled;               // the last row-select pass was not blank
    bool shown;                      // all three: the picture is lit
    uint64_t frames;                 // complete frames since the supply came
    uint64_t vsyncs;                 // VSYNC commands since the supply came
    uint64_t transfers;              // bus transfers since the process started
    uint64_t supply_cycles;          // times the supply went off
    uint64_t row_bytes;              // row-select bytes taken
    std::vector<uint8_t> last_rows;  // the last pass of row-select bytes (up to 24)
};
BoardMatrixView board_led_matrix_view();

// The last complete frame, 72 x 16 pixels of red, green, blue bytes, row by
// row from the top left; black where nothing was sent.
std::vector<uint8_t> board_led_matrix_picture();
// What a person sees: the picture while lit, black otherwise.
std::vector<uint8_t> board_led_matrix_shown();
// The register writes since the supply came, oldest first; `clear` empties
// the log.
std::vector<BoardMatrixRegisterWrite> board_led_matrix_register_log(bool clear = false);
// The shown picture as RGB PNG, each pixel `scale` x `scale`.
bool board_led_matrix_write_png(const std::string& path, uint32_t scale = 1);
// Recording: while on, every decoded frame that differs from the one before
// it is kept (at most 1000, from the start of the recording); turning it on
// drops what was kept. Saved as DIR/0000.png, DIR/0001.png ... in order;
// returns how many, or -1 when a file cannot be written.
void board_led_matrix_record(bool on);
int board_led_matrix_save_recording(const std::string& dir);
// Waits up to `timeout_ms` until `frames` exceeds `after`; the count then.
uint64_t board_led_matrix_wait_frame(uint64_t after, uint32_t timeout_ms);
// The bench's supply control: off pulls PB12 low (as a failing supply
// would), on releases it to its pull-up.
void board_led_matrix_set_supply(bool on);
std::vector<std::string> board_led_matrix_describe();
