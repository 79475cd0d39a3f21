/*
 * Runs one frame through a table of handlers: the command code picks the row and the frame type
 * picks the request or response column. The optional hooks run before and after the handler,
 * whatever it returns.
 */
#include "ble_command_engine.h"

#include <zelk/core/check.h>

#include <cstdlib>

BleCommandEngine* ble_command_engine_alloc(const BleCommandItem* commands, size_t count, BleCommandHook pre_process,
                                           BleCommandHook post_process) {
    zelk_check(commands && count > 0);
    auto* engine = static_cast<BleCommandEngine*>(calloc(1, sizeof(BleCommandEngine)));
    engine->commands_count = count;
    // The table is not copied, so it must outlive the engine.
    engine->commands = commands;
    engine->pre_process = pre_process;
    engine->post_process = post_process;
    return engine;
}

bool ble_command_engine_run(BleCommandEngine* engine, BleIntercomFrameGeneric* frame, void* context) {
    zelk_check(engine && frame);
    const uint8_t code = frame->header.command;
    // Checked ahead of the hook, so a hook sees only codes from 1 to commands_count - 1.
    zelk_check(code != 0 && code < engine->commands_count);
    if(engine->pre_process) engine->pre_process(frame, context);
    const BleCommandItem& item = engine->commands[code];
    BleCommandHandler handler = nullptr;
    if(frame->header.frame_type == BleIntercomFrameTypeRequest)
        handler = item.request;
    else if(frame->header.frame_type == BleIntercomFrameTypeResponse)
        handler = item.response;
    if(!handler) zelk_crash("Unknown frame");
    const bool result = handler(frame, context);
    if(engine->post_process) engine->post_process(frame, context);
    return result;
}
