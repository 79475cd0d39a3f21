// Misuse of the command-line engine that must halt the device, run one per
// child process (see cli_crash_test.cpp). Each case runs in the task
// "crasher".
#include "crash_cases.h"
#include "shell_test_transport.h"

#include "cli/cli_command.h"
#include "cli/cli_registry.h"

#include <zelk/core/kernel.h>
#include <zelk/core/thread.h>

namespace {

void nothing(PipeSide*, ZelkString*, void*) {}

// A command that misuses a helper: the report names the command's thread.
void misuse(PipeSide*, ZelkString*, void*) { cli_print_usage("misuse", nullptr, "x"); }

}  // namespace

CRASH_CASE(cli_command_misuse_in_its_thread, InTask) {
    zelk_thread_init();
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "crashy", CliCommandFlagDefault, misuse, nullptr);
    static cli_test::ShellSession* session;
    session = new cli_test::ShellSession(registry);
    session->read_until(">: ");
    session->type("crashy\r");
    zelk_delay_ms(1000);
}
CRASH_CASE(cli_registry_name_with_space, InTask) {
    cli_registry_add_command(cli_registry_alloc(), "two words", CliCommandFlagDefault, nothing, nullptr);
}
CRASH_CASE(cli_registry_without_callback, InTask) {
    cli_registry_add_command(cli_registry_alloc(), "x", CliCommandFlagDefault, nullptr, nullptr);
}
CRASH_CASE(cli_registry_shell_thread_without_stdio, InTask) {
    cli_registry_add_command(cli_registry_alloc(), "x",
                             (CliCommandFlag)(CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio), nothing,
                             nullptr);
}
CRASH_CASE(cli_shell_without_motd, InTask) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    cli_shell_alloc(nullptr, nullptr, pipe.bobs_side, cli_registry_alloc(), nullptr);
}
CRASH_CASE(cli_shell_prompt_set_while_running, InTask) {
    zelk_thread_init();
    static cli_test::ShellSession* session;
    session = new cli_test::ShellSession(cli_registry_alloc());
    session->read_until(">: ");
    cli_shell_set_prompt(session->shell(), "late");
}
