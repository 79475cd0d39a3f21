// The card models' common part (the image, faults, statistics, attaching)
// and the SD high-capacity card (CSD version 2) over the image, answering
// the commands of the SD physical layer that the card host sends.
#include "card_internal.h"

#include <chip/models.h>
#include <chip/reset.h>

#include <kernel/host.h>
#include <kernel/host_process.h>
#include <power_cut/power_cut.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <fcntl.h>

extern char** environ;

namespace board_card {

namespace {

struct Image {
    std::mutex m;
    std::string path;
    int fd = -1;
    uint64_t blocks = 0;
};
// Reached from a constructor that runs before ordinary static objects exist.
Image& image() {
    static Image* i = [] {
        KernHostHeapScope host_heap;
        return new Image;
    }();
    return *i;
}
std::atomic<BoardCardFault> s_fault{BoardCardFault::None};
// Blocks the card still takes before it refuses every write; -1: no limit.
std::atomic<int64_t> s_write_budget{-1};
std::atomic<uint64_t> s_blocks_read{0}, s_blocks_written{0};

uint64_t image_size_option() {
    const char* v = getenv("KIVO_CARD_SIZE");
    return v && *v ? strtoull(v, nullptr, 0) : (1ull << 30);
}

// The build tree the running executable belongs to: the nearest folder above it with
// bin/kivo-card (the firmware lives at <build>/targets/m47/src, test firmwares deeper).
std::string build_dir() {
    // The executable the device was started from: an image run from the
    // flash has no place in a build tree.
    std::string dir = chip_power_on_program();
    if(dir == "/proc/self/exe") {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if(n <= 0) return "";
        self[n] = 0;
        dir = self;
    }
    struct stat st;
    while(dir.rfind('/') != std::string::npos) {
        dir.erase(dir.rfind('/'));
        if(stat((dir + "/bin/kivo-card").c_str(), &st) == 0) return dir;
    }
    return "";
}

std::string card_tool() {
    if(const char* v = getenv("KIVO_CARD_TOOL")) return v;
    std::string build = build_dir();
    return build.empty() ? "kivo-card" : build + "/bin/kivo-card";
}

// What a new card holds on "/ext": the files the build makes for it under <build>/assets/ext
// (the GUI's animations, the desktop's transition mask, the focus-timer application's asset
// pack), or those of the folder KIVO_CARD_ASSETS names (empty: none).
std::string card_assets() {
    if(const char* v = getenv("KIVO_CARD_ASSETS")) return v;
    std::string build = build_dir();
    return build.empty() ? "" : build + "/assets/ext";
}

}  // namespace

std::mutex& lock() { return image().m; }

bool open_image() {
    Image& img = image();
    if(img.fd >= 0) return true;
    KernHostHeapScope host_heap;
    std::string path = img.path.empty() ? std::string(chip_state_folder()) + "/card.img" : img.path;
    struct stat st;
    if(stat(path.c_str(), &st) != 0) {
        if(!board_card_create_image(path, image_size_option())) return false;
        // A card without its assets still works; the firmware shows what it cannot load.
        board_card_put_assets(path);
    }
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if(fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "card: %s: %s\n", path.c_str(), strerror(errno));
        if(fd >= 0) close(fd);
        return false;
    }
    img.fd = fd;
    img.blocks = uint64_t(st.st_size) / kBlock;
    return true;
}

uint64_t image_blocks() { return image().blocks; }

BoardCardFault fault() { return s_fault; }

uint32_t data_delay_ms() { return s_fault == BoardCardFault::Slow ? kBoardCardSlowDelayMs : 0u; }

bool data_held() { return s_fault == BoardCardFault::Hold; }

bool read_blocks(uint64_t block, uint8_t* data, size_t size) {
    Image& img = image();
    if(s_fault == BoardCardFault::Read || img.fd < 0 || block + size / kBlock > img.blocks) return false;
    ssize_t n = pread(img.fd, data, size, off_t(block * kBlock));
    s_blocks_read += size / kBlock;
    return n == ssize_t(size);
}

