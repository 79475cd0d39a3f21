// The command "tar": "c" packs a folder into a plain tar archive, "x"
// unpacks a plain, gzip or heatshrink archive into a folder. Both end with
// a line "RET: 0" (success) or "RET: 1" for scripts.
//
// Runs in its command thread with the shell's pipe as standard output;
// blocks on the storage service.
#pragma once

typedef struct PipeSide PipeSide;
typedef struct ZelkString ZelkString;

void tar_command(PipeSide* pipe, ZelkString* args, void* context);
