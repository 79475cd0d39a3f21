// The shell end to end: a test terminal types into a shell through a pipe
// and checks the exact bytes that come back. Shell code runs inside kernel
// tasks; each test records what the terminal saw and asserts afterwards.
#include "runtime_test_support.h"
#include "shell_test_transport.h"

#include "cli/cli_command.h"
#include "cli/shell/cli_shell_line.h"

#include <zelk/core/kernel.h>
#include <zelk/core/memmgr.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using cli_test::ShellSession;

// The shell puts a line break in front of every prompt. The tests wait for ">: " alone but compare
// with the whole of this string, so a lost or doubled line break shows as a failure.
const std::string kPrompt = "\r\n>: ";

// A name as the help listing and the completion menu print it: filled with spaces to 30 columns,
// so the cells of a row start at columns 1, 31 and 61. The condition keeps a name of more than 30
// characters whole, where a plain resize to 30 would cut it.
std::string cell(const std::string& name) {
    std::string padded = name;
    padded.resize(30 > name.size() ? 30 : name.size(), ' ');
    return padded;
}

// Test commands ------------------------------------------------------------------

void say(PipeSide*, ZelkString* args, void*) { printf("<%s>\r\n", zelk_string_get_cstr(args)); }

void confirm(PipeSide*, ZelkString*, void*) {
    printf("Really? (y/n)");
    // The question has no line end, so it is flushed by hand to reach the terminal before getchar
    // waits for the answer.
    fflush(stdout);
    for(;;) {
        const int c = getchar();
        if(c == 'y' || c == 'Y') {
            printf("yes\r\n");
            return;
        }
        // A negative result from getchar means there is no more input. It counts as "no", since
        // the loop passes over other keys and would otherwise never end.
        if(c == 'n' || c == 'N' || c < 0) {
            printf("no\r\n");
            return;
        }
    }
}

void spin(PipeSide* pipe, ZelkString*, void*) {
    // The pipe is asked before every dot, so Ctrl+C (ETX) or a broken pipe ends the loop within
    // about one 5 ms delay.
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        printf(".");
        fflush(stdout);
        zelk_delay_ms(5);
    }
    printf("stopped\r\n");
}

std::atomic<int> s_marks{0};
void mark(PipeSide*, ZelkString*, void*) { s_marks++; }

// A registry holding the test commands, made inside a task.
CliRegistry* test_registry() {
    // The caller owns the registry and frees it in the same task, after the block that holds the
    // session has closed.
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "say", CliCommandFlagDefault, say, nullptr);
    cli_registry_add_command(registry, "confirm", CliCommandFlagDefault, confirm, nullptr);
    cli_registry_add_command(registry, "spin", CliCommandFlagDefault, spin, nullptr);
    cli_registry_add_command(registry, "mark", CliCommandFlagDefault, mark, nullptr);
    return registry;
}

class Shell : public ::testing::Test {
protected:
    // Each fixture in this file starts the runtime for its own suite, so a test also works when a
    // filter runs it alone.
    static void SetUpTestSuite() { runtime_test::start(); }
};

// Start, commands, help -----------------------------------------------------------

TEST_F(Shell, GreetsWithTheBannerAndThePromptAndRunsAPrintingCommand) {
    // The results are static so that the lambda can write them without a capture and the
    // assertions can read them once the task is done.
    static std::string greeting, answer;
    kernel_test::run_in_task([] {
        CliRegistry* registry = test_registry();
        {
            // The session lives in a block of its own, so it is destroyed before cli_registry_free
            // below. The shell works on this registry, which must outlive it.
            ShellSession session(registry, "Welcome\r\n");
            // The returned text includes the marker, and the next read goes on right behind it.
            // Each answer therefore starts with the echo of what was typed next.
            greeting = session.read_until(">: ");
            session.type("say hello\r");
            answer = session.read_until(">: ");
        }
        cli_registry_free(registry);
    });
    EXPECT_EQ(greeting, "Welcome\r\n" + kPrompt);
    EXPECT_EQ(answer, "say hello\r\n<hello>\r\n" + kPrompt);
}

