/*
 * Finds the command names that continue the word being typed and lets the user pick one from a
 * grid drawn under the prompt. Opening the menu cuts out the word, collects matches from both
 * registries and, if there is exactly one, writes it straight into the line. Otherwise the grid is
 * drawn, arrow keys move the highlight and Enter writes the choice through the line editor.
 * Drawing starts and ends with the terminal cursor at the editor's position on the prompt row,
 * which the relative cursor moves rely on. Keys arrive through the table at the end.
 */
#include "cli_shell_completions.h"

#include <zelk/core/check.h>

#include <vector>

namespace {

// Cells start at terminal columns 1, 31 and 61. kCellWidth must equal the padding in the "%-30s"
// formats, because full_rerender() places cells by padding alone while redraw_cells() computes
// their column.
constexpr size_t kColumns = 3;
constexpr size_t kCellWidth = 30;

}  // namespace

struct CliShellCompletions {
    CliRegistry* registries[2];
    CliShell* shell;
    CliShellLine* line;
    // Owned copies, so they outlive the registry lock under which they were made.
    std::vector<ZelkString*> variants;
    // Counts row by row: index 4 is the middle cell of the second row.
    size_t selected;
    bool is_displaying;

    // Terminal columns count from 1: a prompt of 3 characters and position 2 give column 6.
    size_t cursor_column() {
        return cli_shell_line_get_prompt_length(line) + cli_shell_line_get_line_position(line) + 1;
    }
    size_t end_column() {
        return cli_shell_line_get_prompt_length(line) + zelk_string_size(cli_shell_line_get_selected(line)) + 1;
    }

    void clear_variants() {
        for(ZelkString* variant : variants) zelk_string_free(variant);
        variants.clear();
    }

    // The text left of the cursor, from its first non-space character.
    CliShellCompletionSegment segment() {
        const ZelkString* shown = cli_shell_line_get_selected(line);
        const char* text = zelk_string_get_cstr(shown);
        const size_t cursor = cli_shell_line_get_line_position(line);
        size_t start = 0;
        while(start < cursor && text[start] == ' ') start++;
        // A space after the first word means the cursor is already among the arguments. "help"
        // with the cursor at 4 gives a command segment of length 4; "help x" with the cursor at 6
        // gives arguments.
        for(size_t i = start; i < cursor; i++) {
            if(text[i] == ' ') return {CliShellCompletionSegmentTypeArguments, start, cursor - start};
        }
        return {CliShellCompletionSegmentTypeCommand, start, cursor - start};
    }

    void fill_variants() {
        clear_variants();
        const CliShellCompletionSegment seg = segment();
        // Among the arguments the list stays empty, so open() shows "no completions".
        if(seg.type != CliShellCompletionSegmentTypeCommand) return;
        ZelkString* prefix = zelk_string_alloc();
        zelk_string_set_n(prefix, cli_shell_line_get_selected(line), seg.start, seg.length);
        for(CliRegistry* registry : registries) {
            // Held over the whole walk, so that the count and the indexes refer to one state of
            // the registry.
            cli_registry_lock(registry);
            const CliRegistryCommands* commands = cli_registry_get_commands(registry);
            for(size_t i = 0; i < cli_registry_commands_count(commands); i++) {
                const ZelkString* name = cli_registry_commands_get_name(commands, i);
                if(zelk_string_start_with(name, prefix)) variants.push_back(zelk_string_alloc_set(name));
            }
            cli_registry_unlock(registry);
        }
        zelk_string_free(prefix);
    }

    void full_rerender() {
        cli_shell_write("\n\r");
        if(variants.empty()) cli_shell_write("\033[31mno completions\033[0m");
        for(size_t i = 0; i < variants.size(); i++) {
            const char* name = zelk_string_get_cstr(variants[i]);
            if(i == selected) {
                cli_shell_printf("\033[7m%-30s\033[0m", name);
            } else {
                cli_shell_printf("%-30s", name);
            }
            if((i + 1) % kColumns == 0) cli_shell_write("\r\n");
        }
        // Erases leftovers below, then climbs back to the prompt row: one row for the opening line
        // break and one per full grid row. Three names leave the cursor on an empty second row,
        // four on a partly filled one; both give 2.
        cli_shell_printf("\033[0J\033[%zuA\033[%zuG", variants.size() / kColumns + 1, cursor_column());
        cli_shell_flush();
        is_displaying = true;
    }

