/*
 * Runs an interactive command line over a pipe, on a thread of its own. An event loop reads bytes,
 * feeds them to the key parser and dispatches finished keys to the line and completion components.
 * cli_shell_execute_command runs a line either directly on the shell thread or in a new thread
 * that borrows the pipe meanwhile. Other threads reach the shell through a request queue, and each
 * sender waits until its text is printed or dropped. A run ends when the pipe breaks or `exit`
 * stops the loop, and what was built for that run is torn down before the thread returns.
 */
#include "cli_shell.h"

#include "cli_ansi.h"
#include "cli_shell_completions.h"
#include "cli_shell_i.h"
#include "cli_shell_line.h"

#include "containers/pipe.h"

#include <zelk/core/api_lock.h>
#include <zelk/core/check.h>
#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/log.h>
#include <zelk/core/kernel.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/mutex.h>
#include <zelk/core/thread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef CLI_DOCS_HOST
#error "CLI_DOCS_HOST must name the host of the command line's documentation"
#endif

#define TAG "CliShell"

namespace {

constexpr uint32_t kShellStackSize = 4096;
constexpr uint32_t kApiQueueLength = 4;
constexpr uint32_t kAnsiTimeoutMs = 10;
// How often a notification looks again for room in a full request queue.
constexpr uint32_t kNotificationRetryMs = 10;

typedef enum {
    CliShellApiRequestTypeNotification = 0,
} CliShellApiRequestType;

// Copied by value through the queue. Once queued, `notification` belongs to the shell thread,
// which frees it; `api_lock` stays the sender's to free, and the shell thread only unlocks it.
typedef struct {
    CliShellApiRequestType type;
    ZelkApiLock api_lock;
    ZelkString* notification;
} CliShellApiRequest;

}  // namespace

// Allocated with calloc and released with free, so members must not need constructors or
// destructors. The event loop, parser, timer, components and registries[1] exist only while the
// shell thread runs.
struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    // When false, the pipe stays the caller's to free after the shell has ended.
    bool free_pipe_on_exit;
    CliRegistry* registries[2];  // the given one, then the built-ins
    const CliCommandExternalConfig* ext_config;
    ZelkThread* thread;
    // The shell's own copy, or NULL when no prompt was set.
    char* prompt;
    ZelkMessageQueue* api_queue;
    // Guards `stopped` against notifications being queued: once the shell
    // thread has stopped serving the queue, no request may enter it.
    ZelkMutex* api_mutex;
    bool stopped;
    ZelkEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    ZelkEventLoopTimer* ansi_parsing_timer;
    void* components[CliShellComponentCount];
    PipeSide* pipe;

    CliShellLine* line() { return static_cast<CliShellLine*>(components[CliShellComponentLine]); }
    CliShellCompletions* completions() {
        return static_cast<CliShellCompletions*>(components[CliShellComponentCompletions]);
    }
};

// Output ----------------------------------------------------------------------

void cli_shell_printf(const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(text, sizeof(text), format, copy);
    va_end(copy);
    if(length > 0 && (size_t)length < sizeof(text)) {
        zelk_thread_stdout_write(text, (size_t)length);
    } else if(length > 0) {
        ZelkString* big = zelk_string_alloc_vprintf(format, args);
        zelk_thread_stdout_write(zelk_string_get_cstr(big), zelk_string_size(big));
        zelk_string_free(big);
    }
    va_end(args);
}

void cli_shell_write(const char* text) { zelk_thread_stdout_write(text, strlen(text)); }

void cli_shell_flush() { zelk_thread_stdout_flush(); }

