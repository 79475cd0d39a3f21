// The network co-processor's side of the board: USART1 (with RTS/CTS) and
// the co-processor's reset (PA4), boot-select (PC7) and request (PA0) lines,
// carried over the link socket to a co-processor simulator. Simulation side
// only; all calls are thread-safe.
//
// The socket carries the simulator's packets (sim/coprocessor/link_wire.h):
// DATA with the bytes on the wire, LINE with [line, level] for RESET,
// BOOT_SELECT, REQUEST and READY, TAKEN with the bytes the chip's receiver
// has taken, and TIMER, the simulator's waits timed in device time. Each
// side sends only its own drive of a line.
//
// Flow control: bytes the chip's receiver refuses (RTS) wait here and this
// side sends READY 0 until they are delivered; the simulator's READY is the
// chip's CTS input.
#pragma once

#include <string>
#include <vector>

enum class BoardCoprocessorMode {
    Spawn,    // start the simulator as a child over a socket pair (the default)
    None,     // no simulator: nothing answers, the lines stay idle
    Connect,  // connect to a simulator listening at a socket path
};

struct BoardCoprocessorConfig {
    BoardCoprocessorMode mode = BoardCoprocessorMode::Spawn;
    std::string socket_path;   // Connect
    std::string control_path;  // the simulator's control socket ("" unknown)
    std::string simulator;     // Spawn: the executable
    std::string state_folder;  // Spawn: control socket, trace and log go here
    // Spawn: the device's --wifi-* options (and KIVO_WIFI_NET), passed on.
    std::vector<std::string> simulator_args;
};

// From the command line (--coprocessor none|PATH, --coprocessor-control
// PATH) and the environment (KIVO_COPROCESSOR, KIVO_COPROCESSOR_CONTROL,
// KIVO_COPROCESSOR_SIM); options beat the environment.
BoardCoprocessorConfig board_coprocessor_config_from_process(const std::string& state_folder);

// Attaches the port to the chip and starts or connects the simulator.
// Once per process.
void board_coprocessor_start(const BoardCoprocessorConfig& config);

// Host steady-clock time (ns) at which the last DATA packet from the
// simulator came off the socket, for latency figures; 0 before the first.
long long board_coprocessor_last_data_ns();
// The board loses its power: a simulator this process started ends at once.
// Async-signal-safe (no lock, no allocation).
void board_coprocessor_power_off();

// The simulator's control socket, "" when none is known.
std::string board_coprocessor_control_path();

// Sends one line to the simulator's control socket and collects its reply
// (lines before the final "ok"); false with `error` set on "error: ..." or
// when the socket cannot be reached within `timeout_ms`.
bool board_coprocessor_control(const std::string& line, std::vector<std::string>* reply_lines, std::string* error,
                               int timeout_ms = 30000);
