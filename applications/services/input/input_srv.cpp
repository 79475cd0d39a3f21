// The service entry and its one tie to the co-processor link: the Input
// channel, whose messages only the peer sends.
#include "input_i.h"

#include "intercom.h"

#include <zelk/core/record.h>

void input_open_intercom_channel(Input* input) {
    auto* intercom = static_cast<Intercom*>(zelk_record_open(RECORD_INTERCOM));
    // The record stays open: the channel lives as long as the link.
    intercom_channel_open(intercom, IntercomChannelIdInput, input_intercom_rx_callback, input);
}

int32_t input_srv(void* context) {
    (void)context;
    Input* input = input_alloc();
    input_open_intercom_channel(input);
    zelk_record_create(RECORD_INPUT, input);
    for(;;) zelk_event_loop_run(input->event_loop);
    return 0;
}
