// The card model: an SD high-capacity card (CSD version 2) over an image
// file, answering the commands of the SD physical layer that the card host
// sends, with faults the bench injects.
#include <board/card.h>

#include <chip/reset.h>
#include <chip/sdmmc.h>

#include <kernel/host.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

extern char** environ;

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint32_t kRca = 0x0001;

enum State : uint32_t { Idle = 0, Ready = 1, Ident = 2, Standby = 3, Transfer = 4, Data = 5, Receive = 6 };

struct Card {
    std::mutex m;
    std::string path;
    int fd = -1;
    uint64_t blocks = 0;
    State state = Idle;
    bool app_cmd = false;
    uint32_t data_cmd = 0;  // the command whose data comes next
    uint64_t address = 0;   // block number of the next data block
};
// Reached from a constructor that runs before ordinary static objects exist.
Card& card() {
    static Card* c = [] {
        KernHostHeapScope host_heap;
        return new Card;
    }();
    return *c;
}
std::atomic<BoardCardFault> s_fault{BoardCardFault::None};
std::atomic<uint64_t> s_blocks_read{0}, s_blocks_written{0};

uint64_t image_size_option() {
    const char* v = getenv("KIVO_CARD_SIZE");
    return v && *v ? strtoull(v, nullptr, 0) : (1ull << 30);
}

std::string card_tool() {
    if(const char* v = getenv("KIVO_CARD_TOOL")) return v;
    // The firmware lives at <build>/targets/m47/src; the tool at <build>/bin.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if(n <= 0) return "kivo-card";
    self[n] = 0;
    std::string dir(self);
    for(int i = 0; i < 4 && dir.rfind('/') != std::string::npos; ++i) dir.erase(dir.rfind('/'));
    return dir + "/bin/kivo-card";
}

// Opens the image, making it first when there is none. Called with the lock.
bool open_image() {
    if(card().fd >= 0) return true;
    KernHostHeapScope host_heap;
    std::string path = card().path.empty() ? std::string(chip_state_folder()) + "/card.img" : card().path;
    struct stat st;
    if(stat(path.c_str(), &st) != 0 && !board_card_create_image(path, image_size_option())) return false;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if(fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "card: %s: %s\n", path.c_str(), strerror(errno));
        if(fd >= 0) close(fd);
        return false;
    }
    card().fd = fd;
    card().blocks = uint64_t(st.st_size) / kBlock;
    return true;
}

uint32_t card_status() { return uint32_t(card().state) << 9 | 1u << 8 | (card().app_cmd ? 1u << 5 : 0); }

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
    uint32_t c_size = uint32_t(card().blocks / 1024) - 1;
    r[0] = 0x400E0032u;
    r[1] = 0x5B590000u | (c_size >> 16 & 0x3Fu);
    r[2] = (c_size & 0xFFFFu) << 16 | 0x7F80u;
    r[3] = 0x0A400001u;
}

bool command(uint32_t index, uint32_t arg, uint32_t r[4]) {
    if(s_fault == BoardCardFault::Absent) return false;
    std::lock_guard<std::mutex> guard(card().m);
    bool app = card().app_cmd;
    card().app_cmd = false;
    if(app) {
        switch(index) {
        case 41:  // SD_SEND_OP_COND: ready, high capacity, 3.2-3.4 V
            if(!open_image()) return false;
            card().state = Ready;
            r[0] = 0x80000000u | (arg & 0x40000000u ? 0x40000000u : 0) | 0x00300000u;
            return true;
        case 6:  // SET_BUS_WIDTH
            r[0] = card_status();
            return true;
        case 13:  // SD_STATUS: 64 bytes
        case 51:  // SCR: 8 bytes
            r[0] = card_status();
            card().data_cmd = 100 + index;
            return true;
        default: break;
        }
    }
    switch(index) {
    case 0:
        card().state = Idle;
        return false;  // no response by definition
    case 8:  // SEND_IF_COND: echo the check pattern and voltage
        r[0] = arg & 0xFFFu;
        return true;
    case 55:
        card().app_cmd = true;
        r[0] = card_status();
        return true;
    case 2:
        if(card().state != Ready) return false;
        card().state = Ident;
        cid(r);
        return true;
    case 3:
        card().state = Standby;
        r[0] = kRca << 16 | 0x0500u;
        return true;
    case 9:
        csd(r);
        return true;
    case 7:
        card().state = (arg >> 16) == kRca ? Transfer : Standby;
        r[0] = card_status();
        return true;
    case 13:
    case 16:
        r[0] = card_status();
        return true;
    case 12:
        r[0] = card_status();
        if(card().state == Data || card().state == Receive) card().state = Transfer;
        return true;
    case 17: case 18: case 24: case 25:
        if(card().state != Transfer || arg >= card().blocks) {
            r[0] = card_status() | 1u << 31;  // OUT_OF_RANGE
            return true;
        }
        r[0] = card_status();
        card().data_cmd = index;
        card().address = arg;
        card().state = (index < 20) ? Data : Receive;
        return true;
    default: return false;  // CMD1 and the eMMC commands: an SD card stays silent
    }
}

