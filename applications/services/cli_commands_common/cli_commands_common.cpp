// The common commands: log, uptime, top, free, free_blocks, echo.
#include "cli_commands_common.h"

#include "cli/cli_command.h"
#include "containers/pipe.h"

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/memmgr.h>
#include <zelk/core/thread.h>
#include <zelk/core/zelk_string.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>

namespace {

// Shell commands that report on the running system as text. Most print once with printf and
// return, while log and top loop until the client presses Ctrl+C or the pipe breaks, then give
// back what they took. Log lines take a second path: a handler, called in whichever thread logs,
// puts them straight into the command's pipe and counts the bytes that do not fit.
constexpr uint32_t kLogPollMs = 100;
// Signed, like the parsed argument it stands in for, because zero and negative intervals have
// their own meaning in top.
constexpr int32_t kTopDefaultIntervalMs = 1000;
// top waits its interval in slices of this length so that Ctrl+C ends it
// at once.
constexpr uint32_t kTopPollSliceMs = 50;

const char* const kLogLevelHelp[] = {
    "<log> — start logging using the current level from the system settings",
    "<log error> — only critical errors and other important messages",
    "<log warn> — non-critical errors and warnings including <log error>",
    "<log info> — non-critical information including <log warn>",
    "<log default> — the default system log level (equivalent to <log info>)",
    "<log debug> — debug information including <log info> (may impact system performance)",
    "<log trace> — system traces including <log debug> (may impact system performance)",
};

// Lives on the stack of cli_command_log, so the handler that points to it must be removed before
// that function returns.
struct LogListener {
    PipeSide* pipe;
    // Written under the log lock by whichever thread logs, read by the
    // command thread once the handler is gone.
    size_t dropped;
    // A line logged while the sink sends (the log lock is recursive) is
    // dropped: the room the outer send counted on is not to be taken.
    bool sending;
};

void log_to_pipe(const uint8_t* data, size_t size, void* context) {
    auto* listener = static_cast<LogListener*>(context);
    if(listener->sending) {
        // A nested line counts as dropped in full.
        listener->dropped += size;
        return;
    }
    listener->sending = true;
    cli_log_send_what_fits(listener->pipe, data, size, &listener->dropped);
    listener->sending = false;
}

// The preset "unknown" is what prints if the conversion leaves the name untouched.
const char* level_name(ZelkLogLevel level) {
    const char* name = "unknown";
    zelk_log_level_to_string(level, &name);
    return name;
}

}  // namespace

// Never asks the pipe for more than its free room, so a slow client does not hold up the thread
// that logs. With 100 bytes to send and room for 60, it sends 60 and adds 40 to the dropped count;
// the rest is not retried, so a line can be cut short. A pipe that is not open has room 0, and
// everything counts as dropped.
size_t cli_log_send_what_fits(PipeSide* pipe, const void* data, size_t size, size_t* dropped) {
    // Only this sink writes into the pipe while log runs (the command thread
    // only polls it), so the room seen here is room the send finds.
    const size_t room = pipe_state(pipe) == PipeStateOpen ? pipe_spaces_available(pipe) : 0;
    const size_t fits = size < room ? size : room;
    const size_t sent = fits ? pipe_send(pipe, data, fits) : 0;
    *dropped += size - sent;
    return sent;
}

void cli_command_log(PipeSide* pipe, ZelkString* args, void* context) {
    (void)context;
    const ZelkLogLevel previous = zelk_log_get_level();
    const bool level_given = args && !zelk_string_empty(args);
    if(level_given) {
        ZelkLogLevel level;
        // Text that is no level, such as "?", ends here with the help, before the level or the
        // handlers are touched, so there is nothing to undo.
        if(!zelk_log_level_from_string(zelk_string_get_cstr(args), &level)) {
            for(const char* line : kLogLevelHelp) printf("%s\r\n", line);
            return;
        }
        zelk_log_set_level(level);
    }
    printf("Current log level: %s\r\n", level_name(zelk_log_get_level()));
    printf("Use <log ?> to list available log levels\r\n");
    printf("Press CTRL+C to stop...\r\n");
    // The handler bypasses stdout, so without this flush the first log lines could overtake the
    // header.
    fflush(stdout);

    LogListener listener = {pipe, 0, false};
    const ZelkLogHandler handler = {log_to_pipe, &listener};
    zelk_log_add_handler(handler);
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) zelk_delay_ms(kLogPollMs);
    zelk_log_remove_handler(handler);

    // Restored only if this command changed it: after a plain log, a level set elsewhere in the
    // meantime stays.
    if(level_given) zelk_log_set_level(previous);
    if(listener.dropped) printf("Log output dropped while the client did not read: %zu bytes\r\n", listener.dropped);
}

