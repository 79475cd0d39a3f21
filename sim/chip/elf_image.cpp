/*
 * Reads three things from a 64-bit ELF image held in memory: its extent, a hash of its loadable
 * segments and the text of a named section. Each reader first takes a copy of the ELF header; the
 * hash and section readers then check ranges before reading them. Structures are copied out with
 * memcpy, so the image needs no alignment. No state is kept, and unusable input gives 0, false or
 * an empty string.
 */
#include "elf_image.h"

#include <algorithm>
#include <cstring>

#include <elf.h>

namespace chip {

namespace {

bool header(const uint8_t* image, size_t size, Elf64_Ehdr* out) {
    if(size < sizeof(*out)) return false;
    memcpy(out, image, sizeof(*out));
    return memcmp(out->e_ident, ELFMAG, SELFMAG) == 0 && out->e_ident[EI_CLASS] == ELFCLASS64;
}

// Written without offset + length, which could wrap round to a small number and pass.
bool inside(uint64_t offset, uint64_t length, size_t size) { return offset <= size && length <= size - offset; }

}  // namespace

// Reads only the header, so bank_image can pass 64 bytes with the limit of a whole bank. A section
// table at 9000 with 30 entries of 64 bytes gives 10920.
size_t elf_image_size(const uint8_t* image, size_t limit) {
    Elf64_Ehdr h;
    if(!header(image, limit, &h)) return 0;
    uint64_t end = sizeof(h);
    end = std::max<uint64_t>(end, h.e_phoff + uint64_t(h.e_phnum) * h.e_phentsize);
    end = std::max<uint64_t>(end, h.e_shoff + uint64_t(h.e_shnum) * h.e_shentsize);
    return end <= limit ? size_t(end) : 0;
}

bool elf_image_load_hash(const uint8_t* image, size_t size, uint64_t* hash) {
    Elf64_Ehdr h;
    if(!header(image, size, &h) || h.e_phentsize != sizeof(Elf64_Phdr)) return false;
    if(!inside(h.e_phoff, uint64_t(h.e_phnum) * sizeof(Elf64_Phdr), size)) return false;
    uint64_t v = 1469598103934665603ull;  // FNV-1a, 64 bits
    bool any = false;
    for(unsigned i = 0; i < h.e_phnum; ++i) {
        Elf64_Phdr p;
        memcpy(&p, image + h.e_phoff + i * sizeof(p), sizeof(p));
        if(p.p_type != PT_LOAD) continue;
        if(!inside(p.p_offset, p.p_filesz, size)) return false;
        for(uint64_t k = 0; k < p.p_filesz; ++k) {
            v ^= image[p.p_offset + k];
            v *= 1099511628211ull;
        }
        // Mixes in the load address, so equal bytes at another address hash differently.
        v ^= p.p_vaddr;
        v *= 1099511628211ull;
        any = true;
    }
    *hash = v;
    // False without a loadable segment, although the hash was written.
    return any;
}

std::string elf_image_section_text(const uint8_t* image, size_t size, const char* name) {
    Elf64_Ehdr h;
    if(!header(image, size, &h) || h.e_shentsize != sizeof(Elf64_Shdr) || h.e_shstrndx >= h.e_shnum) return "";
    if(!inside(h.e_shoff, uint64_t(h.e_shnum) * sizeof(Elf64_Shdr), size)) return "";
    auto section = [&](unsigned index) {
        Elf64_Shdr s;
        memcpy(&s, image + h.e_shoff + index * sizeof(s), sizeof(s));
        return s;
    };
    const Elf64_Shdr names = section(h.e_shstrndx);
    if(!inside(names.sh_offset, names.sh_size, size)) return "";
    const size_t wanted = strlen(name);
    for(unsigned i = 0; i < h.e_shnum; ++i) {
        const Elf64_Shdr s = section(i);
        if(s.sh_name + wanted + 1 > names.sh_size) continue;
        // Comparing the zero byte as well keeps ".text" from matching ".text2".
        if(memcmp(image + names.sh_offset + s.sh_name, name, wanted + 1) != 0) continue;
        if(s.sh_type == SHT_NOBITS || !inside(s.sh_offset, s.sh_size, size)) return "";
        const char* text = reinterpret_cast<const char*>(image + s.sh_offset);
        return std::string(text, strnlen(text, s.sh_size));
    }
    return "";
}

}  // namespace chip
