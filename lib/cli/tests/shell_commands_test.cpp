// The shell around its commands: confirmations, Ctrl+C stopping a long
// command, the threads commands run in, the ways a shell ends, and
// notifications printed above the edited line.
#include "runtime_test_support.h"
#include "shell_test_transport.h"

#include "cli/cli_command.h"

#include <zelk/core/kernel.h>
#include <zelk/core/memmgr.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {

using cli_test::ShellSession;

// What a shell without a prompt name prints after a command. The leading line break is its own, so
// output ending in "\r\n" is followed by an empty line.
const std::string kPrompt = "\r\n>: ";

// Asks until it gets an answer; other keys are swallowed without a word. End of input counts as
// no, otherwise the loop would never end once the other side is gone.
void confirm(PipeSide*, ZelkString*, void*) {
    printf("Really? (y/n)");
    // The question has no newline, so it would stay in the line buffer while getchar waits, and
    // the tests would wait for "(y/n)" in vain.
    fflush(stdout);
    for(;;) {
        const int c = getchar();
        if(c == 'y' || c == 'Y') {
            printf("yes\r\n");
            return;
        }
        if(c == 'n' || c == 'N' || c < 0) {
            printf("no\r\n");
            return;
        }
    }
}

// Atomic because the command's thread counts while the test's task reads.
std::atomic<int> s_spins{0};
void spin(PipeSide* pipe, ZelkString*, void*) {
    s_spins = 0;
    // Asked before every round, so with the 5 ms delay the command notices Ctrl+C or a broken pipe
    // within about one round.
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        s_spins++;
        printf(".");
        fflush(stdout);
        zelk_delay_ms(5);
    }
    printf("stopped\r\n");
}

std::atomic<int> s_marks{0};
void mark(PipeSide*, ZelkString*, void*) { s_marks++; }

struct ThreadSeen {
    std::string name;
    std::string appid;
};
// Written by the command and read by the test only after the session has seen the next prompt and
// ended, so it needs no lock.
ThreadSeen s_seen;
void where(PipeSide*, ZelkString*, void*) {
    const ZelkThreadId id = zelk_thread_get_current_id();
    s_seen.name = zelk_thread_get_name(id);
    s_seen.appid = zelk_thread_get_appid(id);
    printf("here\r\n");
}

// The caller owns the registry and must free it after the sessions that use it. The three "where"
// entries share one callback and differ in their flags, so a difference in what it sees comes from
// its placement.
CliRegistry* test_registry() {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "confirm", CliCommandFlagDefault, confirm, nullptr);
    cli_registry_add_command(registry, "spin", CliCommandFlagDefault, spin, nullptr);
    cli_registry_add_command(registry, "mark", CliCommandFlagDefault, mark, nullptr);
    cli_registry_add_command_ex(registry, "where", CliCommandFlagDefault, where, nullptr, 2048);
    cli_registry_add_command(registry, "where_inline", CliCommandFlagUseShellThread, where, nullptr);
    cli_registry_add_command(registry, "where_quiet", CliCommandFlagDontAttachStdio, where, nullptr);
    return registry;
}

class ShellCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
};

TEST_F(ShellCommands, ConfirmationTakesOnlyYesOrNoKeys) {
    static std::string yes, no;
    kernel_test::run_in_task([] {
        CliRegistry* registry = test_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("confirm\r");
            session.read_until("(y/n)");
            // "q", "1" and the blank are passed over and "Y" answers. The question has already
            // been read, so the text collected next starts with the answer.
            session.type("q1 Y");
            yes = session.read_until(">: ");
            session.type("confirm\r");
            session.read_until("(y/n)");
            session.type("xN");
            no = session.read_until(">: ");
        }
        cli_registry_free(registry);
    });
    EXPECT_EQ(yes, "yes\r\n" + kPrompt);
    EXPECT_EQ(no, "no\r\n" + kPrompt);
}

TEST_F(ShellCommands, CtrlCStopsALongCommandOtherKeysDoNot) {
    static std::string tail;
    static int spins_before_other_key, spins_after_other_key;
    kernel_test::run_in_task([] {
        CliRegistry* registry = test_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("spin\r");
            // The first dot proves that the command is running, so the key typed next reaches the
            // command and not the line editor.
            session.read_until("spin\r\n.");
            spins_before_other_key = s_spins;
            session.type("x");
            // The command keeps spinning after another key: wait (with a
            // deadline) for a few more rounds rather than a fixed time.
            for(int waited = 0; s_spins <= spins_before_other_key + 3 && waited < 10000; waited++) zelk_delay_ms(1);
            spins_after_other_key = s_spins;
            session.type("\x03");
            tail = session.read_until(">: ");
            // What follows Ctrl+C: dots still in flight, then the end.
            tail = tail.substr(tail.find_first_not_of('.'));
        }
        cli_registry_free(registry);
    });
    // The wait above ends only past this same bound or at its deadline. With 2 spins before the
    // key it leaves at 6, and 6 > 2 + 3 holds; a command stopped by the key fails here instead of
    // hanging the test.
    EXPECT_GT(spins_after_other_key, spins_before_other_key + 3);
    EXPECT_EQ(tail, "stopped\r\n" + kPrompt);
}

