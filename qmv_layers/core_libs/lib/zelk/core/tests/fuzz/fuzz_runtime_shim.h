// The runtime's log and crash calls for fuzz targets, which build the code
// under test from its sources without the runtime: log lines are formatted
// (so that every format and its arguments are exercised) and handed to the
// sink, if one is set; a failed check aborts, which the fuzzer reports.
#pragma once

#include <cstddef>

// Receives each formatted log line and each raw log write; NULL drops them.
// Set and used on the fuzzing thread only.
typedef void (*FuzzLogSink)(const char* text, size_t size);
void fuzz_log_set_sink(FuzzLogSink sink);
