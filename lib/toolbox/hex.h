// Bytes as hexadecimal text.
#pragma once

#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdint>

// `string` becomes two lower-case digits per byte, without separators.
void hex_bytes_to_string(const uint8_t* bytes, size_t length, ZelkString* string);
