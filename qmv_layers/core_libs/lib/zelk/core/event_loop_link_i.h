// What a kernel object offers so that an event loop can wait on it. Only
// the runtime's own objects and the event loop use this header.
#pragma once

#include "base.h"

typedef enum : uint32_t {
    ZelkEventLoopEventIn = 0x00000001u,
    ZelkEventLoopEventOut = 0x00000002u,
    ZelkEventLoopEventMask = 0x00000003u,
    ZelkEventLoopEventFlagEdge = 0x00000004u,
    ZelkEventLoopEventFlagOnce = 0x00000008u,
    ZelkEventLoopEventFlagMask = 0xFFFFFFFCu,
    ZelkEventLoopEventReserved = 0xFFFFFFFFu,
} ZelkEventLoopEvent;

typedef struct ZelkEventLoopItem ZelkEventLoopItem;

typedef struct {
    ZelkEventLoopItem* item_in;
    ZelkEventLoopItem* item_out;
} ZelkEventLoopLink;

typedef ZelkEventLoopLink* (*ZelkEventLoopContractGetLink)(void* object);
typedef bool (*ZelkEventLoopContractGetLevel)(void* object, ZelkEventLoopEvent event);

typedef struct {
    ZelkEventLoopContractGetLink get_link;
    ZelkEventLoopContractGetLevel get_level;
} ZelkEventLoopContract;

// Tells the event loop subscribed to `link` for `event` (In or Out) that the
// object changed. Any thread or interrupt.
void zelk_event_loop_link_notify(ZelkEventLoopLink* link, ZelkEventLoopEvent event);
