/*
 * Runs a shell on Bob's side of a pipe and lets a test act as the terminal on Alice's. Typed bytes
 * go out through the kept side, and the two readers poll it, asking for no more than is waiting so
 * that the blocking receive cannot stall them. Hanging up clears the kept side, so terminal calls
 * must come before it.
 */
#include "shell_test_transport.h"

#include <zelk/core/kernel.h>
#include <zelk/core/thread.h>

namespace cli_test {

namespace {

void print_banner(void* context) {
    const auto* banner = static_cast<const std::string*>(context);
    zelk_thread_stdout_write(banner->data(), banner->size());
}

}  // namespace

ShellSession::ShellSession(CliRegistry* registry, const char* banner, const char* prompt, size_t capacity)
        : banner_(banner) {
    PipeSideBundle pipe = pipe_alloc(capacity, 1);
    terminal_ = pipe.alices_side;
    // The shell gets a pointer to banner_, so the session must outlive it; the destructor's join
    // sees to that.
    shell_ = cli_shell_alloc(print_banner, &banner_, pipe.bobs_side, registry, nullptr);
    cli_shell_set_prompt(shell_, prompt);
    cli_shell_free_pipe_on_exit(shell_);
    cli_shell_start(shell_);
}

ShellSession::~ShellSession() {
    // The pipe breaks before the join, so the shell can notice that its terminal has gone.
    hang_up();
    cli_shell_join(shell_);
    cli_shell_free(shell_);
}

void ShellSession::type(std::string_view bytes) { pipe_send(terminal_, bytes.data(), bytes.size()); }

std::string read_until(PipeSide* side, std::string_view marker, uint32_t timeout_ms) {
    std::string out;
    const uint32_t start = zelk_get_tick();
    while(out.size() < marker.size() || out.compare(out.size() - marker.size(), marker.size(), marker) != 0) {
        // Reading one byte at a time leaves whatever follows the marker in the pipe for the next
        // read. The limit is checked only when nothing is waiting.
        if(pipe_bytes_available(side) > 0) {
            char byte;
            pipe_receive(side, &byte, 1);
            out.push_back(byte);
        } else if(zelk_get_tick() - start >= timeout_ms) {
            break;
        } else {
            zelk_delay_ms(1);
        }
    }
    return out;
}

std::string ShellSession::read_until(std::string_view marker, uint32_t timeout_ms) {
    return cli_test::read_until(terminal_, marker, timeout_ms);
}

std::string ShellSession::drain(uint32_t quiet_ms) {
    std::string out;
    uint32_t last = zelk_get_tick();
    while(zelk_get_tick() - last < quiet_ms) {
        const size_t waiting = pipe_bytes_available(terminal_);
        if(waiting == 0) {
            zelk_delay_ms(1);
            continue;
        }
        const size_t at = out.size();
        out.resize(at + waiting);
        pipe_receive(terminal_, out.data() + at, waiting);
        // Each arrival restarts the quiet period, so steady output keeps the loop going.
        last = zelk_get_tick();
    }
    return out;
}

void ShellSession::hang_up() {
    if(terminal_) {
        pipe_free(terminal_);
        terminal_ = nullptr;
    }
}

bool ShellSession::wait_until_shell_gone(uint32_t timeout_ms) {
    const uint32_t start = zelk_get_tick();
    while(pipe_state(terminal_) == PipeStateOpen) {
        if(zelk_get_tick() - start >= timeout_ms) return false;
        zelk_delay_ms(1);
    }
    return true;
}

}  // namespace cli_test
