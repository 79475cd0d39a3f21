// lwIP's operating-system layer on the runtime: mutexes, binary
// semaphores, mailboxes of pointers, threads, time, the protection mutex,
// per-thread netconn semaphores and the core-lock check.
//
// Every misuse (a NULL object, a bad argument, a wait without limit that
// fails) halts the device with a failed check. Only the non-waiting calls
// and the timed waits report their outcome, as lwIP expects.
#include "lwip/opt.h"
#include "lwip/err.h"
#include "lwip/mem.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"

#include "lwip_glue.h"

#include <zelk_hal_rtc.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/mutex.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/thread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Wraps runtime objects in the small structs of sys_arch.h: a struct holds its object's pointer
// from the new call until the free call sets it back to null, and the checks rely on that.
// sys_init must run before the first sys_arch_protect. A new thread passes from sys_thread_new
// through thread_body, which frees the wrapper, to thread_state_changed, which frees the thread
// object. Once sys_mark_tcpip_thread has run, sys_check_core_locking demands that its caller owns
// lwIP's core mutex.
constexpr uint32_t kNetconnSemSlot = 0;

// Made once by sys_init and kept for good; sys_arch_protect and sys_arch_unprotect share it.
ZelkMutex* lwip_protect_mutex = nullptr;
// Serves only as a sign that the stack runs: sys_check_core_locking tests it for null and does not
// compare it with the caller.
ZelkThread* lwip_tcpip_thread = nullptr;

// Carries a function and its argument from sys_thread_new to thread_body, which owns the struct
// from the thread's start on.
struct ThreadWrapper {
    ZelkThread* thread;
    lwip_thread_fn function;
    void* argument;
};

// lwIP's own checks name what failed; the device halts with that text.
void check(bool condition, const char* message) {
    if(!condition) zelk_crash(message);
}

int32_t thread_body(void* context) {
    ThreadWrapper* wrapper = static_cast<ThreadWrapper*>(context);
    wrapper->function(wrapper->argument);
    // sys_thread_new took its own copy of the thread pointer before the start, so nobody reads the
    // wrapper any more.
    free(wrapper);
    return 0;
}

// An lwIP thread whose function returned frees its thread object once the
// scrubber has stopped it.
void thread_state_changed(ZelkThread* thread, ZelkThreadState state, void*) {
    if(state == ZelkThreadStateStopped) zelk_thread_free(thread);
}

}  // namespace

void lwip_glue_vlog(const char* tag, const char* format, va_list args) {
    char text[256];
    // A longer text is cut to 255 characters, and its line end goes with the tail.
    vsnprintf(text, sizeof(text), format, args);
    char* begin = text;
    while(*begin == '\r' || *begin == '\n') ++begin;
    // Counted from the first character kept: "\r\nabc\n" gives 4 here and 3 once the tail is
    // trimmed. A text of line ends alone gives 0.
    size_t length = strlen(begin);
    while(length > 0 && (begin[length - 1] == '\r' || begin[length - 1] == '\n')) begin[--length] = '\0';
    // The text goes in as an argument, so a percent sign left in it is not formatted a second
    // time.
    if(length > 0) ZELK_LOG_D(tag, "%s", begin);
}

extern "C" {

void lwip_glue_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    lwip_glue_vlog("LwipGlue", format, args);
    va_end(args);
}

void lwip_glue_assert(const char* message) { zelk_crash(message); }

uint32_t lwip_glue_random(void) { return zelk_hal_random_get(); }

void sys_init(void) {
    zelk_check(lwip_protect_mutex == nullptr);
    // Recursive because lwIP nests its protected sections: a thread that holds the mutex must be
    // able to take it again.
    lwip_protect_mutex = zelk_mutex_alloc(ZelkMutexTypeRecursive);
}

sys_prot_t sys_arch_protect(void) {
    zelk_check(lwip_protect_mutex);
    zelk_check(zelk_mutex_acquire(lwip_protect_mutex, ZelkWaitForever) == ZelkStatusOk);
    // A dummy value: the mutex itself counts the nesting, and sys_arch_unprotect ignores what it
    // is given.
    return 1;
}

