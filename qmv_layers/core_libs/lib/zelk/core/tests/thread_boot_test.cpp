// What start-up code sees: a thread made on main before the scheduler runs
// carries the application id "driver", and its children inherit it. Its own
// process, since the kernel starts once per process.
#include <zelk/core/log.h>
#include <zelk/core/thread.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <semaphore.h>

namespace {

sem_t s_done;
std::string s_boot_appid, s_child_appid;

int32_t child_body(void*) {
    s_child_appid = zelk_thread_get_appid(zelk_thread_get_current_id());
    return 0;
}

int32_t boot_body(void*) {
    s_boot_appid = zelk_thread_get_appid(zelk_thread_get_current_id());
    ZelkThread* child = zelk_thread_alloc_ex("child", 1024, child_body, nullptr);
    zelk_thread_start(child);
    zelk_thread_join(child);
    zelk_thread_free(child);
    sem_post(&s_done);
    return 0;
}

int32_t scrubber_body(void*) {
    for(;;) zelk_thread_scrub();
}

TEST(ThreadBoot, ThreadMadeBeforeTheSchedulerIsADriver) {
    sem_init(&s_done, 0, 0);
    KernConfig config;
    kern_process_init(config);
    std::thread([] {
        kern_adopt_main_thread();
        zelk_log_init();
        zelk_thread_kernel_hooks_install();
        zelk_thread_init();
        ZelkThread* scrubber = zelk_thread_alloc_service("Init", 4096, scrubber_body, nullptr);
        zelk_thread_set_priority(scrubber, ZelkThreadPriorityInit);
        zelk_thread_start(scrubber);
        zelk_thread_start(zelk_thread_alloc_ex("boot", 2048, boot_body, nullptr));
        kern_start_scheduler();
    }).detach();
    while(sem_wait(&s_done) != 0) {
    }
    EXPECT_EQ(s_boot_appid, "driver");
    EXPECT_EQ(s_child_appid, "driver");
}

}  // namespace
