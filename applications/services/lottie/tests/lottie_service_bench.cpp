// Not a test: the Lottie service's time per frame (its update: the frame
// rule, the cleared draw through the renderer, the callback) beside
// rlottie's own render of the same frames called directly, in the same run
// and on the same kind of thread, for a 72x16 and a 160x80 document.
//
//   lottie_service_bench [FRAMES]
#include "lottie_fixtures.h"
#include "lottie_service_i.h"
#include "storage_test_support.h"

#include <zelk/core/kernel.h>
#include <zelk/core/thread.h>

#include <rlottie.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<LottieService*> s_service{nullptr};

int32_t service_body(void*) {
    LottieService* service = lottie_service_alloc();
    s_service = service;
    zelk_event_loop_run(service->event_loop);
    lottie_service_free(service);
    return 0;
}

struct Frames {
    LottieServiceTask* task = nullptr;
    std::vector<size_t> drawn;  // frame numbers, in order
};

void note_frame(const void*, void* context) {
    auto* f = static_cast<Frames*>(context);
    f->drawn.push_back(size_t(std::lround(f->task->current_frame)));
}

double us_per_frame(Clock::duration d, size_t frames) {
    return std::chrono::duration<double, std::micro>(d).count() / double(frames);
}

void bench(const char* file, size_t frames) {
    // The service's update, on a task that is not started: only this
    // thread touches it. Each update is made to find one timer period
    // passed, as when its timer fires, so every update draws the next frame
    // (rlottie skips a frame it has just drawn).
    Frames seen;
    seen.drawn.reserve(frames);
    seen.task = lottie_service_task_alloc(s_service.load(), note_frame, &seen);
    if(!lottie_service_task_set_source(seen.task, lottie_fixtures::card_path(file).c_str())) {
        printf("%s: cannot be loaded\n", file);
        return;
    }
    LottieServiceTaskInfo info;
    lottie_service_task_get_info(seen.task, &info);
    const uint32_t period = lottie_service_timer_period(seen.task->fps);
    Clock::time_point start = Clock::now();
    for(size_t i = 0; i < frames; ++i) {
        seen.task->last_frame_time = zelk_get_tick() - period;
        lottie_service_task_update(seen.task);
    }
    Clock::duration service = Clock::now() - start;
    lottie_service_task_free(seen.task);

    // rlottie alone on the same frames, into a buffer of the same size.
    std::unique_ptr<rlottie::Animation> animation =
        rlottie::Animation::loadFromData(lottie_fixtures::host_bytes(file), std::string(), std::string(), false);
    std::vector<uint32_t> buffer(size_t(info.canvas_width) * info.canvas_height);
    rlottie::Surface surface(buffer.data(), size_t(info.canvas_width), size_t(info.canvas_height),
                             size_t(info.canvas_width) * 4);
    start = Clock::now();
    for(size_t frame : seen.drawn) animation->renderSync(frame, surface);
    Clock::duration direct = Clock::now() - start;

    double s = us_per_frame(service, frames);
    double d = us_per_frame(direct, seen.drawn.size());
    printf("%-18s %3dx%-3d  service %8.1f us/frame   rlottie %8.1f us/frame   ratio %.2f   (%zu frames)\n", file,
           int(info.canvas_width), int(info.canvas_height), s, d, s / d, frames);
}

}  // namespace

int main(int argc, char** argv) {
    size_t frames = argc > 1 ? size_t(atol(argv[1])) : 600;
    Storage* storage = storage_test::start();
    storage_test::run_as("bench", [storage, frames] {
        if(!lottie_fixtures::put_on_card(storage)) {
            printf("cannot put the fixtures on the card\n");
            return;
        }
        ZelkThread* thread = zelk_thread_alloc_ex("LottieSrv", 32768, service_body, nullptr);
        zelk_thread_start(thread);
        while(!s_service.load()) zelk_delay_ms(1);
        for(int round = 0; round < 2; ++round) {
            // The first round warms rlottie's workers and caches up.
            if(round == 1) printf("Lottie frames (service update vs rlottie renderSync, same frames):\n");
            bench("slots_72x16.json", round ? frames : 20);
            bench("pulse_160x80.json", round ? frames : 20);
        }
        zelk_event_loop_stop(s_service.load()->event_loop);
        zelk_thread_join(thread);
        zelk_thread_free(thread);
    });
    storage_test::stop();
    return 0;
}
