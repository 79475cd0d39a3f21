// Inside the input service: its instance, the link message it decodes, and
// the steps of its start that tests run one by one. Only the service and
// its tests include this header.
#pragma once

#include "input.h"

#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>

// Press timer period (kernel ticks, 1 ms): Long at the second tick, Repeat
// at every tick after it.
#define INPUT_PRESS_TICKS 150u

// Custom event bits of the service's loop: bit k = key k pressed, bit
// INPUT_RELEASE_SHIFT + k = key k released.
#define INPUT_RELEASE_SHIFT 12u

typedef struct InputPinState InputPinState;

struct InputPinState {
    ZelkEventLoopTimer* press_timer;  // periodic, INPUT_PRESS_TICKS, while held
    uint32_t sequence;                // press number of the current press
    InputKey key;
    uint8_t press_counter;  // timer ticks counted during the current press (kept at 2 once Long)
    Input* input;
};

struct Input {
    ZelkPubSub* event_pubsub;  // InputEvent; also the record "input_events"
    ZelkState* switch_pos;     // one byte, InputSwitchPosition
    ZelkEventLoop* event_loop;
    InputPinState pin_states[InputKeyMAX];
    uint32_t sequence;  // the last press number given out
};

// The co-processor's message on the link's Input channel: exactly 4 bytes.
#define INPUT_COMMON_EVENT_SIZE 4u

typedef enum : uint8_t {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
} InputDevice;

typedef enum : uint8_t {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
} InputButton;

typedef enum : uint8_t {
    InputActionPress = 0,
    InputActionRelease = 1,  // any non-zero value is a release
} InputAction;

// Builds the instance on the calling thread, which owns its loop: hub,
// record "input_events", pin states with their timers, the custom event
// callback and the switch state at InputSwitchPositionMAX. The link
// channel and the record "input" are the caller's next steps.
Input* input_alloc();
// Test teardown, on the owner thread with the loop stopped and nobody left
// on the hub or the state: destroys the record "input_events" and frees
// everything.
void input_free(Input* input);

// The link's receive callback for the Input channel (`context` is the
// Input). Bytes from outside: a message of another size, a button above
// InputButtonStart or a switch position above 4 is rejected with a log line.
void input_intercom_rx_callback(const uint8_t* data, size_t size, void* context);

// Opens the link's Input channel with input_intercom_rx_callback; waits
// until the link is in sync.
void input_open_intercom_channel(Input* input);
