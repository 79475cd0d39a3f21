// Placeholder until the event loop lands: no loop can subscribe to an object
// yet, so telling a link about a change has nobody to tell.
#include "event_loop_link_i.h"

void zelk_event_loop_link_notify(ZelkEventLoopLink*, ZelkEventLoopEvent) {}
