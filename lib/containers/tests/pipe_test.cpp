// Pipes: data in both directions with per-side sizes, short results once the
// other side is freed, both free orders, event-loop callbacks, standard
// input and output through a side, and copying up to a terminator. Pipe
// code runs inside kernel tasks; the test thread asserts afterwards.
#include "runtime_test_support.h"

#include "containers/pipe.h"

#include <zelk/core/event_loop.h>
#include <zelk/core/kernel.h>
#include <zelk/core/memmgr.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class Pipe : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
};

TEST_F(Pipe, CarriesBytesBothWaysWithEachSidesOwnBufferSize) {
    static size_t alice_room, bob_room, alice_waiting, bob_waiting;
    static std::string at_bob, at_alice;
    kernel_test::run_in_task([] {
        PipeSideBundle pipe = pipe_alloc_ex({16, 1}, {64, 1});
        // Alice writes into Bob's buffer (64) and Bob into Alice's (16).
        alice_room = pipe_spaces_available(pipe.alices_side);
        bob_room = pipe_spaces_available(pipe.bobs_side);
        pipe_send(pipe.alices_side, "hello bob", 9);
        pipe_send(pipe.bobs_side, "hi", 2);
        bob_waiting = pipe_bytes_available(pipe.bobs_side);
        alice_waiting = pipe_bytes_available(pipe.alices_side);
        char buffer[16] = {};
        at_bob.assign(buffer, pipe_receive(pipe.bobs_side, buffer, 9));
        at_alice.assign(buffer, pipe_receive(pipe.alices_side, buffer, 2));
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
    EXPECT_EQ(alice_room, 64u);
    EXPECT_EQ(bob_room, 16u);
    EXPECT_EQ(bob_waiting, 9u);
    EXPECT_EQ(alice_waiting, 2u);
    EXPECT_EQ(at_bob, "hello bob");
    EXPECT_EQ(at_alice, "hi");
}

// A writer thread that sends `count` bytes after `delay_ms`, then frees its
// side.
struct Writer {
    PipeSide* side;
    uint32_t delay_ms;
    size_t count;
};

int32_t write_then_free(void* context) {
    auto* writer = static_cast<Writer*>(context);
    zelk_delay_ms(writer->delay_ms);
    pipe_send(writer->side, "abcdefghij", writer->count);
    zelk_delay_ms(writer->delay_ms);
    pipe_free(writer->side);
    return 0;
}

TEST_F(Pipe, ReceiveReturnsWhatArrivedWithinOneStepOfTheOtherSideGoing) {
    static size_t received;
    static uint32_t waited;
    static PipeState state_after;
    kernel_test::run_in_task([] {
        PipeSideBundle pipe = pipe_alloc(32, 1);
        Writer writer{pipe.bobs_side, 20, 4};
        ZelkThread* thread = zelk_thread_alloc_ex("writer", 2048, write_then_free, &writer);
        const uint32_t start = zelk_get_tick();
        zelk_thread_start(thread);
        char buffer[10];
        received = pipe_receive(pipe.alices_side, buffer, sizeof(buffer));
        waited = zelk_get_tick() - start;
        zelk_thread_join(thread);
        zelk_thread_free(thread);
        state_after = pipe_state(pipe.alices_side);
        pipe_free(pipe.alices_side);
    });
    EXPECT_EQ(received, 4u);
    EXPECT_EQ(state_after, PipeStateBroken);
    // The writer frees its side 40 ms in; one 100 ms step more at most.
    EXPECT_GE(waited, 35u);
    EXPECT_LE(waited, 200u);
}

TEST_F(Pipe, SendIntoAFullPipeBlocksUntilTheReaderGoesAndReportsWhatFitted) {
    static size_t sent;
    static uint32_t waited;
    kernel_test::run_in_task([] {
        PipeSideBundle pipe = pipe_alloc(8, 1);
        static PipeSide* reader;
        reader = pipe.bobs_side;
        kernel_test::spawn(
            [] {
                zelk_delay_ms(150);
                pipe_free(reader);
            },
            16, "reader");
        const uint32_t start = zelk_get_tick();
        sent = pipe_send(pipe.alices_side, "0123456789abcdef", 16);
        waited = zelk_get_tick() - start;
        pipe_free(pipe.alices_side);
    });
    EXPECT_EQ(sent, 8u);
    // Blocked until the free at 150 ms, noticed within one 100 ms step.
    EXPECT_GE(waited, 140u);
    EXPECT_LE(waited, 300u);
}

TEST_F(Pipe, EitherFreeOrderReleasesEverything) {
    static size_t leaked[2];
    static PipeState seen_by_survivor[2];
    kernel_test::run_in_task([] {
        for(int first_is_alice = 0; first_is_alice < 2; ++first_is_alice) {
            const size_t before = memmgr_get_free_heap();
            PipeSideBundle pipe = pipe_alloc(128, 1);
            PipeSide* first = first_is_alice ? pipe.alices_side : pipe.bobs_side;
            PipeSide* second = first_is_alice ? pipe.bobs_side : pipe.alices_side;
            pipe_free(first);
            seen_by_survivor[first_is_alice] = pipe_state(second);
            pipe_free(second);
            leaked[first_is_alice] = before - memmgr_get_free_heap();
        }
    });
    for(int i = 0; i < 2; ++i) {
        EXPECT_EQ(seen_by_survivor[i], PipeStateBroken);
        EXPECT_EQ(leaked[i], 0u);
    }
}

// Event loop on a thread of its own: it records data arrivals and stops on
// the broken callback, counting what it read.
struct LoopSide {
    PipeSide* side;
    int arrivals = 0;
    std::string read;
    bool broken_with_context = false;
    ZelkEventLoop* loop = nullptr;
};

int32_t run_loop_side(void* context) {
    auto* s = static_cast<LoopSide*>(context);
    s->loop = zelk_event_loop_alloc();
    pipe_attach_to_event_loop(s->side, s->loop);
    pipe_set_callback_context(s->side, s);
    pipe_set_data_arrived_callback(
        s->side,
        [](PipeSide* side, void* ctx) {
            auto* self = static_cast<LoopSide*>(ctx);
            char byte;
            if(pipe_receive(side, &byte, 1) == 1) self->read.push_back(byte);
            self->arrivals++;
        },
        (ZelkEventLoopEvent)0);
    pipe_set_broken_callback(
        s->side,
        [](PipeSide* side, void* ctx) {
            auto* self = static_cast<LoopSide*>(ctx);
            // Bytes still waiting are read first: data arrivals keep firing.
            if(pipe_bytes_available(side) > 0) return;
            self->broken_with_context = (self->side == side);
            zelk_event_loop_stop(self->loop);
        },
        (ZelkEventLoopEvent)0);
    zelk_event_loop_run(s->loop);
    pipe_detach_from_event_loop(s->side);
    zelk_event_loop_free(s->loop);
    pipe_free(s->side);
    return 0;
}

TEST_F(Pipe, AttachedSideIsCalledBackForDataAndForTheOtherSideGoing) {
    static LoopSide looper;
    static bool thread_ended;
    kernel_test::run_in_task([] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        looper.side = pipe.bobs_side;
        ZelkThread* thread = zelk_thread_alloc_ex("looper", 2048, run_loop_side, &looper);
        zelk_thread_start(thread);
        zelk_delay_ms(10);
        pipe_send(pipe.alices_side, "xyz", 3);
        pipe_free(pipe.alices_side);  // the bytes are still in flight
        thread_ended = zelk_thread_join(thread);
        zelk_thread_free(thread);
    });
    EXPECT_TRUE(thread_ended);
    EXPECT_EQ(looper.read, "xyz");
    EXPECT_EQ(looper.arrivals, 3);
    EXPECT_TRUE(looper.broken_with_context);
}

int32_t echo_through_stdio(void* context) {
    pipe_install_as_stdio(static_cast<PipeSide*>(context));
    char line[8];
    const size_t n = zelk_thread_stdin_read(line, 5, 0);
    zelk_thread_stdout_write("got ", 4);
    zelk_thread_stdout_write(line, n);
    zelk_thread_stdout_write("\r\n", 2);
    return 0;
}

TEST_F(Pipe, InstalledSideIsTheThreadsStandardInputAndOutput) {
    static std::string answer;
    kernel_test::run_in_task([] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        ZelkThread* thread = zelk_thread_alloc_ex("stdio", 2048, echo_through_stdio, pipe.bobs_side);
        zelk_thread_start(thread);
        // The read waits for all five bytes, past the read's own timeout of 0.
        pipe_send(pipe.alices_side, "ab", 2);
        zelk_delay_ms(20);
        pipe_send(pipe.alices_side, "cde", 3);
        char buffer[16];
        answer.assign(buffer, pipe_receive(pipe.alices_side, buffer, 11));
        zelk_thread_join(thread);
        zelk_thread_free(thread);
        pipe_free(pipe.bobs_side);
        pipe_free(pipe.alices_side);
    });
    EXPECT_EQ(answer, "got abcde\r\n");
}