    void close() {
        // Erasing starts behind the last character of the line; from the cursor it would also wipe
        // the text to its right.
        cli_shell_printf("\033[%zuG\033[0J\033[%zuG", end_column(), cursor_column());
        cli_shell_flush();
        is_displaying = false;
    }

    void select_no_close() {
        if(variants.empty()) return;
        const CliShellCompletionSegment seg = segment();
        const ZelkString* variant = variants[selected];
        // The size test comes first because the subtraction is unsigned. When the name does not
        // fit, the line stays as it was.
        if(zelk_string_size(variant) > seg.length &&
           !cli_shell_line_has_room(line, zelk_string_size(variant) - seg.length)) {
            return;
        }
        // This may switch from a history entry to its copy in the editing slot. The text is the
        // same, so the segment's offsets still hold.
        ZelkString* text = cli_shell_line_begin_edit(line);
        zelk_string_replace_at(text, seg.start, seg.length, zelk_string_get_cstr(variant));
        cli_shell_printf("\033[%zuG%s\033[0K", cli_shell_line_get_prompt_length(line) + 1, zelk_string_get_cstr(text));
        // Puts the cursor behind the inserted name: with "he" typed and "help" chosen, 2 + 4 - 2 =
        // 4.
        const size_t position = cli_shell_line_get_line_position(line) + zelk_string_size(variant) - seg.length;
        cli_shell_line_set_line_position(line, position);
        // The whole line was written: bring the terminal's cursor back to the
        // editor's when text follows it.
        if(position != zelk_string_size(text)) cli_shell_printf("\033[%zuG", cursor_column());
        cli_shell_flush();
    }

    void open() {
        fill_variants();
        selected = 0;
        // A sole match is inserted without showing a menu, so the next Tab starts a new search.
        if(variants.size() == 1) {
            select_no_close();
        } else {
            full_rerender();
        }
    }

    void move(CliShellCompletionsAction action) {
        const size_t count = variants.size();
        // The menu can be open without names, showing only its message.
        if(count == 0) return;
        const size_t columns_in_use = count < kColumns ? count : kColumns;
        const size_t old_index = selected;
        const size_t row = old_index / kColumns;
        const size_t column = old_index % kColumns;
        size_t index = old_index;
        switch(action) {
        case CliShellCompletionsActionLeft: index = old_index == 0 ? count - 1 : old_index - 1; break;
        case CliShellCompletionsActionRight: index = old_index + 1 >= count ? 0 : old_index + 1; break;
        case CliShellCompletionsActionUp:
            if(row > 0) {
                index = old_index - kColumns;
            } else {
                // To the bottom of the column to the left.
                const size_t to = column == 0 ? columns_in_use - 1 : column - 1;
                // Adds whole rows to reach the last cell of column `to`. With 7 names, Up from 0
                // gives 2 + (4 / 3) * 3 = 5, and Up from 1 gives 0 + (6 / 3) * 3 = 6.
                index = to + ((count - 1 - to) / kColumns) * kColumns;
            }
            break;
        case CliShellCompletionsActionDown:
            // With 7 names, Down from 4 would be 7, past the end, so it goes to index 2.
            if(old_index + kColumns < count) {
                index = old_index + kColumns;
            } else {
                // To the top of the next column.
                index = column + 1 >= columns_in_use ? 0 : column + 1;
            }
            break;
        default: zelk_crash(ZELK_CRASH_MESSAGE_DEFAULT);
        }
        if(index == old_index) return;
        selected = index;
        redraw_cells(old_index, index);
    }

