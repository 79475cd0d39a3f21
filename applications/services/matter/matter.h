// The Matter service (record "matter"): the device is a Matter on/off
// switch whose stack runs in the co-processor. The service relays over the
// link's Matter channel: it sets and mirrors the switch, sets its start-up
// behaviour, opens commissioning windows and hands out their pairing codes,
// reports commissioning progress, keeps the number of fabrics and resets the
// Matter side to its factory state. The command "matter" opens a shell with
// the same operations.
//
// Threading rules:
//   - every call blocks until the service thread "MatterSrv" has handled it
//     (one request at a time); a NULL record is a crash;
//   - events (MatterEvent) are published on the service thread; subscribers
//     only copy them and post them to their own thread;
//   - the link's receive thread only queues what the co-processor sends.
//
// The pairing codes are secrets of the household's network: they go to the
// caller, never to a log line.
#pragma once

#include <zelk/core/pubsub.h>

#include <cstddef>
#include <cstdint>

typedef struct PipeSide PipeSide;
typedef struct ZelkString ZelkString;

#define RECORD_MATTER "matter"

// Text buffers of matter_enable_commissioning, terminator included.
#define MATTER_QR_CODE_SIZE 256
#define MATTER_MANUAL_CODE_SIZE 27

typedef enum : uint8_t {
    MatterSwitchStartupModeOff = 0,
    MatterSwitchStartupModeOn = 1,
    MatterSwitchStartupModeToggle = 2,
    MatterSwitchStartupModeLast = 3,  // the state it had before power went
} MatterSwitchStartupMode;

typedef enum : uint8_t {
    MatterCommissioningStatusStarted = 0,
    MatterCommissioningStatusComplete = 1,
    MatterCommissioningStatusFailed = 2,
} MatterCommissioningStatus;

typedef enum : uint8_t {
    MatterEventTypeSwitchState = 0,
    MatterEventTypeCommissioning = 1,
} MatterEventType;

typedef struct {
    MatterEventType type;
    union {
        bool switch_state;                               // SwitchState
        MatterCommissioningStatus commissioning_status;  // Commissioning
    };
} MatterEvent;
static_assert(sizeof(MatterEvent) == 2, "a Matter event is 2 bytes");

typedef struct MatterSrv MatterSrv;

// Service entry of "matter": opens the link's Matter channel, creates the
// record and runs the service for ever.
int32_t matter_srv(void* context);

ZelkPubSub* matter_get_pubsub(MatterSrv* matter);

// The last switch state the device set or the co-processor reported (off at
// start); false also when the request fails.
bool matter_get_switch_state(MatterSrv* matter);
// Records the state and sends it to the co-processor; false when the send
// failed.
bool matter_set_switch_state(MatterSrv* matter, bool state);
bool matter_set_switch_startup_mode(MatterSrv* matter, MatterSwitchStartupMode mode);
// Matter factory reset of the co-processor's stack.
bool matter_factory_reset(MatterSrv* matter);
// Opens a commissioning window: fills `qr_code` (MATTER_QR_CODE_SIZE bytes)
// and `manual_code` (MATTER_MANUAL_CODE_SIZE bytes) and returns the window's
// length in seconds (900), or 0 with both texts empty when the co-processor
// did not answer within 200 ms.
size_t matter_enable_commissioning(MatterSrv* matter, char* qr_code, char* manual_code);
// True when the device belongs to at least one fabric.
bool matter_is_commissioned(MatterSrv* matter);

// The command "matter": a shell with the prompt "matter" on the caller's
// pipe until the user leaves it with exit.
void matter_cli_command(PipeSide* pipe, ZelkString* args, void* context);