struct CopyCase {
    const char* terminator;
    const char* input;  // sent, then the writer's side is freed
    const char* forwarded;
    bool found;
    const char* left_behind;  // what the source still holds afterwards
    bool discard;
};

class PipeCopyUntil : public ::testing::TestWithParam<CopyCase> {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
};

TEST_P(PipeCopyUntil, ForwardsUpToTheTerminator) {
    static CopyCase c;
    static bool found;
    static std::string forwarded, left_behind;
    c = GetParam();
    kernel_test::run_in_task([] {
        PipeSideBundle in = pipe_alloc(64, 1);
        PipeSideBundle out = pipe_alloc(64, 1);
        pipe_send(in.alices_side, c.input, strlen(c.input));
        pipe_free(in.alices_side);
        found = pipe_copy_until(in.bobs_side, c.discard ? nullptr : out.alices_side, c.terminator);
        char buffer[64];
        forwarded.assign(buffer, pipe_receive(out.bobs_side, buffer, pipe_bytes_available(out.bobs_side)));
        left_behind.assign(buffer, pipe_receive(in.bobs_side, buffer, sizeof(buffer)));
        pipe_free(in.bobs_side);
        pipe_free(out.alices_side);
        pipe_free(out.bobs_side);
    });
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(forwarded, c.forwarded);
    EXPECT_EQ(left_behind, c.left_behind);
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeCopyUntil,
                         ::testing::Values(CopyCase{">: ", "abc>: tail", "abc", true, "tail", false},
                                           // The lone '>' is flushed once 'b' does not continue the match.
                                           CopyCase{">: ", "a>b>: ", "a>b", true, "", false},
                                           // No back-tracking: "aaab" never matches "aab".
                                           CopyCase{"aab", "aaab", "aaab", false, "", false},
                                           // A partial match cut off by the break is not forwarded.
                                           CopyCase{">: ", "xy>", "xy", false, "", false},
                                           CopyCase{">: ", "abc>: tail", "", true, "tail", true}));

