// A reset re-executes the process while the kernel's kicks may be on their
// way to the thread that does it: the new image must survive them and go
// back to the signal mask the old one had. It starts as the process was
// launched, not as the thread that re-executed was placed (nice level,
// cores), and keeps the program's name. A thread of the old image that
// aborts once the reset is under way does not end the process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ChildRun {
    int status;
    std::string output;
};

ChildRun run_child() {
    ChildRun run{};
    FILE* pipe = popen("exec nice -n 3 " REEXECUTE_CHILD " first", "r");
    if(!pipe) return {-1, "popen failed"};
    char buffer[256];
    while(fgets(buffer, sizeof(buffer), pipe)) run.output += buffer;
    run.status = pclose(pipe);
    return run;
}

TEST(Reexecute, KicksInFlightWaitForTheNewImagesHandlerAndTheMaskIsKept) {
    // The child is launched 3 nice levels below this process, on its cores.
    cpu_set_t cores;
    ASSERT_EQ(sched_getaffinity(0, sizeof(cores), &cores), 0);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, (id_t)gettid());
    ASSERT_EQ(errno, 0);
    const std::string program = std::string(REEXECUTE_CHILD).substr(std::string(REEXECUTE_CHILD).rfind('/') + 1);
    const std::string placement = "nice: " + std::to_string(nice + 3 > 19 ? 19 : nice + 3) + "\n" +
                                  "cores: " + std::to_string(CPU_COUNT(&cores)) + "\n" +
                                  "name: " + program.substr(0, 15) + "\n";
    // Each run re-executes under a stream of kicks; without the blocked
    // signals nearly every run ends by SIGUSR1.
    for(int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ChildRun run = run_child();
        ASSERT_TRUE(WIFEXITED(run.status))
            << "ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0);
        ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.output;
        EXPECT_EQ(run.output,
                  "blocked until the handlers were in place: yes\n"
                  "SIGHUP blocked: yes\n"
                  "SIGUSR1 blocked: no\n"
                  "SIGTERM blocked: no\n"
                  "mask variable left: no\n" +
                      placement);
    }
}

}  // namespace
