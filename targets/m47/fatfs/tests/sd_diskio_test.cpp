// The card's disk driver over the card host driver, the chip's card host
// model and the board's card over an image file: sector transfers, the
// bounce buffer for misaligned buffers, range checks, and faults that mark
// the card dead until the next initialisation.
#include <sd_diskio.h>
#include <zelk_hal.h>
#include <zelk/core/kernel.h>
#include <zelk_hal_sdmmc.h>

#include <board/card.h>
#include <chip/models.h>

#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// 64 * 2048 = 131072 blocks of 512 bytes, so the last valid sector is 131071.
constexpr uint32_t kBlocks = 64 * 2048;  // a 64 MiB card
std::string s_image;

// The runtime and the card image are set up once and shared by the tests, so sectors written by
// one test stay for the next. The card itself is initialised again before each test.
class CardDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char folder[] = "/tmp/sd_diskio_test_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        chip_set_state_folder(folder);
        chip_set_reset_handler([] {});
        s_image = std::string(folder) + "/card.img";
        int fd = open(s_image.c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        // Extends the empty file to the full card size; the unwritten part reads as zeros.
        ASSERT_EQ(ftruncate(fd, off_t(kBlocks) * 512), 0);
        close(fd);
        board_card_attach(s_image);
        runtime_test::start();
        kernel_test::run_in_task([] {
            zelk_hal_init_early();
            zelk_hal_init();
            zelk_hal_sdmmc_init(false);
        });
    }
    // Clears the fault before initialising, so a card that the previous test left dead comes back.
    // The result is carried out of the task and asserted here, since a fatal assertion inside the
    // lambda would only leave the lambda.
    void SetUp() override {
        board_card_set_fault(BoardCardFault::None);
        bool up = false;
        kernel_test::run_in_task([&] {
            up = zelk_hal_sdmmc_init_card();
            fatfs_init(nullptr, 0);
        });
        ASSERT_TRUE(up);
    }
    void TearDown() override { board_card_set_fault(BoardCardFault::None); }
};

std::vector<uint8_t> pattern(size_t blocks, uint8_t seed) {
    std::vector<uint8_t> v(blocks * 512);
    // The i / 512 term tells sectors apart: i * 7 alone repeats every 256 bytes, which would make
    // all blocks equal. With seed 3, block 0 starts with 3 and block 1 with 4, so swapped or
    // repeated sectors show up.
    for(size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 7 + seed + i / 512);
    return v;
}

// Reads the image file directly, past the driver and the card model's transfer path, so a write is
// not checked only by the code that made it.
std::vector<uint8_t> image_bytes(uint32_t sector, size_t blocks) {
    std::vector<uint8_t> v(blocks * 512);
    int fd = open(s_image.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, v.data(), v.size(), off_t(sector) * 512), ssize_t(v.size()));
    close(fd);
    return v;
}

TEST_F(CardDisk, CardIdentityAndGeometryComeFromTheCard) {
    ZelkHalSdInfo info;
    // The zero starting values make a query that fills in nothing fail the checks below.
    LBA_t sectors = 0;
    WORD sector_size = 0;
    DWORD block_size = 0;
    kernel_test::run_in_task([&] {
        zelk_hal_sdmmc_get_card_info(&info);
        disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
        disk_ioctl(0, GET_SECTOR_SIZE, &sector_size);
        disk_ioctl(0, GET_BLOCK_SIZE, &block_size);
    });
    EXPECT_EQ(info.logical_block_count, kBlocks);
    EXPECT_EQ(info.type, ZelkHalSdTypeHCXC);
    EXPECT_EQ(info.version, ZelkHalSdVersion2);
    EXPECT_EQ(info.speed, ZelkHalSdSpeedHigh);
    EXPECT_STREQ(info.product_name, "KIVO1");
    EXPECT_STREQ(info.oem_id, "KV");
    EXPECT_EQ(info.product_serial_number, 0x00C0FFEEu);
    EXPECT_EQ(info.manufacturing_year, 2026);
    EXPECT_EQ(info.manufacturing_month, 3);
    EXPECT_EQ(sectors, kBlocks);
    EXPECT_EQ(sector_size, 512);
    EXPECT_EQ(block_size, 512u);
}