bool write_blocks(uint64_t block, const uint8_t* data, size_t size) {
    Image& img = image();
    if(s_fault == BoardCardFault::Write || img.fd < 0 || block + size / kBlock > img.blocks) return false;
    for(int64_t left = s_write_budget.load(); left >= 0;) {
        // A transfer the budget cannot take whole is refused, and so is every one after it.
        const int64_t after = left >= int64_t(size / kBlock) ? left - int64_t(size / kBlock) : 0;
        if(s_write_budget.compare_exchange_weak(left, after)) {
            if(after == 0 && left < int64_t(size / kBlock)) return false;
            break;
        }
    }
    // One write call per block, in order (see card.h: a kill is a power cut
    // at a block boundary).
    for(size_t at = 0; at < size; at += kBlock) {
        power_cut_before_write(PowerCutWrite::Card);
        if(pwrite(img.fd, data + at, kBlock, off_t((block + at / kBlock) * kBlock)) != ssize_t(kBlock)) return false;
        ++s_blocks_written;
    }
    return true;
}

bool start_blocks(State& state, uint32_t& data_cmd, uint64_t& address, uint32_t index, uint32_t arg) {
    if(state != Transfer || arg >= image_blocks()) return false;
    data_cmd = index;
    address = arg;
    state = index < 20 ? Data : Receive;
    return true;
}

bool read_block_data(State& state, uint32_t data_cmd, uint64_t& address, uint8_t* data, size_t size) {
    if(data_cmd != 17 && data_cmd != 18) return false;
    if(data_cmd == 17) state = Transfer;
    bool ok = read_blocks(address, data, size);
    address += size / kBlock;
    return ok;
}

bool write_block_data(State& state, uint32_t data_cmd, uint64_t& address, const uint8_t* data, size_t size) {
    if(data_cmd != 24 && data_cmd != 25) return false;
    if(data_cmd == 24) state = Transfer;
    bool ok = write_blocks(address, data, size);
    address += size / kBlock;
    return ok;
}

void close_image() {
    Image& img = image();
    if(img.fd >= 0) close(img.fd);
    img.fd = -1;
}

void set_image_path(const std::string& path) {
    std::lock_guard<std::mutex> guard(image().m);
    KernHostHeapScope host_heap;
    image().path = path;
}

}  // namespace board_card

