// The card behind the card host (SDMMC1): an SD high-capacity card in the
// card slot, or an eMMC chip on the board, whose blocks live in the image
// file "card.img" of the device's state folder. Simulation side only.
//
// The image is made on first use with the device's two volumes by the card
// tool (kivo-card, found beside the build's bin folder or through the
// KIVO_CARD_TOOL environment variable); its size is KIVO_CARD_SIZE bytes
// (default 1 GiB, sparse). KIVO_CARD_KIND ("sd", the default, or "emmc")
// chooses the card of a device; KIVO_CARD_FAULT (a fault name of the bench's
// card command) is its fault from power-on, and the bench's card fault sets
// it, so that a fault outlasts a reset. All calls are thread-safe.
//
// Every block a write command carries goes into the image with its own
// write call, in order, before the card reports the transfer done, and the
// model keeps no copy of its own. So the image after the process is killed
// is the card after a power cut at a block boundary: every block whose
// transfer had begun before it is either fully old or fully new, and the
// blocks of a multi-block write land as a prefix.
#pragma once

#include <cstdint>
#include <string>

// Hold: every data transfer waits until the fault changes (a card that stalls).
enum class BoardCardFault { None, Read, Write, Absent, Slow, Hold };
enum class BoardCardKind { Sd, Emmc };

struct BoardCardOptions {
    BoardCardKind kind = BoardCardKind::Sd;
    // SD: the SD status reports a UHS speed grade (a card of the UltraHigh
    // class; without the 1.8 V signalling switch it runs at most at high
    // speed).
    bool uhs = false;
    // SD: the card switches to high speed (50 MHz) by CMD6. Without it, or
    // before the switch, it takes data at up to 25 MHz.
    bool high_speed = true;
    // eMMC: the device type offers high-speed DDR besides 52 MHz high speed.
    bool emmc_ddr = true;
};

// The options of a device's card from its environment (KIVO_CARD_KIND); an
// unknown kind is reported on stderr and gives an SD card.
BoardCardOptions board_card_options_from_env();

// Attaches the card to the card host; the image opens when the host first
// talks to the card. `image_path` empty: card.img in the state folder.
void board_card_attach(const std::string& image_path = "", const BoardCardOptions& options = {});
void board_card_detach();

void board_card_set_fault(BoardCardFault fault);
BoardCardFault board_card_fault();
// The card takes `blocks` more written blocks, then refuses every write (a
// card that stops accepting writes part-way), until the fault is set to None.
// Not kept over a reset.
void board_card_refuse_writes_after(uint64_t blocks);
// The delay of each data transfer of a slow card.
inline constexpr uint32_t kBoardCardSlowDelayMs = 200;

// Blocks the card has read and written since the process started.
uint64_t board_card_blocks_read();
uint64_t board_card_blocks_written();

// Makes a formatted image with both volumes; true on success.
bool board_card_create_image(const std::string& path, uint64_t size);
// Copies the build's card contents (see KIVO_CARD_ASSETS in card.cpp) onto "/ext" of the image;
// true on success or when there is nothing to copy. A device's first boot does it after
// board_card_create_image.
bool board_card_put_assets(const std::string& path);
