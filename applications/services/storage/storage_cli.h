// The commands "storage" and "tar" share the shape of their tables and how
// a line is split into a command word, a path (double quotes keep spaces)
// and the rest.
//
// storage_command runs in its command thread with the shell's pipe as
// standard input and output; it blocks on the storage service.
#pragma once

#include <cstddef>

typedef struct PipeSide PipeSide;
typedef struct ZelkString ZelkString;

typedef struct {
    const char* command;
    const char* help;
    void (*impl)(PipeSide* pipe, ZelkString* path, ZelkString* args);
} StorageCliCommand;

// "\t%s%s - %s\r\n" per row; the separator is `short_separator` for names
// of up to 8 characters and `long_separator` for longer ones.
void storage_cli_print_table(const StorageCliCommand* table, size_t count, const char* short_separator,
                             const char* long_separator);

// Reads the command word and the path from `args` (what is left are the
// command's own arguments) and runs the table's row; false (nothing run)
// for a missing word or path, or an unknown command.
bool storage_cli_dispatch(const StorageCliCommand* table, size_t count, PipeSide* pipe, ZelkString* args);

void storage_command(PipeSide* pipe, ZelkString* args, void* context);
