// Block run-length encoder of the screen stream frames.
//
// Frame format, item after item: a byte c; with bit 7 set, (c & 0x7F)
// literal blocks follow; otherwise one block follows, to be repeated c
// times. Blocks are `blk_size` bytes; a trailing partial block of the
// source is not encoded.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodes `src` into `dest`. `dest_len` must be greater than `src_len` and
// `blk_size` non-zero (else check failure). False, with *result_len 0, when
// an item would reach or pass `dest_len`; else true with the encoded length.
bool rle_compress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size,
                  size_t* result_len);
