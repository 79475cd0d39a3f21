// The system bus: address decoding to the peripheral models, the memories
// read in place, the DMA address windows and the state files.
#include "model.h"

#include <chip/bus.h>
#include <chip/models.h>
#include <chip/reset.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chip {

void ChipLock::lock() {
    if(!kern_switch_held()) kern_host_abort("chip: lock taken where a task switch can come");
    mutex_.lock();
}

ChipLock& lock() {
    static ChipLock m;
    return m;
}

FirmwareHold::FirmwareHold() : held_(kern_firmware_context()) {
    if(held_) kern_switch_hold();
}

FirmwareHold::~FirmwareHold() {
    if(held_) kern_switch_release();
}

namespace {

std::string s_folder = ".";

struct Mapping {
    uint8_t* data;
    size_t size;
};
// Device threads may still reach the bus while the process exits, after
// main has returned: the tables are never destroyed.
template <typename T>
T& lasting() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new(storage) T;
    return *object;
}

std::map<std::string, Mapping>& mappings() { return lasting<std::map<std::string, Mapping>>(); }

std::vector<Peripheral>& peripherals() { return lasting<std::vector<Peripheral>>(); }

void build_map() {
    auto& all = peripherals();
    if(!all.empty()) return;
    KernHostHeapScope host_heap;
    // clang-format off
    all = {rcc_peripheral(),        pwr_peripheral(),         flash_peripheral(),     misc_peripheral_icache(),
           misc_peripheral_syscfg(), rng_peripheral(),         rtc_peripheral(),       tamp_peripheral(),
           gpio_peripheral(),        exti_peripheral(),        i2c_peripheral(),       spi_peripheral(),
           dma_peripheral(),         core_peripheral_scs(),    core_peripheral_dwt(),  core_peripheral_dbgmcu(),
           sdmmc_peripheral(),       usb_otg_peripheral(),     sai_peripheral(),       ucpd_peripheral(),
           octospi_peripheral(),     octospim_peripheral(),    tim5_peripheral(),      tim8_peripheral(),
           spi2_peripheral()};
    // clang-format on
    for(uint32_t i = 0; i < 6; ++i) all.push_back(usart_peripheral(i));
}

bool contains(const Peripheral& p, uint32_t address) { return address >= p.base && address - p.base < p.size; }

// A driver mostly polls one peripheral at a time: the last one found on a
// thread is looked at first (the table never changes once built).
thread_local const Peripheral* t_last = nullptr;

const Peripheral* last_found(uint32_t address) { return t_last && contains(*t_last, address) ? t_last : nullptr; }

const Peripheral* find(uint32_t address) {
    if(const Peripheral* p = last_found(address)) return p;
    build_map();
    for(const auto& p : peripherals()) {
        if(contains(p, address)) return t_last = &p;
    }
    return nullptr;
}

[[noreturn]] void bus_fault(const char* what, uint32_t address) {
    char text[128];
    snprintf(text, sizeof(text), "chip: %s at 0x%08x", what, address);
    kern_host_abort(text);
}

// DMA windows: 64 buffers, 4 MiB each, from 0xA0000000.
constexpr uint32_t kDmaWindowBase = 0xA0000000u;
constexpr uint32_t kDmaWindowSize = 0x00400000u;
constexpr uint32_t kDmaWindows = 64;
const uint8_t* s_dma_window[kDmaWindows];
// Last use of each window (mapping or a DMA access): a new buffer takes the
// least recently used one, so a buffer that a channel keeps reading (a
// circular audio buffer) keeps its window. A window that an enabled channel
// still addresses is never taken, however long it waits (a receive buffer
// armed for bytes that come seconds later): its bytes would land in the new
// buffer.
uint64_t s_dma_used[kDmaWindows];
uint64_t s_dma_clock = 0;

}  // namespace

