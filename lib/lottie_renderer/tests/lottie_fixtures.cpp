/*
 * Carries the generated test documents from the host's build tree to the card, and turns rendered
 * frames into PNG files. put_on_card walks the host folder, reads each file whole with host_bytes
 * and writes it under the same relative name on the card. For pictures, to_rgba drops the row
 * stride and undoes the premultiplied alpha, which gives the tightly packed rows that write_png
 * indexes and enlarges.
 */
#include "lottie_fixtures.h"

#include <lodepng.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef LOTTIE_FIXTURES_DIR
#error "LOTTIE_FIXTURES_DIR must name the generated fixtures"
#endif

namespace lottie_fixtures {

std::string host_bytes(const std::string& name) {
    std::ifstream file(std::string(LOTTIE_FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

bool put_on_card(Storage* storage) {
    bool ok = storage_simply_mkdir(storage, kCardFolder);
    namespace fs = std::filesystem;
    // The walk yields a folder before its contents, so the folder exists by the time files go into
    // it. A failure is kept in ok while the copying goes on.
    for(const auto& entry : fs::recursive_directory_iterator(LOTTIE_FIXTURES_DIR)) {
        std::string relative = fs::relative(entry.path(), LOTTIE_FIXTURES_DIR).string();
        std::string path = card_path(relative);
        if(entry.is_directory()) {
            ok = storage_simply_mkdir(storage, path.c_str()) && ok;
            continue;
        }
        std::string bytes = host_bytes(relative);
        File* file = storage_file_alloc(storage);
        bool written = storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
                       storage_file_write(file, bytes.data(), bytes.size()) == bytes.size();
        // The close runs even after a failed write, and its own failure counts too.
        written = storage_file_close(file) && written;
        storage_file_free(file);
        ok = written && ok;
    }
    return ok;
}

std::string card_path(const std::string& name) { return std::string(kCardFolder) + "/" + name; }

std::vector<uint8_t> to_rgba(const uint32_t* frame, uint32_t width, uint32_t height, uint32_t stride) {
    std::vector<uint8_t> out(size_t(width) * height * 4);
    for(uint32_t y = 0; y < height; ++y) {
        for(uint32_t x = 0; x < width; ++x) {
            uint32_t p = frame[size_t(y) * stride + x];
            uint8_t a = uint8_t(p >> 24);
            uint8_t* o = &out[(size_t(y) * width + x) * 4];
            for(int c = 0; c < 3; ++c) {
                uint32_t premultiplied = (p >> (16 - 8 * c)) & 0xFF;
                // Division with rounding: 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128. Alpha
                // 0 would divide by zero, and the cap covers a channel larger than its alpha.
                o[c] = a ? uint8_t(std::min<uint32_t>(255, (premultiplied * 255 + a / 2) / a)) : 0;
            }
            o[3] = a;
        }
    }
    return out;
}

void write_png(const std::string& path, const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
               uint32_t scale) {
    std::vector<uint8_t> big(size_t(width) * scale * height * scale * 4);
    for(uint32_t y = 0; y < height * scale; ++y)
        for(uint32_t x = 0; x < width * scale; ++x)
            for(int c = 0; c < 4; ++c)
                big[(size_t(y) * width * scale + x) * 4 + c] = rgba[(size_t(y / scale) * width + x / scale) * 4 + c];
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    lodepng_encode32_file(path.c_str(), big.data(), width * scale, height * scale);
}

}  // namespace lottie_fixtures
