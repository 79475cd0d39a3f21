// The service thread: the link's Matter channel, the frames the co-processor
// sends and the callers' requests, one at a time.
#include "matter_i.h"

#include "intercom.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <cstring>

// Runs the hub's end of the Matter link on one event loop. The receive callback checks a frame's
// size and queues it; the loop then hands frames to on_frame and callers' requests to on_request.
// Both handlers run on the service thread, so the switch state, fabric count and set-aside list
// they share need no lock. A Commission request breaks the usual path: it drains the frame queue
// itself while it waits, and other frames go to the set-aside list until the caller has been
// released.
#define TAG "MatterSrv"

namespace {

constexpr uint32_t kFrameQueueLength = 4;
// The co-processor may still be starting when the service sends its first
// frame; later frames that do not go out within 200 ms fail.
constexpr uint32_t kFirstFrameTimeoutMs = 5000;
constexpr uint32_t kFrameTimeoutMs = 200;
// Counted from the moment the Commission frame is out, so sending and waiting add up: 200 + 200
// ms, or 5000 + 200 ms when it is the service's first frame. Nothing else is handled meanwhile.
constexpr uint32_t kCommissionAnswerTimeoutMs = 200;
constexpr size_t kCommissioningWindowSeconds = 900;

// The link's receive thread --------------------------------------------------

void intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    auto* matter = static_cast<MatterSrv*>(context);
    // The queue copies a full 284 bytes from `data` whatever `size` says, so a shorter message
    // would be read past its end. The check also makes data[0] valid in the log line below.
    if(size != MATTER_INTERCOM_FRAME_SIZE) {
        ZELK_LOG_W(TAG, "Frame of %zu bytes dropped", size);
        return;
    }
    // With a timeout of 0 a full queue costs this frame, not the link's receive thread, which
    // would otherwise stall behind a busy service.
    if(zelk_message_queue_put(matter->frame_queue, data, 0) != ZelkStatusOk) {
        ZELK_LOG_E(TAG, "Frame queue full, frame of type %u dropped", data[0]);
    }
}

// Frames ------------------------------------------------------------------------

void publish(MatterSrv* matter, MatterEvent event) { zelk_pubsub_publish(matter->pubsub, &event); }

void handle_frame(MatterSrv* matter, const MatterIntercomFrame& frame) {
    switch(frame.type) {
    case MatterIntercomFrameTypeSwitchState: {
        if(frame.value > 1) {
            ZELK_LOG_W(TAG, "SwitchState with value %u dropped", frame.value);
            return;
        }
        // Stored before the event goes out, so a subscriber that compares the two finds them
        // equal.
        matter->switch_state = frame.value == 1;
        MatterEvent event = {MatterEventTypeSwitchState, {}};
        event.switch_state = matter->switch_state;
        publish(matter, event);
        return;
    }
    case MatterIntercomFrameTypeCommissionStatus: {
        // The byte is checked before the cast, so subscribers get no status beyond the last
        // enumerator.
        if(frame.status > MatterCommissioningStatusFailed) {
            ZELK_LOG_W(TAG, "CommissionStatus %u dropped", frame.status);
            return;
        }
        MatterEvent event = {MatterEventTypeCommissioning, {}};
        event.commissioning_status = (MatterCommissioningStatus)frame.status;
        publish(matter, event);
        return;
    }
    // No event here: callers learn the count by asking with GetFabricCount.
    case MatterIntercomFrameTypeFabricCountUpdate: matter->commissioned_fabrics = frame.fabric_count; return;
    // Typically an answer that came after commission() had stopped waiting; the request has
    // already failed and its buffers may be gone.
    case MatterIntercomFrameTypePairingCodes:
        ZELK_LOG_W(TAG, "PairingCodes outside a commissioning request dropped");
        return;
    default: ZELK_LOG_W(TAG, "Frame of type %u from the co-processor dropped", frame.type); return;
    }
}

void on_frame(void*, void* context) {
    auto* matter = static_cast<MatterSrv*>(context);
    MatterIntercomFrame frame;
    if(zelk_message_queue_get(matter->frame_queue, &frame, 0) == ZelkStatusOk) handle_frame(matter, frame);
}

bool send_frame(MatterSrv* matter, const MatterIntercomFrame& frame) {
    const uint32_t timeout = zelk_ms_to_ticks(matter->first_frame_sent ? kFrameTimeoutMs : kFirstFrameTimeoutMs);
    // Set before the result is known: a first frame that fails still uses up the long timeout, and
    // the next one gets 200 ms.
    matter->first_frame_sent = true;
    return intercom_tx(matter->intercom_ch, &frame, sizeof(frame), timeout) == sizeof(frame);
}

bool send_type(MatterSrv* matter, MatterIntercomFrameType type, uint8_t value) {
    MatterIntercomFrame frame;
    memset(&frame, 0, sizeof(frame));
    frame.type = type;
    // `value` and `mode` are the same body byte, so this also serves the start-up mode: mode 3
    // goes out as 01 03 and 282 zeros.
    frame.value = value;
    return send_frame(matter, frame);
}

void set_aside(MatterSrv* matter, const MatterIntercomFrame& frame) {
    // When full, the newest frame is lost and the four earlier ones keep their order.
    if(matter->set_aside_count == MATTER_SET_ASIDE_MAX) {
        ZELK_LOG_E(TAG, "Frame of type %u dropped during a commissioning request", frame.type);
        return;
    }
    matter->set_aside[matter->set_aside_count++] = frame;
}

