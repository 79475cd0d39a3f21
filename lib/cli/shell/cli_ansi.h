// Key parser: turns the bytes a terminal sends into key combinations, one
// byte at a time. Escape sequences for the arrows, Home and End, with an
// optional modifier field ("ESC [ 1 ; 5 C" is Ctrl+Right), and ESC followed
// by a byte (Alt+byte). A lone ESC is only known once no byte followed for a
// while: the shell calls cli_ansi_parser_feed_timeout 10 ms after the last
// byte. One parser per shell, used on the shell's thread.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,
    CliKeyEOT = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
} CliKey;  // any other value is the byte itself

typedef enum : uint8_t {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
} CliModKey;

typedef struct {
    CliModKey modifiers;
    CliKey key;
} CliKeyCombo;

typedef struct {
    bool is_done;
    CliKeyCombo result;
} CliAnsiParserResult;

typedef enum {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,
    CliAnsiParserStateEscapeBraceOne = 3,
    CliAnsiParserStateEscapeBraceOneSemicolon = 4,
    CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
} CliAnsiParserState;

typedef struct CliAnsiParser CliAnsiParser;

CliAnsiParser* cli_ansi_parser_alloc();
void cli_ansi_parser_free(CliAnsiParser* parser);
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char byte);
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);
