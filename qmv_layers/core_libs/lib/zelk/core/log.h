// Logging: formats log lines and hands raw bytes to the registered output
// handlers (the serial log port, the command line's "log" listeners).
//
// Lines are serialised by one recursive mutex, so a handler may log itself
// and lines of different threads never interleave. From an interrupt, or
// with interrupts masked, output is best effort: the bytes are dropped while
// a task holds the log mutex.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef enum {
    ZelkLogLevelDefault = 0,
    ZelkLogLevelNone = 1,
    ZelkLogLevelError = 2,
    ZelkLogLevelWarn = 3,
    ZelkLogLevelInfo = 4,
    ZelkLogLevelDebug = 5,
    ZelkLogLevelTrace = 6,
} ZelkLogLevel;

typedef struct {
    const char* str;
    ZelkLogLevel level;
} ZelkLogLevelDescription;

extern const ZelkLogLevelDescription ZELK_LOG_LEVEL_DESCRIPTIONS[7];

typedef void (*ZelkLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

typedef struct {
    ZelkLogHandlerCallback callback;
    void* context;
} ZelkLogHandler;

void zelk_log_init();
bool zelk_log_add_handler(ZelkLogHandler handler);
bool zelk_log_remove_handler(ZelkLogHandler handler);

void zelk_log_tx(const uint8_t* data, size_t size);
void zelk_log_puts(const char* text);
void zelk_log_putu32(uint32_t value);
void zelk_log_puthex32(uint32_t value);

void zelk_log_print_format(ZelkLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void zelk_log_vprint_format(ZelkLogLevel level, const char* tag, const char* format, va_list args);

void zelk_log_set_level(ZelkLogLevel level);
ZelkLogLevel zelk_log_get_level();
bool zelk_log_level_to_string(ZelkLogLevel level, const char** text);
bool zelk_log_level_from_string(const char* text, ZelkLogLevel* level);

#define ZELK_LOG_E(tag, format, ...) zelk_log_print_format(ZelkLogLevelError, tag, format, ##__VA_ARGS__)
#define ZELK_LOG_W(tag, format, ...) zelk_log_print_format(ZelkLogLevelWarn, tag, format, ##__VA_ARGS__)
#define ZELK_LOG_I(tag, format, ...) zelk_log_print_format(ZelkLogLevelInfo, tag, format, ##__VA_ARGS__)
#define ZELK_LOG_D(tag, format, ...) zelk_log_print_format(ZelkLogLevelDebug, tag, format, ##__VA_ARGS__)
#define ZELK_LOG_T(tag, format, ...) zelk_log_print_format(ZelkLogLevelTrace, tag, format, ##__VA_ARGS__)
