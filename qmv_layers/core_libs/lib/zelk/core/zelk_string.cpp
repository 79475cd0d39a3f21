/*
 * Implements a growable byte string that keeps short text inside the object and moves longer text
 * to a heap block. Nearly all edits, such as set, append and replace, go through one splice
 * routine, which handles growth and sources that overlap the string. Formatting writes straight
 * into the buffer, while cutting and trimming shift bytes in place. The length is stored apart
 * from the text, and a terminator is kept after it so that the text can also be read as a C
 * string. A string that has moved to a block stays there until it is reset, freed or overwritten
 * by a move.
 */
#include "zelk_string.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "check.h"

// The chip's layout: an 8-byte area and a pointer. With `block` NULL the
// text sits in the area (at most 6 bytes and the terminator) and the area's
// last byte holds its length; otherwise `block` holds the text and the area
// its length and the block's capacity (terminator included).
struct ZelkString {
    // Which member is live depends on `block` alone, so `block` and the heap fields must change
    // together.
    union {
        char text[8];
        struct {
            uint32_t size;
            uint32_t capacity;
        } heap;
    } area;
    char* block;
};
static_assert(sizeof(ZelkString::area) == 8);

namespace {

// Counts the terminator but not the length byte: 6 characters and the terminator fill the 7 bytes,
// and a seventh character forces a block.
constexpr size_t kInlineCapacity = sizeof(ZelkString::area) - 1;
constexpr size_t kInlineSizeByte = sizeof(ZelkString::area) - 1;

char* data(ZelkString* s) { return s->block != nullptr ? s->block : s->area.text; }

const char* data(const ZelkString* s) { return s->block != nullptr ? s->block : s->area.text; }

size_t size_of(const ZelkString* s) {
    return s->block != nullptr ? s->area.heap.size : static_cast<uint8_t>(s->area.text[kInlineSizeByte]);
}

size_t capacity_of(const ZelkString* s) { return s->block != nullptr ? s->area.heap.capacity : kInlineCapacity; }

std::string_view view(const ZelkString* s) { return {data(s), size_of(s)}; }

void set_size(ZelkString* s, size_t size) {
    // There is no bounds check here: the caller makes sure that size + 1 fits the current
    // capacity.
    data(s)[size] = '\0';
    if(s->block != nullptr) {
        s->area.heap.size = static_cast<uint32_t>(size);
    } else {
        s->area.text[kInlineSizeByte] = static_cast<char>(size);
    }
}

// Moves the text into a new block of exactly `capacity` bytes.
void move_to_block(ZelkString* s, size_t capacity) {
    // Read before the heap fields are written, because for inline text they overlay both the
    // characters and the length byte. `capacity` must be at least this size + 1.
    const size_t size = size_of(s);
    auto* block = static_cast<char*>(malloc(capacity));
    zelk_check(block != nullptr);
    memcpy(block, data(s), size + 1);
    free(s->block);
    s->block = block;
    s->area.heap.size = static_cast<uint32_t>(size);
    s->area.heap.capacity = static_cast<uint32_t>(capacity);
}

// Room for growth so that appending byte by byte stays linear.
size_t grown_capacity(const ZelkString* s, size_t needed) {
    const size_t current = capacity_of(s);
    const size_t grown = current + current / 2;
    // Takes the larger of the need and one and a half times the current capacity, rounded up to a
    // multiple of 8. Going from inline (7) with 8 needed: 7 + 3 = 10, rounded to 16; the next step
    // from 16 is 24.
    return ((needed > grown ? needed : grown) + 7) & ~size_t{7};
}

// Replaces `length` bytes at `position` with `count` bytes from `source`,
// which may lie inside the string itself.
void splice(ZelkString* s, size_t position, size_t length, const char* source, size_t count) {
    // Callers must keep position + length within the size, or the subtractions below wrap.
    // Replacing 2 of 6 bytes with 3 gives 7, which with the terminator needs 8 and so leaves the
    // inline area.
    const size_t size = size_of(s);
    const size_t new_size = size - length + count;
    char* text = data(s);

    if(new_size + 1 > capacity_of(s)) {
        // Built in a fresh block from the old one, so an aliased source is still intact.
        const size_t capacity = grown_capacity(s, new_size + 1);
        auto* block = static_cast<char*>(malloc(capacity));
        zelk_check(block != nullptr);
        memcpy(block, text, position);
        if(count != 0) memcpy(block + position, source, count);
        memcpy(block + position + count, text + position + length, size - position - length);
        block[new_size] = '\0';
        // Released only after the last copy, since `source` may point into it. The heap fields are
        // also written late, as they would overwrite inline text that is still being read.
        free(s->block);
        s->block = block;
        s->area.heap.size = static_cast<uint32_t>(new_size);
        s->area.heap.capacity = static_cast<uint32_t>(capacity);
        return;
    }

    char* copy = nullptr;
    // A source inside this buffer is copied out first, because moving the tail below could
    // overwrite it. This is what lets a string be set from or appended to itself.
    if(count != 0 && source >= text && source < text + capacity_of(s)) {
        copy = static_cast<char*>(malloc(count));
        zelk_check(copy != nullptr);
        memcpy(copy, source, count);
        source = copy;
    }
    // The tail's old and new places can overlap, hence memmove. The terminator isn't moved;
    // set_size writes it.
    memmove(text + position + count, text + position + length, size - position - length);
    if(count != 0) memcpy(text + position, source, count);
    set_size(s, new_size);
    free(copy);
}

// Changes ASCII letters only, whatever the locale; bytes of multi-byte UTF-8 characters pass
// through.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

size_t position_or_not_found(size_t position) {
    return position == std::string_view::npos ? ZELK_STRING_NOT_FOUND : position;
}

}  // namespace

