// The bench's console: "cli [-t MS] LINE" runs one command line of the
// device's main command registry (the record "cli"; the start-up table's
// commands before the record exists) in a shell of the running device and
// returns what it printed, as the TCP command line's shell would. The
// commands run as in any shell, each on its own thread with the stack of its
// registration and the shell's pipe as standard input and output.
//
// A command still running after MS milliseconds (10 s by default) gets
// Ctrl+C, as a user would send it. A command that resets or powers off the
// device ends the bench connection without a reply.
//
// An object of the firmware executable: it reaches the firmware's tables and
// command-line engine, and runs them in a kernel task of its own.
#include <bench/bench.h>

#include "cli/cli_registry.h"
#include "cli/shell/cli_shell.h"
#include "containers/pipe.h"

#include <applications.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kDefaultCtrlCMs = 10000;
constexpr uint32_t kPipeCapacity = 1024;
const std::string kPrompt = "\r\n>: ";

struct Job {
    std::string line;
    uint32_t ctrl_c_ms;
    std::string output;
    std::atomic<bool> done{false};
    KernStaticTask tcb;
};

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads until `marker` ends what came, or `timeout_ms` passes.
bool read_until(PipeSide* terminal, std::string& out, const std::string& marker, uint32_t timeout_ms) {
    uint32_t start = zelk_get_tick();
    while(!ends_with(out, marker)) {
        if(pipe_bytes_available(terminal) > 0) {
            char byte;
            pipe_receive(terminal, &byte, 1);
            KernHostHeapScope host_heap;
            out.push_back(byte);
        } else if(zelk_get_tick() - start >= timeout_ms) {
            return false;
        } else {
            zelk_delay_ms(1);
        }
    }
    return true;
}

void no_banner(void*) {}

void job_main(void* raw) {
    Job* job = static_cast<Job*>(raw);
    const bool main_registry = zelk_record_exists(RECORD_CLI);
    CliRegistry* registry =
        main_registry ? static_cast<CliRegistry*>(zelk_record_open(RECORD_CLI)) : cli_registry_alloc();
    if(!main_registry) {
        for(size_t i = 0; i < VARNOCK_CLI_COMMANDS_COUNT; ++i) {
            const VarnockInternalCommandApplication& c = VARNOCK_CLI_COMMANDS[i];
            cli_registry_add_command_ex(registry, c.name, (CliCommandFlag)c.flags, c.callback, nullptr, c.stack_size);
        }
    }
    PipeSideBundle pipe = pipe_alloc(kPipeCapacity, 1);
    PipeSide* terminal = pipe.alices_side;
    CliShell* shell = cli_shell_alloc(no_banner, nullptr, pipe.bobs_side, registry, nullptr);
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);
    std::string out;
    read_until(terminal, out, ">: ", 5000);
    out.clear();
    std::string typed = job->line + "\r";
    pipe_send(terminal, typed.data(), typed.size());
    if(!read_until(terminal, out, kPrompt, job->ctrl_c_ms)) {
        pipe_send(terminal, "\x03", 1);
        read_until(terminal, out, kPrompt, 5000);
    }
    pipe_free(terminal);
    cli_shell_join(shell);
    cli_shell_free(shell);
    if(main_registry) {
        zelk_record_close(RECORD_CLI);
    } else {
        cli_registry_free(registry);
    }
    {
        KernHostHeapScope host_heap;
        job->output = out;
    }
    job->done = true;
    kern_task_delete(nullptr);
}

void cli(const std::vector<std::string>& args, bench::Reply& r) {
    size_t first = 0;
    uint32_t ctrl_c_ms = kDefaultCtrlCMs;
    if(args.size() >= 2 && args[0] == "-t") {
        ctrl_c_ms = (uint32_t)strtoul(args[1].c_str(), nullptr, 10);
        first = 2;
    }
    if(args.size() <= first) {
        r.fail("usage: cli [-t MS] LINE");
        return;
    }
    // Task memory stays with the process: the kernel may still be switching
    // away from the task when the reply goes out.
    Job* job = new Job();
    for(size_t i = first; i < args.size(); ++i) job->line += (i > first ? " " : "") + args[i];
    job->ctrl_c_ms = ctrl_c_ms;
    kern_task_create_static(job_main, "BenchCli", 2048, job, 16, nullptr, &job->tcb);
    while(!job->done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The echo of the line first, the prompt last.
    std::string text = job->output;
    if(ends_with(text, kPrompt)) text.resize(text.size() - kPrompt.size());
    if(ends_with(text, "\r\n")) text.resize(text.size() - 2);
    size_t start = 0;
    bool echo = true;
    while(start <= text.size()) {
        size_t end = text.find("\r\n", start);
        if(end == std::string::npos) end = text.size();
        if(!echo) r.line(text.substr(start, end - start));
        echo = false;
        start = end + 2;
    }
}

// Before the bench answers (see bench::register_command).
__attribute__((constructor(205))) void register_commands() {
    bench::register_command("cli",
                            "cli [-t MS] LINE: runs a command line of the device's command table in a shell and "
                            "prints its output (Ctrl+C after MS ms, 10000 by default)",
                            cli);
}

}  // namespace
