/*
 * Looks up path and method in a table of BLE commands and hands the match to http_api_defer as a
 * BleCall. Its run() carries out the command and stores the result; answer() turns that into the
 * reply, or answer_late() sends the route's failure. A missing BLE record or a refused deferral is
 * answered with 503 straight away.
 */
#include "http_api_ble.h"

#include "http_api_request.h"
#include "http_reply.h"
#include "http_api_deferred.h"
#include "http_api_service.h"

#include <zelk/core/record.h>

#include <cstring>

namespace {

// Indexed by the service's state value, so the order has to follow that enum.
constexpr const char* kStateNames[] = {"reset", "initialization", "disabled", "enabled", "connected", "internal error"};
constexpr const char* kPairingNames[] = {"unknown", "not paired", "paired"};

template <size_t N>
const char* name_of(const char* const (&names)[N], unsigned index) {
    // A value past the end reads as the first name, so an unexpected pairing value gives
    // "unknown".
    return index < N ? names[index] : names[0];
}

enum class BleOp { Enable, Disable, Status, Forget };

struct BleRoute {
    const char* path;
    const char* method;
    BleOp op;
    // Sent both when the command reports failure and when it is late.
    int failure_code;
    const char* failure;
};

constexpr BleRoute kRoutes[] = {
    {"enable", "POST", BleOp::Enable, 404, "Unable to start BLE"},
    {"disable", "POST", BleOp::Disable, 404, "Unable to stop BLE"},
    {"status", "GET", BleOp::Status, 400, "Bad Request"},
    {"pairing", "DELETE", BleOp::Forget, 503, "Unable to remove pairing"},
};

// run() writes `done_` and `status_`, and answer() reads them afterwards. answer_late() uses the
// route alone, as the command may still be running then.
class BleCall : public HttpDeferredCall {
public:
    explicit BleCall(const BleRoute& route) : route_(route) {}

    void run() override {
        Ble* ble = static_cast<Ble*>(zelk_record_open(RECORD_BLE));
        switch(route_.op) {
        case BleOp::Enable: done_ = ble_start(ble); break;
        case BleOp::Disable: done_ = ble_stop(ble); break;
        case BleOp::Status: done_ = ble_get_status(ble, &status_); break;
        case BleOp::Forget: done_ = ble_forget(ble); break;
        }
        zelk_record_close(RECORD_BLE);
    }

    void answer(struct mg_connection* connection) override {
        if(!done_) {
            answer_late(connection);
        } else if(route_.op != BleOp::Status) {
            http_reply_ok(connection);
        } else {
            ZelkString* out = zelk_string_alloc();
            if(http_api_ble_status_json(out, &status_)) {
                zelk_string_push_back(out, '\n');
                http_reply_json(connection, 200, zelk_string_get_cstr(out));
            } else {
                http_reply_error(connection, 400, zelk_string_get_cstr(out));
            }
            zelk_string_free(out);
        }
    }

    void answer_late(struct mg_connection* connection) override {
        http_reply_error(connection, route_.failure_code, route_.failure);
    }

private:
    // A reference is enough: the rows are in kRoutes, which lasts as long as the program.
    const BleRoute& route_;
    bool done_ = false;
    BleStatus status_ = {};
};

}  // namespace

bool http_api_ble_status_json(ZelkString* out, const BleStatus* status) {
    // The error state yields bare text, not JSON, for the caller's error reply.
    if(status->state == BleServiceStateError) {
        zelk_string_set_str(out, name_of(kStateNames, status->state));
        return false;
    }
    zelk_string_printf(out, "{\"state\":\"%s\"", name_of(kStateNames, status->state));
    if(status->state == BleServiceStateConnected) {
        const char* address = status->remote_device_address;
        // The address may fill its array with no terminator, so the search is bounded and the full
        // array size is then the length.
        const void* end = memchr(address, '\0', sizeof(status->remote_device_address));
        const size_t length =
            end ? (size_t)(static_cast<const char*>(end) - address) : sizeof(status->remote_device_address);
        zelk_string_cat_str(out, ",\"address\":\"");
        http_json_escape_append(out, address, length);
        zelk_string_push_back(out, '"');
    }
    zelk_string_cat_printf(out, ",\"pairing\":\"%s\"}", name_of(kPairingNames, status->pairing));
    return true;
}

bool http_api_ble_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message, void*) {
    for(const BleRoute& route : kRoutes) {
        if(!zelk_string_equal_str(path, route.path) || !http_method_is(message, route.method)) continue;
        // This handle just tests that the record can be had and is gone after the condition; run()
        // opens its own.
        if(Service<Ble>(RECORD_BLE).get() == nullptr) {
            http_reply_error(connection, 503, "BLE service not available");
        } else if(!http_api_defer(connection, new BleCall(route), kHttpBleCommandDeadlineMs)) {
            http_reply_error(connection, 503, "BLE service busy");
        }
        return true;
    }
    return false;
}