bool read_data(uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(card().m);
    uint32_t cmd = card().data_cmd;
    if(cmd == 113 || cmd == 151) {
        memset(data, 0, size);
        if(cmd == 113 && size >= 16) data[8] = 0x02;  // speed class 4
        if(cmd == 151 && size >= 2) { data[0] = 0x02; data[1] = 0x35; }  // SD 3.0, 1 and 4 bits
        card().state = Transfer;
        return true;
    }
    if(s_fault == BoardCardFault::Read || (cmd != 17 && cmd != 18)) return false;
    if(cmd == 17) card().state = Transfer;
    if(card().address + size / kBlock > card().blocks) return false;
    ssize_t n = pread(card().fd, data, size, off_t(card().address * kBlock));
    card().address += size / kBlock;
    s_blocks_read += size / kBlock;
    return n == ssize_t(size);
}

bool write_data(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(card().m);
    uint32_t cmd = card().data_cmd;
    if(s_fault == BoardCardFault::Write || (cmd != 24 && cmd != 25)) return false;
    if(cmd == 24) card().state = Transfer;
    if(card().address + size / kBlock > card().blocks) return false;
    ssize_t n = pwrite(card().fd, data, size, off_t(card().address * kBlock));
    card().address += size / kBlock;
    s_blocks_written += size / kBlock;
    return n == ssize_t(size);
}

}  // namespace

bool board_card_create_image(const std::string& path, uint64_t size) {
    KernHostHeapScope host_heap;
    std::string tool = card_tool();
    std::string size_text = std::to_string(size);
    const char* argv[] = {tool.c_str(), "create", path.c_str(), "--size", size_text.c_str(), nullptr};
    pid_t pid;
    if(posix_spawn(&pid, tool.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        fprintf(stderr, "card: cannot run %s\n", tool.c_str());
        return false;
    }
    int status = 0;
    while(waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if(!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "card: %s create %s failed\n", tool.c_str(), path.c_str());
        unlink(path.c_str());
        return false;
    }
    return true;
}

void board_card_attach(const std::string& image_path) {
    {
        std::lock_guard<std::mutex> guard(card().m);
        KernHostHeapScope host_heap;
        card().path = image_path;
        card().state = Idle;
    }
    ChipSdCard card;
    card.command = command;
    card.read_data = read_data;
    card.write_data = write_data;
    // A high-speed card: data at up to 50 MHz.
    card.max_clock_hz = 50000000;
    card.data_delay_ms = [] { return s_fault == BoardCardFault::Slow ? kBoardCardSlowDelayMs : 0u; };
    KernHostHeapScope host_heap;
    chip_sdmmc_attach_card(std::move(card));
}

void board_card_detach() {
    chip_sdmmc_detach_card();
    std::lock_guard<std::mutex> guard(card().m);
    if(card().fd >= 0) close(card().fd);
    card().fd = -1;
    card().state = Idle;
}

void board_card_set_fault(BoardCardFault fault) { s_fault = fault; }
BoardCardFault board_card_fault() { return s_fault; }

uint64_t board_card_blocks_read() { return s_blocks_read; }
uint64_t board_card_blocks_written() { return s_blocks_written; }