namespace {

// Keys --------------------------------------------------------------------------

void dispatch_key(CliShell* shell, CliKeyCombo combo) { cli_shell_dispatch_key(shell->components, combo); }

void on_ansi_timeout(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // Bytes that arrived together (one escape sequence in one write) are
    // already in the pipe when a late loop gets to the timer: the sequence
    // has not timed out, and feeding those bytes restarts the timer.
    if(pipe_bytes_available(shell->pipe) > 0) return;
    const CliAnsiParserResult result = cli_ansi_parser_feed_timeout(shell->ansi_parser);
    if(result.is_done) dispatch_key(shell, result.result);
}

// Takes one byte per call and leaves the rest in the pipe, so no input sits in a local buffer when
// a dispatched key hands the pipe to a command.
void on_data_arrived(PipeSide*, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // Every byte restarts the one-shot timer, so the timeout counts from the latest byte and not
    // from the ESC.
    zelk_event_loop_timer_start(shell->ansi_parsing_timer, kAnsiTimeoutMs);
    char byte;
    if(zelk_thread_stdin_read(&byte, 1, ZelkWaitForever) != 1) return;
    const CliAnsiParserResult result = cli_ansi_parser_feed(shell->ansi_parser, byte);
    if(result.is_done) dispatch_key(shell, result.result);
}

// Bytes still waiting are handled first: this level subscription keeps
// firing until they are gone.
void on_pipe_broken(PipeSide* pipe, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    if(pipe_bytes_available(pipe) == 0) zelk_event_loop_stop(shell->event_loop);
}

// The pipe ----------------------------------------------------------------------

void install_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, on_data_arrived, (ZelkEventLoopEvent)0);
    pipe_set_broken_callback(shell->pipe, on_pipe_broken, (ZelkEventLoopEvent)0);
}

// Cuts the shell thread off from the pipe: no loop callbacks and no standard input or output
// through it. Needed before another thread uses the pipe and before the pipe or the loop is freed.
void detach_pipe(CliShell* shell) {
    pipe_detach_from_event_loop(shell->pipe);
    zelk_thread_set_stdout_callback(nullptr, nullptr);
    zelk_thread_set_stdin_callback(nullptr, nullptr);
}

// Notifications ------------------------------------------------------------------

void print_notification(CliShell* shell, const ZelkString* text) {
    const char* label = shell->prompt ? shell->prompt : "notification";
    cli_shell_write("\033[1G");
    const char* line = zelk_string_get_cstr(text);
    while(*line) {
        const char* end = strstr(line, "\r\n");
        const int length = end ? (int)(end - line) : (int)strlen(line);
        // The reset after the text ends any colour the text itself switched on, and the erase to
        // the end of the line removes what is left of a longer prompt line.
        cli_shell_printf("\033[96m[%s]\033[0m %.*s\033[0m\033[0K\r\n", label, length, line);
        if(!end) break;
        line = end + 2;
    }
    cli_shell_line_full_rerender(shell->line());
    cli_shell_completions_full_rerender(shell->completions());
    cli_shell_flush();
}

void on_api_request(void*, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    CliShellApiRequest request;
    // Does not wait: this runs inside the loop, and blocking here would stop key handling too.
    if(zelk_message_queue_get(shell->api_queue, &request, 0) != ZelkStatusOk) return;
    zelk_check(request.type == CliShellApiRequestTypeNotification);
    print_notification(shell, request.notification);
    zelk_string_free(request.notification);
    // Must come last. The unlocked sender goes on to free the lock, so the request may not be
    // touched afterwards.
    zelk_api_lock_unlock(request.api_lock);
}

// Requests that came after the loop stopped: release their callers. Later
// ones are refused by cli_shell_notification_print.
void drop_waiting_requests(CliShell* shell) {
    zelk_check(zelk_mutex_acquire(shell->api_mutex, ZelkWaitForever) == ZelkStatusOk);
    shell->stopped = true;
    zelk_check(zelk_mutex_release(shell->api_mutex) == ZelkStatusOk);
    CliShellApiRequest request;
    while(zelk_message_queue_get(shell->api_queue, &request, 0) == ZelkStatusOk) {
        ZELK_LOG_W(TAG, "Notification not shown, the shell has stopped: %s",
                   zelk_string_get_cstr(request.notification));
        zelk_string_free(request.notification);
        zelk_api_lock_unlock(request.api_lock);
    }
}

