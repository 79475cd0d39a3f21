// The main shell's banner.
#include "cli_u5.h"

#include <version/version.h>

#include <cstdio>
#include <cstring>

namespace {

// Prints a coloured box with the product word and a "> CLI" label, then a welcome text and, when
// version data exists, the firmware line. The box closes properly only if the row layout and the
// width used for the rules agree.
#define BOX_COLOUR "\033[38;2;255;130;0m"
#define WORD_COLOUR "\033[91m"
#define CLI_COLOUR "\033[92m"
#define RESET "\033[0m"

// The product word in large letters, one text per row; every row has the
// same width on a terminal.
// clang-format off
constexpr const char* kWord[] = {
    "█   █  █████  █   █   ███ ",
    "█  █     █    █   █  █   █",
    "███      █    █   █  █   █",
    "█  █     █     █ █   █   █",
    "█   █  █████    █     ███ ",
};
// clang-format on
constexpr int kWordColumns = 26;
// The middle of the five rows; the others print five blanks instead, as wide as the label.
constexpr int kCliRow = 2;
constexpr const char* kCli = "> CLI";
// Adds up one row between the borders: 2 + 26 + 3 + 5 + 2 = 38 columns. Change it together with
// the spacing in cli_main_motd.
constexpr int kInnerColumns = 2 + kWordColumns + 3 + 5 + 2;

void print_rule(const char* left, const char* right) {
    printf(BOX_COLOUR "%s", left);
    for(int i = 0; i < kInnerColumns; ++i) printf("─");
    printf("%s" RESET "\r\n", right);
}

}  // namespace

void cli_main_motd(void*) {
    print_rule("┌", "┐");
    for(int row = 0; row < (int)(sizeof(kWord) / sizeof(kWord[0])); ++row) {
        printf(BOX_COLOUR "│" RESET "  " WORD_COLOUR "%s" RESET "   ", kWord[row]);
        printf(CLI_COLOUR "%s" RESET "  " BOX_COLOUR "│" RESET "\r\n", row == kCliRow ? kCli : "     ");
    }
    print_rule("└", "┘");
    printf(
        "\033[97mWelcome to KIVO Box \033[93mU5\033[97m Command Line Interface!\r\n"
        "Read the manual: [insert docs link here]\r\n"
        "Run `help` or `?` to list available commands\r\n\r\n\033[0m");
    if(const Version* version = version_get()) {
        printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
               version_get_version(version), version_get_githash(version),
               version_get_dirty_flag(version) ? "-dirty" : "", version_get_builddate(version));
    }
}
