// The shell's input side on what a terminal (or a hostile client of the TCP
// shell) sends: every byte goes through the key parser, the key into the
// completion menu and the line editor, and each command line they run into
// the argument helpers, as the shell does it. The shell's output is drawn on
// a small terminal model; after every key the cursor's row must show the
// prompt and the edited line, with the cursor at the editor's position, so
// a mistake in what the editor prints is caught as well as a crash.
//
// Input: byte 0: bit 0 makes a NUL byte stand for a pause (the key parser's
// timeout) instead of a key; bit 1 gives the shell a prompt. Then the bytes
// the terminal sends.
#include "cli/cli_command.h"
#include "cli/cli_registry.h"
#include "cli/shell/cli_ansi.h"
#include "cli/shell/cli_shell_completions.h"
#include "cli/shell/cli_shell_i.h"
#include "cli/shell/cli_shell_line.h"

#include "containers/pipe.h"

#include <zelk/core/tests/fuzz/fuzz_runtime_objects.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

// The shell as the components see it: a prompt, and the call that runs a line.
struct CliShell {
    const char* prompt;
    CliShellLine* line;
    bool exited;
};

namespace {

std::string without_trailing_spaces(std::string text) { return text.erase(text.find_last_not_of(' ') + 1); }

// Just enough of a terminal for what the shell prints: printable bytes,
// CR, LF, BEL, and the CSI sequences for cursor moves, erasing, insert mode
// and colours. Anything else means the shell printed something new.
class Terminal {
public:
    void write(const char* text, size_t size) {
        for(size_t i = 0; i < size; i++) feed(text[i]);
    }

    // The cursor's row; trailing spaces do not show.
    std::string row_text() { return without_trailing_spaces(rows_[row_]); }
    long column() const { return column_; }

private:
    void feed(char c) {
        if(csi_) return csi(c);
        if(escape_) {
            escape_ = false;
            if(c != '[') abort();
            csi_ = true;
            params_.clear();
            return;
        }
        switch(c) {
        case '\033': escape_ = true; return;
        case '\r': column_ = 1; return;
        case '\n': row_++; return;
        case '\a': return;
        default: break;
        }
        if(c < 0x20 || c > 0x7E) abort();
        std::string& line = rows_[row_];
        const size_t at = size_t(column_ - 1);
        if(line.size() < at) line.resize(at, ' ');
        if(insert_) {
            line.insert(at, 1, c);
        } else if(at < line.size()) {
            line[at] = c;
        } else {
            line.push_back(c);
        }
        column_++;
    }

    long param(size_t index, long fallback) const {
        size_t start = 0;
        for(size_t i = 0; i < index; i++) {
            start = params_.find(';', start);
            if(start == std::string::npos) return fallback;
            start++;
        }
        const long value = atol(params_.c_str() + start);
        return value > 0 ? value : fallback;
    }

    void csi(char c) {
        if((c >= '0' && c <= '9') || c == ';') {
            params_.push_back(c);
            return;
        }
        csi_ = false;
        const long n = param(0, 1);
        switch(c) {
        case 'G': column_ = n; break;
        case 'C': column_ += n; break;
        case 'D': column_ = column_ > n ? column_ - n : 1; break;
        case 'A': row_ -= n; break;
        case 'B': row_ += n; break;
        case 'H':
            row_ = param(0, 1);
            column_ = param(1, 1);
            break;
        case 'K':
            if(param(0, 0) != 0) abort();
            truncate_row();
            break;
        case 'J':
            if(param(0, 0) == 0) {
                truncate_row();
                rows_.erase(rows_.upper_bound(row_), rows_.end());
            } else {
                rows_.clear();
            }
            break;
        case 'h':
        case 'l':
            if(params_ != "4") abort();
            insert_ = c == 'h';
            break;
        case 'm': break;
        default: abort();
        }
    }

    void truncate_row() {
        std::string& line = rows_[row_];
        if(line.size() > size_t(column_ - 1)) line.resize(size_t(column_ - 1));
    }

