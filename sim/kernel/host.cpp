// Host services under the firmware: the heap arena, the split of the malloc
// family between the firmware heap and the host allocator, the console and
// the halt of a crashed device.
#include "kernel_internal.h"

#include <kernel/host.h>
#include <kernel/host_process.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <unistd.h>

// The host allocator behind the dispatcher. Under a sanitizer it is the
// sanitizer's own (its interceptors), so that host blocks keep their checks
// and every block the sanitizer hands out, through any entry it offers
// (posix_memalign, aligned_alloc, ...), is released where it came from.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KERN_HOST_ALLOCATOR(name) __interceptor_##name
#define KERN_SANITIZED_HEAP 1
#else
#define KERN_HOST_ALLOCATOR(name) __libc_##name
#endif

extern "C" {
void* KERN_HOST_ALLOCATOR(malloc)(size_t size);
void* KERN_HOST_ALLOCATOR(calloc)(size_t count, size_t size);
void* KERN_HOST_ALLOCATOR(realloc)(void* pointer, size_t size);
void KERN_HOST_ALLOCATOR(free)(void* pointer);
#ifdef KERN_SANITIZED_HEAP
void* __interceptor_aligned_alloc(size_t alignment, size_t size);
#endif
}

// The dispatcher is entered by the sanitizer runtimes themselves while they
// set up, before their shadow memory exists: it must not be instrumented.
// What it calls once set up (the firmware heap) is.
#define KERN_DISPATCHER __attribute__((no_sanitize("address", "thread", "undefined")))

using namespace kern;

namespace {
alignas(64) unsigned char s_sram[kKernSramBelowHeapSize + kKernHeapRegionSize];
unsigned char* const s_heap_region = s_sram + kKernSramBelowHeapSize;
const KernHeapOps* s_heap = nullptr;
}  // namespace

void kern_set_firmware_heap(const KernHeapOps* ops) { s_heap = ops; }

namespace {
constinit std::recursive_mutex s_firmware_heap_mutex;
}

void kern_heap_lock() { s_firmware_heap_mutex.lock(); }
void kern_heap_unlock() { s_firmware_heap_mutex.unlock(); }

size_t kern_firmware_heap_free() { return s_heap && s_heap->free_bytes ? s_heap->free_bytes() : 0; }

size_t kern_firmware_heap_minimum_free() {
    return s_heap && s_heap->minimum_free_bytes ? s_heap->minimum_free_bytes() : 0;
}

void kern_heap_region(void** start, size_t* size) {
    *start = s_heap_region;
    *size = kKernHeapRegionSize;
}

void kern_sram_region(void** start, size_t* size) {
    *start = s_sram;
    *size = sizeof(s_sram);
}

KERN_DISPATCHER static bool firmware_context() {
    ThreadContext& c = self();
    return c.firmware && c.host_heap_depth == 0;
}

bool kern_firmware_context() { return firmware_context(); }

KERN_DISPATCHER static bool use_firmware_heap() { return s_heap && firmware_context(); }

KERN_DISPATCHER static bool in_firmware_heap(const void* pointer) {
    auto p = reinterpret_cast<uintptr_t>(pointer);
    auto base = reinterpret_cast<uintptr_t>(s_heap_region);
    return p >= base && p < base + kKernHeapRegionSize;
}

bool kern_heap_region_contains(const void* pointer) { return in_firmware_heap(pointer); }

namespace {
// Host allocations made on a firmware thread run unpreempted (see above).
class HostAllocGuard {
public:
    KERN_DISPATCHER HostAllocGuard() : firmware_(self().firmware) {
        if(firmware_) ++self().no_preempt;
    }
    KERN_DISPATCHER ~HostAllocGuard() {
        if(!firmware_) return;
        ThreadContext& c = self();
        if(--c.no_preempt == 0 && (c.pending_kick || g_kernel.attention.load())) service();
    }

private:
    bool firmware_;
};
}  // namespace

// Host-heap sections are not preemptible: the host allocator takes locks
// that another task must never find held by a switched-out task.
KernHostHeapScope::KernHostHeapScope() {
    ThreadContext& c = self();
    ++c.no_preempt;
    ++c.host_heap_depth;
}

KernHostHeapScope::~KernHostHeapScope() {
    ThreadContext& c = self();
    --c.host_heap_depth;
    if(--c.no_preempt == 0 && (c.pending_kick || g_kernel.attention.load())) service();
}

KernFirmwareScope::KernFirmwareScope() { self().firmware = true; }
KernFirmwareScope::~KernFirmwareScope() { self().firmware = false; }

// ---------------------------------------------------------------------------
// The malloc family. Firmware context goes to the firmware heap; free and
// realloc pick the heap by address.

