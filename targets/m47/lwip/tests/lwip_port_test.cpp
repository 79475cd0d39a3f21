// lwIP's operating-system layer as lwIP sees it: binary semaphores and
// their timed waits, mailboxes that fill up and run dry, the system
// statistics, threads, the core lock and the diagnostic log line.
#include "lwip/sys.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"

#include "log_capture.h"
#include "runtime_test_support.h"

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>

namespace {

// lwIP and its TCP/IP thread run for the whole test process.
void start_stack() {
    // sys_init halts on a second call, so the stack may start only once per process although SetUp
    // runs before each test.
    static std::once_flag once;
    std::call_once(once, [] {
        runtime_test::start();
        kernel_test::run_in_task([] {
            ZelkSemaphore* up = zelk_semaphore_alloc(1, 0);
            tcpip_init([](void* sem) { zelk_semaphore_release(static_cast<ZelkSemaphore*>(sem)); }, up);
            // Holds back the first test until the TCP/IP thread has called back and the stack is
            // ready.
            zelk_semaphore_acquire(up, ZelkWaitForever);
            zelk_semaphore_free(up);
        });
    });
}

class LwipPort : public ::testing::Test {
protected:
    void SetUp() override { start_stack(); }
};

// Each case makes a semaphore with the given count and waits once. The result is 1 for taken,
// whatever the time spent, or SYS_ARCH_TIMEOUT.
TEST_F(LwipPort, SemaphoreWaitsReportTakenOrTimedOut) {
    struct Case {
        u8_t count;
        u32_t timeout;
        u32_t expected;
    };
    const Case cases[] = {
        {1, 0, 1},                  // without limit, already given
        {1, 50, 1},                 // timed, already given
        {0, 30, SYS_ARCH_TIMEOUT},  // timed, never given
    };
    for(const Case& c : cases) {
        u32_t result = 0;
        uint32_t elapsed = 0;
        kernel_test::run_in_task([&] {
            sys_sem_t sem = {};
            ASSERT_EQ(sys_sem_new(&sem, c.count), ERR_OK);
            uint32_t begin = sys_now();
            result = sys_arch_sem_wait(&sem, c.timeout);
            // The unsigned difference stays right even if the tick counter wraps between the two
            // readings.
            elapsed = sys_now() - begin;
            sys_sem_free(&sem);
            EXPECT_FALSE(sys_sem_valid(&sem));
        });
        EXPECT_EQ(result, c.expected) << "count " << (int)c.count << " timeout " << c.timeout;
        // Only a lower bound is tested, as scheduling may lengthen the wait but must not shorten
        // it.
        if(c.expected == SYS_ARCH_TIMEOUT) {
            EXPECT_GE(elapsed, c.timeout);
        }
    }
}

TEST_F(LwipPort, TimedWaitThatSucceedsLateStillReturnsOne) {
    u32_t result = 0;
    uint32_t elapsed = 0;
    kernel_test::run_in_task([&] {
        // Static because the signaller's lambda captures nothing and still has to reach it.
        static sys_sem_t sem;
        sem = {};
        sys_sem_new(&sem, 0);
        // A lower-priority task signals only once this one waits.
        kernel_test::spawn(
            [] {
                zelk_delay_ms(20);
                sys_sem_signal(&sem);
            },
            15, "signaller");
        // Read before the signaller gets to run, so its whole delay of 20 ms falls inside the
        // measured time.
        uint32_t begin = sys_now();
        result = sys_arch_sem_wait(&sem, 5000);
        elapsed = sys_now() - begin;
        sys_sem_free(&sem);
    });
    // Not the 20 or so milliseconds waited: a caller learns only that the semaphore was taken.
    EXPECT_EQ(result, 1u);
    EXPECT_GE(elapsed, 20u);
}

TEST_F(LwipPort, SemaphoreIsBinary) {
    u32_t second = 0;
    kernel_test::run_in_task([&] {
        sys_sem_t sem = {};
        sys_sem_new(&sem, 0);
        sys_sem_signal(&sem);
        sys_sem_signal(&sem);
        EXPECT_EQ(sys_arch_sem_wait(&sem, 10), 1u);
        // The two signals left a count of one, which the first wait used up, so this wait runs out
        // after 10 ms.
        second = sys_arch_sem_wait(&sem, 10);
        sys_sem_free(&sem);
    });
    EXPECT_EQ(second, SYS_ARCH_TIMEOUT);
}

TEST_F(LwipPort, FullMailboxRefusesAndCountsTheError) {
    int a = 1, b = 2, c = 3;
    kernel_test::run_in_task([&] {
        sys_mbox_t mbox = {};
        ASSERT_EQ(sys_mbox_new(&mbox, 2), ERR_OK);
        // The counter belongs to the whole process, so the test looks at its growth, not its
        // value.
        const u16_t errors_before = lwip_stats.sys.mbox.err;
        EXPECT_EQ(sys_mbox_trypost(&mbox, &a), ERR_OK);
        // The second of two places is still free, so this post returns without waiting; on a full
        // mailbox it would block for good.
        sys_mbox_post(&mbox, &b);
        // With a and b queued the mailbox is full: c is refused and the error count rises by one.
        EXPECT_EQ(sys_mbox_trypost(&mbox, &c), ERR_MEM);
        EXPECT_EQ(lwip_stats.sys.mbox.err, errors_before + 1);

        void* msg = nullptr;
        // Messages leave in the order they came: a here, then b.
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), 0u);
        EXPECT_EQ(msg, &a);
        // Timeout 0 waits without limit, but b is already there, so the call returns at once.
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 0), 1u);
        EXPECT_EQ(msg, &b);

        // Empty now: both fetches store NULL.
        msg = &c;
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), SYS_MBOX_EMPTY);
        EXPECT_EQ(msg, nullptr);
        // Set to something other than null again, so that the check below proves the timed fetch
        // wrote it.
        msg = &c;
        uint32_t begin = sys_now();
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 25), SYS_ARCH_TIMEOUT);
        EXPECT_GE(sys_now() - begin, 25u);
        EXPECT_EQ(msg, nullptr);

        // A fetch may drop the message.
        sys_mbox_post(&mbox, &c);
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, nullptr, 10), 1u);
        // Empty again, which shows that the fetch without a destination did remove the message.
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, nullptr), SYS_MBOX_EMPTY);
        sys_mbox_free(&mbox);
        EXPECT_FALSE(sys_mbox_valid(&mbox));
    });
}

