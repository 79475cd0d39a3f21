// The co-processor command-line bridge (record "cli_intercom"): connects
// one local pipe side at a time to the co-processor's own shell over the
// link's Cli channel. Bytes written into the pipe go to the co-processor's
// shell; its output comes back out of the pipe. Only this side opens a
// connection (spawn); either side may end it.
//
// Threading rules:
//   - spawn and join may be called from any thread and block until the
//     service thread "CliIntercomSrv" has answered; all connection state
//     lives on that thread;
//   - the link's receive thread only stores the co-processor's text (with a
//     short, bounded wait for room, then dropping with a log line while
//     nobody reads) and flags a Disconnect; it never waits for a reader;
//   - a spawned pipe side belongs to the bridge until the connection ends
//     (join returns): its owner must not read, write, attach or free it
//     meanwhile, but may free the other side, which ends the connection;
//   - a NULL bridge or pipe is a crash.
#pragma once

#include <cstdint>

typedef struct PipeSide PipeSide;
typedef struct ZelkString ZelkString;
typedef struct CliIntercom CliIntercom;

#define RECORD_CLI_INTERCOM "cli_intercom"

typedef enum {
    CliIntercomSpawnStatusOk = 0,
    CliIntercomSpawnStatusChannelTaken = 1,
    // The co-processor did not take the Spawn in time; nothing was opened
    // and the pipe side is the caller's again.
    CliIntercomSpawnStatusTimeout = 2,
} CliIntercomSpawnStatus;

// Service entry of "cli_intercom": waits for the main registry ("cli") and
// the link, creates the record and runs the bridge for ever.
int32_t cli_intercom_srv(void* context);

// Attaches `pipe` and opens a connection; ChannelTaken at once while another
// connection is open or about to open.
CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe);
// Blocks until the current connection has ended, by the co-processor's
// Disconnect or because the other side of its pipe was freed; returns at
// once when none is open.
void cli_intercom_join(CliIntercom* cli_intercom);

// Runs one command on the co-processor's shell and copies its output (what
// comes between the echoed command line and the next prompt) into `pipe`.
// False when the bridge does not exist, is taken, or the exchange broke off.
bool cli_command_sl_cli_send_command_get_response(PipeSide* pipe, const char* sl_cmd);

// The command "sl_cli": the caller's shell talks to the co-processor's shell
// until one of the two ends the connection.
void cli_command_sl_cli(PipeSide* pipe, ZelkString* args, void* context);
