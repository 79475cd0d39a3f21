/*
 * Simulates a light sensor on the I2C bus as a small register file with an auto-advancing pointer.
 * Attaching it hands the bus three callbacks: a start decides whether the transfer fails, written
 * bytes select a register and then fill it, and reads fetch from the pointer the last write left.
 * The setters change the light counts, presence and failure count from outside the bus. Both sides
 * share one state object, and its mutex is taken for each callback and each setter.
 */
#include <board/light_sensor.h>

#include <chip/models.h>

#include <kernel/host.h>

#include <cmath>
#include <mutex>

namespace {

constexpr uint8_t kCommand = 0x80;
constexpr uint8_t kRegControl = 0x00, kRegTiming = 0x01, kRegGain = 0x07, kRegData0 = 0x14, kRegId = 0x12;
constexpr uint8_t kControlPower = 0x01, kControlAdc = 0x02;

struct Sensor {
    std::mutex lock;
    bool attached = false;
    bool present = true;
    uint32_t fail_next = 0;
    bool failing = false;
    bool expect_command = false;
    uint8_t pointer = 0;
    uint8_t regs[0x20] = {};
    uint16_t data0 = 0, data1 = 0;
    uint32_t transfers = 0;
    Sensor() {
        regs[kRegTiming] = 0xDA;
        regs[kRegId] = 0x71;
    }
};

Sensor& sensor() {
    static Sensor* s = [] {
        KernHostHeapScope host_heap;
        return new Sensor();
    }();
    return *s;
}

bool measuring(const Sensor& s) {
    return (s.regs[kRegControl] & (kControlPower | kControlAdc)) == (kControlPower | kControlAdc);
}

uint8_t read_register(Sensor& s, uint8_t reg) {
    // Four registers are computed rather than stored, low byte first: with data0 = 300 (0x012C),
    // register 0x14 gives 0x2C and 0x15 gives 0x01. Until both control bits are set they read 0.
    if(reg >= kRegData0 && reg < kRegData0 + 4) {
        uint16_t value = reg < kRegData0 + 2 ? s.data0 : s.data1;
        if(!measuring(s)) value = 0;
        return (reg & 1) ? (uint8_t)(value >> 8) : (uint8_t)value;
    }
    return reg < sizeof(s.regs) ? s.regs[reg] : 0;
}

void attach_to_bus() {
    ChipI2cDevice device;
    device.address7 = kBoardLightSensorAddress;
    device.on_start = [](bool read) {
        Sensor& s = sensor();
        std::lock_guard<std::mutex> guard(s.lock);
        s.transfers++;
        s.expect_command = !read;
        // The failure is decided once per start and holds for all bytes up to the next start, so
        // fail_next counts starts and not bytes.
        s.failing = s.fail_next > 0;
        if(s.failing) s.fail_next--;
    };
    device.on_write = [](uint8_t byte) {
        Sensor& s = sensor();
        std::lock_guard<std::mutex> guard(s.lock);
        if(s.failing) return false;
        if(s.expect_command) {
            s.expect_command = false;
            if(!(byte & kCommand)) return false;  // not a command byte
            // The low five bits are the register: 0x94 selects 0x14.
            s.pointer = byte & 0x1F;
            return true;
        }
        // Writes to other registers, the id among them, are acknowledged and dropped, but the
        // pointer still moves on, wrapping from 0x1F to 0.
        if(s.pointer == kRegControl || s.pointer == kRegTiming || s.pointer == kRegGain) s.regs[s.pointer] = byte;
        s.pointer = (uint8_t)((s.pointer + 1) & 0x1F);
        return true;
    };
    device.on_read = [] {
        Sensor& s = sensor();
        std::lock_guard<std::mutex> guard(s.lock);
        if(s.failing) return (uint8_t)0xFF;
        uint8_t value = read_register(s, s.pointer);
        s.pointer = (uint8_t)((s.pointer + 1) & 0x1F);
        return value;
    };
    chip_i2c_attach(std::move(device));
}

}  // namespace

void board_light_sensor_attach() {
    {
        std::lock_guard<std::mutex> guard(sensor().lock);
        if(sensor().attached) return;
        // Recorded even when the part is absent, so that a later set_present(true) knows it has to
        // join the bus.
        sensor().attached = true;
        if(!sensor().present) return;
    }
    attach_to_bus();
}

void board_light_sensor_set_present(bool present) {
    Sensor& s = sensor();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        bool was = s.present;
        s.present = present;
        // The bus calls come after the lock is released, because the callbacks take this same
        // non-recursive mutex.
        if(!s.attached || was == present) return;
    }
    if(present) {
        attach_to_bus();
    } else {
        chip_i2c_detach(kBoardLightSensorAddress);
    }
}

void board_light_sensor_set_raw(uint16_t data0, uint16_t data1) {
    std::lock_guard<std::mutex> guard(sensor().lock);
    sensor().data0 = data0;
    sensor().data1 = data1;
}

void board_light_sensor_set_lux(double lux) {
    // Ratio 0.1 is in the first band: lux = (1.29 - 2.733 x 0.1) x d0 x 102.6 / 102.5696.
    double d0 = lux / ((1.29 - 0.2733) * 102.6 / 102.5696);
    // Clamped before rounding so the count fits 16 bits. For 100 lux d0 is about 98.3, giving
    // data0 = 98 and data1 = 10.
    if(d0 < 0) d0 = 0;
    if(d0 > 65535) d0 = 65535;
    uint16_t data0 = (uint16_t)std::lround(d0);
    board_light_sensor_set_raw(data0, (uint16_t)std::lround(data0 * 0.1));
}

void board_light_sensor_fail_next(uint32_t count) {
    std::lock_guard<std::mutex> guard(sensor().lock);
    sensor().fail_next = count;
}

BoardLightSensorView board_light_sensor_view() {
    Sensor& s = sensor();
    std::lock_guard<std::mutex> guard(s.lock);
    return {s.present, measuring(s), s.data0, s.data1, s.regs[kRegTiming], s.regs[kRegGain], s.transfers};
}

std::vector<std::string> board_light_sensor_describe() {
    BoardLightSensorView v = board_light_sensor_view();
    return {std::string("present ") + (v.present ? "1" : "0"),
            std::string("measuring ") + (v.powered ? "1" : "0"),
            "data0 " + std::to_string(v.data0),
            "data1 " + std::to_string(v.data1),
            "timing " + std::to_string(v.timing),
            "gain " + std::to_string(v.gain),
            "transfers " + std::to_string(v.transfers)};
}
