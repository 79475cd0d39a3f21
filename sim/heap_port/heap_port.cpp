// The heap's port to AddressSanitizer: poisoning, stacks, host memory and
// the report hook. Empty outside a sanitizer build (see heap_port.h).
#include "heap_port/heap_port.h"

#if defined(HEAP_PORT_SANITIZER)

#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace heap_port {

namespace {

// State that _Unwind_Backtrace hands to capture_frame for each frame: pcs is the caller's array of
// kStackFrames entries, count the entries filled so far, skip the innermost frames still to drop.
struct StackCapture {
    uintptr_t* pcs;
    size_t count;
    size_t skip;
};

_Unwind_Reason_Code capture_frame(_Unwind_Context* context, void* raw) {
    auto* capture = static_cast<StackCapture*>(raw);
    const uintptr_t pc = _Unwind_GetIP(context);
    if(pc == 0) return _URC_END_OF_STACK;
    if(capture->skip > 0) {
        capture->skip--;
        return _URC_NO_REASON;
    }
    // The bound is tested after the store, so the walk ends with the 16th entry and does not write
    // past the array.
    capture->pcs[capture->count++] = pc;
    return capture->count == kStackFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

std::atomic<void (*)(const void*)> s_hook{nullptr};

void on_sanitizer_report(const char*) {
    if(auto hook = s_hook.load()) hook(__asan_get_report_address());
}

}  // namespace

void poison(const void* address, size_t size) { ASAN_POISON_MEMORY_REGION(address, size); }

void unpoison(const void* address, size_t size) { ASAN_UNPOISON_MEMORY_REGION(address, size); }

// Kept out of line because the skip of 2 counts this function's own frame; inlined, it would drop
// one caller too many.
__attribute__((noinline)) void capture_stack(uintptr_t* pcs) {
    StackCapture capture{pcs, 0, 2};  // this function and its caller
    _Unwind_Backtrace(capture_frame, &capture);
    // report_stack stops at the first zero, so a short stack needs its unused entries cleared.
    for(size_t i = capture.count; i < kStackFrames; i++) pcs[i] = 0;
}

void* map(size_t size) {
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void unmap(void* address, size_t size) { munmap(address, size); }

// write may take only part of the text, so the loop advances by what was accepted; an error drops
// the rest.
void report(const char* text) {
    size_t length = std::strlen(text);
    while(length > 0) {
        const ssize_t n = write(2, text, length);
        if(n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void report_stack(const uintptr_t* pcs) {
    for(size_t i = 0; i < kStackFrames && pcs[i] != 0; i++) {
        char frame[512];
        // Return addresses: the call is the instruction before.
        __sanitizer_symbolize_pc(reinterpret_cast<void*>(pcs[i] - 1), "%p %F %L", frame, sizeof(frame));
        char line[600];
        snprintf(line, sizeof(line), "    #%zu %s\n", i, frame);
        report(line);
    }
}

// The callback is registered when the previous hook was null; a later call just swaps the hook.
void on_report(void (*hook)(const void* address)) {
    if(s_hook.exchange(hook) == nullptr) __asan_set_error_report_callback(on_sanitizer_report);
}

}  // namespace heap_port

#endif