ZelkString* zelk_string_alloc() {
    auto* s = static_cast<ZelkString*>(malloc(sizeof(ZelkString)));
    zelk_check(s != nullptr);
    // All zeros is a valid empty string: no block, length byte 0 and a terminator at the start.
    memset(s, 0, sizeof(ZelkString));
    return s;
}

ZelkString* zelk_string_alloc_set(const ZelkString* source) {
    ZelkString* s = zelk_string_alloc();
    zelk_string_set(s, source);
    return s;
}

ZelkString* zelk_string_alloc_set_str(const char* text) {
    ZelkString* s = zelk_string_alloc();
    zelk_string_set_str(s, text);
    return s;
}

ZelkString* zelk_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZelkString* s = zelk_string_alloc_vprintf(format, args);
    va_end(args);
    return s;
}

ZelkString* zelk_string_alloc_vprintf(const char* format, va_list args) {
    ZelkString* s = zelk_string_alloc();
    zelk_string_vprintf(s, format, args);
    return s;
}

void zelk_string_free(ZelkString* string) {
    zelk_check(string != nullptr);
    free(string->block);
    free(string);
}

// Gives the block back and returns to inline storage, whereas setting an empty text keeps the
// block for reuse.
void zelk_string_reset(ZelkString* string) {
    free(string->block);
    memset(string, 0, sizeof(ZelkString));
}

void zelk_string_reserve(ZelkString* string, size_t capacity) {
    // `capacity` includes the terminator and is taken exactly, without growth room. A smaller
    // value does nothing, so this never shrinks a string.
    if(capacity > capacity_of(string)) move_to_block(string, capacity);
}

// Takes over the source's block, or its inline bytes, and frees the source object, so the source
// pointer is dead afterwards. A plain byte copy is enough because inline text is found through a
// null `block`, not through a pointer into the object.
void zelk_string_move(ZelkString* destination, ZelkString* source) {
    zelk_check(destination != nullptr && source != nullptr && destination != source);
    free(destination->block);
    memcpy(destination, source, sizeof(ZelkString));
    free(source);
}

// The pointer may lead into the object itself or to its block; an edit that grows the string, a
// reset or a free makes it stale.
const char* zelk_string_get_cstr(const ZelkString* string) { return data(string); }

size_t zelk_string_size(const ZelkString* string) { return size_of(string); }

bool zelk_string_empty(const ZelkString* string) { return size_of(string) == 0; }

char zelk_string_get_char(const ZelkString* string, size_t index) {
    zelk_check(index < size_of(string));
    return data(string)[index];
}

size_t zelk_string_hash(const ZelkString* string) {
    // FNV-1a, 32 bits: the same value on the chip and on the host.
    uint32_t hash = 2166136261u;
    for(const char c : view(string)) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    return hash;
}

