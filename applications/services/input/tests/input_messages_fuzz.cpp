// The Input channel's messages as the co-processor sends them, through the
// receive callback and the service's own event handling, with the press
// timer fired in between. Whatever arrives, the hub carries only keys and
// types that exist, in the order of the key state machine: per hold (press
// to release) at most one Long, Repeats only after it, a Short only without
// it; every Press a new press number, the other events that of the key's
// last Press; and a switch key's Press follows the switch state's update.
//
// Input: records of one control byte and a message. Control bits 0..2: the
// timer steps to fire after the message; bit 3: run the events now (else
// they merge with the next message's, as when the loop is busy); bit 4: a
// size byte follows (else the message has 4 bytes).
#include "input_i.h"

#include <zelk/core/pubsub.h>
#include <zelk/core/state.h>
#include <zelk/core/tests/fuzz/fuzz_runtime_objects.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace {

struct KeyTrack {
    uint32_t sequence = 0;   // of the key's last Press
    bool long_seen = false;  // in the current hold
};

struct Checker {
    Input* input;
    std::array<KeyTrack, InputKeyMAX> keys{};
    uint32_t last_press = 0;
    size_t events = 0;
};

void on_event(const void* message, void* context) {
    const auto* event = static_cast<const InputEvent*>(message);
    auto* checker = static_cast<Checker*>(context);
    if(event->key >= InputKeyMAX || event->type >= InputTypeMAX || event->sequence_source != 0) abort();
    KeyTrack& key = checker->keys[event->key];
    checker->events++;
    if(event->type == InputTypePress) {
        if(event->sequence_number <= checker->last_press) abort();
        checker->last_press = key.sequence = event->sequence_number;
        if(event->key >= InputKeyKivo) {
            uint8_t position = 0;
            zelk_state_get(input_get_switch_pos(checker->input), &position);
            if(position != event->key - InputKeyKivo) abort();
        }
        return;
    }
    if(event->sequence_number != key.sequence) abort();
    switch(event->type) {
    case InputTypeLong:
        if(key.long_seen) abort();
        key.long_seen = true;
        break;
    case InputTypeRepeat:
        if(!key.long_seen) abort();
        break;
    case InputTypeShort:
        if(key.long_seen) abort();
        break;
    case InputTypeRelease: key.long_seen = false; break;
    default: abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_runtime_reset();
    Input* input = input_alloc();
    Checker checker{input};
    ZelkPubSubSubscription* subscription = zelk_pubsub_subscribe(input->event_pubsub, on_event, &checker);

    size_t at = 0;
    while(at < size) {
        const uint8_t control = data[at++];
        size_t length = INPUT_COMMON_EVENT_SIZE;
        if((control & 0x10) && at < size) length = data[at++];
        length = std::min(length, size - at);
        // A copy of exactly the message, so that a read past it is caught.
        std::vector<uint8_t> message(data + at, data + at + length);
        at += length;
        input_intercom_rx_callback(message.data(), message.size(), input);
        if(control & 0x08) fuzz_event_loop_dispatch(input->event_loop);
        for(int step = 0; step < (control & 7); step++) fuzz_event_loop_fire_timers(input->event_loop);
    }
    fuzz_event_loop_dispatch(input->event_loop);

    zelk_pubsub_unsubscribe(input->event_pubsub, subscription);
    input_free(input);
    return 0;
}
