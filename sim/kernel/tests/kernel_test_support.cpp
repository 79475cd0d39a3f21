/*
 * Brings the simulated kernel up once per process and runs closures as kernel tasks. Each body is
 * copied into a heap Job beside its task's control block; job_main runs it, signals a waiter if
 * there is one, and deletes its own task. Both launchers call start() first, so callers need no
 * set-up.
 */
#include "kernel_test_support.h"

#include <kernel/host.h>

#include <cstring>
#include <mutex>
#include <thread>

#include <semaphore.h>

namespace kernel_test {

namespace {
std::once_flag s_started;

struct Job {
    std::function<void()> body;
    sem_t* done;
    KernStaticTask tcb;
};

void job_main(void* raw) {
    Job* job = static_cast<Job*>(raw);
    job->body();
    if(job->done) sem_post(job->done);
    // Task memory of finished jobs is left to the process: the kernel may
    // still be switching away from this task while the driver goes on.
    kern_task_delete(nullptr);
}
}  // namespace

void start() {
    std::call_once(s_started, [] {
        KernConfig config;
        kern_process_init(config);
        sem_t ready;
        sem_init(&ready, 0, 0);
        std::thread([&ready] {
            kern_adopt_main_thread();
            // The first task tells the driver that the scheduler runs.
            static KernStaticTask tcb;
            kern_task_create_static(
                [](void* arg) {
                    sem_post(static_cast<sem_t*>(arg));
                    kern_task_delete(nullptr);
                },
                "start", 256, &ready, 1, nullptr, &tcb);
            kern_start_scheduler();
        }).detach();
        // The semaphore lives in this frame and the first task posts it through a pointer, so the
        // frame must last until that post.
        sem_wait(&ready);
        sem_destroy(&ready);
    });
}

KernTaskHandle spawn(const std::function<void()>& body, uint32_t priority, const char* name, uint32_t stack_words) {
    start();
    Job* job = new Job{body, nullptr, {}};
    return kern_task_create_static(job_main, name, stack_words, job, priority, nullptr, &job->tcb);
}

void run_in_task(const std::function<void()>& body, uint32_t priority, uint32_t stack_words, const char* name) {
    start();
    sem_t done;
    sem_init(&done, 0, 0);
    Job* job = new Job{body, &done, {}};
    kern_task_create_static(job_main, name, stack_words, job, priority, nullptr, &job->tcb);
    // A signal can interrupt the wait; leaving early would destroy a semaphore on this stack that
    // the task has yet to post.
    while(sem_wait(&done) != 0) {
    }
    sem_destroy(&done);
}

uint64_t task_runtime_us(const char* name) {
    static KernTaskStatus tasks[128];
    uint32_t n = kern_task_status_all(tasks, 128, nullptr);
    for(uint32_t i = 0; i < n && i < 128; ++i) {
        if(strcmp(tasks[i].name, name) == 0) return tasks[i].runtime_counter;
    }
    return 0;
}

bool wait_until_blocked(KernTaskHandle task, KernTick limit) {
    // The state is checked before each delay and once after the last: a limit of 3 gives four
    // checks and three one-tick delays, a limit of 0 a single check.
    for(KernTick waited = 0; kern_task_state(task) != KernTaskBlocked; ++waited) {
        if(waited == limit) return false;
        kern_task_delay(1);
    }
    return true;
}

}  // namespace kernel_test
