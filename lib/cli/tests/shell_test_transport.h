// Test transport: a shell on one side of a pipe inside the test process, the
// test's "terminal" on the other. Everything here runs inside kernel tasks
// (kernel_test::run_in_task); results go to the gtest thread afterwards.
#pragma once

#include "cli/cli_registry.h"
#include "cli/shell/cli_shell.h"
#include "containers/pipe.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cli_test {

// Reads `side` up to and including the first `marker`; what came so far when
// `timeout_ms` passes first.
std::string read_until(PipeSide* side, std::string_view marker, uint32_t timeout_ms = 2000);

class ShellSession {
public:
    // Starts a shell on `registry` over a pipe of `capacity` bytes each way
    // (the TCP command line's size by default). The shell frees its side
    // when it ends. The motd prints `banner`.
    explicit ShellSession(CliRegistry* registry, const char* banner = "", const char* prompt = nullptr,
                          size_t capacity = 1024);
    // Hangs up if still connected, then joins and frees the shell.
    ~ShellSession();
    ShellSession(const ShellSession&) = delete;
    ShellSession& operator=(const ShellSession&) = delete;

    void type(std::string_view bytes);
    // Everything up to and including the first `marker`; what came so far
    // when `timeout_ms` passes first.
    std::string read_until(std::string_view marker, uint32_t timeout_ms = 2000);
    // Everything that arrives until `quiet_ms` pass without a byte.
    std::string drain(uint32_t quiet_ms = 60);
    // Frees the terminal's side: the shell sees a broken pipe.
    void hang_up();
    // True once the shell has freed its side, within `timeout_ms`.
    bool wait_until_shell_gone(uint32_t timeout_ms = 2000);

    CliShell* shell() { return shell_; }
    PipeSide* terminal() { return terminal_; }

private:
    CliShell* shell_ = nullptr;
    PipeSide* terminal_ = nullptr;
    std::string banner_;
};

}  // namespace cli_test
