// The executable as the device starts it: the link on fd 3, arguments from
// the command line and the environment, and a clean end on SIGTERM or when
// the link closes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "link_wire.h"

extern char** environ;

namespace {

struct Simulator {
    pid_t pid = -1;
    int link = -1;
};

Simulator start(std::vector<std::string> args, const char* extra_env = nullptr) {
    // Close-on-exec, or the child would hold our end too and never see the
    // link close; its own end goes to fd 3 from a number that is not 3.
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int moved = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    close(pair[1]);
    pair[1] = moved;
    std::vector<std::string> all = {COPROCESSOR_SIM_PATH, "--link-fd", "3"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for(auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for(char** e = environ; *e; e++) env_text.push_back(*e);
    if(extra_env) env_text.push_back(extra_env);
    std::vector<char*> envp;
    for(auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    Simulator sim;
    EXPECT_EQ(posix_spawn(&sim.pid, COPROCESSOR_SIM_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    sim.link = pair[0];
    return sim;
}

// Data bytes that arrive within `ms`.
std::vector<uint8_t> exchange(int fd, uint8_t byte, int ms) {
    std::vector<uint8_t> packet;
    coproc::packet_append_data(packet, std::span<const uint8_t>(&byte, 1));
    EXPECT_EQ(write(fd, packet.data(), packet.size()), (ssize_t)packet.size());
    coproc::PacketReader reader;
    std::vector<uint8_t> data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while(std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if(poll(&p, 1, 10) <= 0) continue;
        uint8_t buffer[4096];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if(n <= 0) break;
        reader.feed(std::span<const uint8_t>(buffer, (size_t)n));
        coproc::Packet packet_in;
        while(reader.next(packet_in)) {
            if(packet_in.type != coproc::PacketTypeData) continue;
            data.insert(data.end(), packet_in.body.begin(), packet_in.body.end());
        }
        if(!data.empty()) break;
    }
    return data;
}

// The simulator's start and end take long in a sanitizer build on a loaded
// host; the waits end as soon as it answers or exits.
constexpr int kAnswerMs = 60000;

int wait_exit(pid_t pid) {
    for(int i = 0; i < kAnswerMs / 10; i++) {
        int status = 0;
        if(waitpid(pid, &status, WNOHANG) != pid) {
            usleep(10000);
            continue;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace

TEST(Process, AnswersOnFdThreeAndExitsWhenTheLinkCloses) {
    Simulator sim = start({});
    EXPECT_EQ(exchange(sim.link, 0x55, kAnswerMs), std::vector<uint8_t>{0x55});
    close(sim.link);
    EXPECT_EQ(wait_exit(sim.pid), 0);
}

TEST(Process, ExitsCleanlyOnSigterm) {
    Simulator sim = start({});
    EXPECT_EQ(exchange(sim.link, 0x55, kAnswerMs), std::vector<uint8_t>{0x55});
    kill(sim.pid, SIGTERM);
    EXPECT_EQ(wait_exit(sim.pid), 0);
    close(sim.link);
}

TEST(Process, StartupFaultsComeFromArgumentsOrTheEnvironment) {
    for(int variant = 0; variant < 2; variant++) {
        Simulator sim =
            variant == 0 ? start({"--fault", "no-answer"}) : start({}, "KIVO_COPROCESSOR_SIM_ARGS=--fault no-answer");
        EXPECT_TRUE(exchange(sim.link, 0x55, 300).empty()) << "variant " << variant;
        close(sim.link);
        EXPECT_EQ(wait_exit(sim.pid), 0);
    }
}

TEST(Process, RefusesBadArguments) {
    for(std::vector<std::string> args :
        {std::vector<std::string>{"--fault", "melt"}, std::vector<std::string>{"--switch", "7"},
         std::vector<std::string>{"--bogus"}}) {
        Simulator sim = start(args);
        EXPECT_EQ(wait_exit(sim.pid), 2) << args[0];
        close(sim.link);
    }
}
