// Test connections of the packet-error-rate tests (see per_cli.h).
#include "per_cli.h"

#include <cli_intercom.h>
#include <containers/pipe.h>
#include <toolbox/strint.h>
#include <zelk_hal_cortex.h>

#include <zelk/core/check.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/stream_buffer.h>
#include <zelk/core/thread.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps a command-line connection to a co-processor program over a pipe and turns its output into
// statistics. The event-loop thread moves arriving bytes from the pipe into a stream buffer; the
// worker drains that buffer, joins the bytes into lines and updates the counts, which go out
// through the kind's update function. per_cli_open starts both threads and waits until the loop
// exists. per_cli_close stops the worker, which in turn stops the loop.
constexpr size_t kRxBufferSize = 1024;
constexpr size_t kPipeSize = 1024;
constexpr size_t kArrivalStep = 512;
constexpr uint32_t kThreadStack = 2048;
constexpr uint32_t kStartDeadlineUs = 5000000;
constexpr uint32_t kSettleMs = 100;

// Separate bits, so one wake-up of the worker can carry both.
typedef enum : uint32_t {
    PerCliThreadEventStop = 1,
    PerCliThreadEventRxData = 2,
} PerCliThreadEvent;

// Adds in 64 bits, where two 32-bit values can't overflow, then clamps: INT32_MAX + 1 stays
// INT32_MAX.
int32_t saturating_add(int32_t a, int32_t b) {
    const int64_t sum = (int64_t)a + b;
    if(sum > INT32_MAX) return INT32_MAX;
    if(sum < INT32_MIN) return INT32_MIN;
    return (int32_t)sum;
}

}  // namespace

struct CliCommandSlCli {
    const PerCliKind* kind;
    ZelkHalCortexTimer deadline;
    ZelkStreamBuffer* rx_buffer;
    uint8_t rx_data[kRxBufferSize];
    ZelkThread* thread;
    ZelkThread* thread_event_loop;
    // Holds an unfinished line between two reads.
    PerCliLine rx_msg;
    void* app_handle;
    CliIntercom* cli_intercom;
    PipeSide* own_pipe;
    // The end handed to the bridge; null once it has been freed, also after a refusal.
    PipeSide* shell_pipe;
    ZelkEventLoop* event_loop;
    // Released by the event-loop thread once its loop exists, so that the
    // worker can always stop it.
    ZelkSemaphore* loop_ready;
    // False when the bridge refused the connection.
    bool connected;
};

void per_cli_stats_clear(PerCliStats* stats) {
    for(PerCliStat& entry : stats->entries) entry.value = 0;
}

// Takes the second word as the key and the third as its number: with a space as delimiter, "x key
// 12" gives "key" and 12. A line without a delimiter is a key as a whole. Repeated delimiters
// count as one, and an unknown key returns false and changes nothing.
bool per_cli_stats_parse_line(PerCliStats* stats, const char* line, char delimiter) {
    zelk_check(stats && line);
    const char* rest = strchr(line, delimiter);
    rest = rest ? rest + 1 : line;
    while(*rest == delimiter) rest++;
    const char* end = strchr(rest, delimiter);
    const size_t key_length = end ? (size_t)(end - rest) : strlen(rest);
    for(PerCliStat& entry : stats->entries) {
        // The lengths must match too, so a key that is just the beginning of another is not taken
        // for it.
        if(strlen(entry.key) != key_length || strncmp(entry.key, rest, key_length) != 0) continue;
        // Stays 0 when the line ends after the key; the line still counts as recognised.
        int32_t value = 0;
        if(end) {
            const char* number = end + 1;
            while(*number == delimiter) number++;
            char* after = nullptr;
            // The word must be a number as a whole; anything else counts 0.
            if(strint_to_int32(number, &after, &value, 10) != StrintParseNoError ||
               (*after != '\0' && *after != delimiter)) {
                value = 0;
            }
        }
        // The Rssi entry is a reading, so the latest replaces the one before: -60 then -58 leaves
        // -58. The others add up: 100 and 100 make 200.
        if(&entry == &stats->entries[PerCliStatsCmdTypeRssi])
            entry.value = value;
        else
            entry.value = saturating_add(entry.value, value);
        return true;
    }
    return false;
}

// The line keeps its state between calls, so "ab" followed by "c" and a newline arrives as "abc".
// A newline or character 27 ends a line, carriage returns are dropped, and an empty line is passed
// on as an empty string.
void per_cli_line_feed(PerCliLine* line, const uint8_t* data, size_t size, PerCliLineCallback callback, void* context) {
    for(size_t i = 0; i < size; i++) {
        const char c = (char)data[i];
        if(c == '\r') continue;
        if(c == '\n' || c == 27) {
            line->text[line->length] = '\0';
            callback(line->text, context);
            // Reset after the callback, since the next line overwrites the same text; the callback
            // has to finish with it before returning.
            line->length = 0;
        } else if(line->length < PER_CLI_LINE_MAX) {
            // Characters beyond PER_CLI_LINE_MAX are dropped until the line ends, which leaves
            // index PER_CLI_LINE_MAX as the furthest place for the terminator.
            line->text[line->length++] = c;
        }
    }
}

