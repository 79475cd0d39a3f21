// Host services under the firmware: the heap arena, the split of the malloc
// family between the firmware heap and the host allocator, the console and
// the halt of a crashed device.
#include "kernel_internal.h"

#include <kernel/host.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}

using namespace kern;

namespace {
alignas(64) unsigned char s_heap_region[kKernHeapRegionSize];
const KernHeapOps* s_heap = nullptr;
}

void kern_set_firmware_heap(const KernHeapOps* ops) { s_heap = ops; }

void kern_heap_region(void** start, size_t* size) {
    *start = s_heap_region;
    *size = sizeof(s_heap_region);
}

bool kern_heap_region_contains(const void* pointer) {
    auto p = reinterpret_cast<uintptr_t>(pointer);
    auto base = reinterpret_cast<uintptr_t>(s_heap_region);
    return p >= base && p < base + sizeof(s_heap_region);
}

bool kern_firmware_context() {
    ThreadContext& c = self();
    return c.firmware && c.host_heap_depth == 0;
}

static bool use_firmware_heap() { return s_heap && kern_firmware_context(); }

namespace {
// Host allocations made on a firmware thread run unpreempted (see above).
class HostAllocGuard {
public:
    HostAllocGuard() : firmware_(self().firmware) {
        if(firmware_) ++self().no_preempt;
    }
    ~HostAllocGuard() {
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

void* malloc(size_t size) {
    if(use_firmware_heap()) return s_heap->malloc(size);
    HostAllocGuard guard;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    if(use_firmware_heap()) return s_heap->calloc(count, size);
    HostAllocGuard guard;
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    if(pointer && kern_heap_region_contains(pointer)) return s_heap->realloc(pointer, size);
    if(!pointer && use_firmware_heap()) return s_heap->realloc(nullptr, size);
    HostAllocGuard guard;
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    if(!pointer) return;
    if(kern_heap_region_contains(pointer)) {
        s_heap->free(pointer);
        return;
    }
    HostAllocGuard guard;
    __libc_free(pointer);
}

// Host code keeps the C library's behaviour.
static char* host_copy(const char* text, size_t length) {
    auto* copy = static_cast<char*>(malloc(length + 1));
    if(!copy) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

char* strdup(const char* text) {
    if(use_firmware_heap()) return s_heap->strdup(text);
    return host_copy(text, strlen(text));
}

char* strndup(const char* text, size_t size) {
    if(use_firmware_heap()) return s_heap->strndup(text, size);
    return host_copy(text, strnlen(text, size));
}

}  // extern "C"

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
    FILE* status = fopen("/proc/self/status", "r");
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
    if(message) {
        ssize_t ignored = write(2, message, strlen(message));
        (void)ignored;
    }
    _exit(134);
}
