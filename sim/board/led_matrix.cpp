/*
 * Plays the LED driver chain from the bus side: on_transfer cuts each OCTOSPI1 transfer into
 * 16-bit words and runs of LE clocks, shift_word keeps the latest words, and command acts on them
 * when LE falls. Once enough latch groups have arrived, decode_frame turns them into an RGB
 * picture and wakes board_led_matrix_wait_frame. The row-select bytes come in separately and
 * affect only whether the picture counts as lit. All of this state sits in one Matrix behind one
 * lock, and since the scan takes that lock from inside the chip's own, the code calls into the
 * chip before taking it or after releasing it. board_led_matrix_attach has to run first, because
 * it connects the callbacks that feed the model.
 */
#include <board/led_matrix.h>

#include "led_driver_protocol.h"

#include <chip/models.h>

#include <kernel/host.h>

#include <lodepng.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

using namespace led_driver;

// The picture is laid out with kWidth while write_rgb_png indexes it with kBoardMatrixWidth, so
// the two pairs of constants must agree.
static_assert(kWidth == kBoardMatrixWidth && kHeight == kBoardMatrixHeight);

constexpr uint32_t kPortB = 1;
constexpr uint32_t kSupplyPin = 12;
constexpr size_t kLogLength = 64;

// Every field is read and written with `lock` held. A supply loss clears the chips' part through
// forget; the transfer counts and the recording live on.
struct Matrix {
    std::mutex lock;
    std::condition_variable frame_done;
    // The chips' state, lost without supply.
    bool outputs_enabled = false;
    bool preactive = false;
    // Stays within 0 to 383: command sets it back to 0 as soon as it reaches kGroups, so it is a
    // valid index into `groups` at every latch.
    uint32_t group = 0;  // latch groups since VSYNC (or the last frame)
    // The words shifted since the last command: the last nine of them and
    // how many there were.
    std::array<uint16_t, kGroupWords> recent{};
    // Counts on past nine without wrapping; modulo kGroupWords it is also the next slot to write
    // in `recent`.
    uint32_t recent_count = 0;
    uint32_t word = 0, word_bits = 0;
    // Raw words of the frame being received, 384 groups of nine, 3456 in all. The picture changes
    // only when the last group is in, so readers never see half a frame.
    std::vector<uint16_t> groups = std::vector<uint16_t>(kGroups * kGroupWords, 0);
    std::vector<uint8_t> picture = std::vector<uint8_t>(kPixels * 3, 0);
    std::deque<BoardMatrixRegisterWrite> log;
    uint64_t frames = 0, vsyncs = 0;
    // The board's.
    uint64_t transfers = 0, supply_cycles = 0, row_bytes = 0;
    std::deque<uint8_t> rows;
    // Frames kept while recording (the tests' record of a transition).
    bool recording = false;
    std::vector<std::vector<uint8_t>> recorded;
};

// When this many frames are kept, later ones are dropped and the earliest stay. At 72 x 16 x 3 =
// 3456 bytes each, that is about 3.5 MB.
constexpr size_t kMaxRecordedFrames = 1000;

// Made on first use and never destroyed, so a callback on another thread can still use it while
// the process exits.
Matrix& matrix() {
    static Matrix* m = [] {
        KernHostHeapScope host_heap;
        return new Matrix();
    }();
    return *m;
}

bool supply_on() { return chip_gpio_level(kPortB, kSupplyPin); }

// The caller holds the lock. The contents of `recent` may stay, because a count of 0 already makes
// them unreachable. The frame count restarts too, so counts from before and after a supply loss do
// not compare.
void forget(Matrix& m) {
    m.outputs_enabled = false;
    m.preactive = false;
    m.group = 0;
    m.recent_count = 0;
    m.word = m.word_bits = 0;
    std::fill(m.groups.begin(), m.groups.end(), 0);
    std::fill(m.picture.begin(), m.picture.end(), 0);
    m.log.clear();
    m.frames = m.vsyncs = 0;
}

