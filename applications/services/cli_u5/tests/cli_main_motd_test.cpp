// The main shell's banner byte for byte: the orange box with the product
// word, the welcome lines, and the version line of a clean build, of a
// dirty one, and none without a build record.
#include "fake_version.h"
#include "runtime_test_support.h"

#include <cli_u5.h>

#include "containers/pipe.h"

#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The expected banner is assembled from colour codes and five word rows, then compared byte for
// byte with what cli_main_motd prints. To capture that output, banner() runs the call on a thread
// whose standard output is one side of a pipe, and reads the other side once the thread has ended.
// The version line is steered through the shared fake_version::values, set before each call.
const std::string kBox = "\033[38;2;255;130;0m";
const std::string kWord = "\033[91m";
const std::string kCli = "\033[92m";
const std::string kOff = "\033[0m";

// Between the bars a row is 2 + 26 + 3 + 5 + 2 = 38 columns, so word must be 26 columns wide and
// cli 5, or the right bar moves.
std::string row(const std::string& word, const std::string& cli) {
    return kBox + "│" + kOff + "  " + kWord + word + kOff + "   " + kCli + cli + kOff + "  " + kBox + "│" + kOff +
           "\r\n";
}

const std::string kBanner = kBox + "┌──────────────────────────────────────┐" + kOff + "\r\n" +
                            row("█   █  █████  █   █   ███ ", "     ") + row("█  █     █    █   █  █   █", "     ") +
                            row("███      █    █   █  █   █", "> CLI") + row("█  █     █     █ █   █   █", "     ") +
                            row("█   █  █████    █     ███ ", "     ") + kBox +
                            "└──────────────────────────────────────┘" + kOff + "\r\n" +
                            "\033[97mWelcome to KIVO Box \033[93mU5\033[97m Command Line Interface!\r\n"
                            "Read the manual: [insert docs link here]\r\n"
                            "Run `help` or `?` to list available commands\r\n\r\n\033[0m";

// What the banner prints through a thread's standard output, as on a
// shell's thread.
std::string banner() {
    // Static storage lets the lambda use the string without a capture; it keeps its text between
    // calls, hence the clear.
    static std::string out;
    out.clear();
    kernel_test::run_in_task([] {
        // Nothing is read until the thread has been joined, so the pipe must have room for the
        // whole banner.
        PipeSideBundle pipe = pipe_alloc(4096, 1);
        ZelkThread* thread = zelk_thread_alloc_ex(
            "CliShell", 4096,
            [](void* side) -> int32_t {
                pipe_install_as_stdio(static_cast<PipeSide*>(side));
                cli_main_motd(nullptr);
                // Text still in the stdout buffer would be missing from the byte count taken after
                // the join.
                fflush(stdout);
                return 0;
            },
            pipe.bobs_side);
        zelk_thread_start(thread);
        zelk_thread_join(thread);
        zelk_thread_free(thread);
        out.resize(pipe_bytes_available(pipe.alices_side));
        pipe_receive(pipe.alices_side, out.data(), out.size());
        pipe_free(pipe.bobs_side);
        pipe_free(pipe.alices_side);
    });
    return out;
}

class MainBanner : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
    void TearDown() override { fake_version::values = {}; }
};

TEST_F(MainBanner, CleanDirtyAndWithoutARecord) {
    fake_version::values = {};
    EXPECT_EQ(banner(), kBanner + "Firmware version: main 1.1.0 (1a2b3c4d built on 2026-01-31)\r\n");
    fake_version::values.dirty = true;
    fake_version::values.branch = "feature/x";
    EXPECT_EQ(banner(), kBanner + "Firmware version: feature/x 1.1.0 (1a2b3c4d-dirty built on 2026-01-31)\r\n");
    // The dirty flag and branch stay set here, which shows that a missing record alone drops the
    // version line.
    fake_version::values.present = false;
    EXPECT_EQ(banner(), kBanner);
}

}  // namespace
