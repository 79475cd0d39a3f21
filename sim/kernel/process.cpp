// The device process under the kernel: its set-up (signals, real-time
// priorities, the core it is pinned to), the reset that re-executes it, and
// the cycle counter.
#include "kernel_internal.h"

#include <kernel/host.h>
#include <kernel/host_process.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

using namespace kern;

// ---------------------------------------------------------------------------
// Process set-up

static bool env_flag(const char* name) {
    const char* value = getenv(name);
    return value && *value && strcmp(value, "0") != 0;
}

// The signal mask that a re-executed image goes back to once its handlers
// are in place, as a hexadecimal set of signals 1..64.
constexpr char kResetSignalMaskVariable[] = "KIVO_SIM_RESET_SIGNAL_MASK";

static uint64_t signal_bits(const sigset_t& set) {
    uint64_t bits = 0;
    for(int signal = 1; signal <= 64; ++signal) {
        if(sigismember(&set, signal) == 1) bits |= 1ull << (signal - 1);
    }
    return bits;
}

// How the host schedules a thread: what a new image inherits from the
// thread that re-executes, besides its signal mask.
struct HostPlacement {
    int policy = SCHED_OTHER;
    sched_param param{};
    int nice = 0;
    cpu_set_t cores;
    bool have_cores = false;

    static HostPlacement of_this_thread() {
        HostPlacement placement;
        pthread_getschedparam(pthread_self(), &placement.policy, &placement.param);
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, (id_t)gettid());
        if(errno == 0) placement.nice = nice;
        placement.have_cores = sched_getaffinity(0, sizeof(placement.cores), &placement.cores) == 0;
        return placement;
    }

    void apply_to_this_thread() const {
        pthread_setschedparam(pthread_self(), policy, &param);
        setpriority(PRIO_PROCESS, (id_t)gettid(), nice);
        if(have_cores) sched_setaffinity(0, sizeof(cores), &cores);
    }
};

// The process's placement as it was started, before the kernel pinned it
// to a core; a reset's new image starts from it, as a power-on does.
static HostPlacement s_launch_placement;
static bool s_have_launch_placement = false;

void kern_host_thread_name(const char* name) {
    if(!name || !*name) return;
    // Linux keeps 15 characters and the terminating zero.
    char kept[16];
    snprintf(kept, sizeof(kept), "%s", name);
    pthread_setname_np(pthread_self(), kept);
}

// The device has one CPU, and so does its process for the host libraries
// in it that size a pool of worker threads by the host's cores (the Lottie
// renderer's rasteriser starts one thread per core): a device then has the
// same threads on any machine, and hundreds of devices fit in the host's
// thread limit. The library asks the C++ runtime, through this function;
// the process's own definition comes first.
namespace std {
unsigned int thread::hardware_concurrency() noexcept { return 1; }
}  // namespace std

// A re-executed image is named after the program, not after /proc/self/exe.
static void name_after_program(const char* program) {
    const char* slash = strrchr(program, '/');
    kern_host_thread_name(slash ? slash + 1 : program);
}

