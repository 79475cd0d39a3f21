// Misuse of the link that must halt the device, one case per child process
// (see intercom_crash_test.cpp). The argument checks come before the link is
// touched, so a zeroed handle stands in for a running link.
#include "crash_cases.h"

#include "intercom.h"
#include "intercom_i.h"

namespace {

void on_rx(const uint8_t*, size_t, void*) {}

Intercom* some_link() {
    static Intercom* link = new Intercom{};
    return link;
}
IntercomChannel* some_channel() { return &some_link()->handles[IntercomChannelIdCli]; }

}  // namespace

CRASH_CASE(tx_null_channel, InTask) { intercom_tx(nullptr, "x", 1, 0); }
CRASH_CASE(tx_null_data, InTask) { intercom_tx(some_channel(), nullptr, 1, 0); }
CRASH_CASE(tx_nothing, InTask) { intercom_tx(some_channel(), "x", 0, 0); }
CRASH_CASE(open_null_link, InTask) { intercom_channel_open(nullptr, IntercomChannelIdCli, on_rx, nullptr); }
CRASH_CASE(open_meta, InTask) { intercom_channel_open(some_link(), IntercomChannelIdMeta, on_rx, nullptr); }
CRASH_CASE(open_beyond_meta, InTask) { intercom_channel_open(some_link(), (IntercomChannelId)11, on_rx, nullptr); }
CRASH_CASE(open_context_without_callback, InTask) {
    static int context;
    intercom_channel_open(some_link(), IntercomChannelIdCli, nullptr, &context);
}
CRASH_CASE(pubsub_of_null_link, InTask) { intercom_get_pubsub(nullptr); }
CRASH_CASE(error_handling_of_null_link, InTask) { intercom_error_handling_disable(nullptr); }
CRASH_CASE(name_beyond_meta, InTask) { intercom_channel_id_name((IntercomChannelId)11); }
