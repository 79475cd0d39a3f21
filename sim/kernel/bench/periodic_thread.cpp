// A plain host thread that wakes at a fixed rate and does nothing else,
// until killed: the baseline beside which tools/bench_idle puts a device
// (what a 1 kHz tick thread costs the host by itself).
//
//     periodic_thread [HZ]    (1000 by default)
#include <cstdlib>
#include <ctime>
#include <thread>

int main(int argc, char** argv) {
    const long hz = argc > 1 ? std::atol(argv[1]) : 1000;
    if(hz <= 0 || hz > 1000000) return 2;
    std::thread([hz] {
        timespec at;
        clock_gettime(CLOCK_MONOTONIC, &at);
        for(;;) {
            at.tv_nsec += 1000000000L / hz;
            if(at.tv_nsec >= 1000000000L) {
                at.tv_nsec -= 1000000000L;
                at.tv_sec++;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        }
    }).join();
}