TEST_F(Shell, SplitsTheNameAtTheFirstSpaceOnlyAndReportsUnknownNames) {
    static std::string two_spaces, unknown, blank;
    kernel_test::run_in_task([] {
        CliRegistry* registry = test_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            // Only the first space divides name and arguments. The second one stays in the
            // argument text, so "say" prints "< hello>" with a leading space.
            session.type("say  hello\r");
            two_spaces = session.read_until(">: ");
            session.type("nope x\r");
            unknown = session.read_until(">: ");
            session.type("   \r");
            blank = session.read_until(">: ");
        }
        cli_registry_free(registry);
    });
    EXPECT_EQ(two_spaces, "say  hello\r\n< hello>\r\n" + kPrompt);
    // The error text ends without a line break; the one seen before the prompt belongs to kPrompt.
    EXPECT_EQ(unknown, "nope x\r\n\033[31mcould not find command `nope`, try `help`\033[0m" + kPrompt);
    // A line of spaces runs nothing. Only the prompt's own line break follows the echo, where a
    // command that ran would have one more after its name.
    EXPECT_EQ(blank, "   " + kPrompt);
}

TEST_F(Shell, HelpListsBothRegistriesThreeNamesARow) {
    static std::string help, question;
    kernel_test::run_in_task([] {
        CliRegistry* registry = cli_registry_alloc();
        // Five names here and the built-in "help", "?" and "exit" make eight, so the listing has
        // rows of three, three and two. The count is chosen so that "help" has to share a row with
        // "delta" and "echo".
        for(const char* name : {"alpha", "bravo", "charlie", "delta", "echo"}) {
            cli_registry_add_command(registry, name, CliCommandFlagDefault, say, nullptr);
        }
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("help\r");
            help = session.read_until(">: ");
            session.type("?\r");
            question = session.read_until(">: ");
        }
        cli_registry_free(registry);
    });
    // Rows run on from the registry's names into the built-in ones without a gap. Line breaks
    // stand only between rows, and the colour is reset before the one that ends the list.
    const std::string listing = "Available commands:\r\n\033[32m" + cell("alpha") + cell("bravo") + cell("charlie") +
                                "\r\n" + cell("delta") + cell("echo") + cell("help") + "\r\n" + cell("?") +
                                cell("exit") + "\033[0m\r\nFind out more: https://" CLI_DOCS_HOST "/development/cli";
    EXPECT_EQ(help, "help\r\n" + listing + kPrompt);
    EXPECT_EQ(question, "?\r\n" + listing + kPrompt);
}

// Editing keys ------------------------------------------------------------------------

struct EditCase {
    const char* name;
    const char* keys;  // ends with Enter
    // Leaves out the line break that Enter causes; the test adds it before comparing.
    const char* echo;  // what comes back before the command's output
    // Given without its closing line break, which the test adds as well.
    const char* ran;   // the command's output
};

// Each case types one key string into a new session, so neither history nor a leftover line from
// another case can change the bytes it expects.
class ShellEditing : public ::testing::TestWithParam<EditCase> {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
};

TEST_P(ShellEditing, EchoesTheEditAndRunsTheEditedLine) {
    static EditCase c;
    static std::string seen;
    // Assigned on every run rather than in the declaration, because a static's initialiser runs
    // once and would keep the first case for all the others.
    c = GetParam();
    kernel_test::run_in_task([] {
        CliRegistry* registry = test_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type(c.keys);
            // Redraws show the prompt too: wait for the one after the output.
            seen = session.read_until("\r\n\r\n>: ");
        }
        cli_registry_free(registry);
    });
    EXPECT_EQ(seen, std::string(c.echo) + "\r\n" + c.ran + "\r\n" + kPrompt) << c.name;
}

