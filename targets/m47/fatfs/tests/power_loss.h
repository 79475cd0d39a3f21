// Shared by the power-loss writer and its test: the side file (journal)
// through which the writer tells what it has closed, and the content hash.
//
// Journal lines, each written and flushed to the disk before the writer
// goes on:
//   "S"                  the writer is up and about to write files
//   "O <path>"           about to open <path> for writing anew (its old
//                        content is no longer promised)
//   "A <path> <size> <hash>"  about to open <path> for appending: it keeps at
//                        least the content it was closed with
//   "C <path> <size> <hash>"  <path> was closed with this content
//   "R <path>"           about to remove <path>
//   "M <from> <to>"      about to move the closed file <from> to the free
//                        name <to>: neither is promised until "C <to> ..."
#pragma once

#include <cstddef>
#include <cstdint>

namespace power_loss {

// FNV-1a, 64 bits.
inline uint64_t hash(const uint8_t* data, size_t size, uint64_t h = 0xcbf29ce484222325ull) {
    for(size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    return h;
}

// The folder on "/ext" the writer works in.
inline constexpr const char* kFolder = "/ext/pl";

}  // namespace power_loss
