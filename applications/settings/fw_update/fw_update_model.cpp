/*
 * Forwards the percentage to the updater library's helper and formats the download line, choosing
 * one unit for both sizes from the total alone.
 */
#include "fw_update_model.h"

#include <updater.h>

#include <cstddef>

namespace {

constexpr uint32_t kBytesLimit = 2048;

}  // namespace

uint8_t fw_update_progress_percent(uint32_t received, uint32_t total) { return updater_percentage(received, total); }

void fw_update_download_text(ZelkString* out, uint32_t speed_bytes_per_sec, uint32_t received, uint32_t total) {
    const bool in_bytes = total <= kBytesLimit;
    // Integer division drops the remainder: 3000 received bytes show as 2kB.
    const uint32_t divisor = in_bytes ? 1 : 1024;
    const char* unit = in_bytes ? "B" : "kB";
    zelk_string_printf(out, "%8.2f kB/s, %zu%s/%zu%s", double(speed_bytes_per_sec) / 1024.0, size_t(received / divisor),
                       unit, size_t(total / divisor), unit);
}
