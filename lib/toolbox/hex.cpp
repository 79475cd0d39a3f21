/*
 * Writes the high half of each byte first and keeps leading zeros: 0x0A becomes "0a".
 */
#include "hex.h"

#include <zelk/core/check.h>

void hex_bytes_to_string(const uint8_t* bytes, size_t length, ZelkString* string) {
    zelk_check(string != nullptr && (bytes != nullptr || length == 0));
    static constexpr char kDigits[] = "0123456789abcdef";
    zelk_string_reset(string);
    // One more for the terminating zero: 3 bytes reserve 7.
    zelk_string_reserve(string, 2 * length + 1);
    for(size_t i = 0; i < length; i++) {
        zelk_string_push_back(string, kDigits[bytes[i] >> 4]);
        zelk_string_push_back(string, kDigits[bytes[i] & 0x0F]);
    }
}