// Column numbers in the echoes are 1-based and count the three characters of ">: ", so position p
// of the line is column p + 4. In "say bc" Ctrl+Left goes to position 4, hence \033[8G. In "say
// a.." the stops are positions 5, 4, 3 and 0, as the dots, the "a", the space and "say" are
// separate runs. A hex escape swallows hex digits that follow it, so take care when adding a
// letter from a to f behind one.
INSTANTIATE_TEST_SUITE_P(
    Keys, ShellEditing,
    ::testing::Values(
        EditCase{"left_then_insert", "say ac\033[Db\r", "say ac\033[1D\033[4hb\033[4l", "<abc>"},
        EditCase{"home_and_end", "ay\033[Hs\033[F x\r", "ay\033[4G\033[4hs\033[4l\033[7G x", "<x>"},
        EditCase{"backspace_inside", "say abXc\033[D\b\r", "say abXc\033[1D\033[1Dc\033[0K\033[1D", "<abc>"},
        EditCase{"delete_at_end", "say abcd\x7f\r", "say abcd\033[1D\033[0K", "<abc>"},
        EditCase{"backspace_on_empty_line_rings", "\b\033[Dsay x\033[C\r", "\asay x", "<x>"},
        EditCase{"word_left_and_right", "say bc\033[1;5Da\033[1;5C!\r", "say bc\033[8G\033[4ha\033[4l\033[11G!",
                 "<abc!>"},
        EditCase{"word_left_over_punctuation_and_spaces", "say a..\033[1;5D\033[1;5D\033[1;5D\033[1;5D\r",
                 "say a..\033[9G\033[8G\033[7G\033[4G", "<a..>"},
        EditCase{"ctrl_w_removes_the_last_word", "say foo bar\x17\r", "say foo bar\033[12G\033[0K\033[12G", "<foo>"},
        EditCase{"ctrl_w_of_the_only_word", "abc\x17say x\r", "abc\033[4G\033[0K\033[4Gsay x", "<x>"},
        EditCase{"ctrl_l_redraws", "say q\x0c\r", "say q\033[2J\033[3J\033[1;1H>: say q\033[9G", "<q>"},
        EditCase{"alt_key_and_unknown_sequence_are_ignored", "say \033x\033[Zq\r", "say q", "<q>"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

TEST_F(Shell, CtrlCClearsTheLine) {
    static std::string seen;
    kernel_test::run_in_task([] {
        CliRegistry* registry = test_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("say q\x03say r\r");
            // Two prompts are due, one after "^C" and one after the output of "say r", so two
            // reads are joined. That only "<r>" is printed shows that "say q" was dropped and not
            // run.
            seen = session.read_until(">: ");
            seen += session.read_until(">: ");
        }
        cli_registry_free(registry);
    });
    EXPECT_EQ(seen, "say q^C" + kPrompt + "say r\r\n<r>\r\n" + kPrompt);
}

// History -------------------------------------------------------------------------------

TEST_F(Shell, HistoryShowsOlderCommandsWithoutEditingThem) {
    static std::string browse, edited, after;
    kernel_test::run_in_task([] {
        CliRegistry* registry = test_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("say one\r");
            session.read_until(">: ");
            session.type("say two\r");
            session.read_until(">: ");
            // Up, Up, Down, then an edit of the shown entry.
            session.type("\033[A\033[A\033[B!\r");
            // Stops at the echoed "!" so that the redraws of the three arrow keys are kept apart
            // from the output of the edited command.
            browse = session.read_until("!");
            edited = session.read_until(">: ");
            // The edit made a new entry; "say two" and "say one" are untouched.
            session.type("\033[A\033[A\033[A\033[A\x03");
            // A redraw contains ">: " too, so a wait for the bare prompt would stop at the first
            // Up. The closing Ctrl+C gives a marker that no redraw contains, and runs nothing.
            after = session.read_until("^C" + kPrompt);
        }
        cli_registry_free(registry);
    });
    // A redraw goes back to column 1, prints prompt and entry, and then erases to the end of the
    // row, which removes the tail of a longer line shown before. The "!" lands at the end, so it
    // needs no insert mode.
    EXPECT_EQ(browse, "\033[1G>: say two\033[0K\033[1G>: say one\033[0K\033[1G>: say two\033[0K!");
    EXPECT_EQ(edited, "\r\n<two!>\r\n" + kPrompt);
    // The fourth Up finds no older entry and writes nothing.
    EXPECT_EQ(after, "\033[1G>: say two!\033[0K\033[1G>: say two\033[0K\033[1G>: say one\033[0K^C" + kPrompt);
}

TEST_F(Shell, HistoryKeepsNineCommandsWithoutDuplicates) {
    static std::string repeated, oldest;
    kernel_test::run_in_task([] {
        CliRegistry* registry = test_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            // Running "say a" again moves it to the newest place instead of storing it twice.
            // Three Ups then show only two entries, "say a" and "say b".
            for(const char* line : {"say a\r", "say b\r", "say a\r"}) {
                session.type(line);
                session.read_until(">: ");
            }
            session.type("\033[A\033[A\033[A\x03");
            repeated = session.read_until("^C" + kPrompt);
            // Eleven different commands, "say 0" to "say 10", are two more than the history keeps,
            // so "say 2" is the oldest one left.
            for(int i = 0; i <= 10; i++) {
                session.type("say " + std::to_string(i) + "\r");
                session.read_until(">: ");
            }
            // Nine Ups reach the oldest kept entry; the tenth does nothing.
            for(int i = 0; i < 10; i++) session.type("\033[A");
            session.type("\r");
            // Enter runs the entry on show, which proves where the Ups ended. The doubled line
            // break in the marker skips the prompts inside the nine redraws.
            oldest = session.read_until("\r\n\r\n>: ");
        }
        cli_registry_free(registry);
    });
    EXPECT_EQ(repeated, "\033[1G>: say a\033[0K\033[1G>: say b\033[0K^C" + kPrompt);
    std::string ups;
    // Builds the redraws newest first, from 10 down to 2: nine in all, with nothing for the tenth
    // Up.
    for(int i = 10; i >= 2; i--) ups += "\033[1G>: say " + std::to_string(i) + "\033[0K";
    EXPECT_EQ(oldest, ups + "\r\n<2>\r\n" + kPrompt);
}

