// Inside the Matter service: the link frame, the service record and the
// requests that travel from callers to the service thread.
#pragma once

#include "matter.h"

#include <zelk/core/api_lock.h>
#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/message_queue.h>

typedef struct IntercomChannel IntercomChannel;

typedef enum : uint8_t {
    MatterIntercomFrameTypeSwitchState = 0,        // both ways
    MatterIntercomFrameTypeSwitchStartupMode = 1,  // to the co-processor
    MatterIntercomFrameTypeReset = 2,              // to the co-processor
    MatterIntercomFrameTypeCommission = 3,         // to the co-processor
    MatterIntercomFrameTypePairingCodes = 4,       // the answer to Commission
    MatterIntercomFrameTypeCommissionStatus = 5,   // from the co-processor
    MatterIntercomFrameTypeFabricCountUpdate = 6,  // from the co-processor
} MatterIntercomFrameType;

// The Matter channel's message in both directions: always 284 bytes, body
// bytes a type does not use are zero.
#define MATTER_INTERCOM_FRAME_SIZE 284u

typedef struct __attribute__((packed)) {
    uint8_t type;  // MatterIntercomFrameType
    union {
        uint8_t body[MATTER_INTERCOM_FRAME_SIZE - 1];
        uint8_t value;         // SwitchState: 1 on, 0 off
        uint8_t mode;          // SwitchStartupMode: MatterSwitchStartupMode
        uint8_t status;        // CommissionStatus: MatterCommissioningStatus
        uint8_t fabric_count;  // FabricCountUpdate
        struct __attribute__((packed)) {
            char qr_code[MATTER_QR_CODE_SIZE];          // NUL-terminated
            char manual_code[MATTER_MANUAL_CODE_SIZE];  // NUL-terminated
        } pairing_codes;
    };
} MatterIntercomFrame;
static_assert(sizeof(MatterIntercomFrame) == MATTER_INTERCOM_FRAME_SIZE, "a Matter frame is 284 bytes");

typedef enum {
    MatterApiRequestTypeGetSwitchState = 0,
    MatterApiRequestTypeSetSwitchState = 1,
    MatterApiRequestTypeSetSwitchStartupMode = 2,
    MatterApiRequestTypeReset = 3,
    MatterApiRequestTypeCommission = 4,
    MatterApiRequestTypeGetFabricCount = 5,
} MatterApiRequestType;

// Lives on the caller's stack; the service unlocks `lock` once it is done
// with it.
typedef struct {
    ZelkApiLock lock;
    MatterApiRequestType type;
    bool success;
    union {
        struct {
            char* qr_code;           // MATTER_QR_CODE_SIZE bytes
            char* manual_code;       // MATTER_MANUAL_CODE_SIZE bytes
            size_t window_duration;  // seconds
        } commission;
        bool switch_state;
        uint8_t fabric_count;
        MatterSwitchStartupMode startup_mode;
    };
} MatterApiRequest;

// Frames the co-processor sent during a Commission wait that are not its
// answer: kept in arrival order for the frame handler.
#define MATTER_SET_ASIDE_MAX 4u

struct MatterSrv {
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* frame_queue;    // 4 MatterIntercomFrame
    ZelkMessageQueue* request_queue;  // 1 MatterApiRequest*
    ZelkPubSub* pubsub;               // MatterEvent
    IntercomChannel* intercom_ch;
    bool switch_state;
    uint8_t commissioned_fabrics;
    bool first_frame_sent;
    MatterIntercomFrame set_aside[MATTER_SET_ASIDE_MAX];
    size_t set_aside_count;
};

// The service's objects, its record made and the link's channel open; the
// service thread runs its loop.
MatterSrv* matter_srv_alloc();