namespace {

using board_card::State;
using enum board_card::State;

constexpr uint32_t kRca = 0x0001;
constexpr uint32_t kDefaultSpeedHz = 25000000;
constexpr uint32_t kHighSpeedHz = 50000000;

// The SD card's own state; guarded by board_card::lock().
struct Sd {
    BoardCardOptions options;
    State state = Idle;
    bool app_cmd = false;
    uint32_t data_cmd = 0;    // the command whose data comes next
    uint32_t switch_arg = 0;  // of the pending CMD6
    uint64_t address = 0;     // block number of the next data block
    uint32_t bus_width = 1;
    bool high_speed = false;
};
Sd s_sd;

uint32_t card_status() { return uint32_t(s_sd.state) << 9 | 1u << 8 | (s_sd.app_cmd ? 1u << 5 : 0); }

// CID: manufacturer 0x1B, OEM "KV", product "KIVO1", revision 1.0, serial,
// made in March 2026 (bits 127..0 into RESP1..RESP4).
void cid(uint32_t r[4]) {
    r[0] = 0x1Bu << 24 | 'K' << 16 | 'V' << 8 | 'K';
    r[1] = uint32_t('I') << 24 | 'V' << 16 | 'O' << 8 | '1';
    r[2] = 0x10u << 24 | 0x00C0FFEEu >> 8;
    r[3] = (0xEEu << 24) | (26u << 12 | 3u << 8) | 1u;
}

// CSD version 2: C_SIZE (bits 69..48) = blocks / 1024 - 1.
void csd(uint32_t r[4]) {
    uint32_t c_size = uint32_t(board_card::image_blocks() / 1024) - 1;
    r[0] = 0x400E0032u;
    r[1] = 0x5B590000u | (c_size >> 16 & 0x3Fu);
    r[2] = (c_size & 0xFFFFu) << 16 | 0x7F80u;
    r[3] = 0x0A400001u;
}

bool command(uint32_t index, uint32_t arg, uint32_t r[4]) {
    if(board_card::fault() == BoardCardFault::Absent) return false;
    std::lock_guard<std::mutex> guard(board_card::lock());
    bool app = s_sd.app_cmd;
    s_sd.app_cmd = false;
    if(app) {
        switch(index) {
        case 41:  // SD_SEND_OP_COND: ready, high capacity, 3.2-3.4 V
            if(!board_card::open_image()) return false;
            s_sd.state = Ready;
            r[0] = 0x80000000u | (arg & 0x40000000u ? 0x40000000u : 0) | 0x00300000u;
            return true;
        case 6:  // SET_BUS_WIDTH: 0 one bit, 2 four bits
            if(s_sd.state != Transfer || (arg & 3u) == 1 || (arg & 3u) == 3) {
                r[0] = card_status() | 1u << 22;  // ILLEGAL_COMMAND
                return true;
            }
            s_sd.bus_width = (arg & 3u) == 2 ? 4 : 1;
            r[0] = card_status();
            return true;
        case 13:  // SD_STATUS: 64 bytes
        case 51:  // SCR: 8 bytes
            r[0] = card_status();
            s_sd.data_cmd = 100 + index;
            return true;
        default: break;
        }
    }
    switch(index) {
    case 0:
        s_sd.state = Idle;
        s_sd.bus_width = 1;
        s_sd.high_speed = false;
        return false;  // no response by definition
    case 8:            // SEND_IF_COND: echo the check pattern and voltage
        r[0] = arg & 0xFFFu;
        return true;
    case 55:
        s_sd.app_cmd = true;
        r[0] = card_status();
        return true;
    case 2:
        if(s_sd.state != Ready) return false;
        s_sd.state = Ident;
        cid(r);
        return true;
    case 3:
        s_sd.state = Standby;
        r[0] = kRca << 16 | 0x0500u;
        return true;
    case 9: csd(r); return true;
    case 7:
        s_sd.state = (arg >> 16) == kRca ? Transfer : Standby;
        r[0] = card_status();
        return true;
    case 6:  // SWITCH_FUNC: 64 bytes of switch status follow
        if(s_sd.state != Transfer) return false;
        r[0] = card_status();
        s_sd.data_cmd = 6;
        s_sd.switch_arg = arg;
        return true;
    case 13:
    case 16: r[0] = card_status(); return true;
    case 12:
        r[0] = card_status();
        if(s_sd.state == Data || s_sd.state == Receive) s_sd.state = Transfer;
        return true;
    case 17:
    case 18:
    case 24:
    case 25:
        if(!board_card::start_blocks(s_sd.state, s_sd.data_cmd, s_sd.address, index, arg)) {
            r[0] = card_status() | 1u << 31;  // OUT_OF_RANGE
            return true;
        }
        r[0] = card_status();
        return true;
    default: return false;  // CMD1 and the eMMC commands: an SD card stays silent
    }
}

// The switch status of CMD6: group 1 offers default and (when the card has
// it) high speed; in switch mode a high-speed request takes effect.
void switch_status(uint8_t* data) {
    const uint32_t want = s_sd.switch_arg & 0xFu;
    const bool can = want == 0 || want == 0xF || (want == 1 && s_sd.options.high_speed);
    data[0] = 0x00;
    data[1] = 0xC8;  // 200 mA
    data[12] = 0x80;
    data[13] = s_sd.options.high_speed ? 0x03 : 0x01;
    data[16] = uint8_t(can ? (want == 0xF ? (s_sd.high_speed ? 1 : 0) : want) : 0xF);
    data[17] = 0x01;
    if((s_sd.switch_arg & 0x80000000u) && can && want != 0xF) s_sd.high_speed = want == 1;
}

bool read_data(uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(board_card::lock());
    uint32_t cmd = s_sd.data_cmd;
    if(cmd == 113 || cmd == 151 || cmd == 6) {
        memset(data, 0, size);
        if(cmd == 113 && size >= 16) {
            data[8] = 0x02;                        // speed class 4
            if(s_sd.options.uhs) data[14] = 0x19;  // UHS speed grade 1, allocation unit 4 MiB
        }
        if(cmd == 151 && size >= 2) {
            data[0] = 0x02;
            data[1] = 0x35;
        }  // SD 3.0, 1 and 4 bits
        if(cmd == 6 && size >= 64) switch_status(data);
        s_sd.data_cmd = 0;
        s_sd.state = Transfer;
        return true;
    }
    return board_card::read_block_data(s_sd.state, cmd, s_sd.address, data, size);
}

bool write_data(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(board_card::lock());
    return board_card::write_block_data(s_sd.state, s_sd.data_cmd, s_sd.address, data, size);
}

// Data moves on the bus width the card was set to, at single data rate, no
// faster than its speed mode allows.
bool bus_ok(const ChipSdBus& bus) {
    std::lock_guard<std::mutex> guard(board_card::lock());
    return bus.width == s_sd.bus_width && !bus.ddr &&
           bus.clock_hz <= (s_sd.high_speed ? kHighSpeedHz : kDefaultSpeedHz);
}

ChipSdCard sd_card(const BoardCardOptions& options) {
    {
        std::lock_guard<std::mutex> guard(board_card::lock());
        s_sd = Sd{};
        s_sd.options = options;
    }
    ChipSdCard card;
    card.command = command;
    card.read_data = read_data;
    card.write_data = write_data;
    card.bus_ok = bus_ok;
    card.data_delay_ms = board_card::data_delay_ms;
    card.data_held = board_card::data_held;
    return card;
}

}  // namespace

