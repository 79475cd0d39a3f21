/*
 * Edits the command line, keeps its history and starts the command on Enter. Slot 0 of the history
 * array is the line being typed and the slots behind it hold earlier commands, newest first;
 * history_position says which one is shown. Handlers that change the text first go through
 * cli_shell_line_begin_edit(), which brings a shown entry into slot 0, so browsing never alters
 * the stored commands. Each handler updates the text and cursor position and sends the matching
 * terminal sequences, so that screen and state stay in step.
 */
#include "cli_shell_line.h"

#include <zelk/core/check.h>

#include <cstdlib>

namespace {

constexpr size_t kHistorySlots = 10;
constexpr const char* kBlanks = " \n\r\t";

enum CharClass { CharClassWord, CharClassSpace, CharClassOther };

// Word moves and word deletion stop where the class changes, so "log -v" splits into "log", a
// space, "-" and "v".
CharClass class_of(char c) {
    if((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return CharClassWord;
    if(c == ' ') return CharClassSpace;
    return CharClassOther;
}

}  // namespace

// Must stay a plain struct: it is created with calloc() and released with free(), so no
// constructor or destructor runs.
struct CliShellLine {
    ZelkString* history[kHistorySlots];  // every slot allocated; `history_entries` in use
    // Includes slot 0, so it runs from 1 to kHistorySlots and at most nine earlier commands are
    // kept.
    size_t history_entries;
    size_t history_position;
    // Cursor offset in the shown text, from 0 to its length; the length itself means behind the
    // last character.
    size_t line_position;
    CliShell* shell;
    bool about_to_exit;
    ZelkString* prompt;  // as printed: "%s>: "

    ZelkString* shown() { return history[history_position]; }
    size_t length() { return zelk_string_size(shown()); }
    const char* text_from(size_t position) { return zelk_string_get_cstr(shown()) + position; }
    // Terminal column (1-based) of a line position.
    size_t column(size_t position) { return zelk_string_size(prompt) + position + 1; }
    const char* prompt_text() { return zelk_string_get_cstr(prompt); }

    // Start of the run of same-class characters left of the cursor.
    size_t run_start() {
        // With "log -v" and the cursor at 6 the result is 5, then 4 from there, then 3.
        const char* text = zelk_string_get_cstr(shown());
        size_t i = line_position;
        if(i == 0) return 0;
        const CharClass run = class_of(text[i - 1]);
        i--;
        while(i > 0 && class_of(text[i - 1]) == run) i--;
        return i;
    }
    // End of the run of same-class characters from the cursor rightwards.
    size_t run_end() {
        const char* text = zelk_string_get_cstr(shown());
        const size_t end = length();
        size_t i = line_position;
        if(i >= end) return i;
        const CharClass run = class_of(text[i]);
        while(i < end && class_of(text[i]) == run) i++;
        return i;
    }
};

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    zelk_check(shell);
    auto* line = static_cast<CliShellLine*>(calloc(1, sizeof(CliShellLine)));
    for(ZelkString*& slot : line->history) slot = zelk_string_alloc();
    line->history_entries = 1;
    line->shell = shell;
    const char* prompt = cli_shell_get_prompt(shell);
    // The prompt is formatted once, here, so it must be set in the shell before this call. Column
    // arithmetic uses the length of this stored copy, including the ">: ".
    line->prompt = zelk_string_alloc_printf("%s>: ", prompt ? prompt : "");
    return line;
}

void cli_shell_line_free(CliShellLine* line) {
    zelk_check(line);
    for(ZelkString* slot : line->history) zelk_string_free(slot);
    zelk_string_free(line->prompt);
    free(line);
}

void cli_shell_line_prompt(CliShellLine* line) {
    zelk_check(line);
    // Prints no line text, so callers that continue editing empty the line first.
    cli_shell_printf("\r\n%s", line->prompt_text());
    cli_shell_flush();
}

void cli_shell_line_full_rerender(CliShellLine* line) {
    zelk_check(line);
    // Rewrites the row in place: prompt, text, erase what an older, longer line left behind, then
    // return to the cursor's column.
    cli_shell_printf("\033[1G%s%s\033[0K\033[%zuG", line->prompt_text(), line->text_from(0),
                     line->column(line->line_position));
    cli_shell_flush();
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    zelk_check(line);
    line->about_to_exit = true;
}

// Gives slot 0 even while a history entry is on screen; cli_shell_line_get_selected() gives the
// one on screen.
ZelkString* cli_shell_line_get_editing(CliShellLine* line) {
    zelk_check(line);
    return line->history[0];
}

ZelkString* cli_shell_line_get_selected(CliShellLine* line) {
    zelk_check(line);
    return line->shown();
}

size_t cli_shell_line_get_line_position(CliShellLine* line) {
    zelk_check(line);
    return line->line_position;
}

// The position is not checked against the text, so the caller must keep it within 0 and the
// length.
void cli_shell_line_set_line_position(CliShellLine* line, size_t position) {
    zelk_check(line);
    line->line_position = position;
}

size_t cli_shell_line_get_prompt_length(CliShellLine* line) {
    zelk_check(line);
    return zelk_string_size(line->prompt);
}

// Call before changing the text and edit the returned string. If a history entry is shown, its
// copy replaces the unfinished line in slot 0. The cursor position stays valid because the text is
// equal.
ZelkString* cli_shell_line_begin_edit(CliShellLine* line) {
    zelk_check(line);
    if(line->history_position > 0) {
        zelk_string_set(line->history[0], line->shown());
        line->history_position = 0;
    }
    return line->history[0];
}

bool cli_shell_line_has_room(CliShellLine* line, size_t added) {
    zelk_check(line);
    // Comparing `added` first keeps the unsigned subtraction from wrapping. The length is that of
    // the shown text, so this can be asked before cli_shell_line_begin_edit().
    if(added <= kCliShellLineLengthMax && line->length() <= kCliShellLineLengthMax - added) return true;
    cli_shell_write("\a");
    cli_shell_flush();
    return false;
}

namespace {

CliShellLine* as_line(void* component) { return static_cast<CliShellLine*>(component); }

bool line_ctrl_c(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    // Drops the typed line only; stored commands remain, and a shown history entry is simply left.
    zelk_string_reset(line->history[0]);
    line->line_position = 0;
    line->history_position = 0;
    cli_shell_write("^C");
    cli_shell_line_prompt(line);
    return true;
}

bool line_ctrl_d(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    // Set before the command runs. "exit" is executed directly, so it does not enter the history,
    // and the unfinished line is not run.
    line->about_to_exit = true;
    cli_shell_write("^D");
    cli_shell_flush();
    ZelkString* exit = zelk_string_alloc_set_str("exit");
    cli_shell_execute_command(line->shell, exit);
    zelk_string_free(exit);
    return true;
}

bool line_run(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    ZelkString* shown = line->shown();
    zelk_string_trim(shown, kBlanks);
    if(zelk_string_empty(shown)) {
        // A line of blanks has just been trimmed to nothing, so the old cursor offset would lie
        // past its end.
        line->line_position = 0;
        cli_shell_line_prompt(line);
        return true;
    }

    // The command needs its own copy, because the slots are rearranged and one is cleared before
    // it runs.
    ZelkString* command = zelk_string_alloc_set(shown);
    ZelkString** history = line->history;
    // A typed command that equals a stored one is treated as if it had been picked from the
    // history, so that repeats move to the front instead of piling up.
    if(line->history_position == 0) {
        for(size_t i = 1; i < line->history_entries; i++) {
            if(zelk_string_equal(history[i], command)) {
                line->history_position = i;
                break;
            }
        }
    }
    if(line->history_position > 0) {
        // Take the older slot out of its place; it comes back as the newest.
        ZelkString* taken = history[line->history_position];
        // Closes the gap and parks the taken string just behind the used slots, where it is reused
        // below. With "", a, b, c and b picked, the slots become b, a, c with the old b string
        // spare.
        for(size_t i = line->history_position; i + 1 < line->history_entries; i++) history[i] = history[i + 1];
        history[line->history_entries - 1] = taken;
        line->history_entries--;
        zelk_string_set(history[0], command);
    }
    // When full, the oldest command gives up its slot. After a repeat was taken out this cannot
    // apply, as the count has just dropped.
    if(line->history_entries == kHistorySlots) line->history_entries--;
    ZelkString* fresh = history[line->history_entries];
    // Shifts pointers, not text: the line just entered becomes slot 1 and the spare string the new
    // empty slot 0. The example above ends as "", b, a, c.
    for(size_t i = line->history_entries; i > 0; i--) history[i] = history[i - 1];
    zelk_string_reset(fresh);
    history[0] = fresh;
    line->history_entries++;
    line->history_position = 0;
    line->line_position = 0;

    cli_shell_write("\r\n");
    cli_shell_flush();
    cli_shell_execute_command(line->shell, command);
    zelk_string_free(command);
    // The flag is read after the command returns, so one that sets it while running gets no
    // further prompt.
    if(!line->about_to_exit) cli_shell_line_prompt(line);
    return true;
}

bool line_history(CliShellLine* line, bool older) {
    size_t position = line->history_position;
    // Stops at the oldest entry. Slot 0 is untouched while browsing, so coming back down shows the
    // unfinished line again.
    if(older && position + 1 < line->history_entries) position++;
    if(!older && position > 0) position--;
    if(position != line->history_position) {
        line->history_position = position;
        cli_shell_printf("\033[1G%s%s\033[0K", line->prompt_text(), line->text_from(0));
        cli_shell_flush();
        // Printing left the terminal cursor behind the text, so the editor's position follows it
        // there.
        line->line_position = line->length();
    }
    return true;
}

bool line_up(CliKeyCombo, void* component) { return line_history(as_line(component), true); }
bool line_down(CliKeyCombo, void* component) { return line_history(as_line(component), false); }

bool line_left(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    if(line->line_position > 0) {
        line->line_position--;
        cli_shell_write("\033[1D");
        cli_shell_flush();
    }
    return true;
}

bool line_right(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    if(line->line_position < line->length()) {
        line->line_position++;
        cli_shell_write("\033[1C");
        cli_shell_flush();
    }
    return true;
}

void move_to(CliShellLine* line, size_t position) {
    line->line_position = position;
    cli_shell_printf("\033[%zuG", line->column(position));
    cli_shell_flush();
}

bool line_home(CliKeyCombo, void* component) {
    move_to(as_line(component), 0);
    return true;
}

bool line_end(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    move_to(line, line->length());
    return true;
}

bool line_backspace(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    if(line->line_position == 0) {
        cli_shell_write("\a");
        cli_shell_flush();
        return true;
    }
    ZelkString* text = cli_shell_line_begin_edit(line);
    line->line_position--;
    zelk_string_replace_at(text, line->line_position, 1, "");
    // Steps back, reprints the tail over the gap and erases the leftover last character. Removing
    // c from "abcd" prints "d", and the cursor then goes back by 1.
    cli_shell_printf("\033[1D%s\033[0K", line->text_from(line->line_position));
    const size_t after = line->length() - line->line_position;
    // A count of 0 would still move the cursor by one.
    if(after) cli_shell_printf("\033[%zuD", after);
    cli_shell_flush();
    return true;
}

bool line_clear_screen(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    // Clears the screen and the scrollback, then draws the line again on the top row with the
    // cursor where it was.
    cli_shell_printf("\033[2J\033[3J\033[1;1H%s%s\033[%zuG", line->prompt_text(), line->text_from(0),
                     line->column(line->line_position));
    cli_shell_flush();
    return true;
}

bool line_word_left(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    if(line->line_position == 0) return true;
    move_to(line, line->run_start());
    return true;
}

bool line_word_right(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    if(line->line_position >= line->length()) return true;
    move_to(line, line->run_end());
    return true;
}

bool line_delete_word(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    if(line->line_position == 0) return true;
    // Only one run goes: behind "foo bar" and two spaces, the first press removes the spaces and
    // the next removes "bar".
    const size_t start = line->run_start();
    ZelkString* text = cli_shell_line_begin_edit(line);
    zelk_string_replace_at(text, start, line->line_position - start, "");
    line->line_position = start;
    cli_shell_printf("\033[%zuG%s\033[0K\033[%zuG", line->column(start), line->text_from(start), line->column(start));
    cli_shell_flush();
    return true;
}

bool line_insert(CliKeyCombo combo, void* component) {
    // Accepts printable ASCII only, so one byte is one character and one terminal column, as the
    // cursor arithmetic assumes.
    if(combo.modifiers != CliModKeyNo || combo.key < 0x20 || combo.key > 0x7E) return false;
    CliShellLine* line = as_line(component);
    // With a full line the key is still consumed; the bell is the only effect.
    if(!cli_shell_line_has_room(line, 1)) return true;
    ZelkString* text = cli_shell_line_begin_edit(line);
    const char c = (char)combo.key;
    if(line->line_position == zelk_string_size(text)) {
        zelk_string_push_back(text, c);
        cli_shell_printf("%c", c);
    } else {
        const char insert[2] = {c, '\0'};
        zelk_string_replace_at(text, line->line_position, 0, insert);
        // Insert mode makes the terminal shift the tail right by itself. It is switched off at
        // once because the other redraws count on overwriting.
        cli_shell_printf("\033[4h%c\033[4l", c);
    }
    line->line_position++;
    cli_shell_flush();
    return true;
}

// clang-format off
constexpr CliShellKeyComboRecord kLineRecords[] = {
    {{CliModKeyNo, CliKeyETX}, line_ctrl_c},
    {{CliModKeyNo, CliKeyEOT}, line_ctrl_d},
    {{CliModKeyNo, CliKeyCR}, line_run},
    {{CliModKeyNo, CliKeyUp}, line_up},
    {{CliModKeyNo, CliKeyDown}, line_down},
    {{CliModKeyNo, CliKeyLeft}, line_left},
    {{CliModKeyNo, CliKeyRight}, line_right},
    {{CliModKeyNo, CliKeyHome}, line_home},
    {{CliModKeyNo, CliKeyEnd}, line_end},
    {{CliModKeyNo, CliKeyBackspace}, line_backspace},
    {{CliModKeyNo, CliKeyDEL}, line_backspace},
    {{CliModKeyNo, CliKeyFF}, line_clear_screen},
    {{CliModKeyCtrl, CliKeyLeft}, line_word_left},
    {{CliModKeyCtrl, CliKeyRight}, line_word_right},
    {{CliModKeyNo, CliKeyETB}, line_delete_word},
};
// clang-format on

}  // namespace

// Every record here consumes its key, so line_insert() sees only keys that match none of them.
const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    line_insert,
    sizeof(kLineRecords) / sizeof(kLineRecords[0]),
    kLineRecords,
};
