// The drawing route's start of the canvas through a real desktop and
// loader (the desktop tests' rig, whose tables hold no canvas): refused while
// the focus-timer application runs, a start that never brings the canvas
// answered within the bound instead of holding the web server for ever, and
// a canvas that publishes its record while the route waits taken.
#include "desktop_test_support.h"
#include "http_api/http_api_canvas.h"

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

namespace {

using desktop_test::DesktopTest;
using desktop_test::start_count;
using desktop_test::wait_until;

class CanvasStart : public DesktopTest {
protected:
    void start_on(uint8_t position, const char* name) {
        start_desktop(position);
        ASSERT_EQ(wait_starts(2).name, name);  // after "Power On"
        zelk_record_create(RECORD_LOADER, loader());
        zelk_record_create(RECORD_DESKTOP, desktop());
        published_ = true;
    }
    void TearDown() override {
        if(published_) {
            EXPECT_TRUE(zelk_record_destroy(RECORD_LOADER));
            EXPECT_TRUE(zelk_record_destroy(RECORD_DESKTOP));
        }
        DesktopTest::TearDown();
    }

private:
    bool published_ = false;
};

TEST_F(CanvasStart, RefusedWhileTheFocusTimerRuns) {
    start_on(InputSwitchPositionKivo, "Kivo");
    const size_t starts = start_count();
    CanvasApp* canvas = nullptr;
    EXPECT_EQ(http_api_canvas_open(&canvas), HttpCanvasStart::Busy);
    EXPECT_EQ(canvas, nullptr);
    // Nothing was asked of the desktop.
    EXPECT_FALSE(log()->has('D', "Desktop", "Starting application 'canvas' with no args"));
    EXPECT_EQ(start_count(), starts);
}

TEST_F(CanvasStart, ACanvasThatNeverComesEndsTheWaitAtItsBound) {
    start_on(InputSwitchPositionApps, "AppsMenu");
    CanvasApp* canvas = nullptr;
    const uint32_t begin = zelk_get_tick();
    EXPECT_EQ(http_api_canvas_open(&canvas), HttpCanvasStart::Failed);
    const uint32_t waited = zelk_get_tick() - begin;
    EXPECT_EQ(canvas, nullptr);
    // The desktop took the start and the loader found no canvas: "message"
    // came instead.
    EXPECT_TRUE(wait_until([] { return start_count() >= 3; }));
    EXPECT_EQ(desktop_test::starts()[2].name, "Message");
    EXPECT_GE(waited, kHttpApiCanvasStartWaitMs);
    EXPECT_LT(waited, kHttpApiCanvasStartWaitMs + 1000);
    EXPECT_TRUE(log()->has('W', "HttpCanvas", "The canvas did not start within 5000 ms"));
}

int s_canvas_stand_in;

// Publishes the record once the desktop has begun the start, as the canvas
// application does when it runs.
int32_t late_canvas(void*) {
    const size_t before = start_count();
    while(start_count() == before) zelk_delay_ms(1);
    zelk_delay_ms(200);
    zelk_record_create(RECORD_CANVAS, &s_canvas_stand_in);
    return 0;
}

TEST_F(CanvasStart, TheRecordPublishedDuringTheWaitIsTaken) {
    start_on(InputSwitchPositionApps, "AppsMenu");
    ZelkThread* thread = zelk_thread_alloc_ex("LateCanvas", 1024, late_canvas, nullptr);
    zelk_thread_start(thread);
    CanvasApp* canvas = nullptr;
    EXPECT_EQ(http_api_canvas_open(&canvas), HttpCanvasStart::Running);
    EXPECT_EQ(static_cast<void*>(canvas), &s_canvas_stand_in);
    // Held by the route until it closes it.
    EXPECT_FALSE(zelk_record_destroy(RECORD_CANVAS));
    zelk_record_close(RECORD_CANVAS);
    EXPECT_TRUE(zelk_record_destroy(RECORD_CANVAS));
    zelk_thread_join(thread);
    zelk_thread_free(thread);
}

}  // namespace
