// Not a test: link throughput and latency against the real co-processor
// simulator, beside a plain host baseline measured in the same run.
//
//   intercom_link_bench [frames]      (default 2000 frames each way)
//
// The device side is this process: the hardware layer over the chip models,
// the board's co-processor port with a spawned simulator, and the service
// "intercom". Figures:
//   - device -> simulator: full 1019-byte frames on Debug (9) sent with
//     intercom_tx, rate from the simulator's first/last frame times (stats);
//   - simulator -> device: the simulator's "bulk 9 N", rate from the first
//     to the last receive callback on the device;
//   - latency: one frame, from the moment its packet came off the link
//     socket on the device side to the Debug receive callback (median of 50);
//   - baseline: the same packets (3-byte header + 1024 bytes) over a bare
//     socket pair between two host threads, and the one-packet latency there.
#include "intercom.h"

#include <board/coprocessor.h>

#include <zelk/core/base.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>
#include <zelk_hal.h>

#include <chip/models.h>

#include "runtime_test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kPacket = 3 + 1024;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<long long> s_received{0};
std::atomic<long long> s_first_ns{0}, s_last_ns{0};

void on_debug(const uint8_t*, size_t, void*) {
    long long t = now_ns();
    if(s_received.fetch_add(1) == 0) s_first_ns = t;
    s_last_ns = t;
}

std::vector<std::string> control(const std::string& line) {
    std::vector<std::string> lines;
    std::string error;
    if(!board_coprocessor_control(line, &lines, &error, 120000)) {
        fprintf(stderr, "simulator: %s: %s\n", line.c_str(), error.c_str());
        exit(1);
    }
    return lines;
}

// From "Debug: rx N frames B bytes first X last Y us, tx ...".
bool debug_rx_times(long long* frames, long long* first_us, long long* last_us) {
    static const std::regex kLine(R"(^Debug: rx (\d+) frames \d+ bytes first (\d+) last (\d+) us)");
    for(const auto& line : control("stats")) {
        std::smatch m;
        if(std::regex_search(line, m, kLine)) {
            *frames = std::stoll(m[1]);
            *first_us = std::stoll(m[2]);
            *last_us = std::stoll(m[3]);
            return true;
        }
    }
    return false;
}

struct Baseline {
    double frames_per_s;
    double latency_us;
};

Baseline socketpair_baseline(long long frames) {
    int sv[2];
    if(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    std::vector<char> packet(kPacket, 0x5A);
    long long start = 0, end = 0;
    std::thread reader([&] {
        std::vector<char> buffer(kPacket);
        for(long long i = 0; i < frames; ++i) {
            size_t got = 0;
            while(got < kPacket) got += (size_t)read(sv[1], buffer.data() + got, kPacket - got);
        }
        end = now_ns();
    });
    start = now_ns();
    for(long long i = 0; i < frames; ++i) {
        if(write(sv[0], packet.data(), kPacket) != (ssize_t)kPacket) abort();
    }
    reader.join();
    // One packet at a time, the receiver waiting.
    std::vector<long long> samples;
    for(int i = 0; i < 50; ++i) {
        std::atomic<long long> got_at{0};
        std::thread r([&] {
            std::vector<char> buffer(kPacket);
            size_t got = 0;
            while(got < kPacket) got += (size_t)read(sv[1], buffer.data() + got, kPacket - got);
            got_at = now_ns();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        long long sent_at = now_ns();
        if(write(sv[0], packet.data(), kPacket) != (ssize_t)kPacket) abort();
        r.join();
        samples.push_back(got_at - sent_at);
    }
    close(sv[0]);
    close(sv[1]);
    std::sort(samples.begin(), samples.end());
    return {frames * 1e9 / (double)(end - start), samples[samples.size() / 2] / 1000.0};
}

}  // namespace

int main(int argc, char** argv) {
    const long long frames = argc > 1 ? atoll(argv[1]) : 2000;
    char folder[] = "/tmp/intercom_link_bench_XXXXXX";
    if(!mkdtemp(folder)) return 1;
    chip_set_state_folder(folder);
    chip_set_reset_handler([] {});
    runtime_test::start();
    BoardCoprocessorConfig config;
    config.simulator = INTERCOM_BENCH_SIMULATOR;
    config.state_folder = folder;
    board_coprocessor_start(config);

    Intercom* intercom = nullptr;
    IntercomChannel* debug = nullptr;
    kernel_test::run_in_task([&] {
        zelk_hal_init_early();
        zelk_hal_init();
        zelk_thread_start(zelk_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
        intercom = static_cast<Intercom*>(zelk_record_open(RECORD_INTERCOM));
        debug = intercom_channel_open(intercom, IntercomChannelIdDebug, on_debug, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    control("trace off");

    // Device -> simulator.
    control("stats reset");
    std::vector<uint8_t> payload(1019, 0x33);
    kernel_test::run_in_task([&] {
        for(long long i = 0; i < frames; ++i) intercom_tx(debug, payload.data(), payload.size(), ZelkWaitForever);
    });
    long long rx_frames = 0, first_us = 0, last_us = 0;
    for(int i = 0; i < 200 && (!debug_rx_times(&rx_frames, &first_us, &last_us) || rx_frames < frames); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double up = last_us > first_us ? (rx_frames - 1) * 1e6 / (double)(last_us - first_us) : 0;

    // Simulator -> device.
    s_received = 0;
    std::vector<std::string> bulk = control("bulk 9 " + std::to_string(frames));
    for(int i = 0; i < 500 && s_received < frames; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long long got = s_received.load();
    const double down = s_last_ns > s_first_ns ? (got - 1) * 1e9 / (double)(s_last_ns - s_first_ns) : 0;

    // Latency of one frame.
    std::vector<long long> samples;
    for(int i = 0; i < 50; ++i) {
        long long before = s_received.load();
        control("send 9 01");
        for(int w = 0; w < 1000 && s_received.load() == before; ++w)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        samples.push_back(s_last_ns.load() - board_coprocessor_last_data_ns());
    }
    std::sort(samples.begin(), samples.end());
    const double latency = samples[samples.size() / 2] / 1000.0;

    Baseline base = socketpair_baseline(frames);
    printf("link throughput device->simulator: %.0f frames/s (%lld of %lld frames)\n", up, rx_frames, frames);
    printf("link throughput simulator->device: %.0f frames/s (%lld of %lld frames; simulator: %s)\n", down, got, frames,
           bulk.empty() ? "?" : bulk[0].c_str());
    printf("link latency socket->callback:     %.1f us (median of 50)\n", latency);
    printf("baseline socketpair:               %.0f frames/s, %.1f us per packet\n", base.frames_per_s,
           base.latency_us);
    printf("ratios (baseline / link):          device->sim %.1f, sim->device %.1f, latency %.1f\n",
           up > 0 ? base.frames_per_s / up : 0.0, down > 0 ? base.frames_per_s / down : 0.0,
           base.latency_us > 0 ? latency / base.latency_us : 0.0);
    printf("wire figure at 11.25 Mbaud:        %.0f frames/s\n", 11250000.0 / 10 / 1024);
    fflush(stdout);
    _Exit(0);
}