namespace {

void parse_and_show(const char* text, void* context) {
    auto* c = static_cast<CliCommandSlCli*>(context);
    // Lines without a known key, such as echoes, leave the display alone.
    if(per_cli_stats_parse_line(c->kind->stats, text, ' ')) per_cli_show_stats(c);
}

int32_t worker(void* context) {
    auto* c = static_cast<CliCommandSlCli*>(context);
    ZELK_LOG_I(c->kind->tag, "Start");
    for(;;) {
        const uint32_t flags =
            zelk_thread_flags_wait(PerCliThreadEventStop | PerCliThreadEventRxData, ZelkFlagWaitAny, ZelkWaitForever);
        zelk_check(!(flags & ZelkFlagError));
        // Data comes before the stop, so bytes already waiting are still counted when both flags
        // arrive together.
        if(flags & PerCliThreadEventRxData) {
            size_t n;
            // Reads until the buffer is empty, because several arrivals may have set the flag just
            // once.
            while((n = zelk_stream_buffer_receive(c->rx_buffer, c->rx_data, sizeof(c->rx_data), 0)) > 0) {
                per_cli_line_feed(&c->rx_msg, c->rx_data, n, parse_and_show, c);
            }
        }
        if(flags & PerCliThreadEventStop) {
            zelk_event_loop_stop(c->event_loop);
            ZELK_LOG_I(c->kind->tag, "Stop");
            return 0;
        }
    }
}

void data_arrived(PipeSide* pipe, void* context) {
    auto* c = static_cast<CliCommandSlCli*>(context);
    uint8_t data[kArrivalStep];
    size_t n = pipe_bytes_available(pipe);
    // Limits one call to the local buffer: with 700 bytes waiting, 512 are taken. No more than is
    // available is asked for, so the receive below must deliver exactly n.
    if(n > sizeof(data)) n = sizeof(data);
    if(n == 0) return;
    zelk_check(pipe_receive(pipe, data, n) == n);
    // Waits while the stream buffer is full. The flag is set after the send, so the worker finds
    // the bytes when it wakes.
    zelk_check(zelk_stream_buffer_send(c->rx_buffer, data, n, ZelkWaitForever) == n);
    zelk_thread_flags_set(zelk_thread_get_id(c->thread), PerCliThreadEventRxData);
}

int32_t event_loop_thread(void* context) {
    auto* c = static_cast<CliCommandSlCli*>(context);
    c->event_loop = zelk_event_loop_alloc();
    c->cli_intercom = static_cast<CliIntercom*>(zelk_record_open(RECORD_CLI_INTERCOM));
    const CliIntercomSpawnStatus spawned = cli_intercom_spawn(c->cli_intercom, c->shell_pipe);
    if(spawned != CliIntercomSpawnStatusOk) {
        // Another command-line connection is open, or the co-processor did
        // not take the spawn: the test runs out like an unanswered start.
        ZELK_LOG_E(c->kind->tag, "Co-processor shell refused the connection: %d", (int)spawned);
        c->connected = false;
        pipe_free(c->shell_pipe);
        // Marks the end as freed, so that the cleanup below doesn't free it again. The thread
        // carries on to the loop, because per_cli_open waits for the semaphore and per_cli_close
        // for the loop's end.
        c->shell_pipe = nullptr;
    }
    pipe_attach_to_event_loop(c->own_pipe, c->event_loop);
    pipe_set_callback_context(c->own_pipe, c);
    pipe_set_data_arrived_callback(c->own_pipe, data_arrived, (ZelkEventLoopEvent)0);
    zelk_semaphore_release(c->loop_ready);
    ZELK_LOG_D(c->kind->tag, "Start event loop");
    // Stays here until the worker stops the loop; the rest is cleanup.
    zelk_event_loop_run(c->event_loop);
    ZELK_LOG_D(c->kind->tag, "Stopping event loop");
    // The callback and the loop are taken off the pipe before either is freed.
    pipe_set_data_arrived_callback(c->own_pipe, nullptr, (ZelkEventLoopEvent)0);
    pipe_detach_from_event_loop(c->own_pipe);
    pipe_free(c->own_pipe);  // ends the bridge's connection
    c->own_pipe = nullptr;
    // Waits for the bridge to finish before its end of the pipe is freed.
    cli_intercom_join(c->cli_intercom);
    if(c->shell_pipe) pipe_free(c->shell_pipe);
    c->shell_pipe = nullptr;
    zelk_event_loop_free(c->event_loop);
    c->event_loop = nullptr;
    zelk_record_close(RECORD_CLI_INTERCOM);
    return 0;
}

}  // namespace

