/*
 * Wraps the Wi-Fi service in a small handle that holds its record open and at most one state
 * subscription. The getters keep no cache: each fetches a fresh copy of the service's info and
 * picks or formats one part of it. Changes travel the other way, from the service's state through
 * the subscription to the stored callback, which gets no value and leaves its receiver to read
 * again.
 */
#include "wifi_model.h"

#include <zelk/core/check.h>
#include <zelk/core/record.h>

#include <cstring>

struct WifiModel {
    Wifi* wifi;
    ZelkStateSub* state_sub;
    WifiModelStateCallback callback;
    void* context;
};

namespace {

WifiModel* checked(WifiModel* model) {
    zelk_check(model);
    return model;
}

// Two getters in a row take two snapshots, which may come from different moments.
WifiInfo info_of(WifiModel* model) {
    WifiInfo info{};
    wifi_get_info(checked(model)->wifi, &info);
    return info;
}

// callback needs no null check: a subscription exists only while one is set.
void state_changed(const void*, void* context) {
    auto* model = static_cast<WifiModel*>(context);
    model->callback(model->context);
}

}  // namespace

WifiModelState wifi_model_state_of(WifiState state) {
    switch(state) {
    case WifiStateDisconnected: return WifiModelStateNotConfigured;
    case WifiStateConnected: return WifiModelStateConnected;
    // A state added to the service later would read as offline too.
    default: return WifiModelStateDisconnected;
    }
}

void wifi_model_format_ip(const WifiIpConfig* config, ZelkString* out) {
    zelk_check(config && out);
    if(config->type == WifiIpTypeV6) {
        zelk_string_set_str(out, "IP v6");
        return;
    }
    const uint8_t* b = config->ip4.address.bytes;
    // The bytes are unsigned and widen to int, so %d prints 0 to 255; a type other than V6 lands
    // here.
    zelk_string_printf(out, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

WifiModel* wifi_model_alloc() {
    auto* model = new WifiModel{};
    model->wifi = static_cast<Wifi*>(zelk_record_open(RECORD_WIFI));
    return model;
}

void wifi_model_free(WifiModel* model) {
    // Unsubscribes first, because the subscription holds a pointer to the model.
    wifi_model_set_state_callback(checked(model), nullptr, nullptr);
    zelk_record_close(RECORD_WIFI);
    delete model;
}

WifiModelState wifi_model_get_state(WifiModel* model) { return wifi_model_state_of(info_of(model).state); }

void wifi_model_get_ssid(WifiModel* model, ZelkString* out) {
    zelk_check(out);
    const WifiInfo info = info_of(model);
    // The field need not hold a terminator when full.
    char ssid[WIFI_SSID_SIZE + 1] = {};
    memcpy(ssid, info.ssid, WIFI_SSID_SIZE);
    zelk_string_set_str(out, ssid);
}

void wifi_model_get_ip(WifiModel* model, ZelkString* out) {
    const WifiInfo info = info_of(model);
    wifi_model_format_ip(&info.ip_config, out);
}

void wifi_model_set_state_callback(WifiModel* model, WifiModelStateCallback callback, void* context) {
    checked(model);
    // The service calls the subscriber on its own thread: the fields change only while no
    // subscription can read them.
    if(model->state_sub) {
        zelk_state_unsubscribe(model->state_sub);
        model->state_sub = nullptr;
    }
    model->callback = callback;
    model->context = context;
    if(callback) model->state_sub = zelk_state_subscribe(wifi_get_state(model->wifi), state_changed, model);
}

WifiStatus wifi_model_forget(WifiModel* model) { return wifi_disconnect(checked(model)->wifi); }
