// Types shared by every runtime module: status codes, waits and the results
// of flag waits.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
    ZelkStatusOk = 0,
    ZelkStatusError = -1,
    ZelkStatusErrorTimeout = -2,
    ZelkStatusErrorResource = -3,
    ZelkStatusErrorParameter = -4,
    ZelkStatusErrorNoMemory = -5,
    ZelkStatusErrorISR = -6,
    ZelkStatusReserved = 0x7FFFFFFF,
} ZelkStatus;

typedef enum : uint32_t {
    ZelkWaitForever = 0xFFFFFFFFu,
} ZelkWait;

// The wait options combine as bits. ZelkFlagWaitAny is 0, so it is the absence of ZelkFlagWaitAll
// and cannot be tested with a mask.
typedef enum : uint32_t {
    ZelkFlagWaitAny = 0x00000000u,
    ZelkFlagWaitAll = 0x00000001u,
    ZelkFlagNoClear = 0x00000002u,

    // Bit 31 tells an error from a set of flags. The codes are the negative ZelkStatus values read
    // as unsigned: 0xFFFFFFFE is -2, the timeout.
    ZelkFlagError = 0x80000000u,
    ZelkFlagErrorUnknown = 0xFFFFFFFFu,
    ZelkFlagErrorTimeout = 0xFFFFFFFEu,
    ZelkFlagErrorResource = 0xFFFFFFFDu,
    ZelkFlagErrorParameter = 0xFFFFFFFCu,
    ZelkFlagErrorISR = 0xFFFFFFFAu,
} ZelkFlag;

typedef enum {
    ZelkSignalExit = 0,
    ZelkSignalAboutToExit = 1,
    ZelkSignalCustom = 100,
} ZelkSignal;
