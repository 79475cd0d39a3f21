/*
 * Takes a command's argument text apart from the front, one word or number at a time, and reads
 * single bytes from its pipe. Each argument reader copies its value out first and then cuts the
 * consumed part off the same string, so successive calls walk through the arguments. A failed read
 * leaves the string untouched, which lets a caller try another reader on it.
 */
#include "cli_command.h"

#include "containers/pipe.h"

#include "toolbox/strint.h"

#include <zelk/core/check.h>

#include <cstdio>

namespace {

constexpr const char* kBlanks = " \n\r\t";
constexpr char kEtx = 3;

// Drops the first `count` bytes and trims what is left.
void drop_and_trim(ZelkString* args, size_t count) {
    zelk_string_right(args, count);
    zelk_string_trim(args, kBlanks);
}

}  // namespace

size_t args_get_first_word_length(ZelkString* args) {
    zelk_check(args);
    const size_t space = zelk_string_search_char(args, ' ', 0);
    return space == ZELK_STRING_NOT_FOUND ? zelk_string_size(args) : space;
}

// "12abc 5" gives 12 and leaves "5": the whole first word goes, not just its digits. `value` is
// written only on success.
bool args_read_int_and_trim(ZelkString* args, int32_t* value) {
    zelk_check(args);
    zelk_check(value);
    if(zelk_string_empty(args)) return false;
    int32_t parsed;
    if(strint_to_int32(zelk_string_get_cstr(args), nullptr, &parsed, 10) != StrintParseNoError) return false;
    *value = parsed;
    drop_and_trim(args, args_get_first_word_length(args));
    return true;
}

bool args_read_string_and_trim(ZelkString* args, ZelkString* word) {
    zelk_check(args);
    zelk_check(word);
    if(zelk_string_empty(args)) return false;
    const size_t length = args_get_first_word_length(args);
    zelk_string_set_n(word, args, 0, length);
    drop_and_trim(args, length);
    return true;
}

bool args_read_probably_quoted_string_and_trim(ZelkString* args, ZelkString* word) {
    zelk_check(args);
    zelk_check(word);
    // A lone quote character is too short to be a quoted text and is taken as a plain word.
    if(zelk_string_size(args) < 2 || zelk_string_get_char(args, 0) != '"') {
        return args_read_string_and_trim(args, word);
    }
    const size_t closing = zelk_string_search_char(args, '"', 1);
    if(closing == ZELK_STRING_NOT_FOUND) return false;
    // With "a b" c the closing quote is at index 4: 3 characters from index 1 give a b, then 5 are
    // dropped and c remains.
    zelk_string_set_n(word, args, 1, closing - 1);
    drop_and_trim(args, closing + 1);
    return true;
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    zelk_check(pipe);
    if(pipe_state(pipe) == PipeStateBroken) return true;
    // Checked before receiving, so that a poll with nothing typed returns at once.
    if(pipe_bytes_available(pipe) == 0) return false;
    char byte = 0;
    if(pipe_receive(pipe, &byte, 1) != 1) return true;
    return byte == kEtx;
}

CliConfirmation cli_read_confirmation(PipeSide* pipe) {
    zelk_check(pipe);
    for(;;) {
        char byte = 0;
        if(pipe_receive(pipe, &byte, 1) != 1) return CliConfirmationBroken;
        if(byte == 'y' || byte == 'Y') return CliConfirmationYes;
        if(byte == 'n' || byte == 'N') return CliConfirmationNo;
    }
}

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    zelk_check(cmd);
    zelk_check(usage);
    zelk_check(arg);
    printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}
