// The firmware-update screen's arithmetic and texts, apart from its widgets: the download's
// percentage and its progress line.
#pragma once

#include <zelk/core/zelk_string.h>

#include <cstdint>

// received x 100 / total in 64 bits, so that bundles above 42 MB do not wrap; 0 for a total of
// 0, at most 100.
uint8_t fw_update_progress_percent(uint32_t received, uint32_t total);

// "%8.2f kB/s, %zu%s/%zu%s": the speed in kB/s, then the received and total sizes in bytes ("B")
// while the total is at most 2048 bytes, otherwise in whole kB ("kB").
void fw_update_download_text(ZelkString* out, uint32_t speed_bytes_per_sec, uint32_t received, uint32_t total);
