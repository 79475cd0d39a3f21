// Not a test: the stream's encoding of raw screen frames (files as GET
// /api/screen gives them, base64 removed) beside a plain memcpy of the same
// bytes, on this host's CPU, for tools/bench_screen. Prints, per file, the
// raw and encoded lengths and the median time of each.
//
//     screen_encode_bench FRAME_FILE...   (3456 bytes: front, 6400: back)
#include <toolbox/rle.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kEncodedMax = 7000;
constexpr int kRounds = 101;
constexpr int kRepeats = 200;

template <typename F>
double median_ns(F&& run) {
    std::vector<double> samples;
    for(int r = 0; r < kRounds; ++r) {
        const auto start = Clock::now();
        for(int i = 0; i < kRepeats; ++i) run();
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRepeats);
    }
    std::nth_element(samples.begin(), samples.begin() + kRounds / 2, samples.end());
    return samples[kRounds / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if(argc < 2) {
        std::fprintf(stderr, "usage: %s FRAME_FILE...\n", argv[0]);
        return 2;
    }
    for(int a = 1; a < argc; ++a) {
        std::ifstream in(argv[a], std::ios::binary);
        std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if(raw.size() != 3456 && raw.size() != 6400) {
            std::fprintf(stderr, "%s: %zu bytes is no raw frame\n", argv[a], raw.size());
            return 1;
        }
        const size_t block = raw.size() == 3456 ? 3 : 2;
        std::vector<uint8_t> copy(raw.size()), encoded(kEncodedMax);
        size_t length = 0;
        volatile uint8_t sink = 0;
        const double copy_ns = median_ns([&] {
            std::memcpy(copy.data(), raw.data(), raw.size());
            sink = sink + copy[raw.size() / 2];
        });
        const double encode_ns = median_ns([&] {
            rle_compress(raw.data(), raw.size(), encoded.data(), encoded.size(), block, &length);
            sink = sink + encoded[0];
        });
        std::printf("%s raw %zu encoded %zu memcpy_ns %.1f encode_ns %.1f\n", argv[a], raw.size(), length, copy_ns,
                    encode_ns);
    }
    return 0;
}
