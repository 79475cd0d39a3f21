// Command shell: one interactive shell on one pipe side. Its thread
// "CliShell" (stack 4096) reads keystrokes from the pipe, edits the line with
// history and completion, and on Enter runs the command: flagged
// UseShellThread on its own thread, otherwise in a fresh thread named after
// the command, which owns the pipe as its standard input and output until it
// ends. The shell stops on "exit", Ctrl+D or a broken pipe.
//
// Threading rules:
//   - alloc, set-up, start, join and free are for the owner; the set-up
//     calls only while the shell thread is not running (else a halt);
//   - cli_shell_notification_print may come from any thread other than the
//     shell's own and the running command's, and blocks until printed;
//   - all other shell state is touched on the shell thread only.
#pragma once

#include "cli/cli_registry.h"

typedef struct PipeSide PipeSide;

// Prints the banner, once, on the shell thread when the shell starts.
typedef void (*CliShellMotd)(void* context);

// A shell may carry one; its only effect is an extra line in the help output.
typedef struct {
    const char* search_directory;
    const char* fal_prefix;
    const char* appid;
} CliCommandExternalConfig;

typedef struct CliShell CliShell;

// Creates the thread (not started) and the request queue. `registry` and
// `ext_config` must outlive the shell.
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config);
// The shell must have ended (or never started).
void cli_shell_free(CliShell* shell);

// Copies the text; the line editor shows it followed by ">: ". NULL: none.
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
// The shell frees its pipe side when it ends.
void cli_shell_free_pipe_on_exit(CliShell* shell);

void cli_shell_start(CliShell* shell);
void cli_shell_join(CliShell* shell);

// NULL when none was set.
const char* cli_shell_get_prompt(CliShell* shell);

// Prints `text` (lines split at "\r\n") above the edited line and redraws
// it. Waits for room in the request queue while a command occupies the
// shell, then until the shell printed it.
void cli_shell_notification_print(CliShell* shell, const char* text);
