// The command engine of the BLE service: a table of request and response
// handlers indexed by command code, run on one frame at a time. A code of 0
// or beyond the table, a missing handler and a frame type other than
// Request or Response are crashes (the receive path drops such frames from
// the co-processor before they get here).
#pragma once

#include "ble_frame.h"

#include <cstddef>

typedef bool (*BleCommandHandler)(BleIntercomFrameGeneric* frame, void* context);
typedef void (*BleCommandHook)(BleIntercomFrameGeneric* frame, void* context);

typedef struct {
    BleCommandHandler request;
    BleCommandHandler response;
} BleCommandItem;

typedef struct {
    size_t commands_count;
    const BleCommandItem* commands;
    BleCommandHook pre_process;   // or NULL
    BleCommandHook post_process;  // or NULL
} BleCommandEngine;

BleCommandEngine* ble_command_engine_alloc(const BleCommandItem* commands, size_t count, BleCommandHook pre_process,
                                           BleCommandHook post_process);
// The handler's result.
bool ble_command_engine_run(BleCommandEngine* engine, BleIntercomFrameGeneric* frame, void* context);
