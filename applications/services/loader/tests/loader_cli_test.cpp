// The command "loader" in a shell on a pipe: its usage, open handing the
// name and the trimmed rest to the desktop (and reporting a refusal), and
// kill with each of the loader's answers.
#include "loader_test_support.h"

#include "desktop.h"
#include "kernel_test_support.h"
#include "shell_test_transport.h"

#include <zelk/core/record.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The desktop is played by the test: it records each request and answers
// as told.
struct Desktop {
    // Never read. The double only needs an object whose address can be put in the record and
    // compared later.
    int unused;
};

namespace {

struct Request {
    std::string name;
    // Kept apart from args, where a NULL argument is stored as an empty text.
    bool args_null;
    std::string args;
};

std::vector<Request> s_requests;
bool s_desktop_accepts = true;
Desktop s_desktop;

}  // namespace

// Both texts are copied, so a request stays valid whatever the command does with its buffers. The
// pointer check shows that the command passes on the desktop from the record.
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    EXPECT_EQ(desktop, &s_desktop);
    s_requests.push_back({name, args == nullptr, args ? args : ""});
    return s_desktop_accepts;
}

// Records nothing, so a pin request would go unnoticed by these tests.
void desktop_pin_current_app(Desktop*, bool) {}

void loader_cli_command(PipeSide* pipe, ZelkString* args, void* context);

namespace {

using cli_test::ShellSession;
using loader_test::Rig;
using loader_test::trace;
using loader_test::wait_until;

// Starts with a line break, so a command that prints nothing leaves exactly this text as its
// reply.
const std::string kPrompt = "\r\n>: ";
const std::string kUsage =
    "Usage:\r\n"
    "loader <cmd> <args>\r\n"
    "Cmd list:\r\n"
    "\topen <Application Name:string>\t - Open application by name\r\n"
    "\tkill\t - Kill the current application\r\n";

class LoaderCommand : public ::testing::Test {
protected:
    // The record outlives each single test, which is why it points at a static object.
    static void SetUpTestSuite() {
        loader_test::start_runtime();
        kernel_test::run_in_task([] { zelk_record_create(RECORD_DESKTOP, &s_desktop); });
    }
};

// What the command printed for `line`, past the echoed line, up to the prompt.
std::string reply(ShellSession& session, const std::string& line) {
    session.type(line + "\r");
    std::string text = session.read_until(">: ");
    // Drops the echo: "loader open Echo\r\n\r\n>: " becomes "\r\n>: ", which is kPrompt. The 2 is
    // the length of the line break.
    return text.substr(text.find("\r\n") + 2);
}

template <typename Body>
void with_shell(Body body) {
    // The task's lambda captures nothing, so the body reaches it through this static pointer. It
    // points at the parameter and is valid only until with_shell returns.
    static Body* current;
    current = &body;
    kernel_test::run_in_task([] {
        Rig rig;
        rig.start();
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "loader", CliCommandFlagDefault, loader_cli_command, nullptr, 2048);
        {
            // The inner block destroys the session before the registry it works on is freed.
            ShellSession session(registry);
            // Takes the first prompt off the pipe. Left there, it would end the first reply()
            // early and shift each later reply by one.
            session.read_until(">: ");
            (*current)(rig, session);
        }
        cli_registry_free(registry);
        rig.stop();
    });
}

TEST_F(LoaderCommand, UsageForNoOrAnUnknownWord) {
    static std::vector<std::string> replies;
    // Blanks alone count as no word, and OPEN shows that the words are case-sensitive.
    static const char* const lines[] = {"loader", "loader   ", "loader start Echo", "loader OPEN Echo"};
    with_shell([](Rig&, ShellSession& session) {
        for(const char* line : lines) replies.push_back(reply(session, line));
    });
    ASSERT_EQ(replies.size(), std::size(lines));
    for(size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], kUsage + kPrompt) << lines[i];
}

TEST_F(LoaderCommand, OpenHandsNameAndTrimmedArgumentsToTheDesktop) {
    static std::vector<std::string> replies;
    s_requests.clear();
    with_shell([](Rig&, ShellSession& session) {
        s_desktop_accepts = true;
        replies.push_back(reply(session, "loader open"));
        replies.push_back(reply(session, "loader open Echo"));
        // The quotes keep the blank inside the name, while the blanks around the argument are
        // trimmed: the desktop gets "Power On" and "custom".
        replies.push_back(reply(session, "loader open \"Power On\"   custom  "));
        replies.push_back(reply(session, "loader open \"Settings menu\"   wifi_settings  "));
        // A quote that is never closed yields no name, so the answer is the same as for a bare
        // open.
        replies.push_back(reply(session, "loader open \"Unclosed"));
        s_desktop_accepts = false;
        // Without quotes the name ends at the first blank: "kivo" is the name and "timer" the
        // argument.
        replies.push_back(reply(session, "loader open kivo timer"));
    });
    EXPECT_EQ(replies.at(0), "No application provided\r\n" + kPrompt);
    EXPECT_EQ(replies.at(1), kPrompt);
    EXPECT_EQ(replies.at(2), kPrompt);
    EXPECT_EQ(replies.at(3), kPrompt);
    EXPECT_EQ(replies.at(4), "No application provided\r\n" + kPrompt);
    EXPECT_EQ(replies.at(5), "Failed to launch kivo" + kPrompt);
    // Six lines give four requests: the bare open and the unclosed quote end before the desktop is
    // asked, while the refused one still counts.
    ASSERT_EQ(s_requests.size(), 4u);
    EXPECT_EQ(s_requests[0].name, "Echo");
    EXPECT_TRUE(s_requests[0].args_null);
    EXPECT_EQ(s_requests[1].name, "Power On");
    EXPECT_EQ(s_requests[1].args, "custom");
    EXPECT_EQ(s_requests[2].name, "Settings menu");
    EXPECT_EQ(s_requests[2].args, "wifi_settings");
    EXPECT_EQ(s_requests[3].name, "kivo");
    EXPECT_EQ(s_requests[3].args, "timer");
}

TEST_F(LoaderCommand, KillReportsEachOfTheLoadersAnswers) {
    static std::string none, stopped, stubborn;
    static bool ended;
    with_shell([](Rig& rig, ShellSession& session) {
        none = reply(session, "loader kill");
        loader_start(rig.loader(), "Echo", nullptr, nullptr);
        wait_until([] { return trace().running.load(); });
        stopped = reply(session, "loader kill");
        // Echo's two events are its start and its stop. Without this wait the next start could be
        // refused because Echo still runs.
        ended = rig.wait_events(2);
        // Clears what Echo left, so the next wait for running can only be met by Stubborn.
        loader_test::reset_trace();
        loader_start(rig.loader(), "Stubborn", nullptr, nullptr);
        wait_until([] { return trace().running.load(); });
        stubborn = reply(session, "loader kill");
        // The kill had no effect, so the flag lets the application end by itself before the rig is
        // stopped. Its two events bring the rig's total to four.
        zelk_thread_flags_set(trace().thread.load(), 0x1);
        rig.wait_events(4);
    });
    EXPECT_EQ(none, "No app running\r\n" + kPrompt);
    EXPECT_EQ(stopped, "App stopped successfully\r\n" + kPrompt);
    EXPECT_TRUE(ended);
    EXPECT_EQ(stubborn, "Failed to stop: update app to support signals\r\n" + kPrompt);
}

}  // namespace