// Completion ----------------------------------------------------------------------------

CliRegistry* completion_registry() {
    CliRegistry* registry = cli_registry_alloc();
    // The names are chosen by prefix: "st" matches one, "he" matches "hello" and the built-in
    // "help", and "c" matches seven, which leaves the last menu row only partly filled. A new name
    // starting with one of these changes the tests below.
    for(const char* name : {"hello", "status", "c1", "c2", "c3", "c4", "c5", "c6", "c7"}) {
        cli_registry_add_command(registry, name, CliCommandFlagDefault, say, nullptr);
    }
    return registry;
}

TEST_F(Shell, TabCompletesASingleMatchAtOnce) {
    static std::string single, leading_space, mid_line;
    kernel_test::run_in_task([] {
        CliRegistry* registry = completion_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("st\t\r");
            single = session.read_until(">: ");
            session.type(" st\t\r");
            leading_space = session.read_until(">: ");
            // Completing in front of text keeps the terminal's cursor with the editor's.
            session.type("st x\033[D\033[D\t\r");
            mid_line = session.read_until(">: ");
        }
        cli_registry_free(registry);
    });
    EXPECT_EQ(single, "st\033[4Gstatus\033[0K\r\n<>\r\n" + kPrompt);
    EXPECT_EQ(leading_space, " st\033[4G status\033[0K\r\n<>\r\n" + kPrompt);
    // Completion rewrites the line from column 4, text behind the cursor included. The cursor then
    // has to go back behind "status", at position 6 and so column 10. The two cases above end at
    // the line's end and need no such move.
    EXPECT_EQ(mid_line, "st x\033[1D\033[1D\033[4Gstatus x\033[0K\033[10G\r\n<x>\r\n" + kPrompt);
}

// The longest line: a remote peer typing without end must not take the
// heap. Neither typing nor completing a name makes a line longer.
TEST_F(Shell, ALineStopsGrowingAtItsLimitAndRingsTheBell) {
    static std::string typed, ran, recalled, completed;
    const std::string full = "say " + std::string(kCliShellLineLengthMax - 4, 'x');
    // "st" and arguments that fill the line: "status" would add four.
    const std::string to_complete = "st " + std::string(kCliShellLineLengthMax - 3, 'x');
    // This lambda captures by reference because it reads the local strings built above, which
    // outlive the task since the assertions below wait for its results.
    kernel_test::run_in_task([&] {
        CliRegistry* registry = completion_registry();
        cli_registry_add_command(registry, "say", CliCommandFlagDefault, say, nullptr);
        {
            // Pipes that hold a whole line and its echo.
            ShellSession session(registry, "", nullptr, 4 * kCliShellLineLengthMax);
            session.read_until(">: ");
            session.type(full);
            // Takes the echo of the full line out first, so that the next read starts at the bell.
            session.read_until(full);
            // Two more characters, one of them inside the line.
            session.type("y\033[Dz");
            // The first bell answers "y" at the end of the line, the second "z" one place further
            // in. Neither letter is echoed.
            typed = session.read_until("\033[1D\a");
            session.type("\r");
            ran = session.read_until(kPrompt);
            session.type("\033[A");
            recalled = session.read_until("\033[0K");
            session.type("\x03");
            session.read_until(kPrompt);
            session.type(to_complete);
            session.read_until(to_complete);
            // Home and two Rights put the cursor behind "st". Its only match would make the line
            // four characters too long, so Tab rings and leaves the text alone.
            session.type("\033[H\033[C\033[C\t");
            completed = session.read_until("\a");
        }
        cli_registry_free(registry);
    });
    EXPECT_EQ(typed, "\a\033[1D\a");
    EXPECT_EQ(ran, "\r\n<" + full.substr(4) + ">\r\n" + kPrompt);
    EXPECT_EQ(recalled, "\033[1G>: " + full + "\033[0K");
    EXPECT_EQ(completed, "\033[4G\033[1C\033[1C\a");
}

