// SAI1 block A as a master transmitter feeding the speaker amplifier.
//
// The block's bit clock comes from the same kernel clock as the CPU's, so
// it keeps device time, not host time: on every tick (the kernel's tick
// hook) the block moves on to that tick's instant, taking one 16-bit sample
// per frame from the DMA channel serving its request line, as many as the
// rate (kernel clock / (MCKDIV x 256)) gives since the block was enabled.
// The channel's half-transfer and transfer-complete interrupts therefore
// come at the ticks at which they would on the chip, and while device time
// stands still (the host holds the simulated CPU up) the block takes
// nothing: a firmware that refills the buffer in time on the chip does so
// here too, however loaded the host. When the host is quiet device time
// follows host time, so the sound comes at its rate in host time as well. A
// frame without data (no DMA, channel stopped) is an underrun: it plays
// silence, sets OVRUDR and is counted.
//
// Every playback (enable to disable) is recorded as a mono 16-bit WAV file
// in <state>/sai/, numbered on from the files already there. Samples are
// written as they are taken, under the chip lock, and the header is kept
// valid after every write: once the block is disabled its recording holds
// every frame played, and the file is well-formed even when the process
// ends in the middle. The folder keeps the latest recordings within the
// bytes <state>/sai-keep.txt states (written with 64 MiB when missing):
// older ones are removed as a new one starts or grows, and a playback whose
// recording alone would pass the limit is recorded up to it.
#include "model.h"

