// The drawing widget tests' main: the storage service on a fresh card, the real-time clock, the
// Lottie service on its thread, then every test in the GUI's thread.
#include <chip/models.h>
#include <lottie_service_i.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/kernel.h>
#include <zelk/core/thread.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk_hal_rtc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "drawing_test_env.h"
#include "gui_thread_tests.h"
#include "kernel_test_support.h"
#include "lottie_fixtures.h"

#include <kernel/host.h>
#include <zelk/core/memmgr.h>

Storage* g_storage;

// A fixture that cannot be opened comes back as an empty string, since the stream's state is not
// checked here.
std::string DrawingTest::fixture(const char* name) {
    KernHostHeapScope host_heap;
    std::ifstream in(std::string(WIDGET_FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// Set by the Lottie thread and polled by the main task, hence atomic; null means the service is
// not up yet.
std::atomic<LottieService*> s_lottie{nullptr};

int32_t lottie_body(void*) {
    LottieService* service = lottie_service_alloc();
    zelk_record_create(RECORD_LOTTIE, service);
    // Stored only after the record exists, so whoever sees a non-null pointer can also open the
    // record.
    s_lottie = service;
    zelk_event_loop_run(service->event_loop);
    zelk_record_destroy(RECORD_LOTTIE);
    lottie_service_free(service);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A writable array, because mkdtemp replaces the X's in place.
    char folder[] = "/tmp/widgets-test-XXXXXX";
    chip_set_state_folder(mkdtemp(folder));
    g_storage = storage_test::start();
    // Static so that the captureless lambda can reach it; it stays 1, a failing exit code, if the
    // setup returns before the tests run.
    static int result = 1;
    kernel_test::run_in_task([] {
        zelk_log_add_handler(
            {[](const uint8_t* data, size_t size, void*) { kern_console_write(data, size); }, nullptr});
        zelk_record_create(RECORD_STORAGE, g_storage);
        zelk_hal_rtc_init_early();
        zelk_hal_rtc_init();
        if(!lottie_fixtures::put_on_card(g_storage)) return;
        ZelkThread* lottie = zelk_thread_alloc_ex("LottieSrv", 32768, lottie_body, nullptr);
        zelk_thread_set_appid(lottie, "lottie");
        zelk_thread_start(lottie);
        while(!s_lottie.load()) zelk_delay_ms(1);
        result = gui_thread_run_all_tests();
        // Ends the run call in lottie_body, which then destroys its record and frees the service;
        // the pointer must not be used after this. The join waits for that cleanup before the
        // storage record goes.
        zelk_event_loop_stop(s_lottie.load()->event_loop);
        zelk_thread_join(lottie);
        zelk_thread_free(lottie);
        zelk_record_destroy(RECORD_STORAGE);
    });
    storage_test::stop();
    return result;
}
