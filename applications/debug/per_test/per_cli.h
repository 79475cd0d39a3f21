// The packet-error-rate tests' link to the co-processor's radio-test
// programs ("ble_per_test", "wifi_rf_test"): a test connection over the
// command-line bridge, its statistics table and the parser of the lines the
// programs print. The BLE and Wi-Fi tests (ble_per_cli.h, wifi_per_cli.h)
// each keep one connection and one table through this module, so that both
// read the co-processor's lines by the same rules.
//
// Threading rules:
//   - a connection is opened, written and closed by one thread (the
//     application's);
//   - its event-loop thread moves the bridge's bytes into a stream buffer;
//     its worker thread splits them into lines, parses them into the
//     statistics table and calls the kind's status update;
//   - the table is written by the worker while the connection runs and
//     cleared by the application thread before a test starts.
#pragma once

#include <cstddef>
#include <cstdint>

// Indexes of the statistics table.
typedef enum {
    PerCliStatsCmdTypeStartApp = 0,
    PerCliStatsCmdTypeTxDones = 1,
    PerCliStatsCmdTypeCrcFailCnt = 2,
    PerCliStatsCmdTypeCrcPassCnt = 3,
    PerCliStatsCmdTypeRssi = 4,
    PerCliStatsCmdTypeCount = 5,
} PerCliStatsCmdType;

typedef struct {
    const char* key;  // the key as the program prints it, colon included
    int32_t value;
} PerCliStat;

// One table per test kind; all values 0 at start-up.
typedef struct {
    PerCliStat entries[PerCliStatsCmdTypeCount];
} PerCliStats;

#define PER_CLI_STATS_INIT                                                                                  \
    {                                                                                                       \
        {                                                                                                   \
            {"start_app:", 0}, {"tx_dones:", 0}, {"crc_fail_cnt:", 0}, {"crc_pass_cnt:", 0}, { "rssi:", 0 } \
        }                                                                                                   \
    }

void per_cli_stats_clear(PerCliStats* stats);

// One line of a program: everything up to and including the first
// `delimiter` goes (the program's prefix; a line without one is taken
// whole); the next word must be one of the keys, and the word after it is
// read as a signed decimal (0 when missing or not a number). "rssi:"
// replaces its value, the other keys add to theirs, held at the 32-bit
// limits. False, with the table unchanged, when the line names no key.
bool per_cli_stats_parse_line(PerCliStats* stats, const char* line, char delimiter);

// The longest line kept; the rest of a longer one is dropped up to its end.
#define PER_CLI_LINE_MAX 256

// Splits the programs' output into lines: "\r" is skipped, "\n" and ESC
// (27) end a line. A line may come in pieces across calls.
typedef struct {
    char text[PER_CLI_LINE_MAX + 1];
    size_t length;
} PerCliLine;

typedef void (*PerCliLineCallback)(const char* line, void* context);
void per_cli_line_feed(PerCliLine* line, const uint8_t* data, size_t size, PerCliLineCallback callback, void* context);

typedef struct CliCommandSlCli CliCommandSlCli;

// What differs between the test kinds.
typedef struct {
    const char* tag;          // log tag
    const char* worker_name;  // worker thread
    const char* loop_name;    // event-loop thread
    const char* program;      // the co-processor's program
    PerCliStats* stats;
    // The status label's update with the current statistics (worker thread).
    void (*update)(void* app, int32_t tx_dones, int32_t crc_fail, int32_t crc_pass, int32_t rssi);
} PerCliKind;

// Arms the 5 s start deadline, clears the table, starts the worker and the
// event-loop thread (which spawns the bridge) and waits 100 ms. A bridge
// that refuses leaves a connection whose writes go nowhere, so that the
// start runs out like an unanswered one.
CliCommandSlCli* per_cli_open(const PerCliKind* kind, void* app);
// Sends the program's name and waits until "start_app:" is non-zero or the
// deadline armed by per_cli_open passes; true when the program started.
bool per_cli_start_program(CliCommandSlCli* connection);
// Writes the text to the co-processor (logged at Debug level). A connection
// that has ended drops it with an Error line.
void per_cli_data_tx(CliCommandSlCli* connection, const char* text, size_t length);
// Stops the worker and the event-loop thread (which ends the bridge's
// connection) and frees the record.
void per_cli_close(CliCommandSlCli* connection);
// The kind's status update with the current statistics.
void per_cli_show_stats(CliCommandSlCli* connection);