uint8_t* persist_map(const char* name, size_t size, uint8_t fill, bool* created) {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    auto it = mappings().find(name);
    if(it != mappings().end()) {
        if(created) *created = false;
        return it->second.data;
    }
    std::string path = s_folder + "/" + name;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if(fd < 0) kern_host_abort(("chip: cannot open state file " + path).c_str());
    struct stat st {};
    fstat(fd, &st);
    bool fresh = (size_t)st.st_size < size;
    if(fresh && ftruncate(fd, (off_t)size) != 0) kern_host_abort("chip: cannot size state file");
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if(data == MAP_FAILED) kern_host_abort("chip: cannot map state file");
    if(fresh) memset(data, fill, size);
    mappings()[name] = {static_cast<uint8_t*>(data), size};
    if(created) *created = fresh;
    return static_cast<uint8_t*>(data);
}

const uint8_t* dma_memory_if_mapped(uint32_t address) {
    uint32_t slot = (address - kDmaWindowBase) / kDmaWindowSize;
    if(address < kDmaWindowBase || slot >= kDmaWindows || !s_dma_window[slot]) return nullptr;
    return s_dma_window[slot] + (address - kDmaWindowBase) % kDmaWindowSize;
}

uint8_t* dma_memory(uint32_t address) {
    const uint8_t* memory = dma_memory_if_mapped(address);
    if(!memory) bus_fault("DMA access outside mapped memory", address);
    s_dma_used[(address - kDmaWindowBase) / kDmaWindowSize] = ++s_dma_clock;
    return const_cast<uint8_t*>(memory);
}

}  // namespace chip

using namespace chip;

void chip_set_state_folder(const char* path) {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    s_folder = path ? path : ".";
    // The folder and its parents are made here, once, before the chip's
    // state files or the co-processor simulator's files are opened in it.
    std::error_code error;
    std::filesystem::create_directories(s_folder, error);
    if(error) kern_host_abort(("chip: cannot make state folder " + s_folder + ": " + error.message()).c_str());
}

const char* chip_state_folder() { return s_folder.c_str(); }

void chip_models_reset_for_test() {
    ChipGuard guard;
    for(auto& [name, m] : mappings()) munmap(m.data, m.size);
    {
        KernHostHeapScope host_heap;
        mappings().clear();
    }
    system_models_reset();
    flash_models_reset();
    rtc_models_reset();
    gpio_models_reset();
    usart_models_reset();
    bus_models_reset();
    core_models_reset();
    sdmmc_models_reset();
    usb_otg_models_reset();
    sai_models_reset();
    ucpd_models_reset();
    octospi_models_reset();
    scan_models_reset();
}

uint32_t chip_read32(uint32_t address) {
    if(const Peripheral* p = last_found(address); p && p->read_relaxed) {
        uint32_t value;
        if(p->read_relaxed(address - p->base, &value)) return value;
    }
    ChipGuard guard;
    // Backup RAM lies among the peripherals; none of them contains it.
    if(const Peripheral* p = last_found(address)) return p->read(address - p->base);
    if(address >= CHIP_BKPSRAM_BASE && address - CHIP_BKPSRAM_BASE < CHIP_BKPSRAM_SIZE) {
        uint32_t v;
        memcpy(&v, (const void*)chip_memory(address, 4), 4);
        return v;
    }
    if(address >= CHIP_OTP_BASE && address - CHIP_OTP_BASE < CHIP_OTP_SIZE) {
        uint32_t v;
        memcpy(&v, (const void*)chip_memory(address, 4), 4);
        return v;
    }
    if(flash_main_contains(address)) {
        bool mapped = false;
        const uint32_t v = flash_main_read32(address, &mapped);
        if(!mapped) bus_fault("read past the end of a flash bank", address);
        return v;
    }
    const Peripheral* p = find(address);
    if(!p) bus_fault("read of unmapped address", address);
    return p->read(address - p->base);
}

void chip_write32(uint32_t address, uint32_t value) {
    if(const Peripheral* p = last_found(address); p && p->write_relaxed && p->write_relaxed(address - p->base, value)) {
        return;
    }
    ChipGuard guard;
    if(const Peripheral* p = last_found(address)) {
        p->write(address - p->base, value);
        return;
    }
    if(address >= CHIP_BKPSRAM_BASE && address - CHIP_BKPSRAM_BASE < CHIP_BKPSRAM_SIZE) {
        memcpy((void*)chip_memory(address, 4), &value, 4);
        return;
    }
    if((address >= CHIP_OTP_BASE && address - CHIP_OTP_BASE < CHIP_OTP_SIZE) || flash_main_contains(address)) {
        flash_memory_write(address, value);
        return;
    }
    const Peripheral* p = find(address);
    if(!p) bus_fault("write to unmapped address", address);
    p->write(address - p->base, value);
}