extern "C" {

KERN_DISPATCHER void* malloc(size_t size) {
    if(use_firmware_heap()) return s_heap->malloc(size);
    HostAllocGuard guard;
    return KERN_HOST_ALLOCATOR(malloc)(size);
}

KERN_DISPATCHER void* calloc(size_t count, size_t size) {
    if(use_firmware_heap()) return s_heap->calloc(count, size);
    HostAllocGuard guard;
    return KERN_HOST_ALLOCATOR(calloc)(count, size);
}

KERN_DISPATCHER void* realloc(void* pointer, size_t size) {
    if(pointer && in_firmware_heap(pointer)) return s_heap->realloc(pointer, size);
    if(!pointer && use_firmware_heap()) return s_heap->realloc(nullptr, size);
    HostAllocGuard guard;
    return KERN_HOST_ALLOCATOR(realloc)(pointer, size);
}

KERN_DISPATCHER void free(void* pointer) {
    if(!pointer) return;
    if(in_firmware_heap(pointer)) {
        s_heap->free(pointer);
        return;
    }
    HostAllocGuard guard;
    KERN_HOST_ALLOCATOR(free)(pointer);
}

// Host code keeps the C library's behaviour.
KERN_DISPATCHER static char* host_copy(const char* text, size_t length) {
    auto* copy = static_cast<char*>(malloc(length + 1));
    if(!copy) return nullptr;
    __builtin_memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

KERN_DISPATCHER char* strdup(const char* text) {
    if(use_firmware_heap()) return s_heap->strdup(text);
    return host_copy(text, __builtin_strlen(text));
}

KERN_DISPATCHER char* strndup(const char* text, size_t size) {
    if(use_firmware_heap()) return s_heap->strndup(text, size);
    return host_copy(text, strnlen(text, size));
}

}  // extern "C"

#ifdef KERN_SANITIZED_HEAP
// The sanitizer runtimes bring their own operator new and delete, which
// would take every C++ allocation past the dispatcher (and firmware objects
// off the firmware heap). These do what the C++ library's own do here: the
// plain forms go through malloc and free, the aligned ones through
// aligned_alloc (the host heap, as in the normal build).
namespace {
KERN_DISPATCHER void* new_block(size_t size) {
    if(size == 0) size = 1;
    void* block = malloc(size);
    if(!block) throw std::bad_alloc();
    return block;
}

KERN_DISPATCHER void* new_aligned_block(size_t size, std::align_val_t alignment) {
    auto align = static_cast<size_t>(alignment);
    size_t rounded = (size + align - 1) & ~(align - 1);
    if(rounded == 0) rounded = align;
    void* block;
    {
        HostAllocGuard guard;
        block = __interceptor_aligned_alloc(align, rounded);
    }
    if(!block) throw std::bad_alloc();
    return block;
}
}  // namespace

void* operator new(size_t size) { return new_block(size); }
void* operator new[](size_t size) { return new_block(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new(size_t size, std::align_val_t alignment) { return new_aligned_block(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return new_aligned_block(size, alignment); }
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return new_aligned_block(size, alignment);
    } catch(...) {
        return nullptr;
    }
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return operator new(size, alignment, tag);
}
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete(void* block, std::align_val_t) noexcept { free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { free(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { free(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { free(block); }
#endif

// ---------------------------------------------------------------------------
// Console and halt

void kern_console_write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while(size > 0) {
        ssize_t n = write(1, p, size);
        if(n < 0) {
            if(errno == EINTR) continue;
            return;
        }
        p += n;
        size -= (size_t)n;
    }
}

bool kern_debugger_attached() {
    FILE* status = fopen("/proc/self/status", "re");
    if(!status) return false;
    char line[256];
    bool attached = false;
    while(fgets(line, sizeof(line), status)) {
        if(strncmp(line, "TracerPid:", 10) == 0) {
            attached = atoi(line + 10) != 0;
            break;
        }
    }
    fclose(status);
    return attached;
}

void kern_halt() {
    kern::wait_out_reset_if_under_way();
    KernHostHeapScope host_heap;
    const char* stop = getenv("KIVO_CRASH_STOP");
    bool debugger = kern_debugger_attached();
    if(debugger) {
        for(;;) raise(SIGTRAP);
    }
    if(stop && strcmp(stop, "1") == 0) {
        for(;;) pause();
    }
    _exit(kKernCrashExitStatus);
}

const posix_spawnattr_t* kern_spawn_attributes() {
    static const posix_spawnattr_t* attributes = [] {
        KernHostHeapScope host_heap;
        auto* made = new posix_spawnattr_t;
        posix_spawnattr_init(made);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(made, &none);
        posix_spawnattr_setflags(made, POSIX_SPAWN_SETSIGMASK);
        return made;
    }();
    return attributes;
}

void kern_host_abort(const char* message) {
    kern::wait_out_reset_if_under_way();
    if(message) {
        ssize_t ignored = write(2, message, strlen(message));
        (void)ignored;
    }
    _exit(134);
}
