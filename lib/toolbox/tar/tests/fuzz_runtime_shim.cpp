// The two runtime calls the decoders and the entry walk make, for fuzz
// targets that cannot link the runtime: log lines are formatted and
// dropped, a failed check aborts (which the fuzzer reports).
#include <zelk/core/check.h>
#include <zelk/core/log.h>

#include <cstdio>
#include <cstdlib>

void zelk_log_print_format(ZelkLogLevel, const char*, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
}

void __zelk_crash_implementation(const char*) {
    abort();
}
