/*
 * Wraps the cloud client in a small model: it turns the client's pubsub messages and the expiry of
 * one timer into calls of a single registered callback, and maps the client's status to three
 * states. model_on subscribes and makes the timer; account_model_free undoes both and closes the
 * record that the alloc functions opened. A PIN request starts the timer and the PIN's arrival
 * stops it. The callback and its context are shared between threads, so they are atomics; the
 * other fields are set once on creation.
 */
#include "account_model.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/record.h>

#include <atomic>
#include <cstring>

struct AccountModel {
    MqttClient* mqtt;
    ZelkPubSubSubscription* mqtt_event_sub;
    ZelkTimer* link_timeout_timer;
    // Read on the client's and the timer's threads, written on the application's.
    std::atomic<AccountModelEventCallback> callback;
    std::atomic<void*> context;
};

namespace {

AccountModel* checked(AccountModel* model) {
    zelk_check(model);
    return model;
}

// Without a callback the event is dropped; nothing is kept for one set later.
void call_back(AccountModel* model, AccountModelEvent event, const char* pin) {
    AccountModelEventCallback callback = model->callback.load();
    if(callback) callback(event, pin, model->context.load());
}

// On the client's thread.
void mqtt_event(const void* message, void* context) {
    auto* model = static_cast<AccountModel*>(context);
    const auto* event = static_cast<const MqttClientEvent*>(message);
    switch(event->type) {
    case MqttClientEventLinkPin:
        // A PIN answers the request, so its timeout ends here before the PIN is passed on.
        zelk_timer_stop(model->link_timeout_timer);
        call_back(model, AccountModelEventPinGot, event->link.pin);
        break;
    case MqttClientEventLinkDone: call_back(model, AccountModelEventLinkDone, nullptr); break;
    case MqttClientEventUnlinked: call_back(model, AccountModelEventUnlinked, nullptr); break;
    case MqttClientEventStatusChange: call_back(model, AccountModelEventStateChange, nullptr); break;
    }
}

// On the timer thread.
void link_timeout(void* context) {
    call_back(static_cast<AccountModel*>(context), AccountModelEventPinTimeout, nullptr);
}

AccountModel* model_on(MqttClient* mqtt) {
    auto* model = new AccountModel{};
    model->mqtt = mqtt;
    model->mqtt_event_sub = zelk_pubsub_subscribe(mqtt_client_get_pubsub(mqtt), mqtt_event, model);
    model->link_timeout_timer = zelk_timer_alloc(link_timeout, ZelkTimerTypeOnce, model);
    return model;
}

}  // namespace

AccountModel* account_model_alloc() { return model_on(static_cast<MqttClient*>(zelk_record_open(RECORD_MQTT))); }

AccountModel* account_model_try_alloc() {
    auto* mqtt = static_cast<MqttClient*>(zelk_record_try_open(RECORD_MQTT));
    return mqtt ? model_on(mqtt) : nullptr;
}

void account_model_free(AccountModel* model) {
    checked(model);
    zelk_timer_free(model->link_timeout_timer);
    model->callback.store(nullptr);
    model->context.store(nullptr);
    zelk_pubsub_unsubscribe(mqtt_client_get_pubsub(model->mqtt), model->mqtt_event_sub);
    zelk_record_close(RECORD_MQTT);
    delete model;
}

void account_model_set_event_callback(AccountModel* model, AccountModelEventCallback callback, void* context) {
    // The context goes in first: a thread that loads the new callback then also finds its context.
    checked(model)->context.store(context);
    model->callback.store(callback);
}

AccountModelState account_model_state_of(MqttClientStatus status) {
    switch(status) {
    case MqttClientStatusConnectedLinked: return AccountModelStateConnectedLinked;
    case MqttClientStatusConnectedNotLinked: return AccountModelStateConnectedNotLinked;
    // A client error counts as not connected, as does a status outside the list.
    case MqttClientStatusError:
    case MqttClientStatusNotConnected: break;
    }
    return AccountModelStateNotConnected;
}

AccountModelState account_model_get_state(AccountModel* model) {
    return account_model_state_of(mqtt_client_get_status(checked(model)->mqtt));
}

bool account_model_is_linked(AccountModel* model) { return mqtt_client_is_linked(checked(model)->mqtt); }

void account_model_get_email(AccountModel* model, ZelkString* email) {
    zelk_check(email);
    mqtt_client_get_session_info(checked(model)->mqtt, nullptr, email, nullptr);
}

void account_model_unlink(AccountModel* model) { mqtt_client_unlink(checked(model)->mqtt); }

void account_model_request_link_pin(AccountModel* model) {
    // Started before the request: a PIN that comes at once then finds a running timer to stop, not
    // one started after it that would still fire.
    zelk_timer_start(checked(model)->link_timeout_timer, zelk_ms_to_ticks(kAccountLinkPinTimeoutMs));
    // A refused request (not connected, or linked already) ends in the timeout.
    (void)mqtt_client_request_link_pin(model->mqtt);
}

void account_model_short_email(const char* email, ZelkString* out) {
    zelk_check(email && out);
    // Cleared before email is read, so email must not be the text of out itself.
    zelk_string_reset(out);
    const char* at = strchr(email, '@');
    if(!email[0] || !at) return;
    // The whole first character, also where it takes several bytes.
    size_t first = 1;
    while(email[first] && (static_cast<unsigned char>(email[first]) & 0xC0) == 0x80) first++;
    zelk_string_printf(out, "%.*s...%s", int(first), email, at);
}
