/*
 * Simulates an OLED controller fed over SPI: bytes sent with the data line high go into display
 * RAM through an addressing window, and the others are collected into commands that change the
 * panel's state and are logged. While the display is on, an alarm re-arms itself to pulse the
 * frame-sync pin once a frame. The public functions read this state back as a view, a picture, a
 * PNG or a command log. The bus, the alarm and the readers share one object under its mutex, and
 * the pins are read and driven outside that mutex.
 */
#include <board/oled.h>

#include <chip/alarm.h>
#include <chip/models.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <lodepng.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

constexpr uint32_t kPortA = 0, kPortC = 2;
constexpr uint32_t kCsPin = 6, kDcPin = 4, kSupplyPin = 0, kFramePin = 5;
constexpr uint32_t kRamColumns = 80, kRamRows = 160;
constexpr size_t kLogLength = 512;
constexpr uint32_t kDefaultFrameHz = 100;

// Parameter bytes that follow each command of the controller's set.
int parameter_count(uint8_t command) {
    switch(command) {
    case 0x20:
    case 0x81:
    case 0xA2:
    case 0xA8:
    case 0xAD:
    case 0xBC:
    case 0xD3:
    case 0xD5:
    case 0xD9:
    case 0xDA:
    case 0xDB:
    case 0xFD: return 1;
    case 0x21:
    case 0x22: return 2;
    case 0xD8: return 3;
    case 0xBE: return 15;
    // An unlisted command is taken to have no parameters, so the byte after it is read as a new
    // command.
    default: return 0;
    }
}

struct Oled {
    std::mutex lock;
    bool attached = false;
    uint8_t ram[kRamRows][kRamColumns] = {};
    // Both ends of the window are inclusive, and the defaults cover the whole RAM.
    uint8_t col_start = 0, col_end = kRamColumns - 1, row_start = 0, row_end = kRamRows - 1;
    uint8_t col = 0, row = 0;
    bool display_on = false;
    uint8_t contrast = 0x7F;
    bool inverted = false, all_on = false;
    std::array<uint8_t, 16> grey{};
    // The command being collected.
    bool collecting = false;
    BoardOledCommand current;
    int remaining = 0;
    std::deque<BoardOledCommand> log;
    uint64_t data_bytes = 0, commands = 0, frames = 0;
    uint32_t frame_hz = kDefaultFrameHz;  // 0: the line makes no edges
    // The next frame-sync edge while lit (`pulsing`).
    bool pulsing = false;
    ChipAlarm::Clock::time_point next_edge{};
};

Oled& oled() {
    static Oled* o = [] {
        KernHostHeapScope host_heap;
        return new Oled();
    }();
    return *o;
}

// Callers read this before taking the Oled lock or after releasing it. spi_bytes is entered with
// the chip lock held and then takes the Oled lock, so the order stays chip first.
bool supply_on() { return chip_gpio_level(kPortC, kSupplyPin); }

void finish_command(Oled& o) {
    const BoardOledCommand& c = o.current;
    const std::vector<uint8_t>& p = c.parameters;
    // This runs once the last parameter has arrived, so p holds exactly parameter_count(command)
    // bytes. A new case that indexes p needs its count listed there too.
    switch(c.command) {
    case 0xAE: o.display_on = false; break;
    case 0xAF: o.display_on = true; break;
    case 0x81: o.contrast = p[0]; break;
    case 0xA4: o.all_on = false; break;
    case 0xA5: o.all_on = true; break;
    case 0xA6: o.inverted = false; break;
    case 0xA7: o.inverted = true; break;
    case 0x21:
        // The remainder keeps the cursor inside the RAM: 79 stays 79 and 80 becomes 0. Setting a
        // window also moves the cursor to its start.
        o.col_start = (uint8_t)(p[0] % kRamColumns);
        o.col_end = (uint8_t)(p[1] % kRamColumns);
        o.col = o.col_start;
        break;
    case 0x22:
        o.row_start = (uint8_t)(p[0] % kRamRows);
        o.row_end = (uint8_t)(p[1] % kRamRows);
        o.row = o.row_start;
        break;
    case 0xBE:
        // Entry 0 has no parameter and stays 0; the 15 bytes fill entries 1 to 15.
        for(size_t i = 0; i < 15; ++i) o.grey[i + 1] = p[i];
        break;
    default: break;
    }
    o.commands++;
    o.log.push_back(c);
    if(o.log.size() > kLogLength) o.log.pop_front();
    o.collecting = false;
}

