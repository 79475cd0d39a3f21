// The simulator's own log lines: stderr, each prefixed "coprocessor: ".
#pragma once

namespace coproc {

void sim_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Silences the log (for the fuzzer, which would spend its time printing).
void sim_log_set_quiet(bool quiet);

}  // namespace coproc
