// Helpers for command callbacks: reading arguments word by word, the Ctrl+C
// poll of long-running commands, and the usage line.
//
// The argument helpers work on the caller's string and never block. The
// poll reads the command's pipe and is for the command thread only.
#pragma once

#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdint>

typedef struct PipeSide PipeSide;

// Index of the first space, or the whole length.
size_t args_get_first_word_length(ZelkString* args);
// The text must start with a signed 32-bit number in base 10 (characters
// after the digits in the same word are allowed). On success the first word
// is removed and the rest trimmed of spaces, "\n", "\r" and "\t"; otherwise
// `args` is left as it was.
bool args_read_int_and_trim(ZelkString* args, int32_t* value);
// Moves the first space-delimited word into `word` and trims the rest; false
// when `args` is empty.
bool args_read_string_and_trim(ZelkString* args, ZelkString* word);
// A leading double quote makes the word run to the next double quote (both
// dropped, spaces kept); a missing closing quote gives false and leaves
// `args` as it was. Otherwise as args_read_string_and_trim.
bool args_read_probably_quoted_string_and_trim(ZelkString* args, ZelkString* word);

// True when the pipe is broken, or when a waiting byte (consumed) is ETX (3).
// Any other waiting byte is consumed and dropped.
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

typedef enum {
    CliConfirmationYes = 0,
    CliConfirmationNo = 1,
    // The pipe broke before an answer came.
    CliConfirmationBroken = 2,
} CliConfirmation;

// Reads single bytes from the pipe until 'y'/'Y' or 'n'/'N' (every other
// byte is ignored) or the pipe breaks. For the command thread only.
CliConfirmation cli_read_confirmation(PipeSide* pipe);

// Prints "%s: illegal option -- %s\r\nusage: %s %s" with cmd, arg, cmd,
// usage; every text must be non-NULL.
void cli_print_usage(const char* cmd, const char* usage, const char* arg);