// Built-ins ------------------------------------------------------------------------

void builtin_help(PipeSide*, ZelkString*, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    cli_shell_write("Available commands:\r\n\033[32m");
    size_t printed = 0;
    for(CliRegistry* registry : shell->registries) {
        cli_registry_lock(registry);
        const CliRegistryCommands* commands = cli_registry_get_commands(registry);
        for(size_t i = 0; i < cli_registry_commands_count(commands); i++) {
            cli_shell_printf("%-30s", zelk_string_get_cstr(cli_registry_commands_get_name(commands, i)));
            if(++printed % 3 == 0) cli_shell_write("\r\n");
        }
        cli_registry_unlock(registry);
    }
    if(shell->ext_config) {
        cli_shell_write("\033[0m\r\nIf you added a new external command and can't see it above, run `reload_ext_cmds`");
    }
    // Joined by the compiler from adjacent literals, so CLI_DOCS_HOST has to be defined as a
    // quoted string.
    cli_shell_write("\033[0m\r\nFind out more: https://" CLI_DOCS_HOST "/development/cli");
    cli_shell_flush();
}

// Only asks the loop to stop. The loop returns to shell_thread after this callback, and the
// cleanup happens there.
void builtin_exit(PipeSide*, ZelkString*, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    cli_shell_line_set_about_to_exit(shell->line());
    zelk_event_loop_stop(shell->event_loop);
}

// Commands in their own threads ------------------------------------------------------

struct CommandRun {
    PipeSide* pipe;
    ZelkString* args;
    CliRegistryCommand command;
};

int32_t command_thread(void* context) {
    auto* run = static_cast<CommandRun*>(context);
    // Standard input and output are set per thread, so the new thread needs its own installation.
    // Without it, a command flagged DontAttachStdio still gets the pipe as its argument.
    if(!(run->command.flags & CliCommandFlagDontAttachStdio)) pipe_install_as_stdio(run->pipe);
    run->command.execute_callback(run->pipe, run->args, run->command.context);
    // Pushes out buffered output before the thread ends and the shell takes the pipe back.
    zelk_thread_stdout_flush();
    return 0;
}

// The shell thread ----------------------------------------------------------------------

int32_t shell_thread(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // Tested before anything is allocated, so this early return has only the waiting senders and
    // perhaps the pipe to deal with.
    if(pipe_state(shell->pipe) == PipeStateBroken) {
        // Nobody to talk to; the side is still ours to free when asked.
        drop_waiting_requests(shell);
        if(shell->free_pipe_on_exit) {
            pipe_free(shell->pipe);
            shell->pipe = nullptr;
        }
        return 0;
    }

    // Built anew for each run, with the shell as context. The built-ins use the shell thread
    // because they work directly on its line and event loop.
    CliRegistry* builtins = cli_registry_alloc();
    const auto builtin_flags = (CliCommandFlag)(CliCommandFlagParallelSafe | CliCommandFlagUseShellThread);
    cli_registry_add_command(builtins, "help", builtin_flags, builtin_help, shell);
    cli_registry_add_command(builtins, "?", builtin_flags, builtin_help, shell);
    cli_registry_add_command(builtins, "exit", builtin_flags, builtin_exit, shell);
    shell->registries[1] = builtins;

    CliShellLine* line = cli_shell_line_alloc(shell);
    shell->components[CliShellComponentLine] = line;
    // Comes after the registry slot is filled and the line exists, as the completions are given
    // both.
    shell->components[CliShellComponentCompletions] = cli_shell_completions_alloc(shell->registries, shell, line);
    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = zelk_event_loop_alloc();
    shell->ansi_parsing_timer =
        zelk_event_loop_timer_alloc(shell->event_loop, on_ansi_timeout, ZelkEventLoopTimerTypeOnce, shell);
    // Texts queued before this point are not lost; they are printed once the loop runs.
    zelk_event_loop_subscribe_message_queue(shell->event_loop, shell->api_queue, ZelkEventLoopEventIn, on_api_request,
                                            shell);
    install_pipe(shell);

    ZELK_LOG_D(TAG, "Started");
    // Called after install_pipe, so that what it prints reaches the pipe.
    shell->motd(shell->callback_context);
    cli_shell_line_prompt(line);
    // Blocks for the whole session, until on_pipe_broken or builtin_exit stops the loop.
    zelk_event_loop_run(shell->event_loop);
    ZELK_LOG_D(TAG, "Stopped");

    // Teardown undoes the setup: everything attached to the loop goes before the loop itself, and
    // the completions go before the line they were given.
    zelk_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
    drop_waiting_requests(shell);
    cli_shell_completions_free(shell->completions());
    cli_shell_line_free(line);
    shell->components[CliShellComponentLine] = shell->components[CliShellComponentCompletions] = nullptr;
    detach_pipe(shell);
    zelk_event_loop_timer_free(shell->ansi_parsing_timer);
    zelk_event_loop_free(shell->event_loop);
    cli_ansi_parser_free(shell->ansi_parser);
    // Freed after the completions, which were given the registries.
    cli_registry_free(builtins);
    shell->ansi_parsing_timer = nullptr;
    shell->event_loop = nullptr;
    shell->ansi_parser = nullptr;
    shell->registries[1] = nullptr;
    if(shell->free_pipe_on_exit) {
        pipe_free(shell->pipe);
        shell->pipe = nullptr;
    }
    return 0;
}