// Takes frames until one of type `wanted` comes or `timeout` ticks pass;
// the others wait in arrival order for the frame handler. (Putting them
// back into the queue would hand the same frame back at once.)
bool wait_for_frame(MatterSrv* matter, MatterIntercomFrameType wanted, uint32_t timeout, MatterIntercomFrame* out) {
    const uint32_t start = zelk_get_tick();
    for(;;) {
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // gives 32.
        const uint32_t elapsed = zelk_get_tick() - start;
        if(elapsed >= timeout) return false;
        MatterIntercomFrame frame;
        // Waits only for what is left, so unrelated frames cannot stretch the wait: after 150 of
        // 200 ticks, 50 remain.
        if(zelk_message_queue_get(matter->frame_queue, &frame, timeout - elapsed) != ZelkStatusOk) return false;
        if(frame.type == wanted) {
            *out = frame;
            return true;
        }
        set_aside(matter, frame);
    }
}

// Copies a text field of the co-processor, which need not hold its
// terminator, into `size` bytes.
void copy_code(char* to, const char* from, size_t size) {
    // One byte is kept for the terminator: with size 8 and no NUL in the field, 7 bytes are copied
    // and to[7] ends the text.
    const size_t length = strnlen(from, size - 1);
    memcpy(to, from, length);
    to[length] = '\0';
}

bool commission(MatterSrv* matter, MatterApiRequest* request) {
    auto& c = request->commission;
    // Cleared first, so that both failure returns leave a window of 0 and empty texts instead of
    // the caller's old buffer contents.
    c.window_duration = 0;
    c.qr_code[0] = '\0';
    c.manual_code[0] = '\0';
    if(!send_type(matter, MatterIntercomFrameTypeCommission, 0)) return false;
    MatterIntercomFrame answer;
    if(!wait_for_frame(matter, MatterIntercomFrameTypePairingCodes, zelk_ms_to_ticks(kCommissionAnswerTimeoutMs),
                       &answer)) {
        ZELK_LOG_E(TAG, "Commissioning response timeout");
        return false;
    }
    copy_code(c.qr_code, answer.pairing_codes.qr_code, MATTER_QR_CODE_SIZE);
    copy_code(c.manual_code, answer.pairing_codes.manual_code, MATTER_MANUAL_CODE_SIZE);
    // The answer carries no duration; this constant fills it in, and a non-zero window goes with
    // valid codes.
    c.window_duration = kCommissioningWindowSeconds;
    return true;
}

// Requests ------------------------------------------------------------------------

bool handle_request(MatterSrv* matter, MatterApiRequest* request) {
    switch(request->type) {
    case MatterApiRequestTypeGetSwitchState: request->switch_state = matter->switch_state; return true;
    case MatterApiRequestTypeSetSwitchState:
        // Kept even if the frame does not go out; `success` reports the sending alone. No event is
        // published for a caller's own change.
        matter->switch_state = request->switch_state;
        return send_type(matter, MatterIntercomFrameTypeSwitchState, request->switch_state ? 1 : 0);
    case MatterApiRequestTypeSetSwitchStartupMode:
        return send_type(matter, MatterIntercomFrameTypeSwitchStartupMode, request->startup_mode);
    case MatterApiRequestTypeReset: return send_type(matter, MatterIntercomFrameTypeReset, 0);
    case MatterApiRequestTypeCommission: return commission(matter, request);
    case MatterApiRequestTypeGetFabricCount: request->fabric_count = matter->commissioned_fabrics; return true;
    default: return false;
    }
}

void on_request(void*, void* context) {
    auto* matter = static_cast<MatterSrv*>(context);
    MatterApiRequest* request = nullptr;
    if(zelk_message_queue_get(matter->request_queue, &request, 0) != ZelkStatusOk) return;
    request->success = handle_request(matter, request);
    // The request lives on the caller's stack and may vanish once unlocked, so `success` is
    // written before this and nothing below touches `request`.
    zelk_api_lock_unlock(request->lock);
    // What came in during a commissioning wait is handled now, in order.
    for(size_t i = 0; i < matter->set_aside_count; i++) handle_frame(matter, matter->set_aside[i]);
    // handle_frame never adds to the list, so it can be emptied here for the next wait. Frames
    // still in the queue arrived later, and on_frame cannot run before this returns, so arrival
    // order holds.
    matter->set_aside_count = 0;
}

}  // namespace

MatterSrv* matter_srv_alloc() {
    // Zeroed memory is the starting state: switch off, no fabrics, nothing set aside, first frame
    // not yet sent.
    auto* matter = static_cast<MatterSrv*>(calloc(1, sizeof(MatterSrv)));
    matter->event_loop = zelk_event_loop_alloc();
    matter->frame_queue = zelk_message_queue_alloc(kFrameQueueLength, sizeof(MatterIntercomFrame));
    zelk_event_loop_subscribe_message_queue(matter->event_loop, matter->frame_queue, ZelkEventLoopEventIn, on_frame,
                                            matter);
    matter->request_queue = zelk_message_queue_alloc(1, sizeof(MatterApiRequest*));
    zelk_event_loop_subscribe_message_queue(matter->event_loop, matter->request_queue, ZelkEventLoopEventIn, on_request,
                                            matter);
    matter->pubsub = zelk_pubsub_alloc();
    auto* intercom = static_cast<Intercom*>(zelk_record_open(RECORD_INTERCOM));
    // Frames may arrive as soon as the channel is open, so the frame queue has to exist by now.
    matter->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdMatter, intercom_rx_callback, matter);
    // Made last, because callers reach the service through this record and need its queues, hub
    // and channel in place.
    zelk_record_create(RECORD_MATTER, matter);
    return matter;
}

int32_t matter_srv(void* context) {
    (void)context;
    MatterSrv* matter = matter_srv_alloc();
    for(;;) zelk_event_loop_run(matter->event_loop);
    return 0;
}
