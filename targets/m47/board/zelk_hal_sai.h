// Audio output: SAI1 block A streams 16-bit mono samples (each to both
// slots of an I2S frame) from a memory buffer to the speaker amplifier by
// circular DMA, and reports when each half of the buffer has been played.
//
// Sample rate: the master-clock divider from the kernel clock f is
// q = (10 x f) / 11,289,600, mckdiv = q / 10 (plus 1 when q ends in 9); the
// rate is f / (mckdiv x 256): at 160 MHz, mckdiv 14 and 44,642.86 Hz, 1.23 %
// above 44.1 kHz. A divider above 63 is refused.
//
// Threading: init in the thread "Init"; set_buffer, set_callback, start and
// stop from one thread (the audio service). The callback runs in the DMA
// interrupt and may only signal that thread. Misuse (no buffer, a start
// while running, a register that does not follow) is a crash.
#pragma once

#include <cstdint>

typedef enum {
    ZelkHalSaiEventHalfTransfer = 0,
    ZelkHalSaiEventTransferComplete = 1,
} ZelkHalSaiEvent;

typedef void (*ZelkHalSaiCallback)(ZelkHalSaiEvent event, void* context);

bool zelk_hal_sai_init();
// `buffer_depth` samples of 2 bytes; NULL or 0 is a crash.
void zelk_hal_sai_set_buffer(const int16_t* buffer, uint32_t buffer_depth);
void zelk_hal_sai_set_callback(ZelkHalSaiCallback callback, void* context);
// Amplifier on (65 Hz high-pass), then the DMA and the block.
void zelk_hal_sai_start();
// The block and the DMA stopped, then the amplifier off.
void zelk_hal_sai_stop();

// The divider for a kernel clock (0 when the rule gives none) and the rate
// it gives, in Hz.
uint32_t zelk_hal_sai_mckdiv(uint32_t kernel_hz);
double zelk_hal_sai_rate(uint32_t kernel_hz, uint32_t mckdiv);
