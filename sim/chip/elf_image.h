// Host executables as the chip models hold them: a program in SRAM behind
// its two vector words, a firmware image in a flash bank. Plain readers of
// a 64-bit ELF image in memory; every offset is checked against the bytes
// there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace chip {

// The size of the ELF image at `image` (at most `limit` bytes), from the
// furthest of its program and section header tables; 0 when it is none.
size_t elf_image_size(const uint8_t* image, size_t limit);

// A hash of what the loader maps (the file bytes of every loadable
// segment): the same for an image and its stripped copy, different when
// any code or data differs. False when the image is not a whole ELF image.
bool elf_image_load_hash(const uint8_t* image, size_t size, uint64_t* hash);

// The bytes of the section `name` up to its first zero byte (the firmware
// keeps its version text in one); empty when there is none.
std::string elf_image_section_text(const uint8_t* image, size_t size, const char* name);

}  // namespace chip
