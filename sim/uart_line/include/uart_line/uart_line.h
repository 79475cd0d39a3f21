// A character on an asynchronous serial line (8N1) as a receiver sees it
// when it samples at its own rate: the sender's waveform (start bit, eight
// data bits from the lowest, stop bit, then idle) sampled in the middle of
// each of the receiver's bit times, from the falling edge of the start bit.
// At the same rate (within a few per cent) the character arrives as sent;
// at another it arrives garbled, often with a framing error (the stop bit
// sampled low). Shared by the chip's USART model and the co-processor
// simulator, so that both ends of a line agree on what a rate mismatch does.
#pragma once

#include <cstdint>

struct UartLineSample {
    uint8_t byte;
    bool framing_error;
};

// `sender_rate` or `receiver_rate` 0: the rate is unknown, the character
// passes as sent.
inline UartLineSample uart_line_sample(uint8_t byte, uint32_t sender_rate, uint32_t receiver_rate) {
    if(sender_rate == 0 || receiver_rate == 0) return {byte, false};
    // The level the sender drives at time t, t counted in the sender's bit times.
    auto level = [byte](double t) -> int {
        const int bit = int(t);
        if(bit <= 0) return 0;  // start bit
        if(bit <= 8) return (byte >> (bit - 1)) & 1;
        return 1;  // stop bit, then idle
    };
    const double ratio = double(sender_rate) / double(receiver_rate);  // sender bits per receiver bit
    uint8_t seen = 0;
    for(int k = 1; k <= 8; ++k) seen |= uint8_t(level((k + 0.5) * ratio) << (k - 1));
    return {seen, level(9.5 * ratio) == 0};
}
