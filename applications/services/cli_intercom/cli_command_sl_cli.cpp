// The bridge's users on the command line: the interactive "sl_cli" and the
// one-command exchange behind device_info and the co-processor version query.
#include "cli_intercom.h"

#include "containers/pipe.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/record.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kPrompt = "\r\n917>: ";
constexpr size_t kExchangePipeSize = 128;
// The co-processor's shell answers at once; a shell that stays silent ends
// the exchange instead of holding the caller for ever.
constexpr uint32_t kExchangeTimeoutMs = 3000;

// Every step of the exchange, the co-processor's echo included; false at the
// first one that breaks off or runs out of time.
bool exchange(PipeSide* terminal, PipeSide* output, const char* sl_cmd) {
    const uint32_t timeout = zelk_ms_to_ticks(kExchangeTimeoutMs);
    const size_t length = strlen(sl_cmd);
    return pipe_copy_until_timeout(terminal, nullptr, kPrompt, timeout) &&
           pipe_send(terminal, sl_cmd, length) == length && pipe_send(terminal, "\r", 1) == 1 &&
           (length == 0 || pipe_copy_until_timeout(terminal, nullptr, sl_cmd, timeout)) &&
           pipe_copy_until_timeout(terminal, nullptr, "\r\n", timeout) &&
           pipe_copy_until_timeout(terminal, output, kPrompt, timeout);
}

}  // namespace

bool cli_command_sl_cli_send_command_get_response(PipeSide* pipe, const char* sl_cmd) {
    zelk_check(pipe);
    zelk_check(sl_cmd);
    if(!zelk_record_exists(RECORD_CLI_INTERCOM)) return false;
    auto* bridge = static_cast<CliIntercom*>(zelk_record_open(RECORD_CLI_INTERCOM));

    PipeSideBundle ends = pipe_alloc(kExchangePipeSize, 1);
    bool done = false;
    if(cli_intercom_spawn(bridge, ends.bobs_side) == CliIntercomSpawnStatusOk) {
        done = exchange(ends.alices_side, pipe, sl_cmd);
        // Freeing our side ends the connection; the join returns once the
        // bridge has let go of the other.
        pipe_free(ends.alices_side);
        cli_intercom_join(bridge);
    } else {
        pipe_free(ends.alices_side);
    }
    pipe_free(ends.bobs_side);
    zelk_record_close(RECORD_CLI_INTERCOM);
    return done;
}

void cli_command_sl_cli(PipeSide* pipe, ZelkString* args, void* context) {
    (void)args;
    (void)context;
    if(!zelk_record_exists(RECORD_CLI_INTERCOM)) {
        printf("The co-processor shell is not available\r\n");
        return;
    }
    auto* bridge = static_cast<CliIntercom*>(zelk_record_open(RECORD_CLI_INTERCOM));
    switch(cli_intercom_spawn(bridge, pipe)) {
    case CliIntercomSpawnStatusOk: cli_intercom_join(bridge); break;
    case CliIntercomSpawnStatusChannelTaken: printf("The co-processor shell is in use by another session\r\n"); break;
    case CliIntercomSpawnStatusTimeout: printf("The co-processor shell does not answer\r\n"); break;
    }
    zelk_record_close(RECORD_CLI_INTERCOM);
}
