// Runs one case of a crash case runner in a child process and keeps what it
// printed and its exit status.
#pragma once

#include <array>
#include <cstdio>
#include <regex>
#include <string>

#include <sys/wait.h>

namespace crash_run {

struct Outcome {
    std::string output;
    int status;
};

// `arguments` follow the binary on its command line (the case name first).
inline Outcome run_case(const char* binary, const std::string& arguments) {
    const std::string command = std::string(binary) + " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    Outcome outcome{{}, -1};
    if(!pipe) return outcome;
    std::array<char, 4096> buffer;
    size_t n;
    while((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) outcome.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// True when `output` holds a crash report from `thread` with the check
// failure message, from its first line to the halt line.
inline bool has_check_report(const std::string& output, const std::string& thread) {
    const std::string report =
        "\x1b\\[0;31m\\[CRASH\\]\\[" + thread + "\\] zelk_check failed\r\n\tr0 : [0-9a-f]+(.|\r|\n)*System halted";
    return std::regex_search(output, std::regex(report));
}

}  // namespace crash_run
