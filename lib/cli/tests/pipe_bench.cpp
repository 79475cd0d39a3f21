// Not a test: throughput of a shell command writing 1 MiB through its pipe
// to the reader on the other side (a shell on the TCP command line's
// 1024-byte pipe), beside a plain host pipe(2) between two std::threads
// moving the same bytes in the same chunks, measured in the same run on the
// host's steady clock, with the ratio.
#include "runtime_test_support.h"
#include "shell_test_transport.h"

#include <zelk/core/thread.h>

#include <kernel/host.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// An exact multiple of kChunk: 1048576 / 512 = 2048 writes. The loops that step by kChunk
// therefore send kTotal bytes and not one more, which lets the readers compare their count with
// kTotal for equality.
constexpr size_t kTotal = 1024 * 1024;
constexpr size_t kChunk = 512;
constexpr int kRounds = 3;

// Writes kTotal bytes in kChunk pieces straight into the command's pipe.
void blast(PipeSide* pipe, ZelkString*, void*) {
    static char chunk[kChunk];
    memset(chunk, 'x', sizeof(chunk));
    for(size_t sent = 0; sent < kTotal; sent += kChunk) {
        // A short count ends the command at once instead of running through the rest of the 2048
        // chunks.
        if(pipe_send(pipe, chunk, kChunk) != kChunk) return;
    }
}

// Same, through the thread's standard output (the line-buffered path printf
// takes), in lines of kChunk bytes.
void blast_stdout(PipeSide*, ZelkString*, void*) {
    static char line[kChunk];
    memset(line, 'y', sizeof(line));
    // The newline is part of the 512 bytes, so every write hands the line-buffered path one
    // complete line and the total stays kTotal.
    line[kChunk - 1] = '\n';
    for(size_t sent = 0; sent < kTotal; sent += kChunk) zelk_thread_stdout_write(line, kChunk);
}

// The lambda given to run_in_task captures nothing, so the command's name goes in and the round's
// results come out through these globals.
double g_seconds;
bool g_complete;
const char* g_command;

void shell_round() {
    kernel_test::run_in_task([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "blast", CliCommandFlagDefault, blast, nullptr);
        cli_registry_add_command(registry, "blast_stdout", CliCommandFlagDefault, blast_stdout, nullptr);
        {
            cli_test::ShellSession session(registry);
            session.read_until(">: ");
            const std::string line = std::string(g_command) + "\r";
            session.type(line);
            // Takes the echo of the typed line out of the pipe first; otherwise its bytes would
            // count as the command's output.
            session.read_until(std::string(g_command) + "\r\n");
            static char buffer[4096];
            size_t received = 0;
            const auto start = Clock::now();
            while(received < kTotal) {
                // Never asks for more than is still due: with 2048 bytes left it requests 2048,
                // not 4096. The prompt that follows the data stays in the pipe for the read_until
                // below.
                const size_t want = kTotal - received < sizeof(buffer) ? kTotal - received : sizeof(buffer);
                const size_t got = pipe_receive(session.terminal(), buffer, want);
                if(got == 0) break;
                received += got;
            }
            g_seconds = std::chrono::duration<double>(Clock::now() - start).count();
            g_complete = received == kTotal;
            // The prompt returns once the command has ended, so the session is not torn down under
            // a running command.
            session.read_until(">: ");
        }
        cli_registry_free(registry);
    });
}

// Returns the seconds of one round, or 0 when the pipe could not be made or bytes went missing;
// main skips such rounds.
double host_pipe_round() {
    int fds[2];
    if(pipe(fds) != 0) return 0;
    std::thread writer([&] {
        std::vector<char> chunk(kChunk, 'x');
        for(size_t sent = 0; sent < kTotal; sent += kChunk) {
            if(write(fds[1], chunk.data(), kChunk) != (ssize_t)kChunk) break;
        }
        // Gives the reader its end of file: read returns 0 only after the write end is closed, and
        // the loop below has no other normal exit.
        close(fds[1]);
    });
    const auto start = Clock::now();
    std::vector<char> buffer(4096);
    size_t received = 0;
    for(;;) {
        const ssize_t got = read(fds[0], buffer.data(), buffer.size());
        if(got <= 0) break;
        received += (size_t)got;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    close(fds[0]);
    return received == kTotal ? seconds : 0;
}

// Keeps the shortest of kRounds rounds, which is the one least disturbed by other load. One
// incomplete round makes *complete false for good, even if later rounds deliver everything.
double best_shell(const char* command, bool* complete) {
    g_command = command;
    double best = 1e9;
    *complete = true;
    for(int i = 0; i < kRounds; i++) {
        shell_round();
        *complete = *complete && g_complete;
        if(g_seconds < best) best = g_seconds;
    }
    return best;
}

double mib_per_s(double seconds) { return seconds > 0 ? (double)kTotal / (1024.0 * 1024.0) / seconds : 0; }

}  // namespace

int main() {
    runtime_test::start();
    bool direct_ok, stdout_ok;
    const double direct = best_shell("blast", &direct_ok);
    const double through_stdout = best_shell("blast_stdout", &stdout_ok);
    double host = 1e9;
    for(int i = 0; i < kRounds; i++) {
        const double s = host_pipe_round();
        if(s > 0 && s < host) host = s;
    }
    printf("pipe throughput, 1 MiB in %zu-byte writes, best of %d (real-time scheduling %s)\n", kChunk, kRounds,
           kern_realtime_active() ? "on" : "off");
    printf("  command -> pipe_send -> shell pipe (1024 B) -> reader: %8.1f MiB/s  %8.2f ms%s\n", mib_per_s(direct),
           direct * 1000, direct_ok ? "" : "  (INCOMPLETE)");
    printf("  command -> stdout    -> shell pipe (1024 B) -> reader: %8.1f MiB/s  %8.2f ms%s\n",
           mib_per_s(through_stdout), through_stdout * 1000, stdout_ok ? "" : "  (INCOMPLETE)");
    printf("  host pipe(2) between two std::threads               : %8.1f MiB/s  %8.2f ms\n", mib_per_s(host),
           host * 1000);
    // Both times are for the same number of bytes, so host time over shell time is the ratio of
    // throughputs: 1 ms against 4 ms prints 0.250.
    printf("  throughput ratio shell pipe / host pipe: %.3f (pipe_send), %.3f (stdout)\n", host / direct,
           host / through_stdout);
    // Only missing data fails the run; a slow result still exits with 0.
    return direct_ok && stdout_ok ? 0 : 1;
}
