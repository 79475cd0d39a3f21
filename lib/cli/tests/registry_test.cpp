// Registry table operations, the argument helpers of commands and the key
// parser, run inside kernel tasks.
#include "runtime_test_support.h"

#include "cli/cli_command.h"
#include "cli/cli_registry.h"
#include "cli/shell/cli_ansi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class CliEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
};

// Two callbacks that do nothing but have different addresses, so a test can tell which one an
// entry holds.
void command_a(PipeSide*, ZelkString*, void*) {}
void command_b(PipeSide*, ZelkString*, void*) {}

// Copies the names in table order. The lock is held from fetching the table to the last copy,
// since the table and its strings belong to the registry and could change once it is unlocked.
std::vector<std::string> names_of(CliRegistry* registry) {
    std::vector<std::string> names;
    cli_registry_lock(registry);
    const CliRegistryCommands* commands = cli_registry_get_commands(registry);
    for(size_t i = 0; i < cli_registry_commands_count(commands); i++) {
        names.emplace_back(zelk_string_get_cstr(cli_registry_commands_get_name(commands, i)));
    }
    cli_registry_unlock(registry);
    return names;
}

TEST_F(CliEngine, RegistryReplacesInPlaceAndDeletesByCleanedName) {
    // Static because the lambda captures nothing; the checks run after the task has finished and
    // read the results from here.
    static std::vector<std::string> after_add, after_delete;
    static CliRegistryCommand replaced;
    static bool found_deleted, found_other;
    static int context;
    kernel_test::run_in_task([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "my_cmd", CliCommandFlagDefault, command_a, nullptr);
        cli_registry_add_command(registry, "other", CliCommandFlagDefault, command_a, nullptr);
        // The name is already taken, so this overwrites the first entry: callback, context, flags
        // and stack size all change, while "my_cmd" keeps its place before "other".
        cli_registry_add_command_ex(registry, "my_cmd", CliCommandFlagParallelSafe, command_b, &context, 1024);
        after_add = names_of(registry);
        cli_registry_get_command(registry, "my_cmd", &replaced);
        // Trimmed of blanks, inner spaces become '_'.
        cli_registry_delete_command(registry, " my cmd\r\n\t");
        // Deleting a name that is not in the table must leave the other entries alone, which
        // after_delete shows.
        cli_registry_delete_command(registry, "absent");
        after_delete = names_of(registry);
        CliRegistryCommand unused;
        found_deleted = cli_registry_get_command(registry, "my_cmd", &unused);
        found_other = cli_registry_get_command(registry, "other", &unused);
        cli_registry_free(registry);
    });
    EXPECT_EQ(after_add, (std::vector<std::string>{"my_cmd", "other"}));
    EXPECT_EQ(replaced.execute_callback, command_b);
    EXPECT_EQ(replaced.context, &context);
    EXPECT_EQ(replaced.flags, CliCommandFlagParallelSafe);
    EXPECT_EQ(replaced.stack_depth, 1024u);
    EXPECT_EQ(after_delete, (std::vector<std::string>{"other"}));
    EXPECT_FALSE(found_deleted);
    EXPECT_TRUE(found_other);
}

TEST_F(CliEngine, DefaultCommandStackIs4096Bytes) {
    static CliRegistryCommand command;
    kernel_test::run_in_task([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "x", CliCommandFlagDefault, command_a, nullptr);
        cli_registry_get_command(registry, "x", &command);
        cli_registry_free(registry);
    });
    EXPECT_EQ(command.stack_depth, 4096u);
}

// Argument helpers ------------------------------------------------------------------

enum Reader { ReadInt, ReadWord, ReadQuoted };

// One call of an argument helper. rest is what must remain in args afterwards; when ok is false,
// that is the whole input, unchanged.
struct ArgsCase {
    Reader reader;
    const char* args;
    bool ok;
    const char* value;  // the word, or the number as text
    const char* rest;
};

class CliArgs : public ::testing::TestWithParam<ArgsCase> {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
};

TEST_P(CliArgs, ReadsTheFirstWordAndTrimsTheRest) {
    static ArgsCase c;
    static bool ok;
    static std::string value, rest;
    // Copied into a static before the task starts, because the lambda cannot capture the
    // parameter.
    c = GetParam();
    kernel_test::run_in_task([] {
        ZelkString* args = zelk_string_alloc_set_str(c.args);
        ZelkString* word = zelk_string_alloc();
        int32_t number = 0;
        switch(c.reader) {
        case ReadInt:
            ok = args_read_int_and_trim(args, &number);
            // A failed read yields no number, so the value is made empty to match the table. The
            // two string readers need no such step: their failing cases expect the output string
            // itself to be empty.
            value = ok ? std::to_string(number) : "";
            break;
        case ReadWord:
            ok = args_read_string_and_trim(args, word);
            value = zelk_string_get_cstr(word);
            break;
        case ReadQuoted:
            ok = args_read_probably_quoted_string_and_trim(args, word);
            value = zelk_string_get_cstr(word);
            break;
        }
        rest = zelk_string_get_cstr(args);
        zelk_string_free(word);
        zelk_string_free(args);
    });
    EXPECT_EQ(ok, c.ok) << c.args;
    EXPECT_EQ(value, c.value) << c.args;
    EXPECT_EQ(rest, c.rest) << c.args;
}

