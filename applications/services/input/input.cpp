#include "input_i.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <array>
#include <cstring>

#define TAG "InputSrv"

namespace {

// clang-format off
constexpr std::array<const char*, InputKeyMAX> kKeyNames = {
    "InputKeyUp",    "InputKeyDown", "InputKeyRight", "InputKeyLeft", "InputKeyOk",   "InputKeyBack",
    "InputKeyStart", "InputKeyKivo", "InputKeyCustom", "InputKeyOff", "InputKeyApps", "InputKeySettings",
};
// clang-format on
constexpr std::array<const char*, InputTypeMAX> kTypeNames = {
    "InputTypePress", "InputTypeRelease", "InputTypeShort", "InputTypeLong", "InputTypeRepeat",
};

// Position 0 of the mode switch is this key; the others follow it.
constexpr uint8_t kSwitchFirstKey = InputKeyKivo;
constexpr uint8_t kSwitchPositions = InputKeyMAX - kSwitchFirstKey;
constexpr uint8_t kButtonFirstKey = InputKeyOk;
constexpr uint8_t kButtonCount = InputButtonStart + 1;

constexpr uint32_t press_bit(uint8_t key) { return 1u << key; }
constexpr uint32_t release_bit(uint8_t key) { return 1u << (INPUT_RELEASE_SHIFT + key); }

void publish(Input* input, uint8_t key, InputType type, uint32_t sequence) {
    InputEvent event = {static_cast<InputKey>(key), type, 0, sequence};
    // The key trail of a device without a command line (Debug level only).
    ZELK_LOG_D(TAG, "%s %s %lu", kKeyNames[key], kTypeNames[type], static_cast<unsigned long>(sequence));
    zelk_pubsub_publish(input->event_pubsub, &event);
}

void press_timer_callback(void* context) {
    auto* pin = static_cast<InputPinState*>(context);
    pin->press_counter++;
    if(pin->press_counter == 2) {
        publish(pin->input, pin->key, InputTypeLong, pin->sequence);
    } else if(pin->press_counter > 2) {
        pin->press_counter = 2;
        publish(pin->input, pin->key, InputTypeRepeat, pin->sequence);
    }
}

// Keys in ascending order, each completely (press, then release) before the
// next, so a merged press and release of one key still reads Press, Short,
// Release.
void custom_event_callback(uint32_t events, void* context) {
    auto* input = static_cast<Input*>(context);
    for(uint8_t key = 0; key < InputKeyMAX; key++) {
        InputPinState* pin = &input->pin_states[key];
        if(events & press_bit(key)) {
            input->sequence++;
            pin->sequence = input->sequence;
            zelk_event_loop_timer_start(pin->press_timer, INPUT_PRESS_TICKS);
            if(key >= kSwitchFirstKey) {
                // The state's subscribers (the desktop) see the new position
                // before anyone sees the Press.
                uint8_t position = key - kSwitchFirstKey;
                ZELK_LOG_D(TAG, "Switch position %u", position);
                zelk_state_set(input->switch_pos, &position);
            }
            publish(input, key, InputTypePress, pin->sequence);
        }
        if(events & release_bit(key)) {
            zelk_event_loop_timer_stop(pin->press_timer);
            if(pin->press_counter < 2) publish(input, key, InputTypeShort, pin->sequence);
            pin->press_counter = 0;
            publish(input, key, InputTypeRelease, pin->sequence);
        }
    }
}

// Keys at or above InputKeyMAX would land on another key's release bit (or
// past the 32 bits); they set nothing.
void set_key_events(Input* input, uint8_t key, bool press, bool release) {
    zelk_check(input);
    if(key >= InputKeyMAX) {
        ZELK_LOG_W(TAG, "Ignored key %u", key);
        return;
    }
    uint32_t events = (press ? press_bit(key) : 0) | (release ? release_bit(key) : 0);
    zelk_event_loop_set_custom_event(input->event_loop, events);
}

}  // namespace

Input* input_alloc() {
    auto* input = new Input;
    memset(input, 0, sizeof(*input));
    input->event_pubsub = zelk_pubsub_alloc();
    input->event_loop = zelk_event_loop_alloc();
    zelk_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);

    for(uint8_t key = 0; key < InputKeyMAX; key++) {
        InputPinState* pin = &input->pin_states[key];
        pin->input = input;
        pin->key = static_cast<InputKey>(key);
        pin->press_counter = 0;
        pin->press_timer =
            zelk_event_loop_timer_alloc(input->event_loop, press_timer_callback, ZelkEventLoopTimerTypePeriodic, pin);
    }

    zelk_event_loop_set_custom_event_callback(input->event_loop, custom_event_callback, input);

    input->switch_pos = zelk_state_alloc(sizeof(uint8_t));
    uint8_t unknown = InputSwitchPositionMAX;
    zelk_state_set(input->switch_pos, &unknown);
    return input;
}

void input_free(Input* input) {
    zelk_check(input);
    zelk_check(zelk_record_destroy(RECORD_INPUT_EVENTS));
    for(InputPinState& pin : input->pin_states) zelk_event_loop_timer_free(pin.press_timer);
    zelk_event_loop_free(input->event_loop);
    zelk_state_free(input->switch_pos);
    zelk_pubsub_free(input->event_pubsub);
    delete input;
}

ZelkState* input_get_switch_pos(Input* input) {
    zelk_check(input);
    return input->switch_pos;
}

void input_key_press(Input* input, InputKey key) { set_key_events(input, key, true, false); }
void input_key_release(Input* input, InputKey key) { set_key_events(input, key, false, true); }
void input_key_toggle(Input* input, InputKey key) { set_key_events(input, key, true, true); }

const char* input_get_key_name(InputKey key) {
    if(key >= kKeyNames.size()) zelk_crash("Invalid InputKey value");
    return kKeyNames[key];
}

const char* input_get_type_name(InputType type) {
    if(type >= kTypeNames.size()) zelk_crash("Invalid InputType value");
    return kTypeNames[type];
}

// On the link's receive thread: decode and set bits, nothing more. These
// bytes come from the co-processor, so a bad message is logged and dropped
// rather than halting the device or being mapped onto another key.
void input_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    zelk_assert(context);
    auto* input = static_cast<Input*>(context);
    if(size != INPUT_COMMON_EVENT_SIZE || !data) {
        ZELK_LOG_E(TAG, "Rejected message of %u bytes", static_cast<unsigned>(size));
        return;
    }
    switch(data[0]) {
    case InputDeviceButton: {
        uint8_t button = data[2];
        if(button >= kButtonCount) {
            ZELK_LOG_E(TAG, "Rejected button %u", button);
            return;
        }
        uint8_t key = kButtonFirstKey + button;
        if(data[3] == InputActionPress) {
            input_key_press(input, static_cast<InputKey>(key));
        } else {
            input_key_release(input, static_cast<InputKey>(key));
        }
        break;
    }
    case InputDeviceSwitch: {
        uint8_t position = data[2];
        if(position >= kSwitchPositions) {
            ZELK_LOG_E(TAG, "Rejected switch position %u", position);
            return;
        }
        input_key_toggle(input, static_cast<InputKey>(kSwitchFirstKey + position));
        break;
    }
    case InputDeviceEncoder: {
        // One key event per message, whatever the size of the step.
        int16_t delta = static_cast<int16_t>(static_cast<uint16_t>(data[2] | (data[3] << 8)));
        input_key_toggle(input, delta > 0 ? InputKeyUp : InputKeyDown);
        break;
    }
    default: ZELK_LOG_W(TAG, "Ignored device %u", data[0]); break;
    }
}
