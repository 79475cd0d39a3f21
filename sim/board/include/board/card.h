// The card in the card slot: an SD high-capacity card whose blocks live in
// the image file "card.img" of the device's state folder, attached to the
// chip's card host (SDMMC1). Simulation side only.
//
// The image is made on first use with the device's two volumes by the card
// tool (kivo-card, found beside the build's bin folder or through the
// KIVO_CARD_TOOL environment variable); its size is KIVO_CARD_SIZE bytes
// (default 1 GiB, sparse). All calls are thread-safe.
#pragma once

#include <cstdint>
#include <string>

enum class BoardCardFault { None, Read, Write, Absent, Slow };

// Attaches the card to the card host; the image opens when the host first
// talks to the card. `image_path` empty: card.img in the state folder.
void board_card_attach(const std::string& image_path = "");
void board_card_detach();

void board_card_set_fault(BoardCardFault fault);
BoardCardFault board_card_fault();
// The delay of each data transfer of a slow card.
inline constexpr uint32_t kBoardCardSlowDelayMs = 200;

// Blocks the card has read and written since the process started.
uint64_t board_card_blocks_read();
uint64_t board_card_blocks_written();

// Makes a formatted image with both volumes; true on success.
bool board_card_create_image(const std::string& path, uint64_t size);