// In "12ab 7" the number is 12, and "ab" is dropped with the rest of its word, leaving "7". The
// limits of int32_t are covered from both sides: -2147483648 is read, while 2147483648, one above
// the maximum, fails and leaves args as it was. An opening quote with text but no closing quote
// fails too, yet a single quote character alone is read as a plain word.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliArgs,
    ::testing::Values(ArgsCase{ReadInt, "12ab 7", true, "12", "7"}, ArgsCase{ReadInt, "x 7", false, "", "x 7"},
                      ArgsCase{ReadInt, "-2147483648 \t", true, "-2147483648", ""},
                      ArgsCase{ReadInt, "2147483648 1", false, "", "2147483648 1"},
                      ArgsCase{ReadInt, "0 rest ", true, "0", "rest"}, ArgsCase{ReadInt, "", false, "", ""},
                      ArgsCase{ReadWord, "one  two ", true, "one", "two"}, ArgsCase{ReadWord, "", false, "", ""},
                      ArgsCase{ReadQuoted, "\"my file.txt\" /ext/x", true, "my file.txt", "/ext/x"},
                      ArgsCase{ReadQuoted, "\"my file.txt /ext/x", false, "", "\"my file.txt /ext/x"},
                      ArgsCase{ReadQuoted, "plain word", true, "plain", "word"},
                      ArgsCase{ReadQuoted, "\"", true, "\"", ""}));

// Key parser -----------------------------------------------------------------------------

struct KeyCase {
    // Also becomes the name of the generated test, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    // Fed one character at a time up to the terminating NUL, so a NUL byte cannot be part of a
    // case.
    const char* bytes;
    // Feeds one timeout after the last byte, standing for a pause in the typing.
    bool timeout_after;
    std::vector<CliKeyCombo> keys;  // the done results, in order
};

class CliKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CliKeys, ParserTurnsBytesIntoKeys) {
    const KeyCase& c = GetParam();
    static const KeyCase* s_case;
    static std::vector<CliKeyCombo> keys;
    s_case = &c;
    // The vector is static and outlives a case; without this the keys of the previous case would
    // be counted again.
    keys.clear();
    runtime_test::start();
    kernel_test::run_in_task([] {
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        for(const char* p = s_case->bytes; *p; p++) {
            const CliAnsiParserResult r = cli_ansi_parser_feed(parser, *p);
            // In the middle of a sequence the parser reports nothing done; such results are
            // skipped, so "\033[A" adds one key and not three.
            if(r.is_done) keys.push_back(r.result);
        }
        if(s_case->timeout_after) {
            const CliAnsiParserResult r = cli_ansi_parser_feed_timeout(parser);
            if(r.is_done) keys.push_back(r.result);
        }
        cli_ansi_parser_free(parser);
    });
    // Must stop the test on a mismatch, since the loop below indexes both vectors with the same i.
    ASSERT_EQ(keys.size(), c.keys.size()) << c.name;
    for(size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(keys[i].modifiers, c.keys[i].modifiers) << c.name << " #" << i;
        EXPECT_EQ(keys[i].key, c.keys[i].key) << c.name << " #" << i;
    }
}

// A lone escape may be the start of a sequence, so it becomes a key only at the timeout; a second
// escape settles it at once. In "\033[1;5C" the number after the semicolon is one more than the
// sum of the modifier bits (Alt 2, Ctrl 4, Meta 8): 5 - 1 = 4 is Ctrl, 7 - 1 = 6 is Alt with Ctrl,
// and 9 - 1 = 8 is Meta.
INSTANTIATE_TEST_SUITE_P(
    Sequences, CliKeys,
    ::testing::Values(
        KeyCase{"plain", "a\r", false, {{CliModKeyNo, (CliKey)'a'}, {CliModKeyNo, CliKeyCR}}},
        KeyCase{"lone_escape_after_timeout", "\033", true, {{CliModKeyNo, CliKeyEsc}}},
        KeyCase{"double_escape", "\033\033", false, {{CliModKeyNo, CliKeyEsc}}},
        KeyCase{"alt", "\033x", false, {{CliModKeyAlt, (CliKey)'x'}}},
        KeyCase{"arrows_home_end",
                "\033[A\033[B\033[C\033[D\033[H\033[F",
                false,
                {{CliModKeyNo, CliKeyUp},
                 {CliModKeyNo, CliKeyDown},
                 {CliModKeyNo, CliKeyRight},
                 {CliModKeyNo, CliKeyLeft},
                 {CliModKeyNo, CliKeyHome},
                 {CliModKeyNo, CliKeyEnd}}},
        KeyCase{"ctrl_right", "\033[1;5C", false, {{CliModKeyCtrl, CliKeyRight}}},
        KeyCase{"alt_ctrl_left", "\033[1;7D", false, {{(CliModKey)(CliModKeyAlt | CliModKeyCtrl), CliKeyLeft}}},
        KeyCase{"meta_up", "\033[1;9A", false, {{CliModKeyMeta, CliKeyUp}}},
        KeyCase{"unknown_letter", "\033[Z", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        KeyCase{"unknown_after_one", "\033[1x", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        // A cut-off sequence is dropped at the timeout and the next byte stands alone.
        KeyCase{"cut_off_sequence", "\033[1", true, {}}, KeyCase{"byte_after_reset", "\033[1;", true, {}}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

}  // namespace
