// The front matrix's driver (frames and configuration over OCTOSPI1 and its
// DMA channel) and its row scan (TIM5 scan lines, TIM8 grey-scale clock,
// SPI2 row-select bytes fed by a circular DMA).
//
// Threading: init, start, send_frame, set_brightness and deinit run on the
// front display service's thread, which arms a new frame only after the
// previous one has called back. The frame-done callback runs in interrupt
// context (the OCTOSPI1 DMA's) and must not block. A frame is armed at the
// end of a pass over the row-select table: the pass's DMA interrupt enables
// TIM5's channel-1 interrupt, whose handler (VSYNC during warm-up) starts
// the transfer.
#pragma once

#include "front_display_encode.h"

#include <cstdint>

typedef void (*FrontDisplayCallback)(void* context);

// Data side.
void front_display_driver_init(uint8_t brightness);
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);
// Ten blank frames with VSYNC, 5 ms apart; returns once they have completed.
// The eleventh completed transfer (the caller's first frame) switches the
// row outputs on; every later one calls back.
void front_display_driver_start();
// Encodes the 3456-byte frame and arms its transfer; returns at once.
void front_display_driver_send_frame(const uint8_t* frame);
void front_display_driver_set_brightness(uint8_t brightness);
void front_display_driver_deinit();
// From TIM5's channel-1 interrupt.
void front_display_driver_vsync_trig();
void front_display_driver_send_buf_start();
// Completed transfers since init (stops counting after 11).
uint32_t front_display_driver_refresh_count();

// Scan side.
void front_display_scan_init();
void front_display_scan_start();
void front_display_scan_data_sync_enable();
void front_display_scan_output_enable(bool enable);
void front_display_scan_deinit();

// TIM5's vector (the row scan owns it).
extern "C" void TIM5_IRQHandler();