    std::map<long, std::string> rows_;
    long row_ = 0;
    long column_ = 1;
    bool insert_ = false;
    bool escape_ = false;
    bool csi_ = false;
    std::string params_;
};

Terminal* terminal = nullptr;

constexpr const char* kBlanks = " \n\r\t";

bool is_blank(char c) { return strchr(kBlanks, c) != nullptr && c != '\0'; }

std::string trimmed(const std::string& text) {
    size_t start = 0, end = text.size();
    while(start < end && is_blank(text[start])) start++;
    while(end > start && is_blank(text[end - 1])) end--;
    return text.substr(start, end - start);
}

// What the helpers must leave: the text after `cut`, trimmed.
void expect_rest(ZelkString* args, const std::string& before, size_t cut) {
    const std::string rest = cut < before.size() ? trimmed(before.substr(cut)) : std::string();
    if(rest != zelk_string_get_cstr(args)) abort();
}

// Reads the arguments word by word with the helper the word looks made for,
// checking each step against the rules the helpers promise.
void read_arguments(ZelkString* args) {
    ZelkString* word = zelk_string_alloc();
    while(!zelk_string_empty(args)) {
        const std::string before = zelk_string_get_cstr(args);
        const size_t space = before.find(' ');
        const char first = before[0];
        if((first >= '0' && first <= '9') || first == '-' || first == '+') {
            int32_t value = 0;
            const bool ok = args_read_int_and_trim(args, &value);
            // An independent reading of the same number.
            errno = 0;
            char* end = nullptr;
            const long long expected = strtoll(before.c_str(), &end, 10);
            const bool readable = end != before.c_str() && errno == 0 && expected >= INT32_MIN && expected <= INT32_MAX;
            if(ok != readable) abort();
            if(ok && value != expected) abort();
            if(!ok) {
                if(before != zelk_string_get_cstr(args)) abort();
                break;
            }
            expect_rest(args, before, space);
        } else if(first == '"' && before.size() >= 2) {
            const size_t closing = before.find('"', 1);
            const bool ok = args_read_probably_quoted_string_and_trim(args, word);
            if(ok != (closing != std::string::npos)) abort();
            if(!ok) {
                if(before != zelk_string_get_cstr(args)) abort();
                break;
            }
            if(before.substr(1, closing - 1) != zelk_string_get_cstr(word)) abort();
            expect_rest(args, before, closing + 1);
        } else {
            if(!args_read_string_and_trim(args, word)) abort();
            if(before.substr(0, space) != zelk_string_get_cstr(word)) abort();
            expect_rest(args, before, space);
        }
        if(zelk_string_size(args) >= before.size()) abort();  // every step takes something
    }
    zelk_string_free(word);
}

void no_command(PipeSide*, ZelkString*, void*) {}

}  // namespace

// The shell's side of the components ------------------------------------------------------

const char* cli_shell_get_prompt(CliShell* shell) { return shell->prompt; }

void cli_shell_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    const int length = vasprintf(&text, format, args);
    va_end(args);
    if(length < 0) abort();
    terminal->write(text, size_t(length));
    free(text);
}
void cli_shell_write(const char* text) { terminal->write(text, strlen(text)); }
void cli_shell_flush() {}

// As the shell runs a line: the first word names the command, the rest are
// its arguments, which the commands read with the helpers.
void cli_shell_execute_command(CliShell* shell, ZelkString* line) {
    ZelkString* args = zelk_string_alloc_set(line);
    ZelkString* name = zelk_string_alloc();
    if(!args_read_string_and_trim(args, name)) abort();  // the editor runs no empty line
    if(zelk_string_equal_str(name, "exit")) {
        cli_shell_line_set_about_to_exit(shell->line);
        shell->exited = true;
    }
    read_arguments(args);
    zelk_string_free(name);
    zelk_string_free(args);
}

// Only the shell's own pipe calls use these; no command here reaches them.
PipeState pipe_state(PipeSide*) { abort(); }
size_t pipe_bytes_available(PipeSide*) { abort(); }
size_t pipe_receive(PipeSide*, void*, size_t) { abort(); }

namespace {

CliRegistry* commands() {
    static CliRegistry* registry = [] {
        CliRegistry* made = cli_registry_alloc();
        for(const char* name : {"input", "info", "storage", "log", "loader", "led", "date", "device_info", "echo",
                                "free", "free_blocks", "top", "uptime", "power", "update", "uptime_long"}) {
            cli_registry_add_command(made, name, CliCommandFlagDefault, no_command, nullptr);
        }
        return made;
    }();
    return registry;
}

CliRegistry* builtins() {
    static CliRegistry* registry = [] {
        CliRegistry* made = cli_registry_alloc();
        for(const char* name : {"help", "?", "exit"}) {
            cli_registry_add_command(made, name, CliCommandFlagUseShellThread, no_command, nullptr);
        }
        return made;
    }();
    return registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size == 0) return 0;
    const bool nul_is_pause = data[0] & 1;
    CliShell shell{(data[0] & 2) ? "kivo" : nullptr, nullptr, false};
    Terminal screen;
    terminal = &screen;
    CliRegistry* const registries[2] = {commands(), builtins()};
    CliShellLine* line = cli_shell_line_alloc(&shell);
    shell.line = line;
    void* components[CliShellComponentCount] = {};
    components[CliShellComponentLine] = line;
    components[CliShellComponentCompletions] = cli_shell_completions_alloc(registries, &shell, line);
    CliAnsiParser* parser = cli_ansi_parser_alloc();
    const std::string prompt = std::string(shell.prompt ? shell.prompt : "") + ">: ";

    cli_shell_line_prompt(line);
    for(size_t i = 1; i < size && !shell.exited; i++) {
        const CliAnsiParserResult result = nul_is_pause && data[i] == 0 ? cli_ansi_parser_feed_timeout(parser)
                                                                        : cli_ansi_parser_feed(parser, char(data[i]));
        if(!result.is_done) continue;
        cli_shell_dispatch_key(components, result.result);
        if(shell.exited) break;
        const std::string text = zelk_string_get_cstr(cli_shell_line_get_selected(line));
        const size_t position = cli_shell_line_get_line_position(line);
        if(position > text.size()) abort();
        if(screen.row_text() != without_trailing_spaces(prompt + text)) abort();
        if(screen.column() != long(prompt.size() + position + 1)) abort();
    }

    cli_ansi_parser_free(parser);
    cli_shell_completions_free(static_cast<CliShellCompletions*>(components[CliShellComponentCompletions]));
    cli_shell_line_free(line);
    terminal = nullptr;
    return 0;
}