size_t zelk_string_utf8_length(const ZelkString* string) {
    size_t count = 0;
    for(const char c : view(string)) {
        // Counts the bytes that aren't continuation bytes (10xxxxxx), so C3 A9 is one character.
        // The text isn't validated.
        if((static_cast<uint8_t>(c) & 0xC0) != 0x80) count++;
    }
    return count;
}

int zelk_string_cmp(const ZelkString* string1, const ZelkString* string2) {
    // Compares bytes as unsigned values; when one string is a prefix of the other, the shorter
    // sorts first.
    return view(string1).compare(view(string2));
}

int zelk_string_cmp_str(const ZelkString* string, const char* text) {
    zelk_check(text != nullptr);
    return view(string).compare(text);
}

int zelk_string_cmpi_str(const ZelkString* string, const char* text) {
    zelk_check(text != nullptr);
    const auto* a = reinterpret_cast<const uint8_t*>(data(string));
    const auto* b = reinterpret_cast<const uint8_t*>(text);
    for(;; a++, b++) {
        const int ca = static_cast<uint8_t>(ascii_lower(static_cast<char>(*a)));
        const int cb = static_cast<uint8_t>(ascii_lower(static_cast<char>(*b)));
        // Stops at the first difference or when both texts end: "Abc" against "abd" gives 'c' -
        // 'd' = -1. A zero byte inside the string ends it here, unlike in the comparisons that use
        // the stored length.
        if(ca != cb || ca == 0) return ca - cb;
    }
}

bool zelk_string_equal(const ZelkString* string1, const ZelkString* string2) { return view(string1) == view(string2); }

bool zelk_string_equal_str(const ZelkString* string, const char* text) {
    zelk_check(text != nullptr);
    return view(string) == text;
}

bool zelk_string_start_with(const ZelkString* string, const ZelkString* start) {
    return view(string).starts_with(view(start));
}

bool zelk_string_start_with_str(const ZelkString* string, const char* start) {
    zelk_check(start != nullptr);
    return view(string).starts_with(start);
}

bool zelk_string_end_with_str(const ZelkString* string, const char* end) {
    zelk_check(end != nullptr);
    return view(string).ends_with(end);
}

size_t zelk_string_search_str(const ZelkString* string, const char* needle, size_t start) {
    zelk_check(needle != nullptr);
    // A start beyond the end finds nothing; an empty needle matches at `start` itself if that is
    // within the string.
    return position_or_not_found(view(string).find(needle, start));
}

size_t zelk_string_search_char(const ZelkString* string, char c, size_t start) {
    return position_or_not_found(view(string).find(c, start));
}

size_t zelk_string_search_rchar(const ZelkString* string, char c, size_t start) {
    const size_t position = view(string).rfind(c);
    // The last match in the whole string is found first, then rejected if it lies before `start`:
    // for '/' in "a/b/c", start 2 gives 3 and start 4 gives not found.
    return position == std::string_view::npos || position < start ? ZELK_STRING_NOT_FOUND : position;
}

void zelk_string_set(ZelkString* string, const ZelkString* source) {
    splice(string, 0, size_of(string), data(source), size_of(source));
}

void zelk_string_set_str(ZelkString* string, const char* text) {
    zelk_check(text != nullptr);
    splice(string, 0, size_of(string), text, strlen(text));
}

void zelk_string_set_n(ZelkString* string, const ZelkString* source, size_t offset, size_t length) {
    const size_t size = size_of(source);
    zelk_check(offset <= size);
    // Comparing with size - offset avoids the overflow that offset + length could have when a huge
    // length is passed to mean "the rest".
    if(length > size - offset) length = size - offset;
    splice(string, 0, size_of(string), data(source) + offset, length);
}

void zelk_string_set_char(ZelkString* string, size_t index, char c) {
    zelk_check(index < size_of(string));
    // The size stays as it is, even when a zero byte is written.
    data(string)[index] = c;
}

void zelk_string_push_back(ZelkString* string, char c) { splice(string, size_of(string), 0, &c, 1); }

void zelk_string_cat(ZelkString* string, const ZelkString* tail) {
    splice(string, size_of(string), 0, data(tail), size_of(tail));
}

void zelk_string_cat_str(ZelkString* string, const char* tail) {
    zelk_check(tail != nullptr);
    splice(string, size_of(string), 0, tail, strlen(tail));
}

