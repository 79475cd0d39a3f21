// Records, hubs and observable states as services and their clients see
// them: opens that wait for the owner, holder counts, the order in which hub
// subscribers are called and the call a state subscriber gets at once.
#include "runtime_test_support.h"

#include <zelk/core/kernel.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/record.h>
#include <zelk/core/state.h>
#include <zelk/core/thread.h>

#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Shares one runtime between the tests, started once before the first of them. The record registry
// outlives a single test, so each test that creates a record uses its own name and destroys the
// record before it ends.
class Records : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
};

int s_loader_object;

// The owner waits until the client is blocked inside its open, samples the state of the record and
// then creates it. Later the owner closes the record in place of the client, which works because a
// hold is a plain count and is not tied to the thread that opened.
TEST_F(Records, OpenBeforeCreateWaitsUntilTheOwnerCreatesIt) {
    // The task bodies capture nothing, so results leave them through static locals and are checked
    // after the owner task has run. Statics keep their value if the test is repeated in one
    // process, hence the reset of opened below.
    static void* opened;
    static bool returned_early, client_waited, existed_while_waiting, exists_after, returned_in_create;
    static bool destroyed_while_held, destroyed_after_close;
    opened = nullptr;
    kernel_test::run_in_task(
        [] {
            // Volatile because the client task writes it while the owner reads it, and each sample
            // must fetch the current value.
            static volatile bool open_returned;
            open_returned = false;
            ZelkThread* client = zelk_thread_alloc_ex(
                "client", 1024,
                [](void*) -> int32_t {
                    opened = zelk_record_open("loader");
                    open_returned = true;
                    return 0;
                },
                nullptr);
            // The client runs above the owner: it reaches the open first.
            zelk_thread_set_priority(client, ZelkThreadPriorityHigh);
            zelk_thread_start(client);
            // Without this wait, a false open_returned could simply mean that the client had not
            // run yet.
            client_waited = kernel_test::wait_until_blocked(static_cast<KernTaskHandle>(zelk_thread_get_id(client)));
            returned_early = open_returned;
            existed_while_waiting = zelk_record_exists("loader");
            // A waiting open already holds the record.
            destroyed_while_held = zelk_record_destroy("loader");

            zelk_record_create("loader", &s_loader_object);
            // The client runs above the owner: woken by the create itself, it
            // has returned from its open before the create returns here; a
            // later poll would let it run only once the owner waits below.
            returned_in_create = open_returned;
            zelk_thread_join(client);
            zelk_thread_free(client);
            exists_after = zelk_record_exists("loader");

            // Balances the open made by the client, which has ended without closing. The count
            // drops from 1 to 0 and the destroy below can succeed.
            zelk_record_close("loader");
            destroyed_after_close = zelk_record_destroy("loader");
        },
        16, 1024, "owner");
    EXPECT_TRUE(client_waited);
    EXPECT_FALSE(returned_early);
    EXPECT_FALSE(existed_while_waiting);
    EXPECT_FALSE(destroyed_while_held);
    EXPECT_EQ(opened, &s_loader_object);
    EXPECT_TRUE(returned_in_create);
    EXPECT_TRUE(exists_after);
    EXPECT_TRUE(destroyed_after_close);
}

// The holder count is 0 after the create, 2 after two opens, 1 after the first close and 0 after
// the second. Destroy is refused at 2 and at 1 and works at 0, so creating a record does not
// itself count as holding it.
TEST_F(Records, HolderCountDecidesWhetherDestroyWorks) {
    static bool exists_before, destroy_held, destroy_one_left, destroy_free, exists_after, recreated;
    static void* first_open;
    static void* reopened;
    static int object_a, object_b;
    kernel_test::run_in_task([] {
        exists_before = zelk_record_exists("kivo_app");
        zelk_record_create("kivo_app", &object_a);
        first_open = zelk_record_open("kivo_app");
        // The result is dropped because this open is here just to raise the count to 2.
        zelk_record_open("kivo_app");
        destroy_held = zelk_record_destroy("kivo_app");
        zelk_record_close("kivo_app");
        destroy_one_left = zelk_record_destroy("kivo_app");
        zelk_record_close("kivo_app");
        destroy_free = zelk_record_destroy("kivo_app");
        exists_after = zelk_record_exists("kivo_app");
        // The application publishes it again on its next start.
        zelk_record_create("kivo_app", &object_b);
        // Has to give object_b. A destroy that left the old entry behind would show up here as
        // object_a.
        reopened = zelk_record_open("kivo_app");
        zelk_record_close("kivo_app");
        recreated = zelk_record_destroy("kivo_app");
    });
    EXPECT_FALSE(exists_before);
    EXPECT_EQ(first_open, &object_a);
    EXPECT_FALSE(destroy_held);
    EXPECT_FALSE(destroy_one_left);
    EXPECT_TRUE(destroy_free);
    EXPECT_FALSE(exists_after);
    EXPECT_EQ(reopened, &object_b);
    EXPECT_TRUE(recreated);
}

