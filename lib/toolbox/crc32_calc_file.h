// CRC-32 (as crc32_calc_buffer) of the whole content of an open file.
#pragma once

#include <storage.h>

#include <cstdint>

// Percentage done, 0 to 100.
typedef void (*Crc32CalcFileProgressCb)(uint8_t progress, void* context);

// `file` must be open; it is read from its start in 512-byte chunks until
// its size is reached or a read returns nothing. `progress_cb` (may be
// NULL) is called after every whole chunk.
uint32_t crc32_calc_file(File* file, Crc32CalcFileProgressCb progress_cb, void* context);
