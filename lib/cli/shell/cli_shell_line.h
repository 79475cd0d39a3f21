// Line editor of a shell: cursor movement, word-wise moves and deletes, and
// a history of recent commands. Slot 0 of the history is the line being
// edited, slots 1 to 9 earlier commands, newest first; an older slot is
// copied into slot 0 before it is changed, so history entries are never
// edited in place. Shell thread only.
#pragma once

#include "cli_shell_i.h"

typedef struct CliShellLine CliShellLine;

CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);
// Prints "\r\n" and the prompt.
void cli_shell_line_prompt(CliShellLine* line);
void cli_shell_line_full_rerender(CliShellLine* line);
// No further prompt is printed.
void cli_shell_line_set_about_to_exit(CliShellLine* line);
ZelkString* cli_shell_line_get_editing(CliShellLine* line);
ZelkString* cli_shell_line_get_selected(CliShellLine* line);
size_t cli_shell_line_get_line_position(CliShellLine* line);
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
// Length of the printed prompt ("%s>: ").
size_t cli_shell_line_get_prompt_length(CliShellLine* line);
// Before a change: makes the shown slot the editable slot 0 (copying an
// older slot into it); returns it.
ZelkString* cli_shell_line_begin_edit(CliShellLine* line);

extern const CliShellKeyComboSet cli_shell_line_key_combo_set;