// A re-executed image starts with every signal blocked (see
// kern_process_reexecute); a kick that was pending across the exec is taken
// here, by the handler just installed, and finds nothing to do.
static void restore_signal_mask_after_reset() {
    const char* value = getenv(kResetSignalMaskVariable);
    if(!value) return;
    if(program_invocation_name) name_after_program(program_invocation_name);
    char* end = nullptr;
    errno = 0;
    unsigned long long bits = strtoull(value, &end, 16);
    bool valid = errno == 0 && end != value && *end == '\0';
    unsetenv(kResetSignalMaskVariable);  // not for the programs we start
    sigset_t mask;
    sigemptyset(&mask);
    if(valid) {
        for(int signal = 1; signal <= 64; ++signal) {
            if(bits & (1ull << (signal - 1))) sigaddset(&mask, signal);
        }
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

void kern_process_reexecute(const char* path, char* const argv[]) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    // The other threads run on until the exec replaces them; one that fails
    // meanwhile (a thread it starts is already being killed) must not end
    // the process under the reset.
    g_kernel.reexecuting.store(true);
    const HostPlacement current = HostPlacement::of_this_thread();
    {
        KernHostHeapScope host_heap;
        char entry[sizeof(kResetSignalMaskVariable) + 20];
        snprintf(entry, sizeof(entry), "%s=%llx", kResetSignalMaskVariable, (unsigned long long)signal_bits(previous));
        std::vector<char*> environment;
        const size_t name_length = sizeof(kResetSignalMaskVariable) - 1;
        for(char** variable = environ; *variable; ++variable) {
            if(strncmp(*variable, kResetSignalMaskVariable, name_length) == 0 && (*variable)[name_length] == '=') {
                continue;
            }
            environment.push_back(*variable);
        }
        environment.push_back(entry);
        environment.push_back(nullptr);
        // The calling thread may be a task's (highest nice level) or a
        // model's (real-time), pinned to the device's core: the new image
        // would inherit that, and with it every thread and program it starts.
        // Changed last, so that the old image's busy tasks do not hold up the
        // exec on their core meanwhile.
        if(s_have_launch_placement) s_launch_placement.apply_to_this_thread();
        execve(path, argv, environment.data());
    }
    current.apply_to_this_thread();
    g_kernel.reexecuting.store(false);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool kern_process_reexecuting() { return g_kernel.reexecuting.load(); }

// The core a real-time device process pins itself to: the least claimed one
// among those it may use, preferring the one it starts on. Processes that
// start together (ctest -j, acceptance tests) would otherwise often start,
// and stay, on the same few cores. A claim is a lock on a slot file
// (cpu-N.K) held until the process ends or re-executes; where the folder
// cannot be used, the process takes the core it starts on.
static int claim_core() {
    int start = sched_getcpu();
    if(start < 0) start = 0;
    cpu_set_t allowed;
    if(sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return start;
    int cpus[CPU_SETSIZE];
    int count = 0;
    for(int i = 0; i < CPU_SETSIZE; ++i) {
        int cpu = (start + i) % CPU_SETSIZE;
        if(CPU_ISSET(cpu, &allowed)) cpus[count++] = cpu;
    }
    static const char folder[] = "/dev/shm/kivo-sim-cores";
    if(mkdir(folder, 01777) != 0 && errno != EEXIST) return start;
    for(int slot = 0; slot < 64; ++slot) {
        for(int i = 0; i < count; ++i) {
            char path[sizeof(folder) + 32];
            snprintf(path, sizeof(path), "%s/cpu-%d.%d", folder, cpus[i], slot);
            int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
            if(fd < 0) return start;
            if(flock(fd, LOCK_EX | LOCK_NB) == 0) return cpus[i];  // held while the process lives
            close(fd);
        }
    }
    return start;
}

void kern_process_init(const KernConfig& config) {
    if(g_kernel.initialised) return;
    for(auto& list : g_kernel.ready) list.init();
    g_kernel.delayed.init();
    g_kernel.suspended.init();
    g_kernel.all.init();

    struct sigaction action {};
    action.sa_handler = kick_handler;
    action.sa_flags = SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kKickSignal, &action, nullptr);
    restore_signal_mask_after_reset();
    s_launch_placement = HostPlacement::of_this_thread();
    s_have_launch_placement = true;

    bool want_rt = config.try_realtime && !env_flag("KIVO_SIM_NO_RT");
    if(want_rt && geteuid() == 0) {
        sched_param param{};
        param.sched_priority = 1;
        // Probe: can this process use real-time scheduling at all?
        if(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
            param.sched_priority = 0;
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(claim_core(), &set);
            if(sched_setaffinity(0, sizeof(set), &set) == 0) g_kernel.realtime = true;
        }
    }
    if(!g_kernel.realtime && want_rt) {
        static const char warning[] =
            "kernel: real-time priorities are not available; running with the same locks, "
            "busy loops may be scheduled less strictly\n";
        ssize_t ignored = write(2, warning, sizeof(warning) - 1);
        (void)ignored;
    }
    g_kernel.initialised = true;
}

bool kern_realtime_active() { return g_kernel.realtime; }

void kern_host_thread_realtime() { set_thread_realtime(kDeviceHostPriority); }

void kern_adopt_main_thread() {
    Region region;
    g_kernel.main_thread = pthread_self();
    g_kernel.have_main = true;
    self().is_main = true;
    self().firmware = true;
}

// ---------------------------------------------------------------------------
// Cycle counter

uint32_t kern_cycle_count() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ns = (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
    return (uint32_t)(ns * (kKernCpuHz / 1000000u) / 1000u);
}

void kern_busy_wait_us(uint32_t us) {
    uint64_t end = now_us() + us;
    while(now_us() < end) {
    }
}