// Guards the calls that change or free shell fields. The shell thread reads those fields without a
// lock, so changing them while it runs would be a race.
void check_not_running(CliShell* shell) {
    zelk_check(shell);
    zelk_check(zelk_thread_get_state(shell->thread) == ZelkThreadStateStopped);
}

}  // namespace

// "led on 5" splits into name "led" and arguments "on 5". Only the one separating space is
// dropped, so further spaces stay at the front of the arguments.
void cli_shell_execute_command(CliShell* shell, ZelkString* line) {
    zelk_check(shell);
    zelk_check(line);
    const size_t space = zelk_string_search_char(line, ' ', 0);
    ZelkString* name = zelk_string_alloc();
    ZelkString* args = zelk_string_alloc();
    if(space == ZELK_STRING_NOT_FOUND) {
        zelk_string_set(name, line);
    } else {
        zelk_string_set_n(name, line, 0, space);
        zelk_string_set_n(args, line, space + 1, zelk_string_size(line));
    }

    CliRegistryCommand command;
    // The given registry is asked first, so a command there named `help` hides the built-in one.
    // `command` is a copy, so later registry changes do not affect the running command.
    const bool found = cli_registry_get_command(shell->registries[0], zelk_string_get_cstr(name), &command) ||
                       cli_registry_get_command(shell->registries[1], zelk_string_get_cstr(name), &command);
    if(!found) {
        cli_shell_printf("\033[31mcould not find command `%s`, try `help`\033[0m", zelk_string_get_cstr(name));
        cli_shell_flush();
    } else if(command.flags & CliCommandFlagUseShellThread) {
        // The pipe stays installed, since this command shares the shell's thread and its standard
        // output. The event loop handles nothing else until it returns.
        command.execute_callback(shell->pipe, args, command.context);
        cli_shell_flush();
    } else {
        // While the command runs it alone uses the pipe; the shell waits.
        detach_pipe(shell);
        CommandRun run = {shell->pipe, args, command};
        ZelkThread* thread =
            zelk_thread_alloc_ex(zelk_string_get_cstr(name), (uint32_t)command.stack_depth, command_thread, &run);
        // "/data" paths of the command resolve under the shell's application.
        zelk_thread_set_appid(thread, zelk_thread_get_appid(zelk_thread_get_current_id()));
        zelk_thread_start(thread);
        // Waiting here keeps `run`, `name` and `args` alive for the command and makes sure it is
        // done with the pipe before install_pipe takes it back.
        zelk_thread_join(thread);
        zelk_thread_free(thread);
        install_pipe(shell);
    }
    zelk_string_free(name);
    zelk_string_free(args);
}

