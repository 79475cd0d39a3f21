// Threads: a kernel task on memory the thread owns, with a name, an
// application id, a priority, its own standard output and input, a signal
// callback through which the loader asks it to prepare for exit or to exit,
// and a state its owner can watch.
//
// Threading rules:
//   - setters are for Stopped threads only (the signal callback may also be
//     changed by the thread itself at any time); misuse is a check failure;
//   - a thread that returns is suspended and handed to the scrubber
//     (zelk_thread_scrub, run forever by "Init"), which deletes the task and
//     sets Stopped; only then may the owner free or restart the object;
//   - service threads never return and are never freed;
//   - thread flags live on task notification index 1 and may be set from an
//     interrupt; thread-local slot 1 holds the ZelkThread, slot 0 is free
//     for users;
//   - the stdout/stdin calls act on the calling thread, which must be a
//     ZelkThread;
//   - enumeration suspends the scheduler and is for tasks only.
#pragma once

#include "base.h"
#include "mutex.h"  // ZelkThreadId

typedef struct ZelkThread ZelkThread;

typedef enum {
    ZelkThreadStateStopped = 0,
    ZelkThreadStateStopping = 1,
    ZelkThreadStateStarting = 2,
    ZelkThreadStateRunning = 3,
} ZelkThreadState;

typedef enum {
    ZelkThreadPriorityIdle = 0,
    ZelkThreadPriorityInit = 4,
    ZelkThreadPriorityLowest = 14,
    ZelkThreadPriorityLow = 15,
    ZelkThreadPriorityNormal = 16,
    ZelkThreadPriorityHigh = 17,
    ZelkThreadPriorityHighest = 18,
    ZelkThreadPriorityIsr = 31,
} ZelkThreadPriority;

typedef int32_t (*ZelkThreadCallback)(void* context);
typedef void (*ZelkThreadStateCallback)(ZelkThread* thread, ZelkThreadState state, void* context);
// Returns true when the signal was handled.
typedef bool (*ZelkThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*ZelkThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
// Returns the number of bytes read; `timeout` in ticks.
typedef size_t (*ZelkThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout, void* context);

// Set-up --------------------------------------------------------------------

// Zero-filled object from the heap; priority Normal; application id "driver"
// before the scheduler starts, else the creator's (or "unknown").
ZelkThread* zelk_thread_alloc();
ZelkThread* zelk_thread_alloc_ex(const char* name, uint32_t stack_size, ZelkThreadCallback callback, void* context);
// Object and stack from the permanent pool; never freed, must never return.
ZelkThread* zelk_thread_alloc_service(const char* name, uint32_t stack_size, ZelkThreadCallback callback,
                                      void* context);
// Stopped, non-service threads only.
void zelk_thread_free(ZelkThread* thread);

// Copies the text; NULL clears.
void zelk_thread_set_name(ZelkThread* thread, const char* name);
void zelk_thread_set_appid(ZelkThread* thread, const char* appid);
// Bytes: non-zero, a multiple of 4, at most 262140; not for services.
void zelk_thread_set_stack_size(ZelkThread* thread, size_t stack_size);
void zelk_thread_set_callback(ZelkThread* thread, ZelkThreadCallback callback);
void zelk_thread_set_context(ZelkThread* thread, void* context);
// 0..31.
void zelk_thread_set_priority(ZelkThread* thread, ZelkThreadPriority priority);
void zelk_thread_set_state_callback(ZelkThread* thread, ZelkThreadStateCallback callback);
void zelk_thread_set_state_context(ZelkThread* thread, void* context);
void zelk_thread_enable_heap_trace(ZelkThread* thread);
void zelk_thread_disable_heap_trace(ZelkThread* thread);
// While Stopped, or at any time from the thread itself.
void zelk_thread_set_signal_callback(ZelkThread* thread, ZelkThreadSignalCallback callback, void* context);

// Running -------------------------------------------------------------------

void zelk_thread_start(ZelkThread* thread);
// Waits (polling every 2 ticks) until Stopped; returns true. Not for the
// calling thread itself nor for services.
bool zelk_thread_join(ZelkThread* thread);
ZelkThreadState zelk_thread_get_state(ZelkThread* thread);
// Stopped threads only.
int32_t zelk_thread_get_return_code(ZelkThread* thread);
ZelkThreadId zelk_thread_get_id(ZelkThread* thread);
// The calling task's ZelkThread; NULL for tasks this module did not make
// (the idle and timer tasks), from an interrupt and before the scheduler runs.
ZelkThread* zelk_thread_get_current();
ZelkThreadId zelk_thread_get_current_id();
ZelkThreadSignalCallback zelk_thread_get_signal_callback(const ZelkThread* thread);
// Calls the signal callback on the caller's thread; false when none is set.
bool zelk_thread_signal(const ZelkThread* thread, uint32_t signal, void* arg);

// NULL from an interrupt or for a NULL id.
const char* zelk_thread_get_name(ZelkThreadId thread_id);
// "system" from an interrupt, for a NULL id or for a task that is not a
// ZelkThread.
const char* zelk_thread_get_appid(ZelkThreadId thread_id);
// Fewest stack bytes ever left free; 0 from an interrupt or for a NULL id.
uint32_t zelk_thread_get_stack_space(ZelkThreadId thread_id);

void zelk_thread_set_current_priority(ZelkThreadPriority priority);
void zelk_thread_yield();
void zelk_thread_suspend(ZelkThreadId thread_id);
void zelk_thread_resume(ZelkThreadId thread_id);
// Slot 0 only.
void* zelk_thread_local_storage_pointer_get(ZelkThreadId thread_id, uint32_t index);
void zelk_thread_local_storage_pointer_set(ZelkThreadId thread_id, uint32_t index, void* value);

// Thread flags (notification index 1) -----------------------------------------

// ORs `flags` in; returns the value after the change. Interrupt-safe.
uint32_t zelk_thread_flags_set(ZelkThreadId thread_id, uint32_t flags);
// Results with bit 31 set are ZelkFlagError* values; otherwise every bit
// received, not only the requested ones. `timeout` in ticks.
uint32_t zelk_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// Standard output and input of the calling thread ---------------------------

// Flushes, then installs the sink; NULL sends output to the log transport.
void zelk_thread_set_stdout_callback(ZelkThreadStdoutWriteCallback callback, void* context);
// Line-buffered; returns `size` (0 for a flush-only call).
size_t zelk_thread_stdout_write(const char* data, size_t size);
int32_t zelk_thread_stdout_flush();
void zelk_thread_set_stdin_callback(ZelkThreadStdinReadCallback callback, void* context);
size_t zelk_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);
// Puts bytes back so that the next read returns them first.
void zelk_thread_stdin_unread(const char* data, size_t size);

