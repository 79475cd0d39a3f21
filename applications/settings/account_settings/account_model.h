// The account settings' view of the cloud client (record "MQTT"): its state, whether the device
// is linked, the linked account's e-mail, a link PIN on request (with a 3 s timeout) and
// unlinking; the client's events reach the model's callback.
//
// The model is made and used on the application's thread. Its callback runs on the MQTT
// client's thread or on the timer thread and must not wait (it posts to its own queue); a PIN
// is valid only during the call. A NULL model is a crash.
#pragma once

#include <mqtt_client.h>

#include <zelk/core/pubsub.h>
#include <zelk/core/timer.h>
#include <zelk/core/zelk_string.h>

#include <cstdint>

typedef enum : uint8_t {
    AccountModelStateNotConnected = 0,
    AccountModelStateConnectedNotLinked = 1,
    AccountModelStateConnectedLinked = 2,
} AccountModelState;

typedef enum : uint8_t {
    AccountModelEventStateChange = 0,
    AccountModelEventPinGot = 1,
    AccountModelEventPinTimeout = 2,
    AccountModelEventLinkDone = 3,
    AccountModelEventUnlinked = 4,
} AccountModelEvent;

// `pin` is the PIN for PinGot and NULL otherwise, valid only during the call.
typedef void (*AccountModelEventCallback)(AccountModelEvent event, const char* pin, void* context);

typedef struct AccountModel AccountModel;

// How long a PIN request may take before it counts as refused.
constexpr uint32_t kAccountLinkPinTimeoutMs = 3000;

// Opens "MQTT" (waiting for it), subscribes to its events and makes the timeout timer.
AccountModel* account_model_alloc();
// Like account_model_alloc, but NULL at once while the client has no record yet.
AccountModel* account_model_try_alloc();
void account_model_free(AccountModel* model);

void account_model_set_event_callback(AccountModel* model, AccountModelEventCallback callback, void* context);

AccountModelState account_model_get_state(AccountModel* model);
bool account_model_is_linked(AccountModel* model);
// The linked account's e-mail (empty when none); a NULL string is a crash.
void account_model_get_email(AccountModel* model, ZelkString* email);
void account_model_unlink(AccountModel* model);
// Asks the cloud for a PIN: PinGot follows, or PinTimeout after 3 s (a refused request too).
void account_model_request_link_pin(AccountModel* model);

// The client's status as the model's state.
AccountModelState account_model_state_of(MqttClientStatus status);
// The e-mail as the Linked screen shows it: its first character, "..." and the domain from the
// first "@" on ("a...@example.com"); empty when the e-mail is empty or holds no "@".
void account_model_short_email(const char* email, ZelkString* out);
