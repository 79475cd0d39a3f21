// The common commands of the main registry: log, uptime, top, free,
// free_blocks and echo. Each runs in its own command thread with the
// shell's pipe as standard input and output.
//
// Threading: log installs a log output handler that runs on whichever
// thread logs, under the log lock; it never waits for the pipe (what does
// not fit is dropped and counted), so a client that stops reading holds up
// no logging thread.
#pragma once

#include <cstddef>

typedef struct PipeSide PipeSide;
typedef struct ZelkString ZelkString;

void cli_command_log(PipeSide* pipe, ZelkString* args, void* context);
void cli_command_uptime(PipeSide* pipe, ZelkString* args, void* context);
void cli_command_top(PipeSide* pipe, ZelkString* args, void* context);
void cli_command_free(PipeSide* pipe, ZelkString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, ZelkString* args, void* context);
void cli_command_echo(PipeSide* pipe, ZelkString* args, void* context);

// The log handler's sink: sends what fits into `pipe` without waiting and
// adds what does not to `*dropped`. Returns the bytes sent.
size_t cli_log_send_what_fits(PipeSide* pipe, const void* data, size_t size, size_t* dropped);
