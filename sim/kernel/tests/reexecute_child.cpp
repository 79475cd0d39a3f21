// A process that re-executes itself the way a reset does, while another of
// its threads keeps kicking the thread that re-executes.
//
//   reexecute_child first    blocks SIGHUP (standing for a launcher's mask),
//                            raises its nice level by 7 and pins itself to
//                            one core (as a task's thread is placed), starts
//                            the kicker and a thread that aborts once the
//                            reset is under way, and re-executes into "second"
//   reexecute_child second   prints what the new image found and exits 0
#include <kernel/host.h>
#include <kernel/kernel.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

static int own_nice() { return getpriority(PRIO_PROCESS, (id_t)gettid()); }

int main(int argc, char** argv) {
    KernConfig config;
    config.try_realtime = false;
    if(argc > 1 && strcmp(argv[1], "first") == 0) {
        kern_process_init(config);
        sigset_t hup;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &hup, nullptr);
        setpriority(PRIO_PROCESS, (id_t)gettid(), own_nice() + 7);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof(one), &one);
        static pthread_t target = pthread_self();
        static std::atomic<int> sent{0};
        std::thread([] {
            for(;;) {
                pthread_kill(target, SIGUSR1);
                sent++;
            }
        }).detach();
        while(sent.load() < 100) {
        }
        std::thread([] {
            while(!kern_process_reexecuting()) {
            }
            kern_host_abort("aborted while the reset was under way\n");
        }).detach();
        char second[] = "second";
        char* next[] = {argv[0], second, nullptr};
        kern_process_reexecute("/proc/self/exe", next);
        perror("re-execution failed");
        return 1;
    }
    if(argc > 1 && strcmp(argv[1], "second") == 0) {
        sigset_t before;
        pthread_sigmask(SIG_BLOCK, nullptr, &before);
        bool all_blocked = sigismember(&before, SIGUSR1) == 1 && sigismember(&before, SIGTERM) == 1;
        kern_process_init(config);
        sigset_t after;
        pthread_sigmask(SIG_BLOCK, nullptr, &after);
        printf("blocked until the handlers were in place: %s\n", all_blocked ? "yes" : "no");
        printf("SIGHUP blocked: %s\n", sigismember(&after, SIGHUP) == 1 ? "yes" : "no");
        printf("SIGUSR1 blocked: %s\n", sigismember(&after, SIGUSR1) == 1 ? "yes" : "no");
        printf("SIGTERM blocked: %s\n", sigismember(&after, SIGTERM) == 1 ? "yes" : "no");
        printf("mask variable left: %s\n", getenv("KIVO_SIM_RESET_SIGNAL_MASK") ? "yes" : "no");
        cpu_set_t cores;
        sched_getaffinity(0, sizeof(cores), &cores);
        printf("nice: %d\n", own_nice());
        printf("cores: %d\n", CPU_COUNT(&cores));
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        printf("name: %s\n", name);
        return 0;
    }
    return 2;
}
