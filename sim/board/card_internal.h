// Shared by the card models (card.cpp: the SD card and what both kinds
// have; emmc.cpp: the eMMC chip): the image, faults and block transfers.
#pragma once

#include <board/card.h>
#include <chip/sdmmc.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace board_card {

inline constexpr uint32_t kBlock = 512;

// The card's lock; every command and data transfer runs under it.
std::mutex& lock();
// Opens the image, making it first when there is none; with the lock.
bool open_image();
// Blocks in the image (once open).
uint64_t image_blocks();
// Moves whole blocks between the image and the host; false on an injected
// fault, beyond the end or an image error. With the lock.
bool read_blocks(uint64_t block, uint8_t* data, size_t size);
bool write_blocks(uint64_t block, const uint8_t* data, size_t size);
BoardCardFault fault();
// The delay of a data transfer (a slow card).
uint32_t data_delay_ms();

// The eMMC chip's side of the bus, back in its power-up state.
ChipSdCard emmc_card(const BoardCardOptions& options);

}  // namespace board_card