// Only prepares the shell; nothing runs before cli_shell_start. calloc leaves the prompt NULL,
// `stopped` false and the pipe with its caller. The registry and `ext_config` are borrowed and
// must outlive the shell's use of them.
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config) {
    zelk_check(motd);
    zelk_check(pipe);
    zelk_check(registry);
    auto* shell = static_cast<CliShell*>(calloc(1, sizeof(CliShell)));
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registries[0] = registry;
    shell->ext_config = ext_config;
    shell->thread = zelk_thread_alloc_ex("CliShell", kShellStackSize, shell_thread, shell);
    shell->api_queue = zelk_message_queue_alloc(kApiQueueLength, sizeof(CliShellApiRequest));
    shell->api_mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
    return shell;
}

// Does not free the pipe, the registry or `ext_config`.
void cli_shell_free(CliShell* shell) {
    check_not_running(shell);
    zelk_message_queue_free(shell->api_queue);
    zelk_mutex_free(shell->api_mutex);
    zelk_thread_free(shell->thread);
    free(shell->prompt);
    free(shell);
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    check_not_running(shell);
    free(shell->prompt);
    // Copied, so the caller may release its own text. NULL removes the prompt, and notifications
    // are then labelled "notification".
    shell->prompt = prompt ? strdup(prompt) : nullptr;
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
    check_not_running(shell);
    shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
    check_not_running(shell);
    // The previous run left this set; without the reset a restarted shell would refuse every
    // notification.
    shell->stopped = false;
    zelk_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    zelk_check(shell);
    zelk_thread_join(shell->thread);
}

// The text belongs to the shell and is valid until the prompt is set again or the shell is freed.
const char* cli_shell_get_prompt(CliShell* shell) {
    zelk_check(shell);
    return shell->prompt;
}

// Blocks the caller until the shell thread has printed the text or dropped it.
void cli_shell_notification_print(CliShell* shell, const char* text) {
    zelk_check(shell);
    zelk_check(text);
    // The shell thread would wait for itself.
    zelk_check(zelk_thread_get_current() != shell->thread);
    CliShellApiRequest request = {
        CliShellApiRequestTypeNotification,
        zelk_api_lock_alloc(),
        zelk_string_alloc_set_str(text),
    };
    // The mutex is held only for the check and a put that does not wait. Waiting for room while
    // holding it would keep the ending shell from setting `stopped`; sleeping outside lets that
    // happen, and the next pass sees it.
    for(bool warned = false;;) {
        zelk_check(zelk_mutex_acquire(shell->api_mutex, ZelkWaitForever) == ZelkStatusOk);
        const bool stopped = shell->stopped;
        const bool queued = !stopped && zelk_message_queue_put(shell->api_queue, &request, 0) == ZelkStatusOk;
        zelk_check(zelk_mutex_release(shell->api_mutex) == ZelkStatusOk);
        // This request never entered the queue, so the caller still owns both parts and frees them
        // without waiting on the lock.
        if(stopped) {
            // Nobody would ever print it or release us.
            ZELK_LOG_W(TAG, "Notification not shown, the shell has stopped: %s",
                       zelk_string_get_cstr(request.notification));
            zelk_string_free(request.notification);
            zelk_event_flag_free(request.api_lock);
            return;
        }
        if(queued) break;
        // A command occupies the shell and four notifications wait already.
        if(!warned) ZELK_LOG_W(TAG, "Notification queue full, waiting for room");
        warned = true;
        zelk_delay_ms(kNotificationRetryMs);
    }
    // From here the shell thread owns the text. on_api_request or drop_waiting_requests unlocks
    // the lock, so this wait also ends when the shell stops first.
    zelk_api_lock_wait_and_free(request.api_lock);
}
