#include "sim_log.h"

#include <cstdarg>
#include <cstdio>

namespace coproc {

namespace {
bool quiet = false;
}  // namespace

void sim_log_set_quiet(bool value) { quiet = value; }

void sim_log(const char* format, ...) {
    if(quiet) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // One write per line so lines of parallel processes do not interleave.
    fprintf(stderr, "coprocessor: %s\n", text);
}

}  // namespace coproc
