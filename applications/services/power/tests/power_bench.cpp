// Not a test: prints the power service's CPU time per minute while the
// device sits idle on battery (the one-second update with its charger reads,
// nothing else), measured on the thread's run-time counter.
//
//   power_bench [SECONDS]   (default 30)
#include "power_i.h"

#include <zelk_hal.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <board/charger.h>

#include <chip/models.h>

#include <kernel/kernel.h>

#include "kernel_test_support.h"
#include "runtime_test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 30;
    if(seconds < 2) seconds = 2;
    char folder[] = "/tmp/power_bench_XXXXXX";
    if(!mkdtemp(folder)) return 1;
    chip_set_state_folder(folder);
    chip_set_reset_handler([] {});
    board_charger_attach();
    board_charger_set_battery(true, 3800);
    runtime_test::start();
    kernel_test::run_in_task([] {
        zelk_hal_init_early();
        zelk_hal_init();
        ZelkThread* thread = zelk_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
        zelk_thread_set_appid(thread, "power_srv");
        zelk_thread_start(thread);
        zelk_record_open(RECORD_POWER);
    });
    // Past the start and the first update.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    uint64_t reads_before = board_charger_view().battery_reads;
    uint64_t cpu_before = kernel_test::task_runtime_us("PowerSrv");
    auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    uint64_t cpu = kernel_test::task_runtime_us("PowerSrv") - cpu_before;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    uint64_t updates = board_charger_view().battery_reads - reads_before;
    printf("power service idle on battery, %.1f s measured, %llu updates\n", wall, (unsigned long long)updates);
    printf("  CPU time per minute: %.1f ms (%.3f %% of one CPU)\n", cpu / 1000.0 * 60.0 / wall, cpu / 10000.0 / wall);
    printf("  CPU time per update: %.1f us\n", updates ? (double)cpu / (double)updates : 0.0);
    fflush(stdout);
    _exit(0);
}
