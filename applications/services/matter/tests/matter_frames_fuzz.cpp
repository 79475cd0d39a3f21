// The Matter channel's messages as the co-processor sends them, through the
// receive callback, the frame queue and the service's own handling, mixed
// with callers' requests; the answers to a Commission request come while
// the service waits for them. Whatever arrives:
//   - the hub carries only a switch state the service now holds and
//     commissioning states that exist, and only for frames that asked for
//     them, in their order;
//   - a commissioning request succeeds only with a PairingCodes answer, and
//     its codes are that answer's text, cut to the caller's buffers and
//     terminated inside them.
//
// Input: records of one operation byte and its bytes.
//   bits 0..1 = 0: a message; bit 2 a whole frame (a type byte, a count of
//     two bytes, little-endian, and that many body bytes, the rest zero),
//     else a size byte and a message of that size.
//   bits 0..1 = 1: the service runs what is queued.
//   bits 0..1 = 2: a request: a type byte, a value byte; bit 2: the link
//     refuses what the service sends; bits 3..5: how many of the next
//     records are messages the co-processor sends once the request's frame
//     is out.
//   bits 0..1 = 3: time passes (the next byte, in tens of milliseconds).
#include "matter_i.h"

#include "intercom.h"

#include <zelk/core/pubsub.h>
#include <zelk/core/record.h>
#include <zelk/core/tests/fuzz/fuzz_input.h>
#include <zelk/core/tests/fuzz/fuzz_runtime_objects.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// The link, as far as the service reaches it.
struct Link {
    IntercomRxCallback rx = nullptr;
    void* rx_context = nullptr;
    bool refuse = false;
    size_t answers = 0;  // messages sent once the next frame is out
    FuzzInput* input = nullptr;
} link;

// What the hub may still carry, in order: one entry per frame that asks
// for an event. A frame dropped for a full queue takes its entry with it,
// so what is published need only be a subsequence.
std::deque<MatterEvent> expected;
MatterSrv* matter = nullptr;

bool frame_event(const MatterIntercomFrame& frame, MatterEvent* event) {
    if(frame.type == MatterIntercomFrameTypeSwitchState && frame.value <= 1) {
        *event = {MatterEventTypeSwitchState, {}};
        event->switch_state = frame.value == 1;
        return true;
    }
    if(frame.type == MatterIntercomFrameTypeCommissionStatus && frame.status <= MatterCommissioningStatusFailed) {
        *event = {MatterEventTypeCommissioning, {}};
        event->commissioning_status = (MatterCommissioningStatus)frame.status;
        return true;
    }
    return false;
}

void on_event(const void* message, void* context) {
    (void)context;
    const auto* event = static_cast<const MatterEvent*>(message);
    while(!expected.empty() && memcmp(&expected.front(), event, sizeof *event) != 0) expected.pop_front();
    if(expected.empty()) abort();  // an event no frame asked for, or out of order
    expected.pop_front();
    if(event->type == MatterEventTypeSwitchState && event->switch_state != matter->switch_state) abort();
}

// The PairingCodes answers the service took into its queue, and whether
// one came during the current request.
std::vector<MatterIntercomFrame> answers_taken;
bool answered = false;

void send_message(FuzzInput& in, uint8_t operation) {
    std::vector<uint8_t> message;
    if(operation & 4) {
        MatterIntercomFrame frame;
        memset(&frame, 0, sizeof frame);
        frame.type = in.byte();
        const size_t given = in.byte();
        const size_t count = std::min<size_t>(given | in.byte() << 8, sizeof frame.body);
        for(size_t i = 0; i < count; i++) frame.body[i] = in.byte();
        message.assign(reinterpret_cast<uint8_t*>(&frame), reinterpret_cast<uint8_t*>(&frame) + sizeof frame);
    } else {
        const size_t size = in.byte();
        for(size_t i = 0; i < size; i++) message.push_back(in.byte());
    }
    // A copy of exactly the message, so that a read past it is caught.
    const uint32_t queued = zelk_message_queue_get_count(matter->frame_queue);
    link.rx(message.data(), message.size(), link.rx_context);
    if(zelk_message_queue_get_count(matter->frame_queue) == queued) return;  // dropped
    if(message.size() != MATTER_INTERCOM_FRAME_SIZE) abort();
    MatterIntercomFrame frame;
    memcpy(&frame, message.data(), sizeof frame);
    MatterEvent event;
    if(frame_event(frame, &event)) expected.push_back(event);
    if(frame.type == MatterIntercomFrameTypePairingCodes) {
        answers_taken.push_back(frame);
        answered = true;
    }
}

// The text of a field of the co-processor's, cut to `size` bytes with its
// terminator.
bool is_code_of(const char* code, size_t size, const char* field) {
    const size_t length = strnlen(code, size);
    if(length == size) return false;  // not terminated
    if(memcmp(code, field, length) != 0) return false;
    return length == size - 1 || field[length] == '\0';
}