TEST_F(Shell, TabOpensAMenuOfSeveralMatchesThatEnterSelectsFrom) {
    static std::string menu, moved, selected;
    kernel_test::run_in_task([] {
        CliRegistry* registry = completion_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("he\t");
            // With "he" typed the cursor belongs at column 6. Moving it back there is the last
            // thing a menu redraw does, which makes it the marker for a finished one.
            menu = session.read_until("\033[6G");
            session.type("\t");
            moved = session.read_until("\033[6G");
            session.type("\r");
            selected = session.read_until("\033[8G\033[0J\033[8G");
            session.type("\x03");
            session.read_until(">: ");
        }
        cli_registry_free(registry);
    });
    EXPECT_EQ(menu, "he\n\r\033[7m" + cell("hello") + "\033[0m" + cell("help") + "\033[0J\033[1A\033[6G");
    // Moving the selection redraws two cells only: the old one plain, the new one in reverse video
    // at column 31, where the second cell starts.
    EXPECT_EQ(moved, "\n\r\033[1G" + cell("hello") + "\033[1G\033[31G\033[7m" + cell("help") + "\033[0m\033[1A\033[6G");
    // The name goes into the line first. Then the cursor is set to column 8, behind "help", and
    // everything from there down is erased, which removes the menu.
    EXPECT_EQ(selected, "\033[4Ghelp\033[0K\033[8G\033[0J\033[8G");
}

TEST_F(Shell, TabOffersNothingForArgumentsAndEscapeClosesTheMenu) {
    static std::string seen;
    kernel_test::run_in_task([] {
        CliRegistry* registry = completion_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("status x\t");
            seen = session.read_until("\033[12G");
            session.type("\033");  // a lone ESC is known after 10 ms
            // Enter is typed only after the menu has closed. Sent straight after the ESC, it could
            // be taken as part of an escape sequence.
            seen += session.read_until("\033[12G\033[0J\033[12G");
            session.type("\r");
            seen += session.read_until(">: ");
        }
        cli_registry_free(registry);
    });
    EXPECT_EQ(seen,
              "status x\n\r\033[31mno completions\033[0m\033[0J\033[1A\033[12G"
              "\033[12G\033[0J\033[12G\r\n<x>\r\n" +
                  kPrompt);
}

// The seven names c1..c7 form the grid
//   c1 c2 c3
//   c4 c5 c6
//   c7
struct GridCase {
    // Typed once the menu is open with c1 selected.
    const char* keys;
    const char* chosen;
};

class ShellCompletionGrid : public ::testing::TestWithParam<GridCase> {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
};

TEST_P(ShellCompletionGrid, ArrowsMoveTheSelection) {
    static GridCase c;
    static std::string applied;
    c = GetParam();
    kernel_test::run_in_task([] {
        CliRegistry* registry = completion_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("c\t");
            // Column 5 is behind the single "c"; the menu is complete when the cursor is back
            // there.
            session.read_until("\033[5G");
            session.type(std::string(c.keys));
            // The number of redraws differs from case to case and is zero for the empty one, so
            // they are thrown away here and the next read holds only what Enter writes.
            session.drain();
            session.type("\r");
            applied = session.read_until("\033[0K");
            session.type("\x03");
            session.read_until(">: ");
        }
        cli_registry_free(registry);
    });
    EXPECT_EQ(applied, "\033[4G" + std::string(c.chosen) + "\033[0K") << c.keys;
}

// Macros and not constants, so that neighbouring literals join into one key string, as in RIGHT
// UP.
#define UP "\033[A"
#define DOWN "\033[B"
#define RIGHT "\033[C"
#define LEFT "\033[D"

