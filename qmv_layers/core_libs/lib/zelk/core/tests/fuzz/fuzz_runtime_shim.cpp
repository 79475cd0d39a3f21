/*
 * Formats log lines in a fixed buffer, hands them to a replaceable sink, and turns a crash into
 * abort.
 */
#include "fuzz_runtime_shim.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#include <cstdio>
#include <cstdlib>

namespace {

FuzzLogSink s_sink = nullptr;

}  // namespace

void fuzz_log_set_sink(FuzzLogSink sink) { s_sink = sink; }

void zelk_log_vprint_format(ZelkLogLevel, const char*, const char* format, va_list args) {
    char line[512];
    const int length = vsnprintf(line, sizeof line, format, args);
    // vsnprintf returns the untruncated length, so a 600-character line goes out as the 511
    // characters that fit. Empty or failed output is dropped.
    if(s_sink && length > 0) s_sink(line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
}

void zelk_log_print_format(ZelkLogLevel level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    zelk_log_vprint_format(level, tag, format, args);
    va_end(args);
}

void zelk_log_tx(const uint8_t* data, size_t size) {
    if(s_sink) s_sink(reinterpret_cast<const char*>(data), size);
}

void __zelk_crash_implementation(const char*) { abort(); }
