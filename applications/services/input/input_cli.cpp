// The command "input": dumps the hub's events until Ctrl+C, or publishes one
// event straight onto the hub (the key state machine and the switch state
// are left alone).
#include "input.h"

#include "cli/cli_command.h"

#include <zelk/core/message_queue.h>
#include <zelk/core/record.h>
#include <zelk/core/zelk_string.h>

#include <atomic>
#include <cstdio>

namespace {

constexpr uint32_t kDumpQueueLength = 8;
constexpr uint32_t kDumpPollMs = 100;
// The dump's hub callback waits for room in slices of this length so that
// it notices the command ending.
constexpr uint32_t kDumpPutSliceMs = 10;

void print_usage() {
    printf("Usage: input <command>\r\n");
    printf("Commands:\r\n");
    printf("\tdump - Dumps incoming input events\r\n");
    printf("\tsend <key> <type> - Inject input\r\n");
}

struct Dump {
    ZelkMessageQueue* queue;
    std::atomic<bool> ending{false};
};

// On "InputSrv", under the hub's lock. A dump loses no event: it holds the
// input service until its queue has room, as long as the command runs.
// Once the command is ending it drops the event instead, because the
// command's unsubscribe needs the hub lock that this wait holds and nobody
// drains the queue any more.
void dump_callback(const void* message, void* context) {
    auto* dump = static_cast<Dump*>(context);
    while(zelk_message_queue_put(dump->queue, message, kDumpPutSliceMs) != ZelkStatusOk) {
        if(dump->ending.load()) return;
    }
}

void input_cli_dump(PipeSide* pipe) {
    auto* hub = static_cast<ZelkPubSub*>(zelk_record_open(RECORD_INPUT_EVENTS));
    Dump dump;
    dump.queue = zelk_message_queue_alloc(kDumpQueueLength, sizeof(InputEvent));
    ZelkPubSubSubscription* subscription = zelk_pubsub_subscribe(hub, dump_callback, &dump);

    printf("Press CTRL+C to stop\r\n");
    fflush(stdout);
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        InputEvent event;
        if(zelk_message_queue_get(dump.queue, &event, kDumpPollMs) == ZelkStatusOk) {
            printf("key: %s type: %s\r\n", input_get_key_name(event.key), input_get_type_name(event.type));
            fflush(stdout);
        }
    }

    dump.ending.store(true);
    zelk_pubsub_unsubscribe(hub, subscription);
    zelk_message_queue_free(dump.queue);
    zelk_record_close(RECORD_INPUT_EVENTS);
}

template <typename T, typename Name>
bool find_by_name(const ZelkString* word, uint8_t count, Name name, T* result) {
    for(uint8_t value = 0; value < count; value++) {
        if(zelk_string_equal_str(word, name(static_cast<T>(value)))) {
            *result = static_cast<T>(value);
            return true;
        }
    }
    return false;
}

void input_cli_send(ZelkString* args) {
    ZelkString* key_word = zelk_string_alloc();
    ZelkString* type_word = zelk_string_alloc();
    InputEvent event = {InputKeyMAX, InputTypeMAX, 0, 0};
    bool valid = args_read_string_and_trim(args, key_word) && args_read_string_and_trim(args, type_word) &&
                 find_by_name(key_word, InputKeyMAX, input_get_key_name, &event.key) &&
                 find_by_name(type_word, InputTypeMAX, input_get_type_name, &event.type);
    zelk_string_free(key_word);
    zelk_string_free(type_word);
    if(!valid) {
        print_usage();
        return;
    }
    auto* hub = static_cast<ZelkPubSub*>(zelk_record_open(RECORD_INPUT_EVENTS));
    zelk_pubsub_publish(hub, &event);
    zelk_record_close(RECORD_INPUT_EVENTS);
}

}  // namespace

void input_cli_command(PipeSide* pipe, ZelkString* args, void* context) {
    (void)context;
    ZelkString* rest = zelk_string_alloc_set_str(args ? zelk_string_get_cstr(args) : "");
    ZelkString* command = zelk_string_alloc();
    if(!args_read_string_and_trim(rest, command)) {
        print_usage();
    } else if(zelk_string_equal_str(command, "dump")) {
        input_cli_dump(pipe);
    } else if(zelk_string_equal_str(command, "send")) {
        input_cli_send(rest);
    } else {
        print_usage();
    }
    zelk_string_free(command);
    zelk_string_free(rest);
}