void cli_command_uptime(PipeSide* pipe, ZelkString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    // Whole seconds, split below: 93784 prints as 01d 02h 03m 04s.
    const uint32_t seconds = zelk_get_tick() / zelk_kernel_get_tick_frequency();
    printf("Uptime: %02lud %02luh %02lum %02lus", (unsigned long)(seconds / 86400),
           (unsigned long)(seconds / 3600 % 24), (unsigned long)(seconds / 60 % 60), (unsigned long)(seconds % 60));
}

namespace {

// Redraws over the previous table instead of clearing the screen first. Each line erases its own
// tail, so a shorter value leaves no old characters behind.
void top_print(ZelkThreadList* list, bool home) {
    const uint32_t seconds = zelk_get_tick() / zelk_kernel_get_tick_frequency();
    if(home) printf("\033[1;1H");
    // Hours are not folded into days here: 90061 seconds prints as 25h1m1s.
    printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\033[0K\r\n", zelk_thread_list_size(list),
           (double)(zelk_thread_list_get_isr_time(list) * 100.0f), (unsigned long)(seconds / 3600),
           (unsigned long)(seconds / 60 % 60), (unsigned long)(seconds % 60));
    printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n", memmgr_get_total_heap(),
           memmgr_get_free_heap(), memmgr_get_minimum_free_heap(), memmgr_heap_get_max_free_block());
    printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name", "State", "Prio", "Stack start",
           "Stack", "Stack Min", "Heap", "%CPU");
    for(size_t i = 0; i < zelk_thread_list_size(list); i++) {
        const ZelkThreadListItem* item = zelk_thread_list_get_at(list, i);
        // The app id and the name may be null, which %s must not be given.
        printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\033[0K\r\n", item->app_id ? item->app_id : "",
               item->name ? item->name : "", item->state, (int)item->priority, (unsigned long)item->stack_address,
               (unsigned long)item->stack_size, (unsigned long)item->stack_min_free, item->heap, (double)item->cpu);
    }
    // Erases below the last row; otherwise rows of ended threads would stay when the list gets
    // shorter.
    printf("\033[0J");
    fflush(stdout);
}

}  // namespace

void cli_command_top(PipeSide* pipe, ZelkString* args, void* context) {
    (void)context;
    int32_t interval = kTopDefaultIntervalMs;
    if(args) args_read_int_and_trim(args, &interval);
    ZelkThreadList* list = zelk_thread_list_alloc();
    // Zero or less prints one table and ends: zero prints it at the cursor, a negative value at
    // the top left of the screen.
    if(interval <= 0) {
        zelk_thread_enumerate(list);
        top_print(list, interval != 0);
    } else {
        while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            zelk_thread_enumerate(list);
            top_print(list, true);
            bool stop = false;
            // An interval of 120 ms is waited as 50, 50 and 20. Any pending byte ends the wait, so
            // a key other than Ctrl+C only brings the next redraw forward.
            for(uint32_t waited = 0; waited < (uint32_t)interval && !stop; waited += kTopPollSliceMs) {
                const uint32_t slice =
                    (uint32_t)interval - waited < kTopPollSliceMs ? (uint32_t)interval - waited : kTopPollSliceMs;
                zelk_delay_ms(slice);
                // Peek only: the check before the next round consumes it.
                stop = pipe_state(pipe) == PipeStateBroken || pipe_bytes_available(pipe) > 0;
            }
        }
    }
    zelk_thread_list_free(list);
}

void cli_command_free(PipeSide* pipe, ZelkString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    // The figures are read one after another, so allocations by other threads in between can make
    // them disagree slightly.
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide* pipe, ZelkString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    memmgr_heap_printf_free_blocks();
}

void cli_command_echo(PipeSide* pipe, ZelkString* args, void* context) {
    (void)pipe;
    (void)context;
    // Null arguments print an empty line.
    printf("%s\r\n", args ? zelk_string_get_cstr(args) : "");
}