int zelk_string_printf(ZelkString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = zelk_string_vprintf(string, format, args);
    va_end(args);
    return result;
}

int zelk_string_vprintf(ZelkString* string, const char* format, va_list args) {
    va_list first;
    // Formatting may need two passes and the first uses up its argument list, so it works on a
    // copy.
    va_copy(first, args);
    // The capacity passed for inline text is 7, so the output can't reach the length byte. Output
    // of 10 characters doesn't fit; the buffer is then reserved at 11 bytes and the text formatted
    // again.
    int length = vsnprintf(data(string), capacity_of(string), format, first);
    va_end(first);
    if(length < 0) {
        // The buffer may hold partial output after a failure, so the string is left empty.
        set_size(string, 0);
        return length;
    }
    if(static_cast<size_t>(length) + 1 > capacity_of(string)) {
        zelk_string_reserve(string, static_cast<size_t>(length) + 1);
        length = vsnprintf(data(string), capacity_of(string), format, args);
        if(length < 0) {
            set_size(string, 0);
            return length;
        }
    }
    set_size(string, static_cast<size_t>(length));
    return length;
}

int zelk_string_cat_printf(ZelkString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = zelk_string_cat_vprintf(string, format, args);
    va_end(args);
    return result;
}

int zelk_string_cat_vprintf(ZelkString* string, const char* format, va_list args) {
    // Formatting into a separate string keeps the present text intact while the arguments are
    // read, so they may point into it. If formatting fails, the tail is empty and nothing is
    // appended.
    ZelkString* tail = zelk_string_alloc();
    const int result = zelk_string_vprintf(tail, format, args);
    zelk_string_cat(string, tail);
    zelk_string_free(tail);
    return result;
}

void zelk_string_replace_at(ZelkString* string, size_t position, size_t length, const char* text) {
    const size_t size = size_of(string);
    zelk_check(text != nullptr && position <= size);
    // A length past the end is cut to the end, which keeps splice's precondition; position may
    // equal the size, which appends.
    if(length > size - position) length = size - position;
    splice(string, position, length, text, strlen(text));
}

size_t zelk_string_replace_str(ZelkString* string, const char* old_text, const char* new_text, size_t start) {
    zelk_check(old_text != nullptr && new_text != nullptr);
    const size_t position = zelk_string_search_str(string, old_text, start);
    // Only the first match at or after `start` is replaced. The returned position is where the new
    // text begins, so a caller that loops should continue after it if the new text contains the
    // old one.
    if(position != ZELK_STRING_NOT_FOUND) zelk_string_replace_at(string, position, strlen(old_text), new_text);
    return position;
}

void zelk_string_left(ZelkString* string, size_t count) {
    if(count < size_of(string)) set_size(string, count);
}

// `count` is the number of bytes dropped from the front, not the number kept: "abcdef" with 2
// leaves "cdef". Dropping the whole length or more leaves an empty string.
void zelk_string_right(ZelkString* string, size_t count) {
    const size_t size = size_of(string);
    if(count >= size) {
        set_size(string, 0);
        return;
    }
    memmove(data(string), data(string) + count, size - count);
    set_size(string, size - count);
}

void zelk_string_mid(ZelkString* string, size_t index, size_t size) {
    // The front is cut first so that `size` counts from `index`: "abcdef" with 1 and 3 becomes
    // "bcdef", then "bcd".
    zelk_string_right(string, index);
    zelk_string_left(string, size);
}

void zelk_string_trim(ZelkString* string, const char* characters) {
    zelk_check(characters != nullptr);
    const std::string_view text = view(string);
    const size_t first = text.find_first_not_of(characters);
    if(first == std::string_view::npos) {
        set_size(string, 0);
        return;
    }
    // Worked out before the move, because `text` views the same bytes. For "  ab " and a space,
    // first is 2 and the last kept position 3, so 2 bytes remain. The second search can't fail, as
    // the first found a byte to keep.
    const size_t kept = text.find_last_not_of(characters) - first + 1;
    memmove(data(string), data(string) + first, kept);
    set_size(string, kept);
}

void zelk_string_to_upper_in_place(ZelkString* string) {
    char* text = data(string);
    // Only ASCII letters change and each stays one byte, so the size and the terminator need no
    // update.
    for(size_t i = 0, size = size_of(string); i < size; i++) {
        if(text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
}