void sys_arch_unprotect(sys_prot_t) {
    zelk_check(lwip_protect_mutex);
    zelk_check(zelk_mutex_release(lwip_protect_mutex) == ZelkStatusOk);
}

// The tick is one millisecond.
u32_t sys_now(void) { return zelk_get_tick(); }

// ---- mutexes ----------------------------------------------------------------

err_t sys_mutex_new(sys_mutex_t* mutex) {
    zelk_check(mutex);
    // The struct must be zeroed before its first use, since any pointer already in it halts here.
    zelk_check(mutex->mut == nullptr);
    mutex->mut = zelk_mutex_alloc(ZelkMutexTypeNormal);
    SYS_STATS_INC_USED(mutex);
    return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    zelk_check(mutex && mutex->mut);
    zelk_check(zelk_mutex_acquire(mutex->mut, ZelkWaitForever) == ZelkStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    zelk_check(mutex && mutex->mut);
    zelk_check(zelk_mutex_release(mutex->mut) == ZelkStatusOk);
}

void sys_mutex_free(sys_mutex_t* mutex) {
    zelk_check(mutex && mutex->mut);
    zelk_mutex_free(mutex->mut);
    // Makes a later lock, unlock or second free stop at its check instead of reaching the freed
    // mutex.
    mutex->mut = nullptr;
    SYS_STATS_DEC(mutex.used);
}

// ---- semaphores -------------------------------------------------------------

err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
    zelk_check(sem);
    zelk_check(count <= 1);
    sem->sem = zelk_semaphore_alloc(1, count);
    SYS_STATS_INC_USED(sem);
    return ERR_OK;
}

void sys_sem_signal(sys_sem_t* sem) {
    zelk_check(sem && sem->sem);
    // A second signal before the wait leaves the count at one.
    zelk_semaphore_release(sem->sem);
}

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
    zelk_check(sem && sem->sem);
    // To lwIP a timeout of 0 means no limit, while 0 ticks would mean no waiting to the runtime,
    // so this case is taken out first.
    if(timeout == 0) {
        zelk_check(zelk_semaphore_acquire(sem->sem, ZelkWaitForever) == ZelkStatusOk);
        return 1;
    }
    ZelkStatus status = zelk_semaphore_acquire(sem->sem, zelk_ms_to_ticks(timeout));
    // The result is 1 however long the wait took; it only has to differ from SYS_ARCH_TIMEOUT.
    if(status == ZelkStatusOk) return 1;
    zelk_check(status == ZelkStatusErrorTimeout);
    return SYS_ARCH_TIMEOUT;
}

void sys_sem_free(sys_sem_t* sem) {
    zelk_check(sem && sem->sem);
    zelk_semaphore_free(sem->sem);
    sem->sem = nullptr;
    SYS_STATS_DEC(sem.used);
}

// ---- mailboxes --------------------------------------------------------------

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    zelk_check(mbox);
    zelk_check(size > 0);
    // Each element is the pointer itself, which is why the put calls pass &msg. What it points to
    // must stay valid until the receiver is done with it.
    mbox->mbx = zelk_message_queue_alloc((uint32_t)size, sizeof(void*));
    SYS_STATS_INC_USED(mbox);
    return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    zelk_check(mbox && mbox->mbx);
    zelk_check(zelk_message_queue_put(mbox->mbx, &msg, ZelkWaitForever) == ZelkStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    zelk_check(mbox && mbox->mbx);
    if(zelk_message_queue_put(mbox->mbx, &msg, 0) == ZelkStatusOk) return ERR_OK;
    // Counts the refused message in lwIP's statistics; the message still belongs to the caller.
    SYS_STATS_INC(mbox.err);
    return ERR_MEM;
}

