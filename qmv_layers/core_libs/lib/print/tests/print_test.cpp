// The standard library's character I/O on a firmware thread goes to that
// thread's standard output and input.
#include "runtime_test_support.h"

#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Keeps one entry per callback call, so the test can check how the output was grouped as well as
// its text.
struct Capture {
    std::vector<std::string> calls;
};

void sink(const char* data, size_t size, void* context) {
    static_cast<Capture*>(context)->calls.emplace_back(data, size);
}

// Advances the caller's text pointer, so the next read goes on where this one stopped; at the
// terminator it returns 0.
size_t source(char* buffer, size_t size, uint32_t, void* context) {
    auto* text = static_cast<const char**>(context);
    size_t n = 0;
    while(n < size && **text) buffer[n++] = *(*text)++;
    return n;
}

struct Result {
    Capture capture;
    int puts_result = 0;
    int got[3] = {};
};

int32_t body(void* context) {
    auto* r = static_cast<Result*>(context);
    zelk_thread_set_stdout_callback(sink, &r->capture);
    static const char* input = "yz";
    zelk_thread_set_stdin_callback(source, &input);
    printf("%d-%s", 5, "x");
    r->puts_result = puts("ok");
    putchar('!');
    // The '!' has no line feed after it, so it is flushed while the sink is still set.
    fflush(stdout);
    r->got[0] = getchar();
    r->got[1] = fgetc(stdin);
    r->got[2] = fgetc(stdin);  // the source is dry: nothing read
    zelk_thread_set_stdout_callback(nullptr, nullptr);
    return 0;
}

TEST(PrintRouting, CharacterOutputAndInputUseTheThreadsStreams) {
    runtime_test::start();
    // Static, so the lambda below can use it without a capture.
    static Result result;
    kernel_test::run_in_task([] {
        ZelkThread* thread = zelk_thread_alloc_ex("printer", 2048, body, &result);
        zelk_thread_start(thread);
        // The join comes before the checks, so the thread has finished writing its results.
        zelk_thread_join(thread);
        zelk_thread_free(thread);
    });
    std::string all;
    for(const auto& c : result.capture.calls) all += c;
    EXPECT_EQ(all, "5-xok\n!");
    // Held until the line feed, then flushed: the partial line and the feed.
    ASSERT_GE(result.capture.calls.size(), 2u);
    EXPECT_EQ(result.capture.calls[0], "5-xok");
    EXPECT_EQ(result.capture.calls[1], "\n");
    // Two characters plus the added line feed.
    EXPECT_EQ(result.puts_result, 3);
    EXPECT_EQ(result.got[0], 'y');
    EXPECT_EQ(result.got[1], 'z');
    // A read of 0 bytes comes back from fgetc as -1.
    EXPECT_EQ(result.got[2], -1);
}

}  // namespace
