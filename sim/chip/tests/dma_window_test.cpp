// DMA windows: a buffer an enabled channel still addresses keeps its window
// however many other buffers are mapped meanwhile, also when the channel
// names it only through the linked-list items ahead of it (a circular scan
// whose items nobody has moved on for a while).
#include <chip/bus.h>
#include <chip/regs.h>

#include "kernel_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr uint32_t kChannel = 3;
uint32_t reg(uint32_t offset) { return CHIP_GPDMA_CH_BASE(kChannel) + offset; }

TEST(DmaWindows, ABufferAChannelNamesOnlyThroughItsLinkedListKeepsItsWindow) {
    kernel_test::start();
    alignas(4) static uint32_t item[6];
    static uint8_t first[64], next[64];
    static uint8_t others[150][8];
    const uint32_t item_at = chip_dma_address(item), first_at = chip_dma_address(first),
                   next_at = chip_dma_address(next);
    // One item that names `next` and links back to itself: the channel,
    // reading `first` now, goes on with `next` for ever.
    const uint32_t link = CHIP_DMA_CLLR_UT1 | CHIP_DMA_CLLR_UT2 | CHIP_DMA_CLLR_UB1 | CHIP_DMA_CLLR_USA |
                          CHIP_DMA_CLLR_UDA | CHIP_DMA_CLLR_ULL | (item_at & CHIP_DMA_CLLR_LA_MASK);
    const uint32_t ctr1 = CHIP_DMA_CTR1_SINC;
    item[0] = ctr1;
    item[1] = 0;  // a request no model serves: nothing moves
    item[2] = sizeof(next);
    item[3] = next_at;
    item[4] = 0;
    item[5] = link;
    chip_write32(reg(CHIP_DMA_CCR), CHIP_DMA_CCR_RESET);
    chip_write32(reg(CHIP_DMA_CTR1), ctr1);
    chip_write32(reg(CHIP_DMA_CTR2), 0);
    chip_write32(reg(CHIP_DMA_CBR1), sizeof(first));
    chip_write32(reg(CHIP_DMA_CSAR), first_at);
    chip_write32(reg(CHIP_DMA_CDAR), 0);
    chip_write32(reg(CHIP_DMA_CLBAR), item_at & 0xFFFF0000u);
    chip_write32(reg(CHIP_DMA_CLLR), link);
    chip_write32(reg(CHIP_DMA_CCR), CHIP_DMA_CCR_EN);

    // More buffers than there are windows, each mapped once.
    for(auto& buffer : others) chip_dma_address(buffer);
    EXPECT_EQ(chip_dma_address(first), first_at);
    EXPECT_EQ(chip_dma_address(item), item_at) << "the channel's next linked-list item lost its window";
    EXPECT_EQ(chip_dma_address(next), next_at) << "the buffer the next item names lost its window";

    chip_write32(reg(CHIP_DMA_CCR), CHIP_DMA_CCR_RESET);
}

}  // namespace
