// Publish/subscribe hub: a list of callbacks that the publisher calls
// synchronously on its own thread.
//
// Callbacks run under the hub's non-recursive mutex, newest subscription
// first: they must not publish on, subscribe to or unsubscribe from the same
// hub. They copy the message (it is only borrowed for the call) and post it
// to their own thread. Tasks only; misuse halts with a check failure.
#pragma once

typedef struct ZelkPubSub ZelkPubSub;
typedef struct ZelkPubSubSubscription ZelkPubSubSubscription;

typedef void (*ZelkPubSubCallback)(const void* message, void* context);

ZelkPubSub* zelk_pubsub_alloc();
// Every subscription must be gone first.
void zelk_pubsub_free(ZelkPubSub* pubsub);
ZelkPubSubSubscription* zelk_pubsub_subscribe(ZelkPubSub* pubsub, ZelkPubSubCallback callback, void* callback_context);
// A handle that is not subscribed to this hub is a check failure.
void zelk_pubsub_unsubscribe(ZelkPubSub* pubsub, ZelkPubSubSubscription* subscription);
void zelk_pubsub_publish(ZelkPubSub* pubsub, void* message);
