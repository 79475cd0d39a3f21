// CRC-32 as zlib and gzip compute it (reflected, polynomial 0xEDB88320).
// The running value is inverted on entry and exit, so the first call takes
// 0 and a result can be passed back in to continue over more data.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);
