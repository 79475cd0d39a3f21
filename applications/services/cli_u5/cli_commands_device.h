// The device commands of the main registry and the debug commands that
// exist only while the persistent Debug flag is set. Each runs in its own
// command thread with the shell's pipe as standard input and output and
// reaches the services only through their thread-safe calls.
#pragma once

#include <datetime.h>

#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdint>

typedef struct PipeSide PipeSide;
typedef struct ZelkString ZelkString;

// One word of a command's arguments, freed with the scope.
class CliWord {
public:
    CliWord() : text_(zelk_string_alloc()) {}
    ~CliWord() { zelk_string_free(text_); }
    CliWord(const CliWord&) = delete;
    CliWord& operator=(const CliWord&) = delete;
    ZelkString* get() const { return text_; }
    const char* c_str() const { return zelk_string_get_cstr(text_); }
    bool is(const char* text) const { return zelk_string_equal_str(text_, text); }

private:
    ZelkString* text_;
};

void cli_command_device_info(PipeSide* pipe, ZelkString* args, void* context);
void cli_command_sysctl(PipeSide* pipe, ZelkString* args, void* context);
void cli_command_display(PipeSide* pipe, ZelkString* args, void* context);
void cli_command_status_lights(PipeSide* pipe, ZelkString* args, void* context);
void cli_command_light_sensor(PipeSide* pipe, ZelkString* args, void* context);
void cli_command_audio(PipeSide* pipe, ZelkString* args, void* context);
void cli_command_date(PipeSide* pipe, ZelkString* args, void* context);

void cli_command_gpio(PipeSide* pipe, ZelkString* args, void* context);
void cli_command_factory_reset(PipeSide* pipe, ZelkString* args, void* context);
void cli_command_otp(PipeSide* pipe, ZelkString* args, void* context);

// date's argument text "YYYY-MM-DD HH:MM:SS W": false unless all seven
// numbers were read (`fields` gets the count). Numbers that do not fit the
// calendar's fields give an all-zero value, which fails its check.
bool cli_date_parse(const char* text, DateTime* datetime, int* fields);

// otp program's data word: an even number of hex digits, at most
// `capacity` bytes; false otherwise.
bool cli_otp_parse_hex(const char* text, uint8_t* out, size_t capacity, size_t* length);
