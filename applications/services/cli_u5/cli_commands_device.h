// The device commands of the main registry and the debug commands that
// exist only while the persistent Debug flag is set. Each runs in its own
// command thread with the shell's pipe as standard input and output and
// reaches the services only through their thread-safe calls.
#pragma once

#include <datetime.h>

typedef struct PipeSide PipeSide;
typedef struct ZelkString ZelkString;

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