// A failed try-open returns null where a plain open would wait, and it leaves no hold behind:
// after the null result, one successful try-open and one close are enough for the destroy to work.
TEST_F(Records, TryOpenTakesOnlyACreatedRecordAndHoldsIt) {
    static void* before;
    static void* taken;
    static bool destroy_held, destroy_free;
    static void* after;
    static int object;
    kernel_test::run_in_task([] {
        before = zelk_record_try_open("canvas_try");
        zelk_record_create("canvas_try", &object);
        taken = zelk_record_try_open("canvas_try");
        destroy_held = zelk_record_destroy("canvas_try");
        zelk_record_close("canvas_try");
        destroy_free = zelk_record_destroy("canvas_try");
        after = zelk_record_try_open("canvas_try");
    });
    EXPECT_EQ(before, nullptr);
    EXPECT_EQ(taken, &object);
    EXPECT_FALSE(destroy_held);
    EXPECT_TRUE(destroy_free);
    EXPECT_EQ(after, nullptr);
}

TEST_F(Records, NamesAreComparedAsText) {
    static void* opened;
    static int object;
    kernel_test::run_in_task([] {
        char name[] = "storage";
        zelk_record_create(name, &object);
        name[0] = 'X';  // the registry keeps its own copy
        // This name is assembled at run time, so its address differs from that of the array above
        // and only the characters can match. A mismatch would leave the open waiting instead of
        // returning null.
        opened = zelk_record_open(std::string("stor").append("age").c_str());
        zelk_record_close("storage");
        zelk_record_destroy("storage");
    });
    EXPECT_EQ(opened, &object);
}

// Hubs -----------------------------------------------------------------------

std::vector<std::string> s_calls;

// Packs subscriber, message and running task into one entry. "C:m1@publisher" means that
// subscriber C got m1 on the task named publisher, and the position in the vector gives the order
// of the calls.
void hub_callback(const void* message, void* context) {
    s_calls.push_back(std::string(static_cast<const char*>(context)) + ":" + static_cast<const char*>(message) + "@" +
                      kern_task_name(kern_task_current()));
}

// The log is copied and cleared after a publish, so a snapshot holds the calls of that one
// message.
TEST_F(Records, HubCallsTheNewestSubscriberFirstOnThePublishersThread) {
    static std::vector<std::string> after_two, after_unsubscribe, after_all_gone;
    s_calls.clear();
    kernel_test::run_in_task(
        [] {
            ZelkPubSub* hub = zelk_pubsub_alloc();
            // The casts drop const from the literals to fit the parameter type; the callback only
            // reads them.
            ZelkPubSubSubscription* a = zelk_pubsub_subscribe(hub, hub_callback, (void*)"A");
            ZelkPubSubSubscription* b = zelk_pubsub_subscribe(hub, hub_callback, (void*)"B");
            ZelkPubSubSubscription* c = zelk_pubsub_subscribe(hub, hub_callback, (void*)"C");
            zelk_pubsub_publish(hub, (void*)"m1");
            after_two = s_calls;
            s_calls.clear();
            // Taking out the middle subscriber must leave the other two reachable and in their
            // order, so m2 goes to C and then A.
            zelk_pubsub_unsubscribe(hub, b);
            zelk_pubsub_publish(hub, (void*)"m2");
            after_unsubscribe = s_calls;
            s_calls.clear();
            zelk_pubsub_unsubscribe(hub, c);
            zelk_pubsub_unsubscribe(hub, a);
            // Publishing to a hub without subscribers is allowed and adds nothing to the log.
            zelk_pubsub_publish(hub, (void*)"m3");
            after_all_gone = s_calls;
            zelk_pubsub_free(hub);
        },
        16, 1024, "publisher");
    EXPECT_EQ(after_two, (std::vector<std::string>{"C:m1@publisher", "B:m1@publisher", "A:m1@publisher"}));
    EXPECT_EQ(after_unsubscribe, (std::vector<std::string>{"C:m2@publisher", "A:m2@publisher"}));
    EXPECT_TRUE(after_all_gone.empty());
}

