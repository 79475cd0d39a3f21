// Controller of the back OLED (160 x 80 pixels, 4 bits each) on the back
// display's SPI handle, data/command line PC4 (low for commands), supply
// enable PC0. A frame is 6400 bytes: two horizontally adjacent pixels per
// byte (the left one in the low nibble), rows from the top.
//
// Threading: every transfer acquires and releases the SPI bus itself; the
// calls block (init for about 16 ms plus the table's delays).
#pragma once

#include <zelk_hal_spi.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t SSD1320_FRAME_SIZE = 6400;

// The panel's set-up: entries of a count n (0..15), a command byte and n
// parameters; 0xFE and a delay in milliseconds; 0xFF ends the table.
extern const uint8_t display_init_table_ssd1320[66];

// Supply off, data/command line up, the table, the RAM cleared, supply on,
// display on.
void ssd1320_init();
void ssd1320_send_command(ZelkHalSpiBusHandle* handle, const uint8_t* data, size_t size);
// Walks a table as above; a count above 15, or running past `length`
// without meeting 0xFF, is a crash.
void ssd1320_send_init_sequence(const uint8_t* table, size_t length);
void ssd1320_clear();
void ssd1320_draw(const uint8_t* frame);
// Display off (true) or on (false).
void ssd1320_sleep_mode(bool sleep);
void ssd1320_set_contrast(uint8_t contrast);