TEST_F(LwipPort, ObjectsKeepTheSystemStatistics) {
    kernel_test::run_in_task([] {
        // Copies, not references, so they keep the counts from before the objects were made.
        const stats_syselem before_sem = lwip_stats.sys.sem;
        const stats_syselem before_mutex = lwip_stats.sys.mutex;
        const stats_syselem before_mbox = lwip_stats.sys.mbox;
        sys_sem_t sems[3] = {};
        for(auto& s : sems) sys_sem_new(&s, 0);
        // The zeroed struct is required: sys_mutex_new halts if it finds a pointer in it.
        sys_mutex_t mutex = {};
        sys_mutex_new(&mutex);
        sys_mbox_t mbox = {};
        sys_mbox_new(&mbox, 4);
        EXPECT_EQ(lwip_stats.sys.sem.used, before_sem.used + 3);
        // At least, not exactly: the highest count may have been greater earlier in the process.
        EXPECT_GE(lwip_stats.sys.sem.max, before_sem.used + 3);
        EXPECT_EQ(lwip_stats.sys.mutex.used, before_mutex.used + 1);
        EXPECT_EQ(lwip_stats.sys.mbox.used, before_mbox.used + 1);
        for(auto& s : sems) sys_sem_free(&s);
        sys_mutex_free(&mutex);
        sys_mbox_free(&mbox);
        EXPECT_EQ(lwip_stats.sys.sem.used, before_sem.used);
        EXPECT_EQ(lwip_stats.sys.mutex.used, before_mutex.used);
        EXPECT_EQ(lwip_stats.sys.mbox.used, before_mbox.used);
        // Freeing lowers the used count but leaves the highest one standing.
        EXPECT_GE(lwip_stats.sys.sem.max, before_sem.used + 3);
    });
}

