/*
 * Encodes a buffer front to back, emitting one item per turn of the main loop: a repeated block
 * for three or more equal neighbours, otherwise a stretch of literals. With one-byte blocks, A A A
 * B C becomes 03 A 82 B C. After a false result dest may already hold some items.
 */
#include "rle.h"

#include <zelk/core/check.h>

#include <cstring>

namespace {

// Bit 7 of the count byte marks literals, which leaves seven bits for the count.
constexpr size_t kMaxCount = 127;

}  // namespace

bool rle_compress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size,
                  size_t* result_len) {
    zelk_check(src != nullptr && dest != nullptr && result_len != nullptr);
    zelk_check(blk_size > 0);
    zelk_check(dest_len > src_len);

    const size_t blocks = src_len / blk_size;
    auto block = [&](size_t i) { return src + i * blk_size; };
    auto equal = [&](size_t a, size_t b) { return std::memcmp(block(a), block(b), blk_size) == 0; };

    size_t out = 0;
    size_t i = 0;
    while(i < blocks) {
        size_t run = 1;
        while(i + run < blocks && run < kMaxCount && equal(i, i + run)) run++;

        size_t count;
        bool literal = run < 3;
        if(literal) {
            // Up to four equal neighbours stay in a literal; a fifth makes
            // the pending ones the start of the next run.
            size_t pending = 0;
            count = 0;
            size_t j = i;
            for(; j + 1 < blocks && count < kMaxCount; j++) {
                if(equal(j, j + 1)) {
                    if(++pending > 3) break;
                } else {
                    // A differing neighbour settles the pending blocks, and block j with them, as
                    // literals.
                    count += pending + 1;
                    pending = 0;
                }
            }
            if(j + 1 == blocks) count += pending + 1;  // the last block has no neighbour
            // Pending blocks can carry the sum past the limit, such as 126 + 4 = 130; the three
            // cut off are encoded by later turns.
            if(count > kMaxCount) count = kMaxCount;
        } else {
            count = run;
        }

        size_t item = 1 + (literal ? count : 1) * blk_size;
        if(out + item >= dest_len) {
            *result_len = 0;
            return false;
        }
        dest[out++] = static_cast<uint8_t>(literal ? 0x80 | count : count);
        std::memcpy(dest + out, block(i), (literal ? count : 1) * blk_size);
        out += (literal ? count : 1) * blk_size;
        i += count;
    }
    *result_len = out;
    return true;
}
