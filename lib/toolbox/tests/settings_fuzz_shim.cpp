// The few runtime calls the settings documents make, for the fuzz build,
// which cannot link the runtime: strings on the host heap, log lines
// formatted (so that every format and its arguments are exercised) and
// dropped, and a failed check as an abort that libFuzzer reports.
#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/zelk_string.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

struct ZelkString {
    std::string text;
};

ZelkString* zelk_string_alloc() { return new ZelkString; }
ZelkString* zelk_string_alloc_set_str(const char* text) { return new ZelkString{text}; }
void zelk_string_free(ZelkString* string) { delete string; }
const char* zelk_string_get_cstr(const ZelkString* string) { return string->text.c_str(); }
size_t zelk_string_size(const ZelkString* string) { return string->text.size(); }
void zelk_string_set_str(ZelkString* string, const char* text) { string->text = text; }
bool zelk_string_equal_str(const ZelkString* string, const char* text) { return string->text == text; }

void zelk_log_print_format(ZelkLogLevel, const char*, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
}

void __zelk_crash_implementation(const char*) { abort(); }
