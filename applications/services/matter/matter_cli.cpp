// The command "matter": a shell of its own on the caller's pipe, with the
// service's operations as commands and its events as notifications.
#include "matter.h"

#include "cli/cli_command.h"
#include "cli/cli_registry.h"
#include "cli/shell/cli_shell.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <cstdio>
#include <cstring>

#define TAG "MatterCli"

namespace {

// Events are posted without waiting, so once this many are queued behind the one being printed,
// further ones are dropped with a warning.
constexpr uint32_t kEventQueueLength = 8;
constexpr uint32_t kPrinterStackSize = 2048;

// An item with `stop` set ends the printer thread, and its event is not looked at.
typedef struct {
    bool stop;
    MatterEvent event;
} MatterCliEvent;

// Shared by the commands, the service thread's callback and the printer thread. It lives on the
// stack of matter_cli_command, which therefore has to end all three uses before it returns.
typedef struct {
    MatterSrv* matter;
    CliRegistry* commands;
    CliShell* shell;
    ZelkPubSubSubscription* subscription;
    // Events travel from the service thread to a printer thread of the
    // shell's: the service thread must never wait for a shell, whose own
    // commands may be waiting for the service.
    ZelkMessageQueue* events;
    ZelkThread* printer;
} MatterCli;

const char* switch_text(bool on) { return on ? "\033[32mON\033[0m" : "\033[31mOFF\033[0m"; }

const char* commissioning_text(MatterCommissioningStatus status) {
    switch(status) {
    case MatterCommissioningStatusStarted: return "started";
    case MatterCommissioningStatusComplete: return "complete";
    case MatterCommissioningStatusFailed: return "failed";
    }
    // Reached for a status outside the enum; an empty text keeps the %s in the printer valid.
    return "";
}

// Service thread: only a copy is posted.
void on_event(const void* message, void* context) {
    auto* cli = static_cast<MatterCli*>(context);
    MatterCliEvent item = {false, *static_cast<const MatterEvent*>(message)};
    // The timeout of 0 makes a full queue lose the event instead of holding up the service thread.
    if(zelk_message_queue_put(cli->events, &item, 0) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "Event of type %u not shown, the shell is behind", item.event.type);
    }
}

int32_t printer_thread(void* context) {
    auto* cli = static_cast<MatterCli*>(context);
    for(;;) {
        MatterCliEvent item;
        zelk_check(zelk_message_queue_get(cli->events, &item, ZelkWaitForever) == ZelkStatusOk);
        // The queue is first in, first out, so events posted before the stop item are still
        // printed.
        if(item.stop) return 0;
        // Empty at first, so an event of another type prints an empty notification and not stray
        // bytes. The longest text, "Commissioning status: complete", is 30 characters.
        char text[64] = "";
        if(item.event.type == MatterEventTypeSwitchState) {
            snprintf(text, sizeof(text), "Switch: %s", switch_text(item.event.switch_state));
        } else if(item.event.type == MatterEventTypeCommissioning) {
            snprintf(text, sizeof(text), "Commissioning status: %s",
                     commissioning_text(item.event.commissioning_status));
        }
        cli_shell_notification_print(cli->shell, text);
    }
}

void greeting(void* context) {
    auto* cli = static_cast<MatterCli*>(context);
    printf("\r\n");
    printf("\033[30;107m >  Matter \033[0m\r\n");
    printf("\033[30;107m >> CLI    \033[0m\r\n");
    printf("\r\n");
    // Asks the service and waits for its answer, so the banner is finished only after that. OFF is
    // also shown when the request fails.
    printf("  Switch: %s\r\n", switch_text(matter_get_switch_state(cli->matter)));
}

// The first word of `args`, matched against `words` in any case; -1 when
// there is none or it is none of them.
int word_index(ZelkString* args, const char* const* words, size_t count) {
    ZelkString* word = zelk_string_alloc();
    int found = -1;
    if(args_read_string_and_trim(args, word)) {
        for(size_t i = 0; i < count && found < 0; i++) {
            // The position in `words` is the result, so callers give their words in the order of
            // the values they stand for; the loop ends at the first match.
            if(zelk_string_cmpi_str(word, words[i]) == 0) found = (int)i;
        }
    }
    zelk_string_free(word);
    return found;
}

void command_switch(PipeSide*, ZelkString* args, void* context) {
    auto* cli = static_cast<MatterCli*>(context);
    static const char* const kStates[] = {"off", "on"};
    const int state = word_index(args, kStates, 2);
    if(state < 0) {
        printf("Usage: switch <state>\r\n");
        printf("  state: on|off\r\n");
        return;
    }
    matter_set_switch_state(cli->matter, state == 1);
}

