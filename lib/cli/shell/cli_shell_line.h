// Line editor of a shell: cursor movement, word-wise moves and deletes, and
// a history of recent commands. Slot 0 of the history is the line being
// edited, slots 1 to 9 earlier commands, newest first; an older slot is
// copied into slot 0 before it is changed, so history entries are never
// edited in place. Shell thread only.
//
// A line holds at most kCliShellLineLengthMax characters, and so does every
// history entry: a key that would make the line longer rings the bell. The
// shell's input comes from a remote peer too, and a line without end would
// otherwise take the whole heap.
#pragma once

#include "cli_shell_i.h"

inline constexpr size_t kCliShellLineLengthMax = 1024;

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
// True when the shown line may grow by `added` characters; otherwise rings
// the bell and is false, and the change must not be made.
bool cli_shell_line_has_room(CliShellLine* line, size_t added);

extern const CliShellKeyComboSet cli_shell_line_key_combo_set;