// The runtime's queue put does not wait from an interrupt either.
err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
    zelk_check(mbox && mbox->mbx);
    void* scratch = nullptr;
    // A caller may pass NULL to drop the message; the queue still needs a place to write it.
    if(msg == nullptr) msg = &scratch;
    if(timeout == 0) {
        zelk_check(zelk_message_queue_get(mbox->mbx, msg, ZelkWaitForever) == ZelkStatusOk);
        return 1;
    }
    ZelkStatus status = zelk_message_queue_get(mbox->mbx, msg, zelk_ms_to_ticks(timeout));
    if(status == ZelkStatusOk) return 1;
    if(status == ZelkStatusErrorTimeout) {
        *msg = nullptr;
        return SYS_ARCH_TIMEOUT;
    }
    zelk_crash("sys_arch_mbox_fetch: unexpected error");
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    zelk_check(mbox && mbox->mbx);
    void* scratch = nullptr;
    if(msg == nullptr) msg = &scratch;
    // Success is 0 here, not the 1 of sys_arch_mbox_fetch.
    if(zelk_message_queue_get(mbox->mbx, msg, 0) == ZelkStatusOk) return 0;
    *msg = nullptr;
    return SYS_MBOX_EMPTY;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    zelk_check(mbox && mbox->mbx);
    // Only the queue is freed; messages still in it are not looked at.
    zelk_message_queue_free(mbox->mbx);
    mbox->mbx = nullptr;
    SYS_STATS_DEC(mbox.used);
}

// ---- threads ----------------------------------------------------------------

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn function, void* argument, int stack_size, int) {
    zelk_check(name && function);
    zelk_check(stack_size > 0);
    ThreadWrapper* wrapper = static_cast<ThreadWrapper*>(malloc(sizeof(ThreadWrapper)));
    wrapper->function = function;
    wrapper->argument = argument;
    wrapper->thread = zelk_thread_alloc_ex(name, (uint32_t)stack_size, thread_body, wrapper);
    // Must be set before the start: a function that returns at once could otherwise stop its
    // thread unseen, and the thread object would never be freed.
    zelk_thread_set_state_callback(wrapper->thread, thread_state_changed);
    // Copied before the start, because thread_body may have freed the wrapper by the time
    // zelk_thread_start returns. The handle returned is good only until the function ends.
    ZelkThread* thread = wrapper->thread;
    zelk_thread_start(thread);
    return thread;
}

// ---- per-thread netconn semaphores ------------------------------------------

sys_sem_t* sys_arch_netconn_sem_get(void) {
    return static_cast<sys_sem_t*>(
        zelk_thread_local_storage_pointer_get(zelk_thread_get_current_id(), kNetconnSemSlot));
}

void sys_arch_netconn_sem_alloc(void) {
    if(sys_arch_netconn_sem_get() != nullptr) return;
    // Comes from lwIP's heap, so sys_arch_netconn_sem_free has to return it with mem_free.
    sys_sem_t* sem = static_cast<sys_sem_t*>(mem_malloc(sizeof(sys_sem_t)));
    check(sem != nullptr, "sem != NULL");
    sem->sem = nullptr;
    // Starts at 0 so that the first wait blocks until an operation signals its end.
    err_t err = sys_sem_new(sem, 0);
    check(err == ERR_OK, "err == ERR_OK");
    check(sys_sem_valid(sem), "sem invalid");
    zelk_thread_local_storage_pointer_set(zelk_thread_get_current_id(), kNetconnSemSlot, sem);
}

void sys_arch_netconn_sem_free(void) {
    sys_sem_t* sem = sys_arch_netconn_sem_get();
    zelk_check(sem);
    // The runtime semaphore goes first, as its pointer lives in the struct that mem_free then
    // releases.
    sys_sem_free(sem);
    mem_free(sem);
    zelk_thread_local_storage_pointer_set(zelk_thread_get_current_id(), kNetconnSemSlot, nullptr);
}

// ---- core locking -----------------------------------------------------------

void sys_mark_tcpip_thread(void) { lwip_tcpip_thread = zelk_thread_get_current(); }

void sys_check_core_locking(void) {
    // Tested before anything else, so a call from an interrupt halts even when the stack has not
    // started.
    if(zelk_kernel_is_irq_or_masked()) zelk_crash("Function called from an ISR");
    // Until the TCP/IP thread has marked itself, set-up code may call the core without the lock.
    if(lwip_tcpip_thread == nullptr) return;
    // Ownership counts, not mere locking: a mutex held by another thread halts the caller too.
    if(lock_tcpip_core.mut == nullptr || zelk_mutex_get_owner(lock_tcpip_core.mut) != zelk_thread_get_current_id()) {
        zelk_crash("Function called without core lock");
    }
}

}  // extern "C"
