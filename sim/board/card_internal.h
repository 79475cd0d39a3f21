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
// Whether a data transfer waits (a stalled card).
bool data_held();

// A card's state as its status shows it (an SD card is never Programming).
enum State : uint32_t {
    Idle = 0,
    Ready = 1,
    Ident = 2,
    Standby = 3,
    Transfer = 4,
    Data = 5,
    Receive = 6,
    Programming = 7
};

// The block commands both kinds share, on a card's state, its pending data
// command and the block its data comes at; with the lock. CMD17, 18, 24 or
// 25 at block `arg`: false (out of range) unless in Transfer and within the
// image.
bool start_blocks(State& state, uint32_t& data_cmd, uint64_t& address, uint32_t index, uint32_t arg);
// The data of a pending block read or write (false for any other command);
// a single block's data ends its command.
bool read_block_data(State& state, uint32_t data_cmd, uint64_t& address, uint8_t* data, size_t size);
bool write_block_data(State& state, uint32_t data_cmd, uint64_t& address, const uint8_t* data, size_t size);

// The eMMC chip's side of the bus, back in its power-up state.
ChipSdCard emmc_card(const BoardCardOptions& options);

}  // namespace board_card