// The perceived byte of every duty word, made once.
const std::vector<uint8_t>& perceived() {
    static const std::vector<uint8_t>* table = [] {
        KernHostHeapScope host_heap;
        auto* t = new std::vector<uint8_t>(65536);
        for(uint32_t word = 0; word < 65536; ++word) {
            double value = 255.0 * std::pow(word / 65535.0, kPerceivedExponent);
            (*t)[word] = (uint8_t)std::lround(std::min(255.0, value));
        }
        return t;
    }();
    return *table;
}

// Reads each group's nine words as three pixels, slot by slot. Group 17, slot 0 has c = 1 and j =
// 1, so it lands on row 14, column 49. The words come blue, green, red and are stored as red,
// green, blue.
void decode_frame(Matrix& m) {
    const std::vector<uint8_t>& level = perceived();
    for(uint32_t g = 0; g < kGroups; ++g) {
        for(uint32_t slot = 0; slot < 3; ++slot) {
            const GroupPixel at = group_pixel(g, slot);
            const uint16_t* w = &m.groups[g * kGroupWords + slot * 3];
            uint8_t* out = &m.picture[(at.row * kWidth + at.column) * 3];
            out[0] = level[w[kWordRed]];
            out[1] = level[w[kWordGreen]];
            out[2] = level[w[kWordBlue]];
        }
    }
}

// Copies the last words shifted before the command, oldest first, up to
// the nine kept; returns how many.
uint32_t copy_recent_words(const Matrix& m, uint16_t* out) {
    if(m.recent_count % kGroupWords == 0 && m.recent_count != 0) {  // the oldest is at the start
        std::copy(m.recent.begin(), m.recent.end(), out);
        return kGroupWords;
    }
    // With 12 words shifted, nine are kept and reading starts at slot (12 - 9) % 9 = 3, the
    // oldest. With four shifted, slots 0 to 3 are copied and the rest of `out` is left alone.
    const uint32_t kept = std::min<uint32_t>(m.recent_count, kGroupWords);
    for(uint32_t i = kept; i > 0; --i) *out++ = m.recent[(m.recent_count - i) % kGroupWords];
    return kept;
}

std::vector<uint16_t> recent_words(const Matrix& m) {
    std::vector<uint16_t> words(kGroupWords);
    words.resize(copy_recent_words(m, words.data()));
    return words;
}

// Runs when LE has fallen after `clocks` high cycles, with the lock held. Whatever the command,
// the word count restarts afterwards, so a command sees only the words shifted since the one
// before it.
void command(Matrix& m, uint32_t clocks) {
    switch(clocks) {
    case kDataLatch:
        // A latch after fewer than nine words is ignored and does not advance the group.
        if(m.recent_count >= kGroupWords) {
            copy_recent_words(m, &m.groups[m.group * kGroupWords]);
            // Groups fill strictly from 0 upwards, so by the time the last one arrives each has
            // been rewritten since the previous frame or VSYNC, and no stale words are decoded.
            if(++m.group == kGroups) {
                m.group = 0;
                decode_frame(m);
                // Compares with the last frame kept, so a still picture sent over and over is
                // recorded once.
                if(m.recording && m.recorded.size() < kMaxRecordedFrames &&
                   (m.recorded.empty() || m.recorded.back() != m.picture))
                    m.recorded.push_back(m.picture);
                m.frames++;
                m.frame_done.notify_all();
            }
        }
        break;
    case kVsync:
        m.vsyncs++;
        // A frame cut short by VSYNC is never decoded; the next latch starts again at group 0.
        m.group = 0;
        break;
    case kPreactive: m.preactive = true; break;
    case kWriteConfig5Debug:
    case kWriteConfig1:
    case kWriteConfig2:
    case kWriteConfig3:
    case kWriteConfig4:
    case kEnableOutputs:
    case kDisableOutputs:
        // Register writes count only after Preactive.
        if(m.preactive) {
            m.log.push_back(BoardMatrixRegisterWrite{(uint8_t)clocks, recent_words(m)});
            if(m.log.size() > kLogLength) m.log.pop_front();
            if(clocks == kEnableOutputs) m.outputs_enabled = true;
            if(clocks == kDisableOutputs) m.outputs_enabled = false;
        }
        // One Preactive covers one register write. A data latch or VSYNC in between leaves it
        // pending.
        m.preactive = false;
        break;
    default: break;
    }
    m.recent_count = 0;
}

