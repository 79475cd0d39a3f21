// Checks, assertions and the crash routine. A failed check is misuse by our
// own code: the device halts with a crash report (see log.h for its form).
#pragma once

#include <cstdint>

// Message selectors understood by the crash routine besides a text pointer.
#define ZELK_CRASH_MESSAGE_DEFAULT ((const char*)0)
#define ZELK_CRASH_MESSAGE_ASSERT ((const char*)1)
#define ZELK_CRASH_MESSAGE_CHECK ((const char*)2)

[[noreturn]] void __zelk_crash_implementation(const char* message);

// Extension point called while a crash report is written.
void zelk_crash_handler();

#define zelk_crash(message) __zelk_crash_implementation(message)

#define zelk_check(condition)                                                   \
    do {                                                                        \
        if(!(condition)) __zelk_crash_implementation(ZELK_CRASH_MESSAGE_CHECK); \
    } while(0)

#define zelk_assert(condition)                                                   \
    do {                                                                         \
        if(!(condition)) __zelk_crash_implementation(ZELK_CRASH_MESSAGE_ASSERT); \
    } while(0)
