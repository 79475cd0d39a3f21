// Inside the shell: key tables of the shell's components and the calls the
// line editor and the completion menu make into the shell. Shell thread only.
#pragma once

#include "cli_ansi.h"
#include "cli_shell.h"

#include <cstddef>

// Returns true when it consumed the key.
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* component);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

// Records are tried in order; a record matches when modifiers and key are
// equal. After them the fallback (if any) gets the key.
typedef struct {
    CliShellKeyComboAction fallback;
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

// The shell's components, in the order in which they are offered a key.
enum { CliShellComponentCompletions = 0, CliShellComponentLine = 1, CliShellComponentCount = 2 };

// Offers the key to each component's records and then to its fallback,
// until one consumes it. `components` holds the completion menu and the
// line editor at the indexes above.
void cli_shell_dispatch_key(void* const components[CliShellComponentCount], CliKeyCombo combo);

// Runs a trimmed command line: looks the name up, runs the command and
// returns when it ended.
void cli_shell_execute_command(CliShell* shell, ZelkString* line);

// Output of the shell thread (the pipe); every change is flushed at once.
void cli_shell_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void cli_shell_write(const char* text);
void cli_shell_flush();