void command_startup(PipeSide*, ZelkString* args, void* context) {
    auto* cli = static_cast<MatterCli*>(context);
    // In the order of MatterSwitchStartupMode.
    static const char* const kModes[] = {"off", "on", "toggle", "last"};
    // The index is cast straight to the enum below: "toggle" is 2, MatterSwitchStartupModeToggle.
    // A word added to or moved in the list must follow the enum.
    const int mode = word_index(args, kModes, 4);
    if(mode < 0) {
        printf("Usage: startup <mode>\r\n");
        printf("  mode: off|on|toggle|last\r\n");
        return;
    }
    matter_set_switch_startup_mode(cli->matter, (MatterSwitchStartupMode)mode);
}

void command_reset(PipeSide*, ZelkString*, void* context) {
    auto* cli = static_cast<MatterCli*>(context);
    if(!matter_factory_reset(cli->matter)) {
        printf("\033[31mfailed to reset Matter\033[0m\r\n");
        return;
    }
    printf("Done. Please do a manual hardware reset of both chips.\r\n");
}

void command_comm(PipeSide*, ZelkString*, void* context) {
    auto* cli = static_cast<MatterCli*>(context);
    // The codes are printed to the user's pipe and nowhere else; they must not be passed to a log
    // call.
    char qr_code[MATTER_QR_CODE_SIZE];
    char manual_code[MATTER_MANUAL_CODE_SIZE];
    const size_t window = matter_enable_commissioning(cli->matter, qr_code, manual_code);
    // With a length of 0 both texts are empty, so there is nothing to show.
    if(window == 0) {
        printf("\033[31mfailed to enable commissioning\033[0m\r\n");
        return;
    }
    printf("Manual pairing code : %s\r\n", manual_code);
    printf("QR code payload     : %s\r\n", qr_code);
    printf("Ready to pair for   : %zu seconds\r\n", window);
}

void command_fabrics(PipeSide*, ZelkString*, void* context) {
    auto* cli = static_cast<MatterCli*>(context);
    // The second text is also printed when the service could not answer, because a failed request
    // counts as not commissioned.
    printf("%s\r\n", matter_is_commissioned(cli->matter) ? "device is commissioned to one or more fabrics"
                                                         : "device is not commissioned to any fabric");
}

}  // namespace

// Runs on the caller's thread for as long as the shell lasts: it builds the shell, its commands
// and the event path, waits for the user to leave, then takes everything down in an order that
// lets no thread use a part already freed.
void matter_cli_command(PipeSide* pipe, ZelkString* args, void* context) {
    (void)args;
    (void)context;
    MatterCli cli = {};
    cli.matter = static_cast<MatterSrv*>(zelk_record_open(RECORD_MATTER));
    cli.commands = cli_registry_alloc();
    cli.shell = cli_shell_alloc(greeting, &cli, pipe, cli.commands, nullptr);
    cli_shell_set_prompt(cli.shell, "matter");
    // The queue must exist before the subscription below, since on_event may run on the service
    // thread as soon as it is subscribed.
    cli.events = zelk_message_queue_alloc(kEventQueueLength, sizeof(MatterCliEvent));
    cli.printer = zelk_thread_alloc_ex("MatterCliEvents", kPrinterStackSize, printer_thread, &cli);
    zelk_thread_start(cli.printer);
    cli.subscription = zelk_pubsub_subscribe(matter_get_pubsub(cli.matter), on_event, &cli);

    const auto flags = (CliCommandFlag)(CliCommandFlagParallelSafe | CliCommandFlagUseShellThread);
    // The commands are added before the shell starts, so the first prompt already knows them, and
    // each gets `cli` as its context.
    cli_registry_add_command(cli.commands, "switch", flags, command_switch, &cli);
    cli_registry_add_command(cli.commands, "startup", flags, command_startup, &cli);
    cli_registry_add_command(cli.commands, "reset", flags, command_reset, &cli);
    cli_registry_add_command(cli.commands, "comm", flags, command_comm, &cli);
    cli_registry_add_command(cli.commands, "fabrics", flags, command_fabrics, &cli);

    cli_shell_start(cli.shell);
    // Blocks until the user leaves the shell.
    cli_shell_join(cli.shell);

    // The subscription goes first, so that no new events are posted behind the stop item or into a
    // freed queue.
    zelk_pubsub_unsubscribe(matter_get_pubsub(cli.matter), cli.subscription);
    const MatterCliEvent stop = {true, {}};
    // Waiting without a limit is fine here even when the queue is full, because the printer is
    // still emptying it.
    zelk_check(zelk_message_queue_put(cli.events, &stop, ZelkWaitForever) == ZelkStatusOk);
    // The printer uses both the queue and the shell, so they can be freed only after it has ended.
    zelk_thread_join(cli.printer);
    zelk_thread_free(cli.printer);
    zelk_message_queue_free(cli.events);
    // The shell was given the registry when it was made, so it goes before the registry does.
    cli_shell_free(cli.shell);
    cli_registry_free(cli.commands);
    zelk_record_close(RECORD_MATTER);
}
