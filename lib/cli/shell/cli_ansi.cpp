/*
 * A state machine that remembers how much of an escape sequence has come in. Each byte either
 * moves it one state on and yields nothing yet, or completes a key and, through done, returns it
 * to the initial state. The timeout call settles what bytes alone cannot: whether a waiting ESC
 * was itself the key. Callers must test is_done before using the result.
 */
#include "cli_ansi.h"

#include <zelk/core/check.h>

#include <cstdlib>

struct CliAnsiParser {
    CliAnsiParserState state;
    CliModKey modifiers;
};

namespace {

constexpr char kEsc = 27;

CliAnsiParserResult not_done() { return {false, {CliModKeyNo, CliKeyUnrecognized}}; }

CliKey key_of_letter(char letter) {
    switch(letter) {
    case 'A': return CliKeyUp;
    case 'B': return CliKeyDown;
    case 'C': return CliKeyRight;
    case 'D': return CliKeyLeft;
    case 'F': return CliKeyEnd;
    case 'H': return CliKeyHome;
    default: return CliKeyUnrecognized;
    }
}

// `modifiers` arrives by value, so the reset does not alter what is returned even when the caller
// passes parser->modifiers.
CliAnsiParserResult done(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    return {true, {modifiers, key}};
}

}  // namespace

// Zeroed memory is a valid start: the initial state and CliModKeyNo are both 0.
CliAnsiParser* cli_ansi_parser_alloc() { return static_cast<CliAnsiParser*>(calloc(1, sizeof(CliAnsiParser))); }

void cli_ansi_parser_free(CliAnsiParser* parser) {
    zelk_check(parser);
    free(parser);
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char byte) {
    zelk_check(parser);
    switch(parser->state) {
    case CliAnsiParserStateInitial:
        if(byte == kEsc) {
            parser->state = CliAnsiParserStateEscape;
            return not_done();
        }
        return done(parser, CliModKeyNo, (CliKey)(uint8_t)byte);

    case CliAnsiParserStateEscape:
        if(byte == kEsc) return done(parser, CliModKeyNo, CliKeyEsc);
        if(byte == '[') {
            parser->state = CliAnsiParserStateEscapeBrace;
            return not_done();
        }
        return done(parser, CliModKeyAlt, (CliKey)(uint8_t)byte);

    case CliAnsiParserStateEscapeBrace:
        if(byte == '1') {
            parser->state = CliAnsiParserStateEscapeBraceOne;
            return not_done();
        }
        return done(parser, CliModKeyNo, key_of_letter(byte));

    case CliAnsiParserStateEscapeBraceOne:
        if(byte == ';') {
            parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
            return not_done();
        }
        return done(parser, CliModKeyNo, CliKeyUnrecognized);

    // For '5' the digit is 5, and 5 & ~1 = 4 is CliModKeyCtrl. It is kept until the final letter
    // arrives.
    case CliAnsiParserStateEscapeBraceOneSemicolon:
        // The terminal sends 1 + the modifier bits: '3' Alt, '5' Ctrl, '9' Meta.
        parser->modifiers = (CliModKey)((uint8_t)(byte - '0') & ~1u);
        parser->state = CliAnsiParserStateEscapeBraceOneSemicolonModifiers;
        return not_done();

    case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
        return done(parser, parser->modifiers, key_of_letter(byte));
    }
    // Every case returns, so only a state outside the enum gets here.
    zelk_crash(ZELK_CRASH_MESSAGE_DEFAULT);
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    zelk_check(parser);
    // Only a lone ESC turns into a key. A longer unfinished sequence, such as ESC [, is discarded
    // without a result.
    if(parser->state == CliAnsiParserStateEscape) return done(parser, CliModKeyNo, CliKeyEsc);
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    return not_done();
}
