// A reset re-executes the process while the kernel's kicks may be on their
// way to the thread that does it: the new image must survive them and go
// back to the signal mask the old one had.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace {

struct ChildRun {
    int status;
    std::string output;
};

ChildRun run_child() {
    ChildRun run{};
    FILE* pipe = popen("exec " REEXECUTE_CHILD " first", "r");
    if(!pipe) return {-1, "popen failed"};
    char buffer[256];
    while(fgets(buffer, sizeof(buffer), pipe)) run.output += buffer;
    run.status = pclose(pipe);
    return run;
}

TEST(Reexecute, KicksInFlightWaitForTheNewImagesHandlerAndTheMaskIsKept) {
    // Each run re-executes under a stream of kicks; without the blocked
    // signals nearly every run ends by SIGUSR1.
    for(int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ChildRun run = run_child();
        ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0);
        ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.output;
        EXPECT_EQ(run.output,
                  "blocked until the handlers were in place: yes\n"
                  "SIGHUP blocked: yes\n"
                  "SIGUSR1 blocked: no\n"
                  "SIGTERM blocked: no\n"
                  "mask variable left: no\n");
    }
}

}  // namespace
