// The decompressing streams on memory: streams made by gzip and by the
// heatshrink tool come back byte for byte, bad and short streams fail.
#include "compress.h"

#include "kernel_test_support.h"
#include "runtime_test_support.h"
#include "tar_test_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tar_test;

// Compressed input kept in memory. Its address goes to the decoder as the callback context, so it
// must outlive the decoder, and pos carries over from one callback to the next.
struct MemoryInput {
    std::string bytes;
    size_t pos = 0;
    size_t piece = 1000;  // bytes per callback
    // Makes callbacks return -1 without touching the bytes, in place of a read error.
    bool fail = false;
    static int32_t read(void* context, uint8_t* buffer, size_t size) {
        auto* in = static_cast<MemoryInput*>(context);
        if(in->fail) return -1;
        // The smallest of the caller's room, the piece limit and what is left: with room for 512,
        // a piece of 777 and 300 bytes left, it hands out 300. As n never exceeds the rest, pos
        // cannot pass the end and the subtraction cannot wrap; once the input is used up the
        // result is 0, not an error.
        size_t n = std::min({size, in->piece, in->bytes.size() - in->pos});
        memcpy(buffer, in->bytes.data() + in->pos, n);
        in->pos += n;
        return int32_t(n);
    }
};

class CompressTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
    TempDir dir;
    // Far longer than the chunks the tests read: even at 8192 bytes a read, 150000 bytes take 19
    // reads, so decoder state has to survive from one read to the next.
    const std::string original = sample_bytes(150000, 3);

    std::string gzip(const std::string& level) {
        write_host(dir.path() / "in", original);
        // With -n gzip stores no file name or time, which leaves a header of exactly 10 bytes; the
        // truncation test cuts right behind it.
        RunResult r = run(std::string(GZIP) + " -c -n " + level + " " + (dir.path() / "in").string() + " > " +
                          (dir.path() / "in.gz").string());
        // EXPECT rather than ASSERT, because ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_EQ(r.status, 0) << r.out;
        return read_host(dir.path() / "in.gz");
    }
    // The tool's output goes to the decoder as it is, so a test must repeat the same window and
    // lookahead in the decoder's config.
    std::string heatshrink(int window, int lookahead) {
        write_host(dir.path() / "in", original);
        RunResult r =
            run(std::string(HEATSHRINK_TOOL) + " -e -w " + std::to_string(window) + " -l " + std::to_string(lookahead) +
                " " + (dir.path() / "in").string() + " " + (dir.path() / "in.hs").string());
        EXPECT_EQ(r.status, 0) << r.out;
        return read_host(dir.path() / "in.hs");
    }
};

// Reads `total` bytes in reads of `chunk`; the bytes of the successful reads.
std::string read_all(CompressStreamDecoder* d, size_t total, size_t chunk, bool* all_ok) {
    std::string out;
    std::vector<uint8_t> buffer(chunk);
    *all_ok = true;
    while(out.size() < total) {
        // The last read is cut to what is missing: 150000 bytes in chunks of 4000 are 37 full
        // reads and one of 2000. Asking for a full chunk there would run past the end and fail a
        // good stream.
        size_t n = std::min(chunk, total - out.size());
        // The bytes of a failed read are dropped, even if part of the chunk was filled, so the
        // result holds whole successful chunks only.
        if(!compress_stream_decoder_read(d, buffer.data(), n)) {
            *all_ok = false;
            break;
        }
        out.append(reinterpret_cast<char*>(buffer.data()), n);
    }
    return out;
}

struct HeatshrinkSetting {
    uint16_t window;
    uint16_t lookahead;
    uint16_t input_buffer;
};

