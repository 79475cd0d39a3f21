// The command "input" in a shell on a pipe, with the service running: the
// usage, events injected with send, and dump until Ctrl+C or a hang-up,
// including the case where the dump's queue is full when it ends.
#include "input_test_support.h"
#include "kernel_test_support.h"
#include "shell_test_transport.h"

#include <zelk/core/kernel.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cli_test::ShellSession;
using input_test::Rig;
using input_test::Seen;

const std::string kPrompt = "\r\n>: ";
const std::string kUsage =
    "Usage: input <command>\r\n"
    "Commands:\r\n"
    "\tdump - Dumps incoming input events\r\n"
    "\tsend <key> <type> - Inject input\r\n";

CliRegistry* registry_with_input() {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command_ex(registry, "input", CliCommandFlagDefault, input_cli_command, nullptr, 2048);
    return registry;
}

class InputCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() { input_test::start_runtime(); }
};

// Runs `body` with the service and a shell whose prompt has been read.
template <typename Body>
void with_shell(Body body, uint32_t priority = 16) {
    static Body* current;
    current = &body;
    kernel_test::run_in_task(
        [] {
            Rig rig;
            rig.start();
            rig.wait_for(1);
            rig.take();
            CliRegistry* registry = registry_with_input();
            {
                ShellSession session(registry);
                session.read_until(">: ");
                (*current)(rig, session);
            }
            cli_registry_free(registry);
            rig.stop();
        },
        priority);
}

std::vector<std::string> described(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for(const Seen& s : seen) out.push_back(input_test::describe(s));
    return out;
}

TEST_F(InputCommand, UsageForMissingOrUnknownWords) {
    static const std::vector<const char*> lines = {
        "input",
        "input   ",
        "input help",
        "input send",
        "input send InputKeyOk",
        "input send InputKeyOk Short",
        "input send inputkeyok InputTypeShort",
        "input send InputKeyMAX InputTypeShort",
        "input send InputKeyOk InputTypeMAX",
    };
    static std::vector<std::string> replies;
    static std::vector<Seen> seen;
    with_shell([](Rig& rig, ShellSession& session) {
        for(const char* line : lines) {
            session.type(std::string(line) + "\r");
            std::string reply = session.read_until(">: ");
            replies.push_back(reply.substr(reply.find("\r\n") + 2));  // past the echoed line
        }
        rig.settle(50);
        seen = rig.take();
    });
    ASSERT_EQ(replies.size(), lines.size());
    for(size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(replies[i], kUsage + kPrompt) << lines[i];
    EXPECT_TRUE(seen.empty());
}

// A sent event goes straight onto the hub with sequence number 0; the key
// state machine and the switch position are left alone.
TEST_F(InputCommand, SendPublishesExactlyTheNamedEvent) {
    static std::vector<std::string> replies;
    static std::vector<Seen> seen;
    static uint8_t position;
    with_shell([](Rig& rig, ShellSession& session) {
        for(const char* line : {"input send InputKeyOk InputTypeShort\r", "input send InputKeyApps InputTypePress\r",
                                "input send InputKeySettings InputTypeRepeat  \r"}) {
            session.type(line);
            replies.push_back(session.read_until(">: "));
        }
        rig.settle(400);  // no Long follows a sent Press
        seen = rig.take();
        zelk_state_get(input_get_switch_pos(rig.input()), &position);
    });
    EXPECT_EQ(replies[0], "input send InputKeyOk InputTypeShort\r\n" + kPrompt);
    EXPECT_EQ(described(seen), (std::vector<std::string>{"Short Ok", "Press Apps", "Repeat Settings"}));
    for(const Seen& s : seen) EXPECT_EQ(s.sequence, 0u);
    EXPECT_EQ(position, InputSwitchPositionMAX);
}

TEST_F(InputCommand, DumpPrintsEachEventUntilCtrlC) {
    static std::string banner, lines, after;
    static size_t seen_after_stop;
    with_shell([](Rig& rig, ShellSession& session) {
        session.type("input dump\r");
        banner = session.read_until("stop\r\n");
        input_key_toggle(rig.input(), InputKeyOk);
        rig.switch_to(3);
        lines = session.read_until("InputTypeRelease\r\n");
        lines += session.read_until("InputTypeRelease\r\n");
        session.type("\x03");
        after = session.read_until(">: ");
        // Nothing is printed once it has stopped.
        size_t before = rig.count();
        input_key_toggle(rig.input(), InputKeyBack);
        rig.wait_for(before + 3);
        seen_after_stop = rig.count() - before;
        after += session.drain(100);
    });
    EXPECT_EQ(banner, "input dump\r\nPress CTRL+C to stop\r\n");
    EXPECT_EQ(lines,
              "key: InputKeyOk type: InputTypePress\r\n"
              "key: InputKeyOk type: InputTypeShort\r\n"
              "key: InputKeyOk type: InputTypeRelease\r\n"
              "key: InputKeyApps type: InputTypePress\r\n"
              "key: InputKeyApps type: InputTypeShort\r\n"
              "key: InputKeyApps type: InputTypeRelease\r\n");
    EXPECT_EQ(after, kPrompt);
    EXPECT_EQ(seen_after_stop, 3u);
}

// A dump whose terminal stops reading holds the service up (it loses no
// event); Ctrl+C while its queue is full and the service waits on it must
// still end the command and free the service.
TEST_F(InputCommand, DumpEndsOnCtrlCWhileItsQueueIsFullAndInputGoesOn) {
    static bool prompt_back;
    static bool service_held;
    static bool service_free_again;
    static std::string printed;
    with_shell([](Rig& rig, ShellSession& session) {
        session.type("input dump\r");
        session.read_until("stop\r\n");
        // Far more lines than the pipe and the queue of 8 hold.
        for(int i = 0; i < 80; ++i) {
            input_key_toggle(rig.input(), i % 2 ? InputKeyOk : InputKeyBack);
            zelk_delay_ms(2);
        }
        size_t before = rig.count();
        input_key_toggle(rig.input(), InputKeyStart);
        rig.settle(100);
        service_held = rig.count() == before;
        session.type("\x03");
        printed = session.read_until(">: ", 3000);
        prompt_back = printed.size() >= 3 && printed.compare(printed.size() - 3, 3, ">: ") == 0;
        if(!prompt_back) return;
        before = rig.count();
        input_key_toggle(rig.input(), InputKeyUp);
        service_free_again = rig.wait_for(before + 3, 1000);
    });
    EXPECT_TRUE(service_held) << "the dump should hold the service while its reader is stalled";
    EXPECT_TRUE(prompt_back) << printed.substr(printed.size() > 200 ? printed.size() - 200 : 0);
    EXPECT_TRUE(service_free_again);
}

// A closed connection ends the dump as Ctrl+C does: its subscription goes,
// so later events do not wait for its queue of 8.
TEST_F(InputCommand, DumpEndsWhenTheConnectionCloses) {
    static bool all_delivered;
    with_shell([](Rig& rig, ShellSession& session) {
        session.type("input dump\r");
        session.read_until("stop\r\n");
        session.hang_up();
        zelk_delay_ms(200);  // the dump polls the pipe at least every 100 ms
        size_t before = rig.count();
        for(int i = 0; i < 20; ++i) {
            input_key_toggle(rig.input(), InputKeyOk);
            zelk_delay_ms(2);
        }
        all_delivered = rig.wait_for(before + 60, 2000);
    });
    EXPECT_TRUE(all_delivered);
}

}  // namespace
