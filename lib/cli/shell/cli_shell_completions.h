// Completion menu of a shell: offers the command names that begin with the
// word left of the cursor, in a three-column grid below the prompt. Shell
// thread only.
#pragma once

#include "cli_shell_line.h"

typedef struct CliShellCompletions CliShellCompletions;

typedef enum {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

typedef struct {
    CliShellCompletionSegmentType type;
    size_t start;
    size_t length;
} CliShellCompletionSegment;

typedef enum {
    CliShellCompletionsActionOpen = 0,
    CliShellCompletionsActionClose = 1,
    CliShellCompletionsActionUp = 2,
    CliShellCompletionsActionDown = 3,
    CliShellCompletionsActionLeft = 4,
    CliShellCompletionsActionRight = 5,
    CliShellCompletionsActionSelect = 6,
    CliShellCompletionsActionSelectNoClose = 7,
    CliShellCompletionsActionFullRerender = 8,
} CliShellCompletionsAction;

// `registries`: the shell's two registries, given one and built-ins.
CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const registries[2], CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
// Redraws the menu if it is open.
void cli_shell_completions_full_rerender(CliShellCompletions* completions);

extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;
