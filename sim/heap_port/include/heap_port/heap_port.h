// The firmware heap's port to the host's AddressSanitizer. On the device
// there is no sanitizer; here the heap arena tells it which of its bytes a
// caller may touch (a block's requested bytes), keeps the stacks that
// allocated and released each block, and describes a block when the
// sanitizer reports an access into the arena. Everything the sanitizer
// needs from the host (its interface, stack capture, symbolising, memory
// outside the arena) is here; outside a sanitizer build the calls are empty.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define HEAP_PORT_SANITIZER 1
// Code that walks block headers and free space, which the sanitizer build
// keeps poisoned for everyone else.
#define HEAP_PORT_UNCHECKED __attribute__((no_sanitize("address")))
#else
#define HEAP_PORT_UNCHECKED
#endif

namespace heap_port {

#if defined(HEAP_PORT_SANITIZER)
inline constexpr bool kSanitizer = true;
#else
inline constexpr bool kSanitizer = false;
#endif

// Frames kept of each allocating and releasing stack.
inline constexpr size_t kStackFrames = 16;

#if defined(HEAP_PORT_SANITIZER)
// Bytes the firmware may not touch, or may again.
void poison(const void* address, size_t size);
void unpoison(const void* address, size_t size);
// The return addresses of the caller's caller and above (kStackFrames,
// zero after the last), so that a stack starts at the arena's entry.
void capture_stack(uintptr_t* pcs);
// Zeroed memory straight from the host, outside every heap, or NULL.
void* map(size_t size);
void unmap(void* address, size_t size);
// A report line on the sanitizer's stream, and a captured stack below it.
void report(const char* text);
void report_stack(const uintptr_t* pcs);
// Calls `hook` with the address of each sanitizer report, before the report.
void on_report(void (*hook)(const void* address));
#else
inline void poison(const void*, size_t) {}
inline void unpoison(const void*, size_t) {}
inline void capture_stack(uintptr_t*) {}
inline void* map(size_t) { return nullptr; }
inline void unmap(void*, size_t) {}
inline void report(const char*) {}
inline void report_stack(const uintptr_t*) {}
inline void on_report(void (*)(const void*)) {}
#endif

}  // namespace heap_port
