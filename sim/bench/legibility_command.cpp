// The bench's "legibility front|back [TEXT|TEXT...]": the graphics library's legibility check
// (lib/lvgl/legibility) over the object tree of one display of the running device, as the golden
// frames' tests run it, one line per finding. TEXT|TEXT... (the rest of the line, split at "|")
// lists the texts that the scene scrolls, marquees or clips on purpose; "\n" in one stands for a
// line break, as in the findings.
//
// An object of the firmware executable: it runs the check in a kernel task of its own under the
// library's lock (the GUI lock), as any firmware thread that reads the widgets does.
#include <bench/bench.h>

#include <legibility.h>
#include <lvgl.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Job {
    int32_t width;
    int32_t height;
    std::vector<std::string> on_purpose;
    std::vector<std::string> findings;
    bool found = false;
    std::atomic<bool> done{false};
    KernStaticTask tcb;
};

void collect(const char* finding, void* context) {
    KernHostHeapScope host_heap;
    static_cast<Job*>(context)->findings.push_back(finding);
}

void job_main(void* raw) {
    Job* job = static_cast<Job*>(raw);
    if(lv_is_initialized()) {
        lv_lock();
        for(lv_display_t* d = lv_display_get_next(nullptr); d; d = lv_display_get_next(d)) {
            if(lv_display_get_horizontal_resolution(d) != job->width ||
               lv_display_get_vertical_resolution(d) != job->height)
                continue;
            std::vector<const char*> texts;
            {
                KernHostHeapScope host_heap;
                for(const std::string& t : job->on_purpose) texts.push_back(t.c_str());
            }
            legibility_check(d, texts.data(), uint32_t(texts.size()), collect, job);
            job->found = true;
            break;
        }
        lv_unlock();
    }
    job->done = true;
    kern_task_delete(nullptr);
}

void legibility(const std::vector<std::string>& args, bench::Reply& r) {
    if(args.empty() || (args[0] != "front" && args[0] != "back")) {
        r.fail("usage: legibility front|back [TEXT|TEXT...]");
        return;
    }
    // Task memory stays with the process: the kernel may still be switching away from the task
    // when the reply goes out.
    Job* job = new Job();
    const bool front = args[0] == "front";
    job->width = front ? 72 : 160;
    job->height = front ? 16 : 80;
    std::string rest;
    for(size_t i = 1; i < args.size(); ++i) rest += (i > 1 ? " " : "") + args[i];
    for(size_t start = 0; !rest.empty() && start <= rest.size();) {
        size_t end = rest.find('|', start);
        if(end == std::string::npos) end = rest.size();
        // "\n" in a text stands for its line break (a bench line holds none).
        std::string text;
        for(size_t i = start; i < end; ++i) {
            const bool line_break = rest[i] == '\\' && i + 1 < end && rest[i + 1] == 'n';
            text += line_break ? '\n' : rest[i];
            i += line_break;
        }
        job->on_purpose.push_back(text);
        start = end + 1;
    }
    kern_task_create_static(job_main, "BenchLegible", 4096, job, 16, nullptr, &job->tcb);
    while(!job->done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if(!job->found) {
        r.fail("no " + args[0] + " display yet");
        return;
    }
    for(const std::string& f : job->findings) r.line(f);
    r.line(std::to_string(job->findings.size()) + " findings");
}

// Before the bench answers (see bench::register_command).
__attribute__((constructor(205))) void register_commands() {
    bench::register_command("legibility",
                            "legibility front|back [TEXT|TEXT...]: the legibility check over the display's objects, "
                            "one line per finding; the texts are those the scene scrolls or clips on purpose",
                            legibility);
}

}  // namespace