// Thread list (the "top" figures) -------------------------------------------

typedef struct {
    ZelkThreadId thread;
    const char* app_id;
    const char* name;
    ZelkThreadPriority priority;
    uintptr_t stack_address;
    size_t heap;              // bytes; 0 when not tracked
    uint32_t stack_size;      // bytes
    uint32_t stack_min_free;  // bytes
    const char* state;
    float cpu;  // percent
    uint32_t counter_previous;
    uint32_t counter_current;
    uint32_t tick;
} ZelkThreadListItem;

typedef struct ZelkThreadList ZelkThreadList;

ZelkThreadList* zelk_thread_list_alloc();
void zelk_thread_list_free(ZelkThreadList* instance);
size_t zelk_thread_list_size(const ZelkThreadList* instance);
ZelkThreadListItem* zelk_thread_list_get_at(ZelkThreadList* instance, size_t position);
ZelkThreadListItem* zelk_thread_list_get_or_insert(ZelkThreadList* instance, ZelkThreadId thread);
void zelk_thread_list_process(ZelkThreadList* instance, uint32_t runtime, uint32_t tick);
// Fraction (0..1) of run time spent in interrupts between the last two
// enumerations; 0 when no run time passed.
float zelk_thread_list_get_isr_time(const ZelkThreadList* instance);
// False only when the temporary status array cannot be had.
bool zelk_thread_enumerate(ZelkThreadList* instance);

// Runtime set-up ------------------------------------------------------------

// Creates the scrub queue. Called once by zelk_init, before any thread ends.
void zelk_thread_init();
// Gives the kernel's idle and timer tasks their memory (512 and 1024 stack
// bytes from the permanent pool). Called before the scheduler starts.
void zelk_thread_kernel_hooks_install();
// Takes one finished thread from the scrub queue, deletes its task and sets
// it Stopped. "Init" calls it forever.
void zelk_thread_scrub();
