// The command "fetch <url> [path]": prints a URL's response, or saves its
// body to a file under "/ext" or "/bkp", with a progress line.
//
// Runs on its command thread with the shell's pipe; blocks until the
// transfer ends or the shell's Ctrl-C.
#pragma once

typedef struct PipeSide PipeSide;
typedef struct ZelkString ZelkString;

void fetch_command(PipeSide* pipe, ZelkString* args, void* context);