// States ---------------------------------------------------------------------

struct Seen {
    std::vector<std::string> calls;
};
Seen s_seen;

// Reads the value as a uint32_t, so it suits only states allocated with that size. Context Z and
// value 7 give "Z=7".
void state_callback(const void* value, void* context) {
    s_seen.calls.push_back(std::string(static_cast<const char*>(context)) + "=" +
                           std::to_string(*static_cast<const uint32_t*>(value)));
}

// State subscribers are called oldest first, Z before A, which is the reverse of the order a hub
// uses.
TEST_F(Records, StateSubscriberIsCalledAtOnceThenOnEveryChangeInOrder) {
    static std::vector<std::string> at_subscribe, on_set, on_release, after_unsubscribe;
    static uint32_t got;
    s_seen.calls.clear();
    kernel_test::run_in_task([] {
        ZelkState* state = zelk_state_alloc(sizeof(uint32_t));
        ZelkStateSub* zero = zelk_state_subscribe(state, state_callback, (void*)"Z");
        uint32_t five = 5;
        zelk_state_set(state, &five);
        // Throws away Z=0 from subscribing and Z=5 from the set, so that the next snapshot shows
        // just what A's arrival causes.
        s_seen.calls.clear();

        ZelkStateSub* a = zelk_state_subscribe(state, state_callback, (void*)"A");
        // Holds A=5 alone: a new subscriber gets the current value, and Z is not called again for
        // it.
        at_subscribe = s_seen.calls;
        s_seen.calls.clear();

        uint32_t seven = 7;
        zelk_state_set(state, &seven);
        on_set = s_seen.calls;
        s_seen.calls.clear();

        // Acquire gives a pointer to the stored value for editing in place, and the release is
        // what notifies. The 7 set above becomes 8, so both subscribers and the later get see 8.
        auto* value = static_cast<uint32_t*>(zelk_state_acquire(state));
        *value += 1;
        zelk_state_release(state);
        on_release = s_seen.calls;
        s_seen.calls.clear();
        zelk_state_get(state, &got);

        zelk_state_unsubscribe(zero);
        // The value goes from 8 back to 5, and only A is still there to hear of it.
        zelk_state_set(state, &five);
        after_unsubscribe = s_seen.calls;
        // The last subscription is removed before the state it belongs to is freed.
        zelk_state_unsubscribe(a);
        zelk_state_free(state);
    });
    EXPECT_EQ(at_subscribe, std::vector<std::string>{"A=5"});
    EXPECT_EQ(on_set, (std::vector<std::string>{"Z=7", "A=7"}));
    EXPECT_EQ(on_release, (std::vector<std::string>{"Z=8", "A=8"}));
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(after_unsubscribe, std::vector<std::string>{"A=5"});
}

// Nothing is set before subscribing, so the immediate call exposes the initial contents: S=0 shows
// that the allocation hands out zeroed storage.
TEST_F(Records, NewStateStartsAtZero) {
    static std::vector<std::string> calls;
    s_seen.calls.clear();
    kernel_test::run_in_task([] {
        ZelkState* state = zelk_state_alloc(sizeof(uint32_t));
        ZelkStateSub* sub = zelk_state_subscribe(state, state_callback, (void*)"S");
        calls = s_seen.calls;
        zelk_state_unsubscribe(sub);
        zelk_state_free(state);
    });
    EXPECT_EQ(calls, std::vector<std::string>{"S=0"});
}

}  // namespace