CliCommandSlCli* per_cli_open(const PerCliKind* kind, void* app) {
    zelk_check(kind);
    auto* c = static_cast<CliCommandSlCli*>(calloc(1, sizeof(CliCommandSlCli)));
    zelk_check(c);
    // The deadline starts here, so setting up the threads and the settling delay use up part of
    // the five seconds.
    c->deadline = zelk_hal_cortex_timer_get(kStartDeadlineUs);
    c->kind = kind;
    c->app_handle = app;
    // Also clears the start entry; a value left from an earlier connection would make
    // per_cli_start_program return at once.
    per_cli_stats_clear(kind->stats);
    c->rx_buffer = zelk_stream_buffer_alloc(kRxBufferSize, 1);
    c->rx_msg.length = 0;
    // Begins empty, so the acquire below blocks until the event-loop thread releases it.
    c->loop_ready = zelk_semaphore_alloc(1, 0);
    c->connected = true;
    const PipeSideBundle ends = pipe_alloc(kPipeSize, 1);
    c->own_pipe = ends.alices_side;
    c->shell_pipe = ends.bobs_side;
    // The worker has to exist before the event-loop thread starts, because data_arrived sets flags
    // on it.
    c->thread = zelk_thread_alloc_ex(kind->worker_name, kThreadStack, worker, c);
    zelk_thread_start(c->thread);
    c->thread_event_loop = zelk_thread_alloc_ex(kind->loop_name, kThreadStack, event_loop_thread, c);
    zelk_thread_start(c->thread_event_loop);
    zelk_check(zelk_semaphore_acquire(c->loop_ready, ZelkWaitForever) == ZelkStatusOk);
    zelk_delay_ms(kSettleMs);
    return c;
}

bool per_cli_start_program(CliCommandSlCli* c) {
    zelk_check(c);
    char line[32];
    const int length = snprintf(line, sizeof(line), "%s\r\n", c->kind->program);
    per_cli_data_tx(c, line, (size_t)length);
    // The worker raises this entry when it parses the program's line; this thread just looks every
    // millisecond until then or until the deadline.
    while(c->kind->stats->entries[PerCliStatsCmdTypeStartApp].value == 0) {
        if(zelk_hal_cortex_timer_is_expired(c->deadline)) return false;
        zelk_delay_ms(1);
    }
    return true;
}

// The text needs a terminator despite the length, because it is logged with %s.
void per_cli_data_tx(CliCommandSlCli* c, const char* text, size_t length) {
    zelk_check(c && text);
    ZELK_LOG_D(c->kind->tag, "%s", text);
    // The co-processor may end the connection at any time (or never have
    // taken it); that is no reason to halt the device.
    if(!c->connected || pipe_state(c->own_pipe) != PipeStateOpen) {
        ZELK_LOG_E(c->kind->tag, "No connection to the co-processor, %u bytes dropped", (unsigned)length);
        return;
    }
    const size_t sent = pipe_send(c->own_pipe, text, length);
    // Fewer bytes than asked means the pipe closed during the send; the loss is logged and the
    // caller isn't told.
    if(sent != length) ZELK_LOG_E(c->kind->tag, "Connection ended, %u bytes dropped", (unsigned)(length - sent));
}

void per_cli_show_stats(CliCommandSlCli* c) {
    const PerCliStats* s = c->kind->stats;
    c->kind->update(c->app_handle, s->entries[PerCliStatsCmdTypeTxDones].value,
                    s->entries[PerCliStatsCmdTypeCrcFailCnt].value, s->entries[PerCliStatsCmdTypeCrcPassCnt].value,
                    s->entries[PerCliStatsCmdTypeRssi].value);
}

void per_cli_close(CliCommandSlCli* c) {
    zelk_check(c);
    // Only the worker gets the stop flag; it stops the event loop before it returns, so the second
    // join below can finish.
    zelk_thread_flags_set(zelk_thread_get_id(c->thread), PerCliThreadEventStop);
    zelk_thread_join(c->thread);
    zelk_thread_free(c->thread);
    // The event-loop thread still uses the record while it ends the
    // connection, so the record goes only after it.
    zelk_thread_join(c->thread_event_loop);
    zelk_thread_free(c->thread_event_loop);
    ZELK_LOG_D(c->kind->tag, "Stop event loop");
    // Both threads have ended, so nothing uses these objects any more. The pipe ends and the loop
    // were already freed by the event-loop thread.
    zelk_semaphore_free(c->loop_ready);
    zelk_stream_buffer_free(c->rx_buffer);
    free(c);
}
