/*
 * Drives an OLED controller over SPI, with a GPIO telling commands from pixel data. Commands go
 * through ssd1320_send_command, while clearing and drawing share write_ram, which sends the window
 * and the pixels under one bus hold. ssd1320_init must run before the other calls, as it sets up
 * the GPIO lines and plays the table that configures the controller.
 */
#include "ssd1320.h"

#include <zelk_hal_gpio.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>

#include <cstring>

namespace {

constexpr uint32_t kTimeoutMs = 100;
constexpr size_t kClearChunk = 32;
// Both markers lie above 15, the largest parameter count, so they cannot be mistaken for an
// entry's count.
constexpr uint8_t kTableDelay = 0xFE, kTableEnd = 0xFF;
constexpr uint8_t kDisplayOff = 0xAE, kDisplayOn = 0xAF, kContrast = 0x81;
// Columns 0-79 (two pixels each) and rows 0-159 of the controller's RAM.
constexpr uint8_t kWindow[] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};

ZelkHalSpiBusHandle* handle() { return &zelk_hal_spi_bus_handle_back_display; }

void command_mode(bool command) { zelk_hal_gpio_write(&gpio_back_display_dc, !command); }

void send(const uint8_t* data, size_t size) { zelk_hal_spi_bus_tx(handle(), data, size, kTimeoutMs); }

// Window, then `frame` (or zeros) as display data, in one acquisition.
void write_ram(const uint8_t* frame) {
    zelk_hal_spi_acquire(handle());
    command_mode(true);
    // A frame is 80 rows of 80 bytes, half of the window's 160 rows, so it does not bring the RAM
    // pointer back to the start. Sending the window each time does.
    send(kWindow, sizeof(kWindow));
    command_mode(false);
    if(frame) {
        send(frame, SSD1320_FRAME_SIZE);
    } else {
        static const uint8_t zeros[kClearChunk] = {};
        // SSD1320_FRAME_SIZE must stay a multiple of the chunk: 6400 / 32 is exactly 200 sends.
        for(size_t done = 0; done < SSD1320_FRAME_SIZE; done += kClearChunk) send(zeros, kClearChunk);
    }
    zelk_hal_spi_release(handle());
}

}  // namespace

// clang-format off
const uint8_t display_init_table_ssd1320[66] = {
    0, 0xAE,                    // display off
    1, 0xD5, 0x22,              // clock divider, oscillator
    1, 0xA8, 0x4F,              // multiplex ratio 80
    1, 0xD3, 0x78,              // display offset 120
    1, 0xA2, 0x00,              // start line 0
    0, 0xA1,                    // segment remap
    0, 0xC0,                    // COM scan direction
    1, 0xDA, 0x32,              // COM pins
    1, 0x81, 0x27,              // contrast
    1, 0xBC, 0x10,              // pre-charge voltage
    1, 0xD9, 0x42,              // pre-charge period
    1, 0xDB, 0x30,              // VCOMH
    1, 0xAD, 0x10,              // internal current reference
    3, 0xD8, 0xD5, 0xF0, 0x21,  // display enhancement
    15, 0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F,  // grey levels
    1, 0x20, 0x00,              // horizontal addressing
    0, 0xA4,                    // display follows RAM
    0, 0xA6,                    // not inverted
    0xFF,
};
// clang-format on

void ssd1320_send_command(ZelkHalSpiBusHandle* spi, const uint8_t* data, size_t size) {
    zelk_check(spi && data && size > 0);
    command_mode(true);
    zelk_hal_spi_acquire(spi);
    zelk_hal_spi_bus_tx(spi, data, size, kTimeoutMs);
    zelk_hal_spi_release(spi);
}

void ssd1320_send_init_sequence(const uint8_t* table, size_t length) {
    zelk_check(table);
    size_t i = 0;
    for(;;) {
        // Checked on each round, so a table without its end marker stops here instead of being
        // read past its length.
        zelk_check(i < length);
        uint8_t head = table[i];
        if(head == kTableEnd) return;
        if(head == kTableDelay) {
            zelk_check(i + 1 < length);
            zelk_delay_ms(table[i + 1]);
            i += 2;
            continue;
        }
        zelk_check(head <= 15);
        size_t entry = 1 + (size_t)head;  // command byte and parameters
        // The entry 1, 0xA8, 0x4F at index 5 has entry = 2 and ends at 5 + 1 + 2 = 8, which is
        // also the next index.
        zelk_check(i + 1 + entry <= length);
        ssd1320_send_command(handle(), table + i + 1, entry);
        i += 1 + entry;
    }
}

void ssd1320_clear() { write_ram(nullptr); }

void ssd1320_draw(const uint8_t* frame) {
    zelk_check(frame);
    write_ram(frame);
}

void ssd1320_init() {
    // Low before the pin becomes an output, so the panel supply stays off during set-up.
    zelk_hal_gpio_write(&gpio_back_display_vcc_en, false);
    zelk_hal_gpio_init_simple(&gpio_back_display_vcc_en, GpioModeOutputPushPull);
    zelk_hal_gpio_write(&gpio_back_display_dc, true);
    zelk_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedLow);
    zelk_delay_ms(1);
    ssd1320_send_init_sequence(display_init_table_ssd1320, sizeof(display_init_table_ssd1320));
    // The RAM is zeroed while the supply is still off, so the panel does not light up with
    // leftover content.
    ssd1320_clear();
    zelk_hal_gpio_write(&gpio_back_display_vcc_en, true);
    zelk_delay_ms(5);
    // The table begins with display off and never turns it on; this call does, once the supply has
    // had its 5 ms.
    ssd1320_sleep_mode(false);
    zelk_delay_ms(10);
}

void ssd1320_sleep_mode(bool sleep) {
    uint8_t command = sleep ? kDisplayOff : kDisplayOn;
    ssd1320_send_command(handle(), &command, 1);
}

void ssd1320_set_contrast(uint8_t contrast) {
    uint8_t command[2] = {kContrast, contrast};
    ssd1320_send_command(handle(), command, sizeof(command));
}