void shift_word(Matrix& m, uint16_t word) { m.recent[m.recent_count++ % kGroupWords] = word; }

// The four data bits a bus byte carries (LE low throughout), as a nibble.
constexpr std::array<uint8_t, 256> kDataNibble = [] {
    std::array<uint8_t, 256> t{};
    for(uint32_t b = 0; b < 256; ++b) {
        for(uint32_t cycle = 0; cycle < kCyclesPerBusByte; ++cycle) {
            t[b] = (uint8_t)((t[b] << 1) | (bus_sdi((uint8_t)b, cycle) ? 1u : 0u));
        }
    }
    return t;
}();
static_assert(kWordBits == 4 * kCyclesPerBusByte, "a word is four bus bytes");

// One transfer, cycle by cycle as the bus clocks it. Words are counted from
// the start of the transfer.
void on_transfer(const uint8_t* data, size_t size) {
    // Read before the lock is taken, since it calls into the chip. A transfer without supply is
    // counted but shifts nothing.
    bool powered = supply_on();
    Matrix& m = matrix();
    std::lock_guard guard(m.lock);
    KernHostHeapScope host_heap;
    m.transfers++;
    if(!powered) return;
    // Only a partial word is dropped here. Whole words, the group position and a pending Preactive
    // carry over from the transfer before, so a frame may be split across transfers.
    m.word = m.word_bits = 0;
    uint32_t le_run = 0;
    for(size_t i = 0; i < size; ++i) {
        // A whole word at once where LE is low throughout, or high only in its
        // last cycle (a data latch, which ends with the next cycle).
        if(m.word_bits == 0 && size - i >= 4) {
            uint8_t le[4];
            // 0xAA picks the LE levels of the byte's four cycles; 0x02 is that of the last one.
            for(int b = 0; b < 4; ++b) le[b] = data[i + b] & 0xAAu;
            if((le[0] | le[1] | le[2]) == 0 && (le[3] == 0 || le[3] == 0x02u)) {
                // The pending command must run before this word is stored, or the word would count
                // among those the command acts on.
                if(le_run) {
                    command(m, le_run);  // LE fell at the word's first cycle
                    le_run = 0;
                }
                shift_word(m, (uint16_t)(kDataNibble[data[i]] << 12 | kDataNibble[data[i + 1]] << 8 |
                                         kDataNibble[data[i + 2]] << 4 | kDataNibble[data[i + 3]]));
                if(le[3]) le_run = 1;
                i += 3;
                continue;
            }
        }
        const uint8_t byte = data[i];
        // Most bytes carry data alone: four SDI bits, LE low throughout.
        if(le_run == 0 && (byte & 0xAAu) == 0 && m.word_bits % kCyclesPerBusByte == 0) {
            m.word = (m.word << kCyclesPerBusByte) | kDataNibble[byte];
            if((m.word_bits += kCyclesPerBusByte) == kWordBits) {
                shift_word(m, (uint16_t)m.word);
                m.word = m.word_bits = 0;
            }
            continue;
        }
        for(uint32_t cycle = 0; cycle < kCyclesPerBusByte; ++cycle) {
            const bool le = bus_le(byte, cycle);
            // LE falling ends the command, and it is issued before this cycle's SDI bit is
            // shifted. A word that completes under LE is already stored by then: after nine words
            // with LE high in the last cycle, the latch finds all nine.
            if(!le && le_run) {
                command(m, le_run);
                le_run = 0;
            }
            m.word = (m.word << 1) | (bus_sdi(byte, cycle) ? 1u : 0u);
            if(++m.word_bits == kWordBits) {
                shift_word(m, (uint16_t)m.word);
                m.word = m.word_bits = 0;
            }
            if(le) le_run++;
        }
    }
    // le_run does not outlive the call, so a command whose LE is still high at the end of the
    // transfer is carried out here.
    if(le_run) command(m, le_run);
}