void command_byte(Oled& o, uint8_t byte, bool supplied) {
    if(o.collecting) {
        // Overwritten with each parameter, so the log holds the supply level seen with the
        // command's last byte.
        o.current.supplied = supplied;
        o.current.parameters.push_back(byte);
        if(--o.remaining == 0) finish_command(o);
        return;
    }
    o.current = BoardOledCommand{byte, {}, supplied};
    // For 0x81 0x40 the first byte sets remaining to 1 and waits; the second is stored, brings it
    // to 0 and sets the contrast to 0x40. A command without parameters finishes at once.
    o.remaining = parameter_count(byte);
    o.collecting = true;
    if(o.remaining == 0) finish_command(o);
}

void data_byte(Oled& o, uint8_t byte) {
    o.collecting = false;  // data ends a command left short
    o.ram[o.row][o.col] = byte;
    o.data_bytes++;
    // With the default window the 80th byte of a row lands in column 79, then the cursor goes to
    // column 0 of the next row. After the last row it returns to row_start.
    if(o.col != o.col_end) {
        o.col = (uint8_t)((o.col + 1) % kRamColumns);
        return;
    }
    o.col = o.col_start;
    o.row = o.row == o.row_end ? o.row_start : (uint8_t)((o.row + 1) % kRamRows);
}

void frame_sync_edge();
ChipAlarm& frame_alarm() {
    static ChipAlarm* a = [] {
        KernHostHeapScope host_heap;
        return new ChipAlarm("sim-oled-fr", frame_sync_edge);
    }();
    return *a;
}

// While lit, the panel pulses its frame-sync line once a frame, on its own
// clock; dark (or at rate 0) it makes no edges, and the model no wake-ups.
// Lock held.
void schedule_frame_sync(Oled& o) {
    const bool pulse = o.display_on && o.frame_hz != 0;
    // Acts on a change only, so calling it after each run of commands does not push back an edge
    // already due. At 100 Hz the first edge comes 10000 microseconds from now.
    if(pulse && !o.pulsing) {
        o.next_edge = ChipAlarm::Clock::now() + std::chrono::microseconds(1000000 / o.frame_hz);
        frame_alarm().arm(o.next_edge);
    } else if(!pulse && o.pulsing) {
        frame_alarm().cancel();
    }
    o.pulsing = pulse;
}

void frame_sync_edge() {
    {
        std::lock_guard<std::mutex> guard(oled().lock);
        Oled& o = oled();
        // An edge already under way when the alarm was cancelled stops here and does not arm
        // again.
        if(!o.pulsing) return;
        const auto period = std::chrono::microseconds(1000000 / o.frame_hz);
        const auto now = ChipAlarm::Clock::now();
        // Counted from the planned edge and not from now, so small delays do not add up.
        o.next_edge += period;
        // Held off (a loaded host): go on from now rather than burst edges.
        if(o.next_edge < now - 5 * period) o.next_edge = now + period;
        frame_alarm().arm(o.next_edge);
    }
    // The alarm is armed again before this check, so without supply the schedule runs on silently
    // and pulses return with the supply. Frames missed this way are not counted.
    if(!supply_on()) return;
    chip_gpio_drive(kPortC, kFramePin, true);
    chip_gpio_drive(kPortC, kFramePin, false);
    std::lock_guard<std::mutex> guard(oled().lock);
    oled().frames++;
}

// A run of bytes from the bus's FIFO, with the chip lock held: the select,
// data/command and supply lines stay as they are for the whole run.
void spi_bytes(const uint8_t* bytes, size_t size) {
    if(chip_gpio_level(kPortA, kCsPin)) return;  // not selected
    Oled& o = oled();
    if(chip_gpio_level(kPortC, kDcPin)) {
        // The bulk of a frame: RAM written, nothing allocated, no timing changed.
        std::lock_guard<std::mutex> guard(o.lock);
        for(size_t i = 0; i < size;) {
            // The rest of the window's row at once, where the column is inside the window.
            if(o.col >= o.col_start && o.col < o.col_end && o.col_end < kRamColumns) {
                // The run stops short of the last column, which goes through data_byte for the
                // wrap. With 100 bytes from column 0 of a full-width window, 79 are copied, one
                // goes through data_byte, and the remaining 20 are copied into the next row.
                const size_t run = std::min<size_t>(size - i, (size_t)(o.col_end - o.col));
                memcpy(&o.ram[o.row][o.col], &bytes[i], run);
                o.col = (uint8_t)(o.col + run);
                o.data_bytes += run;
                o.collecting = false;
                i += run;
                continue;
            }
            data_byte(o, bytes[i++]);
        }
        return;
    }
    bool supplied = supply_on();
    std::lock_guard<std::mutex> guard(o.lock);
    // Commands allocate their parameters and log entries, unlike the data path above.
    KernHostHeapScope host_heap;
    for(size_t i = 0; i < size; ++i) command_byte(o, bytes[i], supplied);
    // Done once after the whole run, so a display switched off and on again within one run keeps
    // its frame timing.
    schedule_frame_sync(o);
}