TEST_F(CompressTest, HeatshrinkStreamsOfTheToolInflateForEverySetting) {
    // The package's encoder does not finish with a 15-bit window, so 14 is
    // the widest setting it can make for us.
    // clang-format off
    const HeatshrinkSetting settings[] = {
        {4, 3, 16384}, {8, 4, 16384}, {10, 5, 512}, {11, 4, 16384}, {12, 8, 100}, {13, 6, 16384}, {14, 4, 16384}, {14, 13, 4096},
    };
    // clang-format on
    for(const HeatshrinkSetting& s : settings) {
        MemoryInput input{heatshrink(s.window, s.lookahead)};
        input.piece = 777;
        std::string decoded;
        // Both start at the value that fails the test, so a decoder that could not be made, which
        // leaves the task early, is reported by the checks below.
        bool ok = false, past_end = true;
        // The lambda writes to locals by reference and they are checked right after, so this
        // relies on the task having finished when the call returns.
        kernel_test::run_in_task([&] {
            CompressConfigHeatshrink config{s.window, s.lookahead, s.input_buffer};
            CompressStreamDecoder* d =
                compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, MemoryInput::read, &input);
            if(!d) return;
            decoded = read_all(d, original.size(), 4000, &ok);
            uint8_t extra[16];
            // All of the original has been read by now, so asking for more must fail rather than
            // return made-up bytes.
            past_end = compress_stream_decoder_read(d, extra, sizeof extra);
            compress_stream_decoder_free(d);
        });
        std::string label = "-w " + std::to_string(s.window) + " -l " + std::to_string(s.lookahead);
        EXPECT_TRUE(ok) << label;
        // Compared inside EXPECT_TRUE so that a mismatch prints the decoded length and not two
        // strings of 150000 bytes.
        EXPECT_TRUE(decoded == original) << label << ": " << decoded.size() << " bytes";
        EXPECT_FALSE(past_end) << label;
    }
}

TEST_F(CompressTest, GzipStreamsOfGzipInflateAtEveryLevel) {
    for(const char* level : {"-1", "-6", "-9"}) {
        MemoryInput input{gzip(level)};
        std::string decoded;
        bool ok = false, past_end = true;
        kernel_test::run_in_task([&] {
            CompressStreamDecoder* d =
                compress_stream_decoder_alloc(CompressTypeGzip, nullptr, MemoryInput::read, &input);
            if(!d) return;
            decoded = read_all(d, original.size(), 3000, &ok);
            uint8_t extra[1];
            // One byte is the smallest possible overrun; the checksum and length that end a gzip
            // stream must not come out as data.
            past_end = compress_stream_decoder_read(d, extra, 1);
            compress_stream_decoder_free(d);
        });
        EXPECT_TRUE(ok) << level;
        EXPECT_TRUE(decoded == original) << level;
        EXPECT_FALSE(past_end) << level;
    }
}

// A stream cut short must fail the read that runs into the cut: the chunk
// is never reported whole with stale bytes in its tail.
TEST_F(CompressTest, TruncatedStreamsFailTheShortChunk) {
    struct Case {
        CompressType type;
        std::string stream;
    };
    std::vector<Case> cases = {{CompressTypeGzip, gzip("-6")}, {CompressTypeHeatshrink, heatshrink(8, 4)}};
    for(Case& c : cases) {
        // The cuts leave just the gzip header, half the stream, and all but the last 200 bytes.
        // Those 200 exceed gzip's 8-byte trailer, so compressed data is missing too. The stream
        // must be longer than 200 bytes, or the subtraction would wrap.
        for(size_t keep : {size_t(10), c.stream.size() / 2, c.stream.size() - 200}) {
            MemoryInput input{c.stream.substr(0, keep)};
            bool ok = true;
            std::string decoded;
            kernel_test::run_in_task([&] {
                // Must match the heatshrink(8, 4) stream made above.
                CompressConfigHeatshrink config{8, 4, 16384};
                CompressStreamDecoder* d = compress_stream_decoder_alloc(c.type, &config, MemoryInput::read, &input);
                if(!d) return;
                decoded = read_all(d, original.size(), 8192, &ok);
                compress_stream_decoder_free(d);
            });
            EXPECT_FALSE(ok) << "type " << c.type << " cut at " << keep;
            // What did come back is a true prefix.
            EXPECT_EQ(decoded, original.substr(0, decoded.size())) << "type " << c.type << " cut at " << keep;
        }
    }
}