// `last` holds just the tail of the `shifted` bytes, so the total grows by `shifted` and not by
// `size`.
void on_row_bytes(const uint8_t* last, size_t size, uint64_t shifted) {
    Matrix& m = matrix();
    std::lock_guard guard(m.lock);
    KernHostHeapScope host_heap;
    m.row_bytes += shifted;
    m.rows.insert(m.rows.end(), last, last + size);
    while(m.rows.size() > kScanLinesKept) m.rows.pop_front();
}

// One byte other than 0x20 among those kept is enough; with none kept the rows count as off.
bool rows_enabled(const Matrix& m) {
    for(uint8_t b : m.rows) {
        if(b != kRowsOff) return true;
    }
    return false;
}

}  // namespace

void board_led_matrix_attach() {
    KernHostHeapScope host_heap;
    chip_octospi_attach(ChipOctospiPeer{on_transfer});
    chip_spi2_attach(on_row_bytes);
    // The firmware pulling the line low (its power reset) cuts the supply.
    chip_gpio_watch(kPortB, kSupplyPin, [](ChipGpioDrive drive) {
        // Only a drive to low matters; a release leaves the state as it is, already cleared when
        // the line went low.
        if(drive != ChipGpioDrive::Low) return;
        Matrix& m = matrix();
        std::lock_guard guard(m.lock);
        forget(m);
        m.supply_cycles++;
        m.rows.clear();
    });
}

void board_led_matrix_set_supply(bool on) {
    if(on) {
        chip_gpio_release(kPortB, kSupplyPin);
        return;
    }
    {
        // The block ends before chip_gpio_drive so that the lock is not held during a call into
        // the chip.
        Matrix& m = matrix();
        std::lock_guard guard(m.lock);
        forget(m);
        m.supply_cycles++;
        m.rows.clear();
    }
    chip_gpio_drive(kPortB, kSupplyPin, false);
}

BoardMatrixView board_led_matrix_view() {
    // Both chip calls come before the lock: the scan holds the chip's lock when it asks for this
    // one, and the opposite order could deadlock.
    bool powered = supply_on();
    bool scanning = chip_scan_stats().running;
    Matrix& m = matrix();
    // A task calling this must not be switched out while it holds the lock,
    // which the scan takes from inside the chip's lock.
    KernHostHeapScope host_heap;
    std::lock_guard guard(m.lock);
    BoardMatrixView v{};
    v.supply_on = powered;
    v.outputs_enabled = m.outputs_enabled;
    // The row bytes stay in the buffer after the scan stops and can arrive without supply, so on
    // their own they do not prove that rows are lit.
    v.rows_enabled = powered && scanning && rows_enabled(m);
    v.shown = v.supply_on && v.outputs_enabled && v.rows_enabled;
    v.frames = m.frames;
    v.vsyncs = m.vsyncs;
    v.transfers = m.transfers;
    v.supply_cycles = m.supply_cycles;
    v.row_bytes = m.row_bytes;
    v.last_rows.assign(m.rows.begin(), m.rows.end());
    return v;
}

std::vector<uint8_t> board_led_matrix_picture() {
    Matrix& m = matrix();
    KernHostHeapScope host_heap;
    std::lock_guard guard(m.lock);
    return m.picture;
}

std::vector<uint8_t> board_led_matrix_shown() {
    // Both calls take the lock themselves, so it must not be held here; std::mutex is not
    // recursive.
    BoardMatrixView v = board_led_matrix_view();
    std::vector<uint8_t> picture = board_led_matrix_picture();
    if(!v.shown) std::fill(picture.begin(), picture.end(), 0);
    return picture;
}