TEST_F(CardDisk, SectorsWrittenReadBackAlignedAndMisaligned) {
    // More blocks than the driver's bounce buffer holds: a misaligned
    // transfer goes through it in several pieces, the last a partial one.
    constexpr size_t kCount = 19;
    const auto data = pattern(kCount, 3);
    DRESULT wrote = RES_ERROR, read_aligned = RES_ERROR, read_odd = RES_ERROR, wrote_odd = RES_ERROR;
    alignas(4) static uint8_t aligned[kCount * 512];
    // One spare byte, so that the pointer one past the 4-byte aligned start is misaligned and
    // still has room for all 19 blocks.
    alignas(4) static uint8_t odd_storage[kCount * 512 + 1];
    uint8_t* odd = odd_storage + 1;
    kernel_test::run_in_task([&] {
        wrote = disk_write(0, data.data(), 1000, kCount);
        read_aligned = disk_read(0, aligned, 1000, kCount);
        read_odd = disk_read(0, odd, 1000, kCount);
        // Writes out what the misaligned read just delivered, so sectors 2000 onwards match the
        // pattern only if both misaligned directions kept every byte.
        wrote_odd = disk_write(0, odd, 2000, kCount);
    });
    EXPECT_EQ(wrote, RES_OK);
    EXPECT_EQ(read_aligned, RES_OK);
    EXPECT_EQ(read_odd, RES_OK);
    EXPECT_EQ(wrote_odd, RES_OK);
    EXPECT_EQ(0, memcmp(aligned, data.data(), data.size()));
    EXPECT_EQ(0, memcmp(odd, data.data(), data.size()));
    EXPECT_EQ(image_bytes(1000, kCount), data);
    EXPECT_EQ(image_bytes(2000, kCount), data);
}

TEST_F(CardDisk, LastBlockReadsAndOneBeyondIsOutOfRangeWithoutKillingTheCard) {
    alignas(4) static uint8_t buffer[2 * 512];
    DRESULT last = RES_ERROR, beyond = RES_OK;
    DSTATUS status = STA_NOINIT;
    kernel_test::run_in_task([&] {
        last = disk_read(0, buffer, kBlocks - 2, 2);
        // Starts on the last sector, 131071, and asks for two, so only the second block is outside
        // the card. The read above covers 131070 and 131071 and must pass.
        beyond = disk_read(0, buffer, kBlocks - 1, 2);
        status = disk_status(0);
    });
    EXPECT_EQ(last, RES_OK);
    EXPECT_EQ(beyond, RES_ERROR);
    // A status of 0 shows that a refused range leaves the disk ready, unlike the transfer faults
    // in the next test.
    EXPECT_EQ(status, 0);
}

// Each fault fails the transfer and leaves the disk not ready until the
// card is initialised again.
TEST_F(CardDisk, TransferFaultsMarkTheCardDead) {
    // The cases call the host driver directly because disk_read and disk_write take no timeout.
    // The slow case allows a quarter of the card's delay, so the wait ends before the data comes.
    struct Case {
        BoardCardFault fault;
        bool write;
        size_t timeout_ms;
    } cases[] = {
        {BoardCardFault::Read, false, 10000},
        {BoardCardFault::Write, true, 10000},
        {BoardCardFault::Slow, false, kBoardCardSlowDelayMs / 4},  // the DMA times out
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(int(c.fault));
        // Brings the card up again for each case, so that a failure can come only from the fault
        // set next.
        SetUp();
        board_card_set_fault(c.fault);
        alignas(4) static uint8_t buffer[4 * 512];
        bool ok = true;
        DSTATUS status = 0;
        DRESULT ioctl = RES_OK;
        kernel_test::run_in_task([&] {
            ok = c.write ? zelk_hal_sdmmc_write_blocks(buffer, 10, 4, c.timeout_ms)
                         : zelk_hal_sdmmc_read_blocks(buffer, 10, 4, c.timeout_ms);
            // Asked within the same task, before anything initialises the card again. The sector
            // count query must be refused as well, not answered from what was known earlier.
            status = disk_status(0);
            LBA_t sectors;
            ioctl = disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
        });
        EXPECT_FALSE(ok);
        EXPECT_EQ(status, STA_NOINIT);
        EXPECT_EQ(ioctl, RES_NOTRDY);
        board_card_set_fault(BoardCardFault::None);
        kernel_test::run_in_task([&] {
            zelk_delay_ms(kBoardCardSlowDelayMs);  // let a slow transfer drain
            // The read is tried only if the initialisation succeeded, so ok covers both. It
            // repeats the failed case's sectors, showing that the card is usable again and not
            // merely reported ready.
            ok = zelk_hal_sdmmc_init_card() && zelk_hal_sdmmc_read_blocks(buffer, 10, 4, 10000);
            status = disk_status(0);
        });
        EXPECT_TRUE(ok);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(CardDisk, SlowCardWithinTheTimeoutStillWorks) {
    // The same fault as in the timeout case above; here disk_read applies its own timeout, which
    // must outlast the card's delay.
    board_card_set_fault(BoardCardFault::Slow);
    alignas(4) static uint8_t buffer[512];
    DRESULT r = RES_ERROR;
    kernel_test::run_in_task([&] { r = disk_read(0, buffer, 5, 1); });
    EXPECT_EQ(r, RES_OK);
}

TEST_F(CardDisk, AbsentCardFailsBothSequences) {
    board_card_set_fault(BoardCardFault::Absent);
    // Starts as true, so the test passes only if the initialisation really reports failure. The
    // status must then be not ready, although SetUp had brought the same card up just before.
    bool up = true;
    DSTATUS status = 0;
    kernel_test::run_in_task([&] {
        up = zelk_hal_sdmmc_init_card();
        status = disk_status(0);
    });
    EXPECT_FALSE(up);
    EXPECT_EQ(status, STA_NOINIT);
}

}  // namespace