TEST_F(CompressTest, BadGzipAndFailingInputAreErrors) {
    std::string not_gzip = original.substr(0, 5000);
    std::string corrupt = gzip("-6");
    // XOR with a nonzero value changes each of these 200 bytes, and starting at 100 leaves the
    // header intact, so the error has to be found in the body.
    for(size_t i = 100; i < 300; i++) corrupt[i] = char(corrupt[i] ^ 0x5A);
    struct Case {
        const char* name;
        std::string stream;
        bool failing_input;
    };
    const Case cases[] = {
        {"not gzip", not_gzip, false}, {"corrupt body", corrupt, false}, {"input error", corrupt, true}};
    for(const Case& c : cases) {
        MemoryInput input{c.stream};
        input.fail = c.failing_input;
        bool ok = true;
        std::string decoded;
        kernel_test::run_in_task([&] {
            CompressStreamDecoder* d =
                compress_stream_decoder_alloc(CompressTypeGzip, nullptr, MemoryInput::read, &input);
            if(!d) return;
            decoded = read_all(d, original.size(), 8192, &ok);
            compress_stream_decoder_free(d);
        });
        EXPECT_FALSE(ok) << c.name;
    }
}

TEST_F(CompressTest, HeatshrinkSettingsOutsideTheDecodersRangeGiveNoDecoder) {
    // In order: window 0, window below 4, window above 15, lookahead not below the window,
    // lookahead below 3, and an input buffer of no bytes.
    const HeatshrinkSetting settings[] = {{0, 4, 16384}, {3, 2, 16384}, {16, 4, 16384},
                                          {8, 8, 16384}, {8, 2, 16384}, {8, 4, 0}};
    for(const HeatshrinkSetting& s : settings) {
        MemoryInput input{"x"};
        bool refused = false;
        kernel_test::run_in_task([&] {
            CompressConfigHeatshrink config{s.window, s.lookahead, s.input_buffer};
            CompressStreamDecoder* d =
                compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, MemoryInput::read, &input);
            refused = d == nullptr;
            if(d) compress_stream_decoder_free(d);
        });
        EXPECT_TRUE(refused) << s.window << "/" << s.lookahead << "/" << s.input_buffer;
    }
}

TEST_F(CompressTest, SeekSkipsForwardAndResetStartsAgain) {
    std::vector<std::pair<CompressType, std::string>> cases = {{CompressTypeGzip, gzip("-6")},
                                                               {CompressTypeHeatshrink, heatshrink(10, 4)}};
    for(auto& [type, stream] : cases) {
        MemoryInput input{stream};
        std::string after_seek, after_reset;
        size_t tell_after_seek = 0;
        kernel_test::run_in_task([&] {
            CompressConfigHeatshrink config{10, 4, 16384};
            CompressStreamDecoder* d = compress_stream_decoder_alloc(type, &config, MemoryInput::read, &input);
            if(!d) return;
            uint8_t buffer[100];
            compress_stream_decoder_read(d, buffer, 50);
            // The target counts decompressed bytes from the start of the stream, not from the 50
            // already read. If either call fails, after_seek stays empty and the comparison below
            // fails.
            if(compress_stream_decoder_seek(d, 70000) && compress_stream_decoder_read(d, buffer, 100))
                after_seek.assign(reinterpret_cast<char*>(buffer), 100);
            tell_after_seek = compress_stream_decoder_tell(d);
            // The decoder cannot rewind its source, so the input goes back to its start before the
            // reset; otherwise decoding would restart in the middle of the stream.
            input.pos = 0;
            if(compress_stream_decoder_reset(d) && compress_stream_decoder_read(d, buffer, 100))
                after_reset.assign(reinterpret_cast<char*>(buffer), 100);
            compress_stream_decoder_free(d);
        });
        EXPECT_EQ(after_seek, original.substr(70000, 100)) << type;
        // 70000 from the seek plus the 100 bytes read after it.
        EXPECT_EQ(tell_after_seek, 70100u) << type;
        EXPECT_EQ(after_reset, original.substr(0, 100)) << type;
    }
}

}  // namespace