std::vector<BoardMatrixRegisterWrite> board_led_matrix_register_log(bool clear) {
    Matrix& m = matrix();
    std::lock_guard guard(m.lock);
    std::vector<BoardMatrixRegisterWrite> out(m.log.begin(), m.log.end());
    if(clear) m.log.clear();
    return out;
}

namespace {

bool write_rgb_png(const std::string& path, const std::vector<uint8_t>& rgb, uint32_t scale) {
    uint32_t w = kWidth * scale, h = kHeight * scale;
    std::vector<uint8_t> image(w * h * 3);
    for(uint32_t y = 0; y < h; ++y) {
        for(uint32_t x = 0; x < w; ++x) {
            // Integer division repeats each source pixel scale times both ways: at scale 4, output
            // pixel (9, 5) comes from column 2, row 1.
            const uint8_t* p = &rgb[((y / scale) * kBoardMatrixWidth + x / scale) * 3];
            std::copy(p, p + 3, &image[(y * w + x) * 3]);
        }
    }
    return lodepng_encode_file(path.c_str(), image.data(), w, h, LCT_RGB, 8) == 0;
}

}  // namespace

bool board_led_matrix_write_png(const std::string& path, uint32_t scale) {
    // At the limit of 64 the image is 4608 x 1024, about 14 MB, so the 32-bit size arithmetic
    // cannot overflow.
    if(scale == 0 || scale > 64) return false;
    return write_rgb_png(path, board_led_matrix_shown(), scale);
}

void board_led_matrix_record(bool on) {
    Matrix& m = matrix();
    std::lock_guard guard(m.lock);
    // Turning recording off keeps the frames, so they can be saved afterwards.
    if(on) m.recorded.clear();
    m.recording = on;
}

int board_led_matrix_save_recording(const std::string& dir) {
    // Copied under the lock and written without it, so that slow file output does not hold up the
    // bus callbacks. When a write fails, the files before it remain.
    std::vector<std::vector<uint8_t>> frames;
    {
        Matrix& m = matrix();
        std::lock_guard guard(m.lock);
        frames = m.recorded;
    }
    for(size_t i = 0; i < frames.size(); ++i) {
        char name[32];
        snprintf(name, sizeof name, "/%04zu.png", i);
        if(!write_rgb_png(dir + name, frames[i], 1)) return -1;
    }
    return (int)frames.size();
}

uint64_t board_led_matrix_wait_frame(uint64_t after, uint32_t timeout_ms) {
    Matrix& m = matrix();
    std::unique_lock guard(m.lock);
    // The count is raised under the same lock after decoding, so a caller woken here finds the new
    // picture in place. On a timeout the returned count is not above `after`.
    m.frame_done.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return m.frames > after; });
    return m.frames;
}

std::vector<std::string> board_led_matrix_describe() {
    BoardMatrixView v = board_led_matrix_view();
    std::string rows;
    for(uint8_t b : v.last_rows) {
        // Room for two hex digits and the terminating zero.
        char text[4];
        snprintf(text, sizeof(text), "%02X", b);
        rows += (rows.empty() ? "" : " ") + std::string(text);
    }
    return {std::string("supply ") + (v.supply_on ? "on" : "off"),
            std::string("outputs ") + (v.outputs_enabled ? "enabled" : "disabled"),
            std::string("rows ") + (v.rows_enabled ? "scanning" : "blank"),
            std::string("shown ") + (v.shown ? "yes" : "no"),
            "frames " + std::to_string(v.frames),
            "vsyncs " + std::to_string(v.vsyncs),
            "transfers " + std::to_string(v.transfers),
            "supply_cycles " + std::to_string(v.supply_cycles),
            "row_bytes " + std::to_string(v.row_bytes),
            "row_select " + rows};
}