struct PlacementCase {
    const char* command;
    const char* thread_name;
    bool output_on_pipe;
};

class ShellCommandThreads : public ::testing::TestWithParam<PlacementCase> {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
};

// Body of the "owner" thread; returns 1 when the session's whole output matches. For "where" that
// is "where\r\nhere\r\n\r\n>: ", and for "where_quiet" the same without "here\r\n".
int32_t run_session_for_placement(void* context) {
    const auto* c = static_cast<const PlacementCase*>(context);
    static std::string output;
    CliRegistry* registry = test_registry();
    {
        ShellSession session(registry);
        session.read_until(">: ");
        session.type(std::string(c->command) + "\r");
        output = session.read_until(">: ");
    }
    cli_registry_free(registry);
    return output == std::string(c->command) + "\r\n" + (c->output_on_pipe ? "here\r\n" : "") + kPrompt ? 1 : 0;
}

TEST_P(ShellCommandThreads, CommandRunsWhereItsFlagsSay) {
    static PlacementCase c;
    static int32_t output_as_expected;
    c = GetParam();
    // Cleared so that a command that never ran cannot pass with what the previous case left
    // behind.
    s_seen = {};
    kernel_test::run_in_task([] {
        // The session runs in an application's thread, whose id commands inherit.
        ZelkThread* owner = zelk_thread_alloc_ex("owner", 4096, run_session_for_placement, &c);
        zelk_thread_set_appid(owner, "someapp");
        zelk_thread_start(owner);
        // The return code is read, and the thread freed, only after it has ended.
        zelk_thread_join(owner);
        output_as_expected = zelk_thread_get_return_code(owner);
        zelk_thread_free(owner);
    });
    EXPECT_EQ(s_seen.name, c.thread_name);
    EXPECT_EQ(s_seen.appid, "someapp");
    EXPECT_EQ(output_as_expected, 1);
}

// With CliCommandFlagUseShellThread the callback sees the shell's own thread name; otherwise the
// thread is named after the command. The application id is the owner's in each case.
INSTANTIATE_TEST_SUITE_P(Flags, ShellCommandThreads,
                         ::testing::Values(PlacementCase{"where", "where", true},
                                           PlacementCase{"where_inline", "CliShell", true},
                                           // Its output goes to the log, not to the pipe.
                                           PlacementCase{"where_quiet", "where_quiet", false}));

// How a shell ends -----------------------------------------------------------------------

TEST_F(ShellCommands, ExitAndCtrlDEndTheShellWithoutAnotherPrompt) {
    static std::string by_exit, by_ctrl_d;
    static bool exit_ended, ctrl_d_ended;
    kernel_test::run_in_task([] {
        CliRegistry* registry = test_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("exit\r");
            // Waits for the end first, so the drain below holds all the shell printed and a stray
            // prompt would show up in the comparison.
            exit_ended = session.wait_until_shell_gone();
            by_exit = session.drain(10);
        }
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("mark\x04");  // a non-empty line still exits
            ctrl_d_ended = session.wait_until_shell_gone();
            by_ctrl_d = session.drain(10);
        }
        cli_registry_free(registry);
    });
    EXPECT_TRUE(exit_ended);
    EXPECT_EQ(by_exit, "exit\r\n");
    EXPECT_TRUE(ctrl_d_ended);
    EXPECT_EQ(by_ctrl_d, "mark^D");
}

TEST_F(ShellCommands, BrokenPipeEndsTheShellAfterWhatWasAlreadyTyped) {
    static int marks_after;
    static bool spin_stopped;
    static size_t leaked;
    kernel_test::run_in_task([] {
        CliRegistry* registry = test_registry();
        // Taken after the registry is built and compared before it is freed, so only what the
        // sessions and their commands leave behind counts.
        const size_t before = memmgr_get_free_heap();
        s_marks = 0;
        {
            ShellSession session(registry);
            session.read_until(">: ");
            // Both lines are in the pipe before the hang-up; the count of 2 shows that the shell
            // still runs what was sent before the break.
            session.type("mark\rmark\r");
            session.hang_up();
        }  // joins the shell: it must end by itself
        marks_after = s_marks;
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("spin\r");
            // Makes sure the hang-up meets a running command, not a shell waiting at its prompt.
            session.read_until(".");
            session.hang_up();
        }
        // Reached only when the session's end has joined the shell. A command that missed the
        // broken pipe would hold the test above this line.
        spin_stopped = true;
        zelk_delay_ms(10);  // let the scrubber finish the command threads
        // Unsigned: if more heap were free than before, the difference would wrap to a huge number
        // and fail the check as well.
        leaked = before - memmgr_get_free_heap();
        cli_registry_free(registry);
    });
    EXPECT_EQ(marks_after, 2);
    EXPECT_TRUE(spin_stopped);
    EXPECT_EQ(leaked, 0u);
}

