// The main flash: two banks of CHIP_FLASH_BANK_SIZE bytes, one mapped at
// CHIP_FLASH_BASE (the image a reset starts) and the other at
// CHIP_FLASH_BANK2_BASE, swapped by the option byte SWAP_BANK, which the
// chip reads at reset only.
//
// Each physical bank lives in the state folder (flash_bank1.bin,
// flash_bank2.bin), stored inverted so that a new, sparse file reads as
// erased (0xFF) without being written out. Programming is by quad-words onto
// erased cells only; erasing is by whole bank (MER1 / MER2 with STRT).
//
// An image in a bank is a host executable, as the firmware is built here.
// A bank that a new state folder starts with holds the build's own image:
// it is kept as a reference to the executable the device was started from
// (flash_origin.bin), since a build's executable with its debug sections is
// larger than a bank, and a start from a rebuilt executable takes it over
// as a programmer would write it. A bank written through the controller
// holds its bytes; a reset into it runs them.
#include "elf_image.h"
#include "model.h"

#include <chip/models.h>
#include <chip/reset.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <power_cut/power_cut.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chip {
namespace {

enum Origin : uint8_t { OriginNone = 0, OriginBuild = 1, OriginWritten = 2 };

struct OriginRecord {
    uint32_t magic;
    uint8_t origin[2];
    uint8_t reserved[2];
    uint64_t build_hash[2];  // load hash of the build's image a bank refers to
    char build_path[2][PATH_MAX];
};
constexpr uint32_t kOriginMagic = 0xF1A5B001u;

constexpr const char* kPowerOnVariable = "KIVO_SIM_POWER_ON";
constexpr const char* kSramProgramVariable = "KIVO_SIM_SRAM_PROGRAM";
// The descriptor of the bank image this process was started from: kept open
// through the exec that reads it, closed at the next.
constexpr const char* kImageFdVariable = "KIVO_SIM_FLASH_IMAGE_FD";

uint8_t* s_bank[2] = {nullptr, nullptr};  // physical banks, inverted
bool s_swap = false;                      // latched at the first access of this process
bool s_latched = false;
int64_t s_last_page = -1;  // physical bank * pages + page last programmed

OriginRecord& origins() {
    auto* r = reinterpret_cast<OriginRecord*>(persist_map("flash_origin.bin", sizeof(OriginRecord), 0, nullptr));
    if(r->magic != kOriginMagic) {
        memset(r, 0, sizeof(*r));
        r->magic = kOriginMagic;
    }
    return *r;
}

uint8_t* bank(int physical) {
    if(s_bank[physical]) return s_bank[physical];
    KernHostHeapScope host_heap;
    const std::string path = std::string(chip_state_folder()) + "/flash_bank" + std::to_string(physical + 1) + ".bin";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if(fd < 0) kern_host_abort(("chip: cannot open flash bank " + path).c_str());
    struct stat st {};
    fstat(fd, &st);
    if((size_t)st.st_size < CHIP_FLASH_BANK_SIZE && ftruncate(fd, CHIP_FLASH_BANK_SIZE) != 0) {
        kern_host_abort("chip: cannot size a flash bank");
    }
    void* data = mmap(nullptr, CHIP_FLASH_BANK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if(data == MAP_FAILED) kern_host_abort("chip: cannot map a flash bank");
    s_bank[physical] = static_cast<uint8_t*>(data);
    return s_bank[physical];
}

void latch() {
    if(s_latched) return;
    s_latched = true;
    s_swap = (flash_option_bytes() & CHIP_FLASH_OPTR_SWAP_BANK) != 0;
}

// The physical bank behind `address` and the offset in it; false outside
// the main flash.
bool locate(uint32_t address, int* physical, uint32_t* offset) {
    latch();
    if(address >= CHIP_FLASH_BASE && address - CHIP_FLASH_BASE < CHIP_FLASH_BANK_SIZE) {
        *physical = s_swap ? 1 : 0;
        *offset = address - CHIP_FLASH_BASE;
        return true;
    }
    if(address >= CHIP_FLASH_BANK2_BASE && address - CHIP_FLASH_BANK2_BASE < CHIP_FLASH_BANK_SIZE) {
        *physical = s_swap ? 0 : 1;
        *offset = address - CHIP_FLASH_BANK2_BASE;
        return true;
    }
    return false;
}

// A whole file, read-only; empty on failure.
std::vector<uint8_t> read_file(const std::string& path) {
    KernHostHeapScope host_heap;
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if(!f) return bytes;
    uint8_t buffer[1 << 16];
    size_t n;
    while((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}

// The bytes of a bank as the CPU reads them, up to the end of its ELF image
// (empty when the bank holds none).
std::vector<uint8_t> bank_image(int physical) {
    KernHostHeapScope host_heap;
    OriginRecord& r = origins();
    if(r.origin[physical] == OriginBuild) return read_file(r.build_path[physical]);
    const uint8_t* stored = bank(physical);
    // The header alone tells where the image's tables end.
    uint8_t head[64];
    for(size_t i = 0; i < sizeof(head); ++i) head[i] = uint8_t(~stored[i]);
    const size_t size = elf_image_size(head, CHIP_FLASH_BANK_SIZE);
    std::vector<uint8_t> image(size);
    for(size_t i = 0; i < size; ++i) image[i] = uint8_t(~stored[i]);
    return image;
}

std::string own_program() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if(n <= 0) return "";
    path[n] = 0;
    return path;
}

void refer_to_build(int physical, const std::string& path, uint64_t hash) {
    OriginRecord& r = origins();
    memset(bank(physical), 0, CHIP_FLASH_BANK_SIZE);  // stored inverted: erased
    madvise(bank(physical), CHIP_FLASH_BANK_SIZE, MADV_REMOVE);
    r.origin[physical] = OriginBuild;
    r.build_hash[physical] = hash;
    snprintf(r.build_path[physical], sizeof(r.build_path[physical]), "%s", path.c_str());
}

[[noreturn]] void no_image(int physical) {
    char text[160];
    snprintf(text, sizeof(text), "\r\nchip: flash bank %d holds no image to start; the device does not boot\r\n",
             physical + 1);
    kern_console_write(text, strlen(text));
    _exit(1);
}

}  // namespace

uint32_t flash_main_read32(uint32_t address, bool* mapped) {
    int physical;
    uint32_t offset;
    *mapped = locate(address, &physical, &offset) && offset + 4 <= CHIP_FLASH_BANK_SIZE;
    if(!*mapped) return 0;
    OriginRecord& r = origins();
    if(r.origin[physical] == OriginBuild) {
        // The build's image by reference: its bytes, erased beyond its end.
        uint32_t v = 0xFFFFFFFFu;
        if(FILE* f = fopen(r.build_path[physical], "rb")) {
            if(fseek(f, (long)offset, SEEK_SET) == 0) {
                uint8_t bytes[4];
                size_t n = fread(bytes, 1, 4, f);
                for(size_t i = 0; i < n; ++i) reinterpret_cast<uint8_t*>(&v)[i] = bytes[i];
            }
            fclose(f);
        }
        return v;
    }
    uint32_t v;
    memcpy(&v, bank(physical) + offset, 4);
    return ~v;
}

bool flash_main_contains(uint32_t address) {
    int physical;
    uint32_t offset;
    return locate(address, &physical, &offset);
}

uint32_t flash_main_program_quad(uint32_t address, const uint32_t words[4]) {
    int physical;
    uint32_t offset;
    if(!locate(address, &physical, &offset) || offset % 16 != 0) return CHIP_FLASH_SR_PGAERR;
    OriginRecord& r = origins();
    if(r.origin[physical] == OriginBuild) return CHIP_FLASH_SR_PROGERR;  // not erased
    uint8_t* cells = bank(physical) + offset;
    for(int i = 0; i < 16; ++i) {
        if(cells[i] != 0) return CHIP_FLASH_SR_PROGERR;  // stored inverted: 0 is erased
    }
    const int64_t page =
        int64_t(physical) * (CHIP_FLASH_BANK_SIZE / CHIP_FLASH_PAGE_SIZE) + offset / CHIP_FLASH_PAGE_SIZE;
    if(page != s_last_page) {
        power_cut_before_write(PowerCutWrite::Flash);
        s_last_page = page;
    }
    for(int i = 0; i < 4; ++i) {
        const uint32_t inverted = ~words[i];
        memcpy(cells + 4 * i, &inverted, 4);
    }
    r.origin[physical] = OriginWritten;
    return CHIP_FLASH_SR_EOP;
}

void flash_main_erase(bool upper) {
    latch();
    const int physical = (upper != s_swap) ? 1 : 0;
    power_cut_before_write(PowerCutWrite::Flash);
    memset(bank(physical), 0, CHIP_FLASH_BANK_SIZE);
    madvise(bank(physical), CHIP_FLASH_BANK_SIZE, MADV_REMOVE);
    origins().origin[physical] = OriginWritten;
    s_last_page = -1;
}

void flash_models_reset() {
    for(auto& b : s_bank) {
        if(b) munmap(b, CHIP_FLASH_BANK_SIZE);
        b = nullptr;
    }
    s_latched = false;
    s_swap = false;
    s_last_page = -1;
}

}  // namespace chip

using namespace chip;

const char* chip_power_on_program() {
    const char* v = getenv(kPowerOnVariable);
    return v && *v ? v : "/proc/self/exe";
}

void chip_flash_power_on() {
    if(getenv(kSramProgramVariable)) {
        // A program the firmware copied to RAM and branched to: not a reset.
        unsetenv(kSramProgramVariable);
        return;
    }
    if(const char* fd = getenv(kImageFdVariable)) {
        fcntl(atoi(fd), F_SETFD, FD_CLOEXEC);
        unsetenv(kImageFdVariable);
    }
    const std::string self = own_program();
    if(!getenv(kPowerOnVariable)) setenv(kPowerOnVariable, self.c_str(), 1);
    ChipGuard guard;
    latch();
    const int active = s_swap ? 1 : 0;
    OriginRecord& r = origins();
    // A bank image runs from an anonymous file, which only this link opens.
    const std::vector<uint8_t> own = read_file("/proc/self/exe");
    uint64_t own_hash = 0;
    const bool own_is_image = elf_image_load_hash(own.data(), own.size(), &own_hash);
    if(r.origin[active] == OriginNone || r.origin[active] == OriginBuild) {
        // A new state folder, or a bank that holds a build's image: the
        // executable started now is the build's image, as a programmer
        // would have written it.
        if(own_is_image && (r.origin[active] == OriginNone || r.build_hash[active] != own_hash ||
                            strcmp(r.build_path[active], self.c_str()) != 0)) {
            refer_to_build(active, self, own_hash);
        }
        return;
    }
    const std::vector<uint8_t> image = bank_image(active);
    uint64_t image_hash = 0;
    if(!elf_image_load_hash(image.data(), image.size(), &image_hash)) no_image(active);
    if(own_is_image && image_hash == own_hash) return;  // this is the image in the bank
    int fd = memfd_create("flash-image", MFD_CLOEXEC);
    size_t done = 0;
    while(fd >= 0 && done < image.size()) {
        ssize_t n = write(fd, image.data() + done, image.size() - done);
        if(n <= 0) break;
        done += size_t(n);
    }
    if(fd < 0 || done != image.size()) no_image(active);
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    std::vector<char> all = [] {
        std::vector<char> bytes;
        if(FILE* f = fopen("/proc/self/cmdline", "rb")) {
            char buffer[4096];
            size_t n;
            while((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
            fclose(f);
        }
        return bytes;
    }();
    std::vector<char*> argv;
    for(size_t pos = 0; pos < all.size(); pos += strlen(&all[pos]) + 1) argv.push_back(&all[pos]);
    argv.push_back(nullptr);
    // The descriptor must outlive the exec that reads it.
    fcntl(fd, F_SETFD, 0);
    setenv(kImageFdVariable, std::to_string(fd).c_str(), 1);
    execv(path, argv.data());
    no_image(active);
}

std::vector<ChipFlashBank> chip_flash_banks() {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    latch();
    std::vector<ChipFlashBank> banks(2);
    for(int physical = 0; physical < 2; ++physical) {
        ChipFlashBank& b = banks[physical];
        const uint8_t origin = origins().origin[physical];
        b.at_reset_vector = (physical == 1) == s_swap;
        b.after_next_reset = (physical == 1) == ((flash_option_bytes() & CHIP_FLASH_OPTR_SWAP_BANK) != 0);
        b.origin = origin == OriginBuild ? "build" : origin == OriginWritten ? "written" : "erased";
        const std::vector<uint8_t> image = bank_image(physical);
        b.image_bytes = image.size();
        if(!image.empty()) b.version = elf_image_section_text(image.data(), image.size(), ".kivo_version");
    }
    return banks;
}
