// The service's calls: each one a request on the service's queue that the
// caller waits for.
#include "matter_i.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#define TAG "MatterSrv"

namespace {

// The queue carries only a pointer to the request, which lives on the caller's stack. That holds
// because this waits without a timeout until the service is done with it; returning earlier would
// leave the service writing to a dead frame.
bool matter_request(MatterSrv* matter, MatterApiRequest* request) {
    zelk_check(matter);
    request->lock = zelk_api_lock_alloc();
    // Set before the put, since from then on the request belongs to the service thread.
    request->success = false;
    zelk_check(zelk_message_queue_put(matter->request_queue, &request, ZelkWaitForever) == ZelkStatusOk);
    zelk_api_lock_wait_and_free(request->lock);
    if(!request->success) ZELK_LOG_E(TAG, "Request failed");
    return request->success;
}

MatterApiRequest request_of(MatterApiRequestType type) {
    MatterApiRequest request = {};
    request.type = type;
    return request;
}

}  // namespace

// Reads the field directly instead of queuing a request, so it does not wait for the service
// thread.
ZelkPubSub* matter_get_pubsub(MatterSrv* matter) {
    zelk_check(matter);
    return matter->pubsub;
}

bool matter_get_switch_state(MatterSrv* matter) {
    MatterApiRequest request = request_of(MatterApiRequestTypeGetSwitchState);
    return matter_request(matter, &request) && request.switch_state;
}

bool matter_set_switch_state(MatterSrv* matter, bool state) {
    MatterApiRequest request = request_of(MatterApiRequestTypeSetSwitchState);
    request.switch_state = state;
    return matter_request(matter, &request);
}

bool matter_set_switch_startup_mode(MatterSrv* matter, MatterSwitchStartupMode mode) {
    // A value out of range is a caller's mistake and stops here, before it can reach the queue.
    zelk_check(mode <= MatterSwitchStartupModeLast);
    MatterApiRequest request = request_of(MatterApiRequestTypeSetSwitchStartupMode);
    request.startup_mode = mode;
    return matter_request(matter, &request);
}

bool matter_factory_reset(MatterSrv* matter) {
    MatterApiRequest request = request_of(MatterApiRequestTypeReset);
    return matter_request(matter, &request);
}

size_t matter_enable_commissioning(MatterSrv* matter, char* qr_code, char* manual_code) {
    zelk_check(qr_code);
    zelk_check(manual_code);
    MatterApiRequest request = request_of(MatterApiRequestTypeCommission);
    request.commission.qr_code = qr_code;
    request.commission.manual_code = manual_code;
    // The result is not needed, as a window length of 0 already tells the caller of the failure.
    // The service can write to the caller's buffers because the caller is blocked meanwhile.
    matter_request(matter, &request);
    return request.commission.window_duration;
}

// A failed request also reads as not commissioned.
bool matter_is_commissioned(MatterSrv* matter) {
    MatterApiRequest request = request_of(MatterApiRequestTypeGetFabricCount);
    return matter_request(matter, &request) && request.fabric_count != 0;
}
