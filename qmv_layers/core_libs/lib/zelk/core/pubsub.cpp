/*
 * Keeps a hub's subscribers in a singly linked list guarded by the hub's mutex. Subscribing
 * allocates a node and links it at the head; the node's address is the handle that unsubscribing
 * later looks up, unlinks and frees. Publishing walks the same list and keeps the lock across the
 * callbacks, so a node cannot be unlinked while its callback runs.
 */
#include "pubsub.h"

#include "base.h"
#include "check.h"
#include "mutex.h"

#include <cstdlib>

struct ZelkPubSubSubscription {
    ZelkPubSubCallback callback;
    void* callback_context;
    ZelkPubSubSubscription* next;
};

struct ZelkPubSub {
    ZelkPubSubSubscription* head;  // newest first
    ZelkMutex* mutex;
};

ZelkPubSub* zelk_pubsub_alloc() {
    auto* pubsub = static_cast<ZelkPubSub*>(calloc(1, sizeof(ZelkPubSub)));
    pubsub->mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
    return pubsub;
}

void zelk_pubsub_free(ZelkPubSub* pubsub) {
    zelk_check(pubsub);
    // Read without the lock: no other task may still be using the hub when it is freed.
    zelk_check(pubsub->head == nullptr);
    zelk_mutex_free(pubsub->mutex);
    free(pubsub);
}

ZelkPubSubSubscription* zelk_pubsub_subscribe(ZelkPubSub* pubsub, ZelkPubSubCallback callback, void* callback_context) {
    zelk_check(pubsub);
    zelk_check(callback);
    auto* subscription = static_cast<ZelkPubSubSubscription*>(malloc(sizeof(ZelkPubSubSubscription)));
    subscription->callback = callback;
    subscription->callback_context = callback_context;
    ZelkMutexLock lock(pubsub->mutex);
    subscription->next = pubsub->head;
    pubsub->head = subscription;
    return subscription;
}

void zelk_pubsub_unsubscribe(ZelkPubSub* pubsub, ZelkPubSubSubscription* subscription) {
    zelk_check(pubsub);
    zelk_check(subscription);
    bool found = false;
    {
        ZelkMutexLock lock(pubsub->mutex);
        // `link` points at the pointer that leads to the current node, either `head` or a `next`
        // field, so removing the first node needs no special case.
        for(ZelkPubSubSubscription** link = &pubsub->head; *link; link = &(*link)->next) {
            if(*link == subscription) {
                *link = subscription->next;
                found = true;
                break;
            }
        }
    }
    // Raised outside the lock, so the crash report can still log through a
    // handler that publishes on this hub.
    zelk_check(found);
    free(subscription);
}

void zelk_pubsub_publish(ZelkPubSub* pubsub, void* message) {
    zelk_check(pubsub);
    ZelkMutexLock lock(pubsub->mutex);
    for(ZelkPubSubSubscription* item = pubsub->head; item; item = item->next) {
        item->callback(message, item->callback_context);
    }
}