uint8_t level_of(const Oled& o, uint32_t x, uint32_t y) {
    // Each byte holds two pixels, the even column in the low half: 0xA3 gives 3, then 10.
    uint8_t byte = o.ram[y][x / 2];
    return (x % 2) ? (uint8_t)(byte >> 4) : (uint8_t)(byte & 0x0F);
}

}  // namespace

void board_oled_attach() {
    {
        std::lock_guard<std::mutex> guard(oled().lock);
        if(oled().attached) return;
        oled().attached = true;
    }
    // The line starts low so that the first pulse has a rising edge.
    chip_gpio_drive(kPortC, kFramePin, false);
    chip_spi_attach({.on_byte = nullptr, .on_bytes = spi_bytes});
}

BoardOledView board_oled_view() {
    bool supply = supply_on();
    Oled& o = oled();
    std::lock_guard<std::mutex> guard(o.lock);
    BoardOledView v{};
    v.supply_on = supply;
    v.display_on = o.display_on;
    v.lit = supply && o.display_on;
    v.contrast = o.contrast;
    v.inverted = o.inverted;
    v.all_on = o.all_on;
    v.data_bytes = o.data_bytes;
    v.commands = o.commands;
    v.frames = o.frames;
    v.frame_hz = o.frame_hz;
    v.grey_levels = o.grey;
    return v;
}

std::vector<uint8_t> board_oled_picture() {
    // Must come before the lock, since bytes delivered to spi_bytes take the same mutex.
    chip_spi_flush();  // what the driver has shifted so far
    Oled& o = oled();
    std::lock_guard<std::mutex> guard(o.lock);
    std::vector<uint8_t> picture(kBoardOledWidth * kBoardOledHeight);
    for(uint32_t y = 0; y < kBoardOledHeight; ++y) {
        for(uint32_t x = 0; x < kBoardOledWidth; ++x) picture[y * kBoardOledWidth + x] = level_of(o, x, y);
    }
    return picture;
}

std::vector<uint8_t> board_oled_shown() {
    BoardOledView v = board_oled_view();
    std::vector<uint8_t> picture = board_oled_picture();
    for(uint8_t& p : picture) {
        // The order is the precedence: a dark panel shows 0 whatever else is set, and all-on wins
        // over inversion, which turns 3 into 12. Contrast and the grey table do not alter these
        // values.
        if(!v.lit) {
            p = 0;
        } else if(v.all_on) {
            p = 15;
        } else if(v.inverted) {
            p = (uint8_t)(15 - p);
        }
    }
    return picture;
}

std::vector<BoardOledCommand> board_oled_command_log(bool clear) {
    Oled& o = oled();
    std::lock_guard<std::mutex> guard(o.lock);
    // Copied and cleared under one lock, so no command falls between the two.
    std::vector<BoardOledCommand> log(o.log.begin(), o.log.end());
    if(clear) o.log.clear();
    return log;
}

bool board_oled_write_png(const std::string& path) {
    std::vector<uint8_t> picture = board_oled_shown();
    // Spreads the 4-bit levels over 8 bits: 15 becomes 255.
    for(uint8_t& p : picture) p = (uint8_t)(p * 17);
    return lodepng_encode_file(path.c_str(), picture.data(), kBoardOledWidth, kBoardOledHeight, LCT_GREY, 8) == 0;
}

void board_oled_set_frame_rate(uint32_t hz) {
    Oled& o = oled();
    std::lock_guard<std::mutex> guard(o.lock);
    o.frame_hz = hz;
    // A new rate starts from now.
    if(o.pulsing) {
        // schedule_frame_sync arms only when pulsing goes from false to true, so it is cleared
        // here to get a new edge at the new rate. A rate of 0 leaves the alarm cancelled.
        o.pulsing = false;
        frame_alarm().cancel();
    }
    schedule_frame_sync(o);
}

std::vector<std::string> board_oled_describe() {
    BoardOledView v = board_oled_view();
    return {std::string("supply ") + (v.supply_on ? "1" : "0"),
            std::string("display ") + (v.display_on ? "1" : "0"),
            "contrast " + std::to_string(v.contrast),
            std::string("inverted ") + (v.inverted ? "1" : "0"),
            "commands " + std::to_string(v.commands),
            "data_bytes " + std::to_string(v.data_bytes),
            "frames " + std::to_string(v.frames),
            "frame_rate " + std::to_string(v.frame_hz)};
}