// Traced on the grid: three Downs go c1, c4, c7 and on to c2; RIGHT RIGHT DOWN DOWN goes c2, c3,
// c6 and on to c1. UP from c1 gives c6, as the last column has only two rows, while UP from c2
// gives c7.
INSTANTIATE_TEST_SUITE_P(Moves, ShellCompletionGrid,
                         ::testing::Values(GridCase{"", "c1"}, GridCase{RIGHT RIGHT RIGHT, "c4"},
                                           // Tab moves right like the Right key.
                                           GridCase{"\t\t", "c3"},
                                           // Below index 0 wraps to the last; past the last to the first.
                                           GridCase{LEFT, "c7"}, GridCase{LEFT RIGHT, "c1"},
                                           // Up from the top row: bottom of the column to the left.
                                           GridCase{UP, "c6"}, GridCase{RIGHT UP, "c7"}, GridCase{UP UP, "c3"},
                                           // Down past the bottom: top of the next column, then back to column 0.
                                           GridCase{DOWN DOWN DOWN, "c2"}, GridCase{RIGHT RIGHT DOWN DOWN, "c1"}));

TEST_F(Shell, MenuCellRedrawMovesBetweenRows) {
    static std::string seen;
    kernel_test::run_in_task([] {
        CliRegistry* registry = completion_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("c\t");
            session.read_until("\033[5G");
            session.type("\033[A");  // from c1 to the bottom of the last column: c6
            seen = session.read_until("\033[5G");
            session.type("\r");
            seen += session.read_until("\033[0J\033[6G");
            session.type("\x03");
            session.read_until(">: ");
        }
        cli_registry_free(registry);
    });
    // c6 has index 5, so it is in the second menu row and third column: one row down and column 2
    // * 30 + 1 = 61. The way back is two rows up, one for the menu row and one for the line being
    // edited.
    EXPECT_EQ(seen, "\n\r\033[1G" + cell("c1") + "\033[1G\033[1B\033[61G\033[7m" + cell("c6") +
                        "\033[0m\033[2A\033[5G" + "\033[4Gc6\033[0K\033[6G\033[0J\033[6G");
}

}  // namespace

namespace {

// Arbitrary terminal input (a fixed pseudo-random stream without Ctrl+D)
// must leave the shell working: after it, Ctrl+C and a command still answer.
TEST_F(Shell, SurvivesArbitraryInput) {
    static std::string answer;
    kernel_test::run_in_task([] {
        // The commands in this registry all print their arguments and return, so a line the noise
        // happens to run does not sit waiting for keys.
        CliRegistry* registry = completion_registry();
        cli_registry_add_command(registry, "say", CliCommandFlagDefault, say, nullptr);
        {
            ShellSession session(registry);
            session.read_until(">: ");
            // The fixed seed and the wrapping 32-bit arithmetic give the same bytes on each run,
            // so a failure can be repeated.
            uint32_t state = 12345;
            std::string noise;
            for(int i = 0; i < 4000; i++) {
                state = state * 1103515245u + 12345u;
                char byte = (char)(state >> 16);
                // Escape sequences and the keys the editor acts on, often.
                static const char kKeys[] = "\033[1;5ABCDHFZ\t\r\b\x7f\x17\x0c\x03 ab";
                // Separate bits of the state decide whether to take a listed key and which one.
                // The "- 1" leaves out the literal's closing NUL.
                if((state >> 8) & 1) byte = kKeys[(state >> 24) % (sizeof(kKeys) - 1)];
                if(byte != '\x04') noise.push_back(byte);
            }
            // Typed in pieces of 200 bytes with a drain after each, so that the echo is taken away
            // as it comes and does not pile up in the pipe.
            for(size_t at = 0; at < noise.size(); at += 200) {
                session.type(noise.substr(at, 200));
                session.drain(5);
            }
            session.drain(30);
            // Ctrl+C drops whatever the noise left in the line, which would otherwise stand in
            // front of "say ok".
            session.type("\x03say ok\r");
            answer = session.read_until("<ok>\r\n" + kPrompt, 3000);
        }
        cli_registry_free(registry);
    });
    // Searches instead of comparing, since output caused by the noise may still come first. A
    // failure prints only the size, as the text itself is full of control sequences.
    EXPECT_NE(answer.find("say ok\r\n<ok>\r\n" + kPrompt), std::string::npos) << answer.size();
}

}  // namespace