#include <chip/models.h>
#include <chip/reset.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chip {
namespace {

constexpr uint32_t kHeaderBytes = 44;

struct Sai {
    uint32_t gcr, acr1, acr2, afrcr, aslotr, aim, asr, pdmcr;
};
Sai s_sai;

// The playback under way; all of the model's state is under the chip lock.
struct Playback {
    bool running = false;
    KernTick start_tick = 0;  // device time of the enable
    uint32_t divider = 0;     // MCKDIV x 256; 0 without a kernel clock (the block stands still)
    uint64_t frames = 0;      // taken so far
    int fd = -1;              // the recording, -1 when not recorded
    uint32_t data_bytes = 0;
    uint64_t keep_bytes = 0;  // what the folder may hold, this recording included
};
Playback s_play;
// s_play.running for the tick hook's look without the lock: between
// playbacks the tick does not wait for the chip lock.
std::atomic<bool> s_playing{false};

struct Stats {
    uint64_t frames = 0;
    uint64_t underruns = 0;
    uint32_t playbacks = 0;
    std::string last_file;
    double rate_hz = 0;
};
Stats* s_stats = nullptr;
bool s_recording = true;
bool s_hooked = false;

Stats& stats() {
    if(!s_stats) {
        KernHostHeapScope host_heap;
        s_stats = new Stats();
    }
    return *s_stats;
}

uint32_t divider_of(uint32_t acr1) {
    uint32_t mckdiv = (acr1 & CHIP_SAI_ACR1_MCKDIV_MASK) >> CHIP_SAI_ACR1_MCKDIV_SHIFT;
    if(mckdiv == 0) mckdiv = 1;
    uint32_t sel = (rcc_register(CHIP_RCC_CCIPR2) & CHIP_RCC_CCIPR2_SAI1SEL_MASK) >> CHIP_RCC_CCIPR2_SAI1SEL_SHIFT;
    if(sel != CHIP_RCC_CCIPR2_SAI1SEL_PLL1P) return 0;  // no kernel clock
    return mckdiv * 256u;
}

// Frames due `ticks` milliseconds of device time after the enable.
uint64_t frames_due(uint64_t ticks, uint32_t divider) {
    return ticks * CHIP_SAI_KERNEL_CLOCK_HZ / ((uint64_t)divider * kKernTickHz);
}

void put_le(uint8_t* p, uint32_t v, int bytes) {
    for(int i = 0; i < bytes; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

bool write_all(int fd, const void* data, size_t size, off_t at) {
    const auto* p = static_cast<const uint8_t*>(data);
    while(size > 0) {
        ssize_t n = pwrite(fd, p, size, at);
        if(n <= 0) return false;
        p += n;
        size -= (size_t)n;
        at += n;
    }
    return true;
}

void write_header(int fd, uint32_t rate, uint32_t data_bytes) {
    uint8_t h[kHeaderBytes];
    memcpy(h, "RIFF", 4);
    put_le(h + 4, 36 + data_bytes, 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    put_le(h + 16, 16, 4);
    put_le(h + 20, 1, 2);  // PCM
    put_le(h + 22, 1, 2);  // mono: the block sends each sample to both slots
    put_le(h + 24, rate, 4);
    put_le(h + 28, rate * 2, 4);
    put_le(h + 32, 2, 2);
    put_le(h + 34, 16, 2);
    memcpy(h + 36, "data", 4);
    put_le(h + 40, data_bytes, 4);
    write_all(fd, h, sizeof(h), 0);
}

uint32_t header_rate(const Playback& p) { return p.divider ? (uint32_t)(CHIP_SAI_KERNEL_CLOCK_HZ / p.divider) : 0; }

std::string recordings_folder() { return std::string(chip_state_folder()) + "/sai"; }

constexpr uint64_t kDefaultKeepBytes = 64ull << 20;
constexpr const char* kKeepText =
    "# The audio interface model records every playback as sai/play-NNNN.wav\n"
    "# and keeps the latest recordings within this many bytes: older ones are\n"
    "# removed as a new one starts or grows, and one playback is recorded up to\n"
    "# the limit at most. 0 records nothing. Read at the start of each playback.\n";

// The limit sai-keep.txt states, the file written with the default when
// missing.
uint64_t keep_bytes() {
    std::string path = std::string(chip_state_folder()) + "/sai-keep.txt";
    uint64_t bytes = kDefaultKeepBytes;
    if(FILE* f = fopen(path.c_str(), "re")) {
        char line[256];
        while(fgets(line, sizeof(line), f)) {
            uint64_t n = 0;
            if(sscanf(line, "max_bytes %" SCNu64, &n) == 1) {
                bytes = n;
                break;
            }
        }
        fclose(f);
    } else if(FILE* out = fopen(path.c_str(), "wxe")) {
        fprintf(out, "%smax_bytes %" PRIu64 "\n", kKeepText, kDefaultKeepBytes);
        fclose(out);
    }
    return bytes;
}

// The recordings in the folder before the one under way, oldest first.
struct Kept {
    uint32_t number;
    uint64_t bytes;
};
std::vector<Kept>* s_kept = nullptr;
uint64_t s_kept_bytes = 0;

std::string recording_path(const std::string& folder, uint32_t number) {
    char name[32];
    snprintf(name, sizeof(name), "play-%04u.wav", number);
    return folder + "/" + name;
}

// Takes stock of the folder; returns the next free number.
uint32_t scan_recordings(const std::string& folder) {
    if(!s_kept) s_kept = new std::vector<Kept>();
    s_kept->clear();
    s_kept_bytes = 0;
    uint32_t next = 1;
    DIR* dir = opendir(folder.c_str());
    if(!dir) return next;
    while(dirent* e = readdir(dir)) {
        unsigned n = 0;
        std::string path = folder + "/" + e->d_name;
        if(sscanf(e->d_name, "play-%u", &n) != 1 || recording_path(folder, n) != path) continue;
        struct stat st {};
        if(stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        s_kept->push_back({n, (uint64_t)st.st_size});
        s_kept_bytes += (uint64_t)st.st_size;
        if(n >= next) next = n + 1;
    }
    closedir(dir);
    std::sort(s_kept->begin(), s_kept->end(), [](const Kept& a, const Kept& b) { return a.number < b.number; });
    return next;
}

// Removes the oldest recordings until the folder holds at most the limit
// with the one under way at `current` bytes; false when that one alone
// would pass it.
bool make_room(const Playback& p, uint64_t current) {
    if(s_kept_bytes + current <= p.keep_bytes) return true;
    KernHostHeapScope host_heap;
    std::string folder = recordings_folder();
    size_t removed = 0;
    while(removed < s_kept->size() && s_kept_bytes + current > p.keep_bytes) {
        const Kept& oldest = (*s_kept)[removed++];
        unlink(recording_path(folder, oldest.number).c_str());
        s_kept_bytes -= oldest.bytes;
    }
    s_kept->erase(s_kept->begin(), s_kept->begin() + (ptrdiff_t)removed);
    return current <= p.keep_bytes;
}

void open_recording(Playback& p) {
    KernHostHeapScope host_heap;
    std::string folder = recordings_folder();
    mkdir(folder.c_str(), 0755);
    p.keep_bytes = keep_bytes();
    uint32_t number = scan_recordings(folder);
    if(!make_room(p, kHeaderBytes)) return;
    std::string path = recording_path(folder, number);
    p.fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if(p.fd < 0) {
        fprintf(stderr, "sai: cannot write %s; this playback is not recorded\n", path.c_str());
        return;
    }
    write_header(p.fd, header_rate(p), 0);
    stats().last_file = path;
}

void record(Playback& p, const std::vector<int16_t>& samples) {
    if(p.fd < 0 || samples.empty()) return;
    size_t bytes = samples.size() * sizeof(int16_t);
    if(!make_room(p, kHeaderBytes + (uint64_t)p.data_bytes + bytes)) {
        fprintf(stderr,
                "sai: this playback's recording reached the %" PRIu64
                " bytes sai-keep.txt allows; the rest of it is not recorded\n",
                p.keep_bytes);
        close(p.fd);
        p.fd = -1;
        return;
    }
    if(!write_all(p.fd, samples.data(), bytes, kHeaderBytes + (off_t)p.data_bytes)) {
        fprintf(stderr, "sai: the recording could not be written; the rest of this playback is not recorded\n");
        close(p.fd);
        p.fd = -1;
        return;
    }
    p.data_bytes += (uint32_t)bytes;
    write_header(p.fd, header_rate(p), p.data_bytes);
}

// The tick hook: the block plays on to device time `tick`.
void on_tick(KernTick tick) {
    if(!s_playing.load(std::memory_order_acquire)) return;
    ChipGuard guard;
    Playback& p = s_play;
    if(!p.running || p.divider == 0) return;
    uint64_t due = frames_due((KernTick)(tick - p.start_tick), p.divider);
    if(due <= p.frames) return;
    static std::vector<int16_t>* samples = new std::vector<int16_t>();  // on the tick thread: host heap
    samples->clear();
    uint64_t underruns = 0;
    for(uint64_t i = p.frames; i < due; ++i) {
        uint32_t value = 0;
        bool fed = (s_sai.acr1 & CHIP_SAI_ACR1_DMAEN) && dma_take(CHIP_DMA_REQ_SAI1_A, &value);
        if(!fed) {
            s_sai.asr |= CHIP_SAI_ASR_OVRUDR;
            ++underruns;
            value = 0;
        }
        samples->push_back((int16_t)(uint16_t)value);
    }
    p.frames = due;
    record(p, *samples);
    Stats& s = stats();
    s.frames += samples->size();
    s.underruns += underruns;
}

// Called with the chip lock held, on whichever thread wrote the register.
void enable_changed(bool enabled) {
    Playback& p = s_play;
    if(!enabled) {
        if(p.fd >= 0) close(p.fd);
        p = Playback{};
        s_playing = false;
        kern_tick_keep(false);
        return;
    }
    if(!s_hooked) {
        s_hooked = true;
        kern_tick_hook_add(on_tick);
    }
    p = Playback{};
    p.running = true;
    p.start_tick = kern_tick_count();
    p.divider = divider_of(s_sai.acr1);
    Stats& s = stats();
    s.playbacks++;
    s.rate_hz = p.divider ? (double)CHIP_SAI_KERNEL_CLOCK_HZ / p.divider : 0;
    if(s_recording) open_recording(p);
    s_playing = true;
    // The sample clock runs with the CPU's: every tick takes samples.
    kern_tick_keep(true);
}

uint32_t sai_read(uint32_t offset) {
    switch(offset) {
    case CHIP_SAI_GCR: return s_sai.gcr;
    case CHIP_SAI_ACR1: return s_sai.acr1;
    case CHIP_SAI_ACR2: return s_sai.acr2 & ~CHIP_SAI_ACR2_FFLUSH;
    case CHIP_SAI_AFRCR: return s_sai.afrcr;
    case CHIP_SAI_ASLOTR: return s_sai.aslotr;
    case CHIP_SAI_AIM: return s_sai.aim;
    case CHIP_SAI_ASR: return s_sai.asr;
    case CHIP_SAI_PDMCR: return s_sai.pdmcr;
    default: return 0;
    }
}

void sai_write(uint32_t offset, uint32_t value) {
    bool enabled = s_sai.acr1 & CHIP_SAI_ACR1_SAIEN;
    switch(offset) {
    case CHIP_SAI_GCR: s_sai.gcr = value; break;
    case CHIP_SAI_ACR1:
        // Only the enable and DMA bits change while the block runs.
        if(enabled) {
            constexpr uint32_t kLive = CHIP_SAI_ACR1_SAIEN | CHIP_SAI_ACR1_DMAEN;
            value = (s_sai.acr1 & ~kLive) | (value & kLive);
        }
        s_sai.acr1 = value;
        if(enabled != (bool)(value & CHIP_SAI_ACR1_SAIEN)) enable_changed(!enabled);
        break;
    case CHIP_SAI_ACR2: s_sai.acr2 = value; break;
    case CHIP_SAI_AFRCR:
        if(!enabled) s_sai.afrcr = value;
        break;
    case CHIP_SAI_ASLOTR:
        if(!enabled) s_sai.aslotr = value;
        break;
    case CHIP_SAI_AIM: s_sai.aim = value; break;
    case CHIP_SAI_ACLRFR: s_sai.asr &= ~value; break;
    case CHIP_SAI_PDMCR: s_sai.pdmcr = value; break;
    default: break;
    }
}

}  // namespace

Peripheral sai_peripheral() { return {CHIP_SAI1_BASE, 0x400u, sai_read, sai_write}; }

void sai_models_reset() {
    if(s_sai.acr1 & CHIP_SAI_ACR1_SAIEN) enable_changed(false);
    s_sai = Sai{};
    KernHostHeapScope host_heap;
    stats() = Stats{};
}

}  // namespace chip

using namespace chip;

ChipSaiStats chip_sai_stats() {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    const Stats& m = stats();
    ChipSaiStats s;
    s.enabled = s_play.running;
    s.rate_hz = m.rate_hz;
    s.frames = m.frames;
    s.underruns = m.underruns;
    s.playbacks = m.playbacks;
    s.last_recording = m.last_file;
    return s;
}

std::vector<int16_t> chip_sai_read_recording(const std::string& path, uint32_t* rate_hz) {
    std::vector<int16_t> samples;
    FILE* f = fopen(path.c_str(), "rbe");
    if(!f) return samples;
    uint8_t h[44];
    if(fread(h, 1, sizeof(h), f) == sizeof(h) && memcmp(h, "RIFF", 4) == 0 && memcmp(h + 36, "data", 4) == 0) {
        uint32_t data_bytes =
            (uint32_t)h[40] | ((uint32_t)h[41] << 8) | ((uint32_t)h[42] << 16) | ((uint32_t)h[43] << 24);
        if(rate_hz)
            *rate_hz = (uint32_t)h[24] | ((uint32_t)h[25] << 8) | ((uint32_t)h[26] << 16) | ((uint32_t)h[27] << 24);
        samples.resize(data_bytes / 2);
        samples.resize(fread(samples.data(), 2, samples.size(), f));
    }
    fclose(f);
    return samples;
}

void chip_sai_set_recording(bool on) {
    ChipGuard guard;
    s_recording = on;
}
