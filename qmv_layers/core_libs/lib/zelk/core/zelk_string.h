// ZelkString: the growable text string of every subsystem.
//
// Texts of up to 6 bytes live inside the object; longer ones in a heap
// block. The text is always terminated, so zelk_string_get_cstr can go to
// any C text function. Positions and lengths are in bytes. A string is not
// locked: one thread at a time.
//
// Searches return the position, or ZELK_STRING_NOT_FOUND. Indexes past the
// end (get_char, set_char, set_n offset, replace_at position) are check
// failures; lengths past the end are cut at the end.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef struct ZelkString ZelkString;

#define ZELK_STRING_NOT_FOUND ((size_t)0xFFFFFFFFu)

ZelkString* zelk_string_alloc();
ZelkString* zelk_string_alloc_set(const ZelkString* source);
ZelkString* zelk_string_alloc_set_str(const char* text);
ZelkString* zelk_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
ZelkString* zelk_string_alloc_vprintf(const char* format, va_list args);
void zelk_string_free(ZelkString* string);
// Empties the string and releases its heap block.
void zelk_string_reset(ZelkString* string);
// Makes room for `capacity` bytes, terminator included; never shrinks.
void zelk_string_reserve(ZelkString* string, size_t capacity);
// `destination` takes the text of `source`, and `source` is freed.
void zelk_string_move(ZelkString* destination, ZelkString* source);

const char* zelk_string_get_cstr(const ZelkString* string);
size_t zelk_string_size(const ZelkString* string);
bool zelk_string_empty(const ZelkString* string);
char zelk_string_get_char(const ZelkString* string, size_t index);
size_t zelk_string_hash(const ZelkString* string);
// Number of UTF-8 code points (bytes that do not continue a sequence).
size_t zelk_string_utf8_length(const ZelkString* string);

// Comparisons: negative, 0 or positive like strcmp.
int zelk_string_cmp(const ZelkString* string1, const ZelkString* string2);
int zelk_string_cmp_str(const ZelkString* string, const char* text);
// Ignores ASCII letter case.
int zelk_string_cmpi_str(const ZelkString* string, const char* text);
bool zelk_string_equal(const ZelkString* string1, const ZelkString* string2);
bool zelk_string_equal_str(const ZelkString* string, const char* text);
bool zelk_string_start_with(const ZelkString* string, const ZelkString* start);
bool zelk_string_start_with_str(const ZelkString* string, const char* start);
bool zelk_string_end_with_str(const ZelkString* string, const char* end);

size_t zelk_string_search_str(const ZelkString* string, const char* needle, size_t start);
size_t zelk_string_search_char(const ZelkString* string, char c, size_t start);
// Last occurrence at or after `start`.
size_t zelk_string_search_rchar(const ZelkString* string, char c, size_t start);

void zelk_string_set(ZelkString* string, const ZelkString* source);
void zelk_string_set_str(ZelkString* string, const char* text);
// Up to `length` bytes of `source` from `offset`.
void zelk_string_set_n(ZelkString* string, const ZelkString* source, size_t offset, size_t length);
void zelk_string_set_char(ZelkString* string, size_t index, char c);
void zelk_string_push_back(ZelkString* string, char c);
void zelk_string_cat(ZelkString* string, const ZelkString* tail);
void zelk_string_cat_str(ZelkString* string, const char* tail);
// Replace the content; result: the formatted length (negative on a format error).
int zelk_string_printf(ZelkString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int zelk_string_vprintf(ZelkString* string, const char* format, va_list args);
// Append; result: the length of the appended text (negative on a format error).
int zelk_string_cat_printf(ZelkString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int zelk_string_cat_vprintf(ZelkString* string, const char* format, va_list args);
void zelk_string_replace_at(ZelkString* string, size_t position, size_t length, const char* text);
// Replaces the first `old` at or after `start`; result: its position.
size_t zelk_string_replace_str(ZelkString* string, const char* old_text, const char* new_text, size_t start);
// Keeps the first `count` bytes.
void zelk_string_left(ZelkString* string, size_t count);
// Drops the first `count` bytes.
void zelk_string_right(ZelkString* string, size_t count);
void zelk_string_mid(ZelkString* string, size_t index, size_t size);
// Removes the given characters from both ends.
void zelk_string_trim(ZelkString* string, const char* characters);
void zelk_string_to_upper_in_place(ZelkString* string);