TEST_F(LwipPort, ThreadRunsItsFunctionUnderItsName) {
    // These are static because the thread function is a plain function pointer and cannot capture
    // locals.
    static std::atomic<int> ran{0};
    static std::string name;
    static int argument = 7;
    kernel_test::run_in_task([] {
        static sys_sem_t done;
        done = {};
        sys_sem_new(&done, 0);
        sys_thread_t thread = sys_thread_new(
            "lwip_worker_test",
            [](void* arg) {
                // Written before the signal and read only after the wait below, so the string
                // needs no lock of its own.
                name = zelk_thread_get_name(zelk_thread_get_current_id());
                ran = *static_cast<int*>(arg);
                sys_sem_signal(&done);
            },
            &argument, 2048, 3);
        // Only compared, never used: the function may have returned by now, and its thread object
        // may be freed.
        EXPECT_NE(thread, nullptr);
        EXPECT_EQ(sys_arch_sem_wait(&done, 5000), 1u);
        sys_sem_free(&done);
    });
    EXPECT_EQ(ran.load(), 7);
    EXPECT_EQ(name, "lwip_worker_test");
}

TEST_F(LwipPort, CoreCallsWorkUnderTheCoreLock) {
    bool made = false;
    kernel_test::run_in_task([&] {
        // Makes this task the owner of the core mutex, which is what sys_check_core_locking looks
        // for in udp_new.
        LOCK_TCPIP_CORE();
        struct udp_pcb* pcb = udp_new();
        made = pcb != nullptr;
        // Removing the control block is a core call too, so it has to come before the unlock.
        if(pcb) udp_remove(pcb);
        UNLOCK_TCPIP_CORE();
    });
    EXPECT_TRUE(made);
}

TEST_F(LwipPort, PerThreadSemaphoreIsMadeOnceAndFreed) {
    kernel_test::run_in_task([] {
        // A task starts with an empty slot; nothing gives it a semaphore unasked.
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
        sys_arch_netconn_sem_alloc();
        sys_sem_t* first = sys_arch_netconn_sem_get();
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(sys_sem_valid(first));
        // Finds the slot filled and returns, so pointers to the first semaphore stay valid.
        sys_arch_netconn_sem_alloc();
        EXPECT_EQ(sys_arch_netconn_sem_get(), first);
        // The slot belongs to this task, so the semaphore has to be freed here, before the task
        // ends.
        sys_arch_netconn_sem_free();
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
    });
}

// Log output of the calling process, captured while a test runs.
using log_capture::LogCapture;

// Line ends go only from the two ends of a text. In the second case the leading "\r\n" and both
// trailing ones vanish, while the spaces before "lead" and the line end inside stay.
TEST_F(LwipPort, DiagnosticsAreDebugLinesTrimmedOfLineEnds) {
    struct Case {
        const char* text;
        const char* expected;  // message of the one line, or nullptr for none
    };
    const Case cases[] = {
        {"tcp_slowtmr: expired\n", "tcp_slowtmr: expired"},
        {"\r\n  lead\r\nin\r\n\r\n", "  lead\r\nin"},
        {"\r\n", nullptr},
        {"", nullptr},
    };
    for(const Case& c : cases) {
        std::string out;
        kernel_test::run_in_task([&] {
            LogCapture capture;
            ZelkLogLevel saved = zelk_log_get_level();
            // The lines are logged at debug level and would not show at a lower setting.
            zelk_log_set_level(ZelkLogLevelDebug);
            // Passed through "%s" so that the case text is never read as a format.
            lwip_glue_log("%s", c.text);
            // The level outlives the test, so it is put back for those that follow.
            zelk_log_set_level(saved);
            out = capture.text();
        });
        if(c.expected == nullptr) {
            EXPECT_EQ(out, "") << "text " << c.text;
        } else {
            // A number, then the coloured level and tag, then the message. The expected text
            // becomes part of the pattern, so a new case with characters special to a regex must
            // escape them.
            const std::regex line(std::string("^[0-9]+ \x1b\\[0;34m\\[D\\]\\[LwipGlue\\] \x1b\\[0m") + c.expected +
                                  "\r\n$");
            EXPECT_TRUE(std::regex_match(out, line)) << out;
        }
    }
}

TEST_F(LwipPort, DiagnosticsStayOutOfAnInfoLog) {
    std::string out;
    kernel_test::run_in_task([&] {
        LogCapture capture;
        ZelkLogLevel saved = zelk_log_get_level();
        // Info leaves out debug lines, so the call below must produce no output at all.
        zelk_log_set_level(ZelkLogLevelInfo);
        lwip_glue_log("quiet %d", 1);
        zelk_log_set_level(saved);
        out = capture.text();
    });
    EXPECT_EQ(out, "");
}

}  // namespace
