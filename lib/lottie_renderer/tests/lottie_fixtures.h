// The generated Lottie fixtures (gen_lottie_fixtures.py) for tests: read
// from the build tree and put on a test card.
#pragma once

#include <storage.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lottie_fixtures {

// Where the fixtures are put on the card.
inline constexpr const char* kCardFolder = "/ext/lottie";

// The fixture's bytes from the build tree (empty when missing).
std::string host_bytes(const std::string& name);
// Copies every fixture (sub-folders too) under kCardFolder. Call it from a
// firmware thread; true when all were written.
bool put_on_card(Storage* storage);
// kCardFolder + "/" + name.
std::string card_path(const std::string& name);

// A frame as PNG-ready straight RGBA from premultiplied 0xAARRGGBB words
// (`stride` words a row).
std::vector<uint8_t> to_rgba(const uint32_t* frame, uint32_t width, uint32_t height, uint32_t stride);
void write_png(const std::string& path, const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
               uint32_t scale = 1);

}  // namespace lottie_fixtures
