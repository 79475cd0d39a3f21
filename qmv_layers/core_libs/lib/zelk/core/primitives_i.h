// The event-loop contracts of the runtime's kernel objects.
#pragma once

#include "event_loop_link_i.h"

const ZelkEventLoopContract* zelk_event_flag_contract();
const ZelkEventLoopContract* zelk_message_queue_contract();
const ZelkEventLoopContract* zelk_semaphore_contract();
const ZelkEventLoopContract* zelk_stream_buffer_contract();
