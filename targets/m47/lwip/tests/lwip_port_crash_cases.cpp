// Misuse of the stack's operating-system layer that must halt the device,
// one case per child process (see lwip_port_crash_test.cpp).
#include "crash_cases.h"

#include "lwip/sockets.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/thread.h>

#include <kernel/kernel.h>

namespace {

// The TCP/IP thread, started as network start does it.
void start_tcpip() {
    zelk_thread_init();
    zelk_record_init();
    ZelkSemaphore* up = zelk_semaphore_alloc(1, 0);
    tcpip_init([](void* sem) { zelk_semaphore_release(static_cast<ZelkSemaphore*>(sem)); }, up);
    // The callback runs on the TCP/IP thread after it has marked itself, so from here on
    // sys_check_core_locking insists on the lock.
    zelk_semaphore_acquire(up, ZelkWaitForever);
    zelk_semaphore_free(up);
}

}  // namespace

CRASH_CASE(core_call_without_lock, InTask) {
    // Without the running thread the lock check would return early and udp_new would pass.
    start_tcpip();
    udp_new();
}

CRASH_CASE(core_call_from_interrupt, InInterrupt) { udp_new(); }

CRASH_CASE(core_call_with_interrupts_masked, InTask) {
    start_tcpip();
    // The lock is missing as well, but the interrupt test comes first and decides the message.
    kern_irq_disable();
    udp_new();
}

// Blocking socket calls wait on the thread's own semaphore, which this
// thread never got.
CRASH_CASE(socket_wait_without_thread_init, InTask) {
    start_tcpip();
    int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to = {};
    to.sin_len = sizeof(to);
    to.sin_family = AF_INET;
    to.sin_port = lwip_htons(9);
    to.sin_addr.s_addr = lwip_htonl(0x7F000001u);
    lwip_connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
}

CRASH_CASE(protect_from_interrupt, InInterrupt) { sys_arch_protect(); }
CRASH_CASE(second_sys_init, InTask) {
    sys_init();
    sys_init();
}
CRASH_CASE(semaphore_count_above_one, InTask) {
    sys_sem_t sem = {};
    sys_sem_new(&sem, 2);
}
CRASH_CASE(wait_on_freed_semaphore, InTask) {
    sys_sem_t sem = {};
    sys_sem_new(&sem, 1);
    // Sets the pointer to null, so the wait halts at its own check and never reaches the runtime.
    sys_sem_free(&sem);
    sys_arch_sem_wait(&sem, 10);
}
CRASH_CASE(mailbox_of_no_size, InTask) {
    sys_mbox_t mbox = {};
    sys_mbox_new(&mbox, 0);
}
// The null mailbox is the misuse; a null message alone passes the check.
CRASH_CASE(post_to_null_mailbox, InTask) { sys_mbox_post(nullptr, nullptr); }
CRASH_CASE(mutex_made_twice, InTask) {
    sys_mutex_t mutex = {};
    sys_mutex_new(&mutex);
    // Halts because the first call left a pointer in the struct.
    sys_mutex_new(&mutex);
}
// Name and stack size are valid, which leaves the function as the only fault.
CRASH_CASE(thread_without_function, InTask) { sys_thread_new("x", nullptr, nullptr, 1024, 0); }
CRASH_CASE(free_of_missing_thread_semaphore, InTask) { sys_arch_netconn_sem_free(); }
