// SAI1 block A as a master transmitter feeding the speaker amplifier.
//
// While the block is enabled a host thread plays the part of the bit
// clock: it takes one 16-bit sample per frame from the DMA channel serving
// the block's request line, at the rate the master-clock divider gives
// (kernel clock / (MCKDIV x 256)), so the channel's half-transfer and
// transfer-complete interrupts come at the pace they would on the chip.
// A frame without data (no DMA, channel stopped) is an underrun: it plays
// silence, sets OVRUDR and is counted.
//
// Every playback (enable to disable) is recorded as a mono 16-bit WAV file
// in <state>/sai/, numbered on from the files already there; the header is
// kept valid after every write, so the file is well-formed even when the
// process ends in the middle.
//
// The thread runs on host time. When it was held off for longer than a few
// milliseconds (a loaded host) it does not burst the missed frames into the
// DMA at once, which would look like a firmware that fell behind; the
// recording stays sample-exact, only later in wall time.
#include "model.h"

#include <chip/models.h>
#include <chip/reset.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace chip {
namespace {

using Clock = std::chrono::steady_clock;

// Frames are taken in slices of one millisecond; a gap of more than this
// many slices is dropped instead of caught up.
constexpr int64_t kMaxCatchUpMs = 8;

struct Sai {
    uint32_t gcr, acr1, acr2, afrcr, aslotr, aim, asr, pdmcr;
    uint64_t generation;  // counts enables; frames belong to one playback
};
Sai s_sai;

struct Playback {
    bool running = false;  // SAIEN as the clock thread sees it
    double rate_hz = 0;
    Clock::time_point anchor;
    uint64_t anchor_frames = 0;
    uint64_t frames = 0;  // of this playback
    FILE* wav = nullptr;
    uint32_t data_bytes = 0;
};

struct Stats {
    uint64_t frames = 0;
    uint64_t underruns = 0;
    uint32_t playbacks = 0;
    std::string last_file;
    double rate_hz = 0;
};

struct Model {
    std::mutex lock;  // the fields below; never held while taking the chip lock
    std::condition_variable wake;
    bool enabled = false;
    bool recording = true;
    bool thread_started = false;
    Stats stats;
};

Model& model() {
    static Model* m = [] {
        KernHostHeapScope host_heap;
        return new Model();
    }();
    return *m;
}

double rate_of(uint32_t acr1) {
    uint32_t mckdiv = (acr1 & CHIP_SAI_ACR1_MCKDIV_MASK) >> CHIP_SAI_ACR1_MCKDIV_SHIFT;
    if(mckdiv == 0) mckdiv = 1;
    uint32_t sel = (rcc_register(CHIP_RCC_CCIPR2) & CHIP_RCC_CCIPR2_SAI1SEL_MASK) >> CHIP_RCC_CCIPR2_SAI1SEL_SHIFT;
    if(sel != CHIP_RCC_CCIPR2_SAI1SEL_PLL1P) return 0;  // no kernel clock: the block stands still
    return (double)CHIP_SAI_KERNEL_CLOCK_HZ / (mckdiv * 256.0);
}

void put_le(uint8_t* p, uint32_t v, int bytes) {
    for(int i = 0; i < bytes; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

void write_header(FILE* f, uint32_t rate, uint32_t data_bytes) {
    uint8_t h[44];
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
    fseek(f, 0, SEEK_SET);
    fwrite(h, 1, sizeof(h), f);
    fseek(f, 0, SEEK_END);
}

std::string recordings_folder() { return std::string(chip_state_folder()) + "/sai"; }

// The next free number after the files already in the folder.
uint32_t next_file_number(const std::string& folder) {
    uint32_t next = 1;
    DIR* dir = opendir(folder.c_str());
    if(!dir) return next;
    while(dirent* e = readdir(dir)) {
        unsigned n = 0;
        if(sscanf(e->d_name, "play-%u.wav", &n) == 1 && n >= next) next = n + 1;
    }
    closedir(dir);
    return next;
}

void open_recording(Playback& p, Model& m) {
    std::string folder = recordings_folder();
    mkdir(folder.c_str(), 0755);
    char name[32];
    snprintf(name, sizeof(name), "play-%04u.wav", next_file_number(folder));
    std::string path = folder + "/" + name;
    p.wav = fopen(path.c_str(), "w+b");
    if(!p.wav) {
        fprintf(stderr, "sai: cannot write %s; this playback is not recorded\n", path.c_str());
        return;
    }
    write_header(p.wav, (uint32_t)p.rate_hz, 0);
    std::lock_guard guard(m.lock);
    m.stats.last_file = path;
}

void close_recording(Playback& p) {
    if(!p.wav) return;
    fclose(p.wav);
    p.wav = nullptr;
}

// Takes up to `count` frames of playback `generation` from the DMA under
// the chip lock; none once the block was disabled (or enabled again for
// another playback).
void take_frames(uint64_t generation, uint64_t count, std::vector<int16_t>& out, uint64_t* underruns) {
    ChipGuard guard;
    if(s_sai.generation != generation) return;
    for(uint64_t i = 0; i < count; ++i) {
        if(!(s_sai.acr1 & CHIP_SAI_ACR1_SAIEN)) return;  // disabled meanwhile: no more frames
        uint32_t value = 0;
        bool fed = (s_sai.acr1 & CHIP_SAI_ACR1_DMAEN) && dma_take(CHIP_DMA_REQ_SAI1_A, &value);
        if(!fed) {
            s_sai.asr |= CHIP_SAI_ASR_OVRUDR;
            ++*underruns;
            value = 0;
        }
        out.push_back((int16_t)(uint16_t)value);
    }
}

void clock_thread() {
    kern_host_thread_realtime();
    Model& m = model();
    Playback p;
    uint64_t generation = 0;
    std::vector<int16_t> samples;
    for(;;) {
        if(!p.running) {
            std::unique_lock guard(m.lock);
            m.wake.wait(guard, [&] { return m.enabled; });
        }
        bool enabled;
        uint64_t now_generation;
        double rate;
        {
            ChipGuard chip_guard;
            enabled = s_sai.acr1 & CHIP_SAI_ACR1_SAIEN;
            now_generation = s_sai.generation;
            rate = rate_of(s_sai.acr1);
        }
        if(p.running && (!enabled || now_generation != generation)) {
            // The block was disabled (and maybe enabled again): this playback ends.
            p.running = false;
            close_recording(p);
            continue;
        }
        if(!p.running) {
            if(!enabled) continue;
            p = Playback{};
            p.running = true;
            generation = now_generation;
            p.rate_hz = rate;
            p.anchor = Clock::now();
            bool record;
            {
                std::lock_guard guard(m.lock);
                m.stats.playbacks++;
                m.stats.rate_hz = p.rate_hz;
                record = m.recording;
            }
            if(record) open_recording(p, m);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if(p.rate_hz <= 0) continue;
        auto now = Clock::now();
        double elapsed = std::chrono::duration<double>(now - p.anchor).count();
        uint64_t due = p.anchor_frames + (uint64_t)(elapsed * p.rate_hz);
        uint64_t slice = (uint64_t)(p.rate_hz / 1000.0) + 1;
        if(due > p.frames + slice * kMaxCatchUpMs) {
            // Held off: go on from here, one slice late in wall time.
            p.anchor = now;
            p.anchor_frames = p.frames + slice;
            due = p.anchor_frames;
        }
        if(due <= p.frames) continue;
        samples.clear();
        uint64_t underruns = 0;
        take_frames(generation, due - p.frames, samples, &underruns);
        p.frames += samples.size();
        if(p.wav && !samples.empty()) {
            fwrite(samples.data(), sizeof(int16_t), samples.size(), p.wav);
            p.data_bytes += (uint32_t)(samples.size() * sizeof(int16_t));
            write_header(p.wav, (uint32_t)p.rate_hz, p.data_bytes);
            fflush(p.wav);
        }
        std::lock_guard guard(m.lock);
        m.stats.frames += samples.size();
        m.stats.underruns += underruns;
    }
}

// Called with the chip lock held: only notes the change for the thread.
void enable_changed(bool enabled) {
    Model& m = model();
    std::lock_guard guard(m.lock);
    m.enabled = enabled;
    if(!m.thread_started && enabled) {
        m.thread_started = true;
        KernHostHeapScope host_heap;
        std::thread(clock_thread).detach();
    }
    m.wake.notify_all();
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
        if(!enabled && (value & CHIP_SAI_ACR1_SAIEN)) s_sai.generation++;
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
    uint64_t generation = s_sai.generation;
    s_sai = Sai{};
    s_sai.generation = generation;
    Model& m = model();
    std::lock_guard guard(m.lock);
    m.stats = Stats{};
}

}  // namespace chip

using namespace chip;

ChipSaiStats chip_sai_stats() {
    Model& m = model();
    std::lock_guard guard(m.lock);
    ChipSaiStats s;
    s.enabled = m.enabled;
    s.rate_hz = m.stats.rate_hz;
    s.frames = m.stats.frames;
    s.underruns = m.stats.underruns;
    s.playbacks = m.stats.playbacks;
    s.last_recording = m.stats.last_file;
    return s;
}

std::vector<int16_t> chip_sai_read_recording(const std::string& path, uint32_t* rate_hz) {
    std::vector<int16_t> samples;
    FILE* f = fopen(path.c_str(), "rb");
    if(!f) return samples;
    uint8_t h[44];
    if(fread(h, 1, sizeof(h), f) == sizeof(h) && memcmp(h, "RIFF", 4) == 0 && memcmp(h + 36, "data", 4) == 0) {
        uint32_t data_bytes = (uint32_t)h[40] | ((uint32_t)h[41] << 8) | ((uint32_t)h[42] << 16) | ((uint32_t)h[43] << 24);
        if(rate_hz) *rate_hz = (uint32_t)h[24] | ((uint32_t)h[25] << 8) | ((uint32_t)h[26] << 16) | ((uint32_t)h[27] << 24);
        samples.resize(data_bytes / 2);
        samples.resize(fread(samples.data(), 2, samples.size(), f));
    }
    fclose(f);
    return samples;
}

void chip_sai_set_recording(bool on) {
    Model& m = model();
    std::lock_guard guard(m.lock);
    m.recording = on;
}