// A writer that falls silent: the copy with a time limit gives up once the
// limit has passed, having forwarded what came; without the terminator in
// sight it is not cut short earlier.
TEST_F(Pipe, CopyWithATimeLimitGivesUpOnASilentWriter) {
    static bool found, found_in_time;
    static uint32_t waited;
    static std::string forwarded;
    kernel_test::run_in_task([] {
        PipeSideBundle in = pipe_alloc(64, 1);
        PipeSideBundle out = pipe_alloc(64, 1);
        pipe_send(in.alices_side, "abc>", 4);
        const uint32_t start = zelk_get_tick();
        found = pipe_copy_until_timeout(in.bobs_side, out.alices_side, ">: ", 250);
        waited = zelk_get_tick() - start;
        char buffer[64];
        forwarded.assign(buffer, pipe_receive(out.bobs_side, buffer, pipe_bytes_available(out.bobs_side)));
        pipe_send(in.alices_side, ">: ", 3);
        found_in_time = pipe_copy_until_timeout(in.bobs_side, nullptr, ">: ", 250);
        pipe_free(in.alices_side);
        pipe_free(in.bobs_side);
        pipe_free(out.alices_side);
        pipe_free(out.bobs_side);
    });
    EXPECT_FALSE(found);
    EXPECT_GE(waited, 250u);
    EXPECT_EQ(forwarded, "abc");
    EXPECT_TRUE(found_in_time);
}

}  // namespace