namespace {

bool run_card_tool(const std::vector<std::string>& args) {
    std::string tool = board_card::card_tool();
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for(const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if(posix_spawn(&pid, tool.c_str(), nullptr, kern_spawn_attributes(), argv.data(), environ) != 0) {
        fprintf(stderr, "card: cannot run %s\n", tool.c_str());
        return false;
    }
    int status = 0;
    while(waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if(!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "card: %s %s %s failed\n", tool.c_str(), args[0].c_str(), args[1].c_str());
        return false;
    }
    return true;
}

}  // namespace

bool board_card_create_image(const std::string& path, uint64_t size) {
    KernHostHeapScope host_heap;
    if(!run_card_tool({"create", path, "--size", std::to_string(size)})) {
        unlink(path.c_str());
        return false;
    }
    return true;
}

bool board_card_put_assets(const std::string& path) {
    KernHostHeapScope host_heap;
    std::string assets = board_card::card_assets();
    struct stat st;
    if(assets.empty() || stat(assets.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    return run_card_tool({"put", path, assets, "/ext"});
}

BoardCardOptions board_card_options_from_env() {
    BoardCardOptions options;
    const char* kind = getenv("KIVO_CARD_KIND");
    if(!kind || !*kind || strcmp(kind, "sd") == 0) return options;
    if(strcmp(kind, "emmc") == 0) {
        options.kind = BoardCardKind::Emmc;
    } else {
        fprintf(stderr, "card: KIVO_CARD_KIND=%s is neither sd nor emmc; using an SD card\n", kind);
    }
    return options;
}

void board_card_attach(const std::string& image_path, const BoardCardOptions& options) {
    board_card::set_image_path(image_path);
    KernHostHeapScope host_heap;
    chip_sdmmc_attach_card(options.kind == BoardCardKind::Emmc ? board_card::emmc_card(options) : sd_card(options));
}

void board_card_detach() {
    chip_sdmmc_detach_card();
    std::lock_guard<std::mutex> guard(board_card::lock());
    board_card::close_image();
}

void board_card_set_fault(BoardCardFault fault) {
    board_card::s_fault = fault;
    if(fault == BoardCardFault::None) board_card::s_write_budget = -1;
}
void board_card_refuse_writes_after(uint64_t blocks) { board_card::s_write_budget = int64_t(blocks); }
BoardCardFault board_card_fault() { return board_card::s_fault; }

uint64_t board_card_blocks_read() { return board_card::s_blocks_read; }
uint64_t board_card_blocks_written() { return board_card::s_blocks_written; }
