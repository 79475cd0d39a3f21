// The class-D speaker amplifier's one-wire enable line (PH3). Simulation
// side only; thread-safe.
//
// The amplifier counts the rising edges of a power-on sequence into its
// high-pass mode: the sequence starts with the first rising edge after the
// line was off and ends once the line has stayed high for 2 ms; the
// amplifier is then on in that mode until the line goes low for good.
// Lows between the edges may last any time; a high that lasts 2 ms, in host
// time and in the device's (the kernel's tick), ends the sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

void board_amplifier_attach();

struct BoardAmplifierView {
    bool on;                // settled in a mode with the line high
    uint32_t mode;          // rising edges of the current (or last) sequence
    uint32_t power_ons;     // sequences so far
    uint64_t rising_edges;  // all rising edges so far
};
BoardAmplifierView board_amplifier_view();
std::vector<std::string> board_amplifier_describe();