TEST_F(ShellCommands, ShellOnAnAlreadyBrokenPipeEndsSilently) {
    static bool motd_called;
    static size_t leaked;
    kernel_test::run_in_task([] {
        CliRegistry* registry = test_registry();
        const size_t before = memmgr_get_free_heap();
        PipeSideBundle pipe = pipe_alloc(64, 1);
        // Breaks the pipe before the shell exists, so the shell never sees a working one.
        pipe_free(pipe.alices_side);
        motd_called = false;
        CliShell* shell =
            cli_shell_alloc([](void*) { motd_called = true; }, nullptr, pipe.bobs_side, registry, nullptr);
        // Hands bobs_side to the shell, which frees it when it exits; the test therefore frees
        // only the other side, and the heap check covers both.
        cli_shell_free_pipe_on_exit(shell);
        cli_shell_start(shell);
        cli_shell_join(shell);
        cli_shell_free(shell);
        leaked = before - memmgr_get_free_heap();
        cli_registry_free(registry);
    });
    EXPECT_FALSE(motd_called);
    EXPECT_EQ(leaked, 0u);
}

// Notifications ---------------------------------------------------------------------------

TEST_F(ShellCommands, NotificationPrintsAboveTheLineAndRedrawsIt) {
    static std::string plain, named;
    kernel_test::run_in_task([] {
        CliRegistry* registry = test_registry();
        for(int with_prompt = 0; with_prompt < 2; with_prompt++) {
            ShellSession session(registry, "", with_prompt ? "matter" : nullptr);
            session.read_until(">: ");
            session.type("ab\033[D");
            // Waits until the cursor move is drawn, so the notification finds the cursor between
            // "a" and "b".
            session.read_until("\033[1D");
            static CliShell* s_shell;
            s_shell = session.shell();
            // Printed from another task, as a real notifier would, while this one reads the
            // shell's output.
            kernel_test::spawn([] { cli_shell_notification_print(s_shell, "hi\r\nthere"); }, 16, "notifier");
            (with_prompt ? named : plain) = session.read_until(with_prompt ? "\033[11G" : "\033[5G");
            session.type("\x03");
            session.read_until(">: ");
        }
        cli_registry_free(registry);
    });
    // The first line starts at column 1, over the edited line, and each line clears what is left
    // to its right. Then prompt and text are drawn again and the cursor goes back to prompt length
    // + position + 1: 3 + 1 + 1 = 5 here, and 9 + 1 + 1 = 11 with the prompt "matter>: ".
    EXPECT_EQ(plain,
              "\033[1G\033[96m[notification]\033[0m hi\033[0m\033[0K\r\n"
              "\033[96m[notification]\033[0m there\033[0m\033[0K\r\n"
              "\033[1G>: ab\033[0K\033[5G");
    EXPECT_EQ(named,
              "\033[1G\033[96m[matter]\033[0m hi\033[0m\033[0K\r\n"
              "\033[96m[matter]\033[0m there\033[0m\033[0K\r\n"
              "\033[1Gmatter>: ab\033[0K\033[11G");
}

// A notifier that comes after the shell has stopped serving notifications
// (its user left with exit) is not left waiting for ever.
TEST_F(ShellCommands, NotificationToAStoppedShellReturnsAtOnce) {
    static std::atomic<bool> returned;
    static bool in_time;
    kernel_test::run_in_task([] {
        CliRegistry* registry = test_registry();
        {
            ShellSession session(registry);
            session.read_until(">: ");
            session.type("exit\r");
            session.wait_until_shell_gone();
            static CliShell* s_shell;
            // The shell's thread has ended, but the session still holds the shell object, so the
            // pointer stays valid until the end of this block.
            s_shell = session.shell();
            returned = false;
            // A task of its own, so that a call that blocks shows up as a missed deadline here and
            // does not stop the test's own task.
            kernel_test::spawn(
                [] {
                    cli_shell_notification_print(s_shell, "late");
                    returned = true;
                },
                16, "notifier");
            // The elapsed time is an unsigned difference, which stays right even if the tick
            // counter wraps during the wait.
            const uint32_t start = zelk_get_tick();
            while(!returned && zelk_get_tick() - start < 2000) zelk_delay_ms(1);
            in_time = returned;
        }
        cli_registry_free(registry);
    });
    EXPECT_TRUE(in_time);
}

}  // namespace
