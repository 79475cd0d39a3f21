// The animated image tests' main: a storage service on a fresh card, then every test in the GUI's
// thread.
#include <zelk/core/log.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/record.h>

#include "anim_test_env.h"
#include "gui_thread_tests.h"
#include "kernel_test_support.h"

Storage* g_storage;
std::atomic<int> g_file_closes{0};

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    g_storage = storage_test::start();
    static int result = 1;
    kernel_test::run_in_task([] {
        zelk_log_add_handler(
            {[](const uint8_t* data, size_t size, void*) { kern_console_write(data, size); }, nullptr});
        zelk_record_create(RECORD_STORAGE, g_storage);
        ZelkPubSubSubscription* closes = zelk_pubsub_subscribe(
            storage_get_pubsub(g_storage),
            [](const void* message, void*) {
                if(static_cast<const StorageEvent*>(message)->type == StorageEventTypeFileClose) g_file_closes++;
            },
            nullptr);
        result = gui_thread_run_all_tests();
        // The service frees its hub and leaves only when nobody is subscribed or holds the record.
        zelk_pubsub_unsubscribe(storage_get_pubsub(g_storage), closes);
        zelk_record_destroy(RECORD_STORAGE);
    });
    storage_test::stop();
    return result;
}