static_assert(CHIP_SRAM_HEAP_BASE - CHIP_SRAM_BASE == kKernSramBelowHeapSize, "RAM below the heap");

volatile uint8_t* chip_memory(uint32_t address, size_t size) {
    // Firmware calls this too (the non-volatile block on every access): the
    // state-file lookup below takes the chip lock, which a task switch must
    // not find held.
    FirmwareHold hold;
    {
        void* arena;
        size_t arena_size;
        kern_heap_region(&arena, &arena_size);
        if(address >= CHIP_SRAM_HEAP_BASE && address - CHIP_SRAM_HEAP_BASE + size <= arena_size) {
            return static_cast<uint8_t*>(arena) + (address - CHIP_SRAM_HEAP_BASE);
        }
        // The whole of RAM from its start, for a program copied there.
        void* sram;
        size_t sram_size;
        kern_sram_region(&sram, &sram_size);
        if(address >= CHIP_SRAM_BASE && address - CHIP_SRAM_BASE + size <= sram_size) {
            return static_cast<uint8_t*>(sram) + (address - CHIP_SRAM_BASE);
        }
    }
    struct Region {
        uint32_t base;
        uint32_t size;
        const char* file;
        uint8_t fill;
    };
    static const Region regions[] = {
        {CHIP_BKPSRAM_BASE, CHIP_BKPSRAM_SIZE, "bkpsram.bin", 0x00},
        {CHIP_OTP_BASE, CHIP_OTP_SIZE, "otp.bin", 0xFF},
    };
    for(const auto& r : regions) {
        if(address >= r.base && address - r.base + size <= r.size) {
            return persist_map(r.file, r.size, r.fill, nullptr) + (address - r.base);
        }
    }
    if(address >= CHIP_UID_BASE && address - CHIP_UID_BASE + size <= 12) {
        // The unique id is made once per state folder, from the host's random source.
        bool created = false;
        uint8_t* uid = persist_map("uid.bin", 12, 0, &created);
        if(created) {
            FILE* f = fopen("/dev/urandom", "rbe");
            if(f) {
                if(fread(uid, 1, 12, f) != 12) memset(uid, 0x5A, 12);
                fclose(f);
            }
        }
        return uid + (address - CHIP_UID_BASE);
    }
    bus_fault("no memory region", address);
}

uint32_t chip_dma_address(const void* buffer) {
    // Firmware calls this (a driver mapping its buffer): a switch while the
    // chip lock is held would leave every other task's register access
    // waiting on a task that cannot run again.
    ChipGuard guard;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    for(uint32_t i = 0; i < kDmaWindows; ++i) {
        if(s_dma_window[i] == p) {
            s_dma_used[i] = ++s_dma_clock;
            return kDmaWindowBase + i * kDmaWindowSize;
        }
    }
    // The least recently used window that no enabled channel addresses
    // (asked of the candidates in that order: the channels' lists are
    // walked for one or two of them, not for every window).
    bool in_use[kDmaWindows] = {};
    uint32_t slot = kDmaWindows;
    for(;;) {
        slot = kDmaWindows;
        for(uint32_t i = 0; i < kDmaWindows; ++i) {
            if(in_use[i]) continue;
            if(slot == kDmaWindows || s_dma_used[i] < s_dma_used[slot]) slot = i;
        }
        if(slot == kDmaWindows) kern_host_abort("chip: every DMA window is in use by an enabled channel");
        if(!s_dma_window[slot] || !dma_range_in_use(kDmaWindowBase + slot * kDmaWindowSize, kDmaWindowSize)) break;
        in_use[slot] = true;
    }
    s_dma_window[slot] = p;
    s_dma_used[slot] = ++s_dma_clock;
    return kDmaWindowBase + slot * kDmaWindowSize;
}
