// Input service: turns the co-processor's raw key, mode-switch and encoder
// reports into timed key events (Press, Release, Short, Long, Repeat),
// publishes them on the hub "input_events" and keeps the mode-switch
// position as an observable state. It runs as "InputSrv" on an event loop
// that only custom event bits and its press timers wake.
//
// Threading rules:
//   - input_key_press/release/toggle may be called from any thread or
//     interrupt: they only set custom event bits of the service's loop;
//   - every state change and every publish happens on "InputSrv"; hub and
//     switch-state subscribers are called there, under the hub's (or the
//     state's) lock, and copy what they get to their own thread;
//   - the name getters are pure; a value outside their table is a crash.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zelk/core/pubsub.h>
#include <zelk/core/state.h>

typedef enum : uint8_t {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    // The five mode-switch positions 0 to 4.
    InputKeyKivo = 7,
    InputKeyCustom = 8,
    InputKeyOff = 9,
    InputKeyApps = 10,
    InputKeySettings = 11,
    InputKeyMAX = 12,
} InputKey;

typedef enum : uint8_t {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputType;

// What the hub carries.
typedef struct {
    InputKey key;
    InputType type;
    uint8_t sequence_source;   // always 0
    uint32_t sequence_number;  // number of the press this event belongs to; 0 for injected events
} InputEvent;

// The value (one byte) of the switch-position state.
typedef enum : uint8_t {
    InputSwitchPositionKivo = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
    InputSwitchPositionMAX = 5,  // not known yet
} InputSwitchPosition;

#define RECORD_INPUT "input"
#define RECORD_INPUT_EVENTS "input_events"

typedef struct Input Input;

// Service entry (start-up table): builds the service, opens its link
// channel (waiting until the co-processor link is in sync), creates the
// record "input" and runs the loop for ever.
int32_t input_srv(void* context);

// The switch-position state (one byte, InputSwitchPosition). NULL input is a
// check failure.
ZelkState* input_get_switch_pos(Input* input);

// Any thread or interrupt. Sets the key's press bit, release bit, or both;
// a key at or above InputKeyMAX is ignored with a log line.
void input_key_press(Input* input, InputKey key);
void input_key_release(Input* input, InputKey key);
void input_key_toggle(Input* input, InputKey key);

// "InputKeyUp" ... "InputKeySettings".
const char* input_get_key_name(InputKey key);
// "InputTypePress" ... "InputTypeRepeat".
const char* input_get_type_name(InputType type);

// The command "input" (start-up table row): usage, "dump" until Ctrl+C,
// "send <key> <type>".
typedef struct PipeSide PipeSide;
typedef struct ZelkString ZelkString;
void input_cli_command(PipeSide* pipe, ZelkString* args, void* context);