bool codes_of_an_answer(const char* qr_code, const char* manual_code) {
    for(const MatterIntercomFrame& frame : answers_taken) {
        if(is_code_of(qr_code, MATTER_QR_CODE_SIZE, frame.pairing_codes.qr_code) &&
           is_code_of(manual_code, MATTER_MANUAL_CODE_SIZE, frame.pairing_codes.manual_code)) {
            return true;
        }
    }
    return false;
}

void request(FuzzInput& in, uint8_t operation) {
    ZelkEventFlag* lock = zelk_event_flag_alloc();
    char qr_code[MATTER_QR_CODE_SIZE];
    char manual_code[MATTER_MANUAL_CODE_SIZE];
    memset(qr_code, 'q', sizeof qr_code);
    memset(manual_code, 'm', sizeof manual_code);
    MatterApiRequest r;
    memset(&r, 0, sizeof r);
    r.lock = lock;
    r.type = (MatterApiRequestType)(in.byte() % 7);
    const uint8_t value = in.byte();
    switch(r.type) {
    case MatterApiRequestTypeSetSwitchState: r.switch_state = value & 1; break;
    case MatterApiRequestTypeSetSwitchStartupMode: r.startup_mode = (MatterSwitchStartupMode)(value % 4); break;
    case MatterApiRequestTypeCommission:
        r.commission.qr_code = qr_code;
        r.commission.manual_code = manual_code;
        break;
    default: break;
    }
    link.refuse = operation & 4;
    link.answers = (operation >> 3) & 7;
    answered = false;
    MatterApiRequest* pointer = &r;
    if(zelk_message_queue_put(matter->request_queue, &pointer, 0) != ZelkStatusOk) abort();
    fuzz_event_loop_dispatch(matter->event_loop);
    if(!(zelk_event_flag_get(lock) & ZELK_API_LOCK_DONE)) abort();  // the caller would wait for ever
    link.answers = 0;

    if(r.type == MatterApiRequestTypeSetSwitchState && r.switch_state != matter->switch_state) abort();
    if(r.type == MatterApiRequestTypeCommission) {
        if(r.success &&
           (link.refuse || r.commission.window_duration == 0 || !codes_of_an_answer(qr_code, manual_code))) {
            abort();
        }
        if(!r.success && answered && !link.refuse) abort();  // the answer came and was missed
    }
    zelk_event_flag_free(lock);
}

}  // namespace

// The link's channel, as the service uses it.
IntercomChannel* intercom_channel_open(Intercom*, IntercomChannelId id, IntercomRxCallback callback, void* context) {
    if(id != IntercomChannelIdMatter) abort();
    link.rx = callback;
    link.rx_context = context;
    return reinterpret_cast<IntercomChannel*>(&link);
}

size_t intercom_tx(IntercomChannel* channel, const void* data, size_t size, uint32_t) {
    if(channel != reinterpret_cast<IntercomChannel*>(&link) || size != MATTER_INTERCOM_FRAME_SIZE) abort();
    const auto* frame = static_cast<const MatterIntercomFrame*>(data);
    if(frame->type > MatterIntercomFrameTypeFabricCountUpdate) abort();
    if(link.refuse) return 0;
    // The co-processor's answer, and whatever else it sends meanwhile.
    for(; link.answers > 0 && !link.input->done(); link.answers--) {
        const uint8_t operation = link.input->byte();
        send_message(*link.input, operation);
    }
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_runtime_reset();
    static int intercom_record;
    zelk_record_create(RECORD_INTERCOM, &intercom_record);
    matter = matter_srv_alloc();
    ZelkPubSubSubscription* subscription = zelk_pubsub_subscribe(matter->pubsub, on_event, nullptr);
    expected.clear();
    answers_taken.clear();

    FuzzInput in{data, size};
    link.input = &in;
    while(!in.done()) {
        const uint8_t operation = in.byte();
        switch(operation & 3) {
        case 0: send_message(in, operation); break;
        case 1: fuzz_event_loop_dispatch(matter->event_loop); break;
        case 2: request(in, operation); break;
        default: fuzz_tick_advance(10u * in.byte()); break;
        }
    }
    fuzz_event_loop_dispatch(matter->event_loop);

    zelk_pubsub_unsubscribe(matter->pubsub, subscription);
    zelk_pubsub_free(matter->pubsub);
    zelk_event_loop_unsubscribe(matter->event_loop, matter->frame_queue);
    zelk_event_loop_unsubscribe(matter->event_loop, matter->request_queue);
    zelk_message_queue_free(matter->frame_queue);
    zelk_message_queue_free(matter->request_queue);
    zelk_event_loop_free(matter->event_loop);
    free(matter);
    return 0;
}