    // Repaints just the two cells that changed. It returns to the first grid row in between, so
    // both row offsets count from the same place.
    void redraw_cells(size_t old_index, size_t new_index) {
        const size_t old_row = old_index / kColumns;
        const size_t new_row = new_index / kColumns;
        cli_shell_write("\n\r");
        // Skipped for row 0, because terminals treat a movement count of 0 as 1.
        if(old_row > 0) cli_shell_printf("\033[%zuB", old_row);
        cli_shell_printf("\033[%zuG", (old_index % kColumns) * kCellWidth + 1);
        cli_shell_printf("%-30s", zelk_string_get_cstr(variants[old_index]));
        if(old_row > 0) cli_shell_printf("\033[%zuA", old_row);
        cli_shell_write("\033[1G");
        if(new_row > 0) cli_shell_printf("\033[%zuB", new_row);
        cli_shell_printf("\033[%zuG", (new_index % kColumns) * kCellWidth + 1);
        cli_shell_printf("\033[7m%-30s\033[0m", zelk_string_get_cstr(variants[new_index]));
        // The extra row is the line break that left the prompt.
        cli_shell_printf("\033[%zuA", new_row + 1);
        cli_shell_printf("\033[%zuG", cursor_column());
        cli_shell_flush();
    }
};

CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const registries[2], CliShell* shell,
                                                 CliShellLine* line) {
    zelk_check(registries && registries[0] && registries[1]);
    zelk_check(shell);
    zelk_check(line);
    // The parentheses zero the plain members, so the menu starts closed.
    auto* completions = new CliShellCompletions();
    completions->registries[0] = registries[0];
    completions->registries[1] = registries[1];
    completions->shell = shell;
    completions->line = line;
    return completions;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    zelk_check(completions);
    // The vector holds raw pointers, so deleting it alone would leak the strings.
    completions->clear_variants();
    delete completions;
}

void cli_shell_completions_full_rerender(CliShellCompletions* completions) {
    zelk_check(completions);
    if(completions->is_displaying) completions->full_rerender();
}

namespace {

CliShellCompletions* as_completions(void* component) { return static_cast<CliShellCompletions*>(component); }

bool completions_enter(CliKeyCombo, void* component) {
    CliShellCompletions* c = as_completions(component);
    if(!c->is_displaying) return false;
    // Selecting comes first because close() places the cursor from the updated line. The key is
    // consumed, so running the completed command takes another Enter.
    c->select_no_close();
    c->close();
    return true;
}

template <CliShellCompletionsAction action>
bool completions_move(CliKeyCombo, void* component) {
    CliShellCompletions* c = as_completions(component);
    if(!c->is_displaying) return false;
    c->move(action);
    return true;
}

bool completions_tab(CliKeyCombo, void* component) {
    CliShellCompletions* c = as_completions(component);
    if(c->is_displaying) {
        c->move(CliShellCompletionsActionRight);
    } else {
        c->open();
    }
    return true;
}

bool completions_escape(CliKeyCombo, void* component) {
    CliShellCompletions* c = as_completions(component);
    if(!c->is_displaying) return false;
    c->close();
    return true;
}

// Any other key closes the menu and goes on to the line editor.
bool completions_other(CliKeyCombo, void* component) {
    CliShellCompletions* c = as_completions(component);
    if(c->is_displaying) c->close();
    return false;
}

// Apart from Tab, these handlers decline the key while the menu is closed, which lets Enter and
// the arrows reach the line editor.
constexpr CliShellKeyComboRecord kCompletionRecords[] = {
    {{CliModKeyNo, CliKeyCR}, completions_enter},
    {{CliModKeyNo, CliKeyUp}, completions_move<CliShellCompletionsActionUp>},
    {{CliModKeyNo, CliKeyDown}, completions_move<CliShellCompletionsActionDown>},
    {{CliModKeyNo, CliKeyLeft}, completions_move<CliShellCompletionsActionLeft>},
    {{CliModKeyNo, CliKeyRight}, completions_move<CliShellCompletionsActionRight>},
    {{CliModKeyNo, CliKeyTab}, completions_tab},
    {{CliModKeyNo, CliKeyEsc}, completions_escape},
};

}  // namespace

const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    completions_other,
    sizeof(kCompletionRecords) / sizeof(kCompletionRecords[0]),
    kCompletionRecords,
};
