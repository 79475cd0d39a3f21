// What the simulation offers the firmware's lowest layers beyond the kernel:
// the heap region, the allocation split between firmware and host code, and
// how a halted device ends the process.
//
// Allocation split: the process-wide malloc family is replaced by a small
// dispatcher. Calls made from firmware context (every kernel task, the
// firmware's main thread, interrupt handlers) go to the firmware heap;
// calls from other host threads (the tick, device models, test drivers)
// and from code inside a KernHostHeapScope go to the host allocator.
// free() and realloc() pick the heap by the block's address, so a block
// may be released from either side.
#pragma once

#include <cstddef>
#include <cstdint>

// The firmware heap arena: 2,275,392 bytes, 64-byte aligned like the chip's.
inline constexpr size_t kKernHeapRegionSize = 0x22B840;
void kern_heap_region(void** start, size_t* size);
bool kern_heap_region_contains(const void* pointer);
// The RAM below the heap (the chip's static data, which the host process
// keeps elsewhere): backed all the same, directly in front of the heap
// arena, so that a program copied to the start of RAM may run over into the
// heap as it does on the chip.
inline constexpr size_t kKernSramBelowHeapSize = 0x437C0;
void kern_sram_region(void** start, size_t* size);

// The firmware heap, implemented by the runtime, which registers it before
// any firmware code runs. Until then firmware context uses the host heap too.
struct KernHeapOps {
    void* (*malloc)(size_t size);
    void* (*calloc)(size_t count, size_t size);
    void* (*realloc)(void* pointer, size_t size);
    void (*free)(void* pointer);
    // The string duplicates too, so that the heap's own checks (a NULL text
    // halts the device) apply to every caller, not the C library's.
    char* (*strdup)(const char* text);
    char* (*strndup)(const char* text, size_t size);
    // Free bytes now and at their lowest, readable from any thread (the
    // bench's "heap" reads them from a host thread).
    size_t (*free_bytes)();
    size_t (*minimum_free_bytes)();
};
void kern_set_firmware_heap(const KernHeapOps* ops);
// The firmware heap's free bytes now and at their lowest; 0 without one.
size_t kern_firmware_heap_free();
size_t kern_firmware_heap_minimum_free();

// The firmware heap's lock, for the runtime's heap: recursive (a crash
// report may be taken with it held), and taken by host threads as well as
// tasks, since threads that are not tasks release firmware blocks too. A
// task takes it only inside a critical section, so that no other task finds
// it held by a task switched away.
void kern_heap_lock();
void kern_heap_unlock();

// True when the calling thread runs firmware code (see above).
bool kern_firmware_context();

// Sends the allocations of the enclosed code to the host allocator, for
// simulation bookkeeping done on firmware threads.
class KernHostHeapScope {
public:
    KernHostHeapScope();
    ~KernHostHeapScope();
    KernHostHeapScope(const KernHostHeapScope&) = delete;
    KernHostHeapScope& operator=(const KernHostHeapScope&) = delete;
};

// Lets a host thread (for example a test driver) run firmware code as if it
// were main before the scheduler starts.
class KernFirmwareScope {
public:
    KernFirmwareScope();
    ~KernFirmwareScope();
    KernFirmwareScope(const KernFirmwareScope&) = delete;
    KernFirmwareScope& operator=(const KernFirmwareScope&) = delete;
};

// A halted device ends the process with this status, after the crash report
// reached the log. With KIVO_CRASH_STOP=1 in the environment, or with a
// debugger attached, the process stops instead (SIGTRAP under a debugger,
// otherwise it sleeps until killed) so that it can be inspected.
inline constexpr int kKernCrashExitStatus = 70;
bool kern_debugger_attached();
[[noreturn]] void kern_halt();
// Ends the process the way the host's own abort would, for failures in host
// code that is not firmware (test drivers, device models).
[[noreturn]] void kern_host_abort(const char* message);

// Raw bytes to the process's standard output, without any lock: the log port
// of builds that have no serial port model yet, and the last resort of a
// crash report.
void kern_console_write(const void* data, size_t size);
