// Card start-up on the kinds of card the board may carry, through the card
// host driver, the chip's card host model and the board's card models. The
// models take data only in the bus mode the card was switched to (bus
// width, data rate, clock within its timing), so a transfer that works shows
// that the start-up sequence brought card and host to the same mode.
#include <storage.h>
#include <storage_bsp.h>
#include <zelk_hal.h>
#include <zelk_hal_sdmmc.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <board/card.h>
#include <chip/bus.h>
#include <chip/models.h>
#include <chip/sdmmc.h>

#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string s_folder, s_image;

class CardStart : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/card_start_test_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        s_folder = folder;
        s_image = s_folder + "/card.img";
        // The device's layout, made by the card tool as on first use.
        ASSERT_TRUE(board_card_create_image(s_image, 320ull << 20));
        chip_set_state_folder(folder);
        chip_set_reset_handler([] {});
        board_card_attach(s_image);
        runtime_test::start();
        kernel_test::run_in_task([] {
            zelk_hal_init_early();
            zelk_hal_init();
            storage_bsp_install();
        });
    }
    void TearDown() override { board_card_attach(s_image); }

    // Brings the card up and moves 16 blocks out and back, aligned and not.
    static void start_and_transfer(bool& up, bool& moved, ZelkHalSdInfo& info) {
        kernel_test::run_in_task([&] {
            up = zelk_hal_sdmmc_init_card();
            zelk_hal_sdmmc_get_card_info(&info);
            alignas(4) static uint8_t out[16 * 512], back[16 * 512 + 1];
            for(size_t i = 0; i < sizeof out; ++i) out[i] = uint8_t(i * 13 + i / 512);
            const uint32_t at = info.logical_block_count - 16;
            moved = up && zelk_hal_sdmmc_write_blocks(out, at, 16, 10000) &&
                    zelk_hal_sdmmc_read_blocks(back, at, 16, 10000) && memcmp(out, back, sizeof out) == 0 &&
                    zelk_hal_sdmmc_read_blocks(back + 1, at, 16, 10000) && memcmp(out, back + 1, sizeof out) == 0;
        });
    }
};

uint32_t image_blocks() { return uint32_t((320ull << 20) / 512); }

TEST_F(CardStart, EmmcIsFoundFirstAndRunsWideAtFortyMegahertz) {
    struct Case {
        bool ddr;
    } cases[] = {{true}, {false}};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.ddr ? "device with DDR" : "device without DDR");
        BoardCardOptions options;
        options.kind = BoardCardKind::Emmc;
        options.emmc_ddr = c.ddr;
        board_card_attach(s_image, options);
        bool up = false, moved = false;
        ZelkHalSdInfo info{};
        start_and_transfer(up, moved, info);
        ASSERT_TRUE(up);
        EXPECT_TRUE(moved);
        EXPECT_EQ(info.type, ZelkHalSdTypeMMCHighCapacity);
        EXPECT_EQ(info.logical_block_count, image_blocks());
        EXPECT_EQ(info.logical_block_size, 512u);
        EXPECT_EQ(info.speed, ZelkHalSdSpeedHigh);
        EXPECT_EQ(info.manufacturer_id, 0x45);
        EXPECT_EQ(info.oem_id[0], 'K');
        EXPECT_EQ(std::string(info.product_name, sizeof info.product_name), "KIVOEM");  // all six characters
        EXPECT_EQ(info.product_revision_major, 1);
        EXPECT_EQ(info.product_revision_minor, 0);
        EXPECT_EQ(info.product_serial_number, 0x00C0FFEEu);
        EXPECT_EQ(info.manufacturing_month, 3);
        EXPECT_EQ(info.manufacturing_year, 2026);
        const uint32_t clkcr = chip_read32(CHIP_SDMMC_CLKCR);
        EXPECT_EQ(zelk_hal_sdmmc_card_clock_hz(kZelkHalSdmmcKernelClockHz, clkcr & CHIP_SDMMC_CLKCR_CLKDIV_MASK),
                  40000000u);
        EXPECT_EQ(clkcr & CHIP_SDMMC_CLKCR_WIDBUS_MASK, CHIP_SDMMC_CLKCR_WIDBUS_4);
        EXPECT_EQ((clkcr & CHIP_SDMMC_CLKCR_DDR) != 0, c.ddr);
    }
}

// Every SD card starts at default speed; only a CMD6 switch lets it run
// faster, and an UltraHigh card without the 1.8 V switch is a high-speed
// card. Run beyond its mode, the card corrupts data.
TEST_F(CardStart, SdCardsRunWithinTheModeTheyWereSwitchedTo) {
    struct Case {
        const char* name;
        bool uhs, high_speed;
        ZelkHalSdSpeed speed;
        uint32_t card_hz;
    } cases[] = {
        {"high-speed card", false, true, ZelkHalSdSpeedHigh, 40000000},
        {"UltraHigh card", true, true, ZelkHalSdSpeedUltraHigh, 40000000},
        {"card that refuses high speed", false, false, ZelkHalSdSpeedHigh, 20000000},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardCardOptions options;
        options.uhs = c.uhs;
        options.high_speed = c.high_speed;
        board_card_attach(s_image, options);
        bool up = false, moved = false;
        ZelkHalSdInfo info{};
        start_and_transfer(up, moved, info);
        ASSERT_TRUE(up);
        EXPECT_TRUE(moved);
        EXPECT_EQ(info.type, ZelkHalSdTypeHCXC);
        EXPECT_EQ(info.speed, c.speed);
        const uint32_t clkcr = chip_read32(CHIP_SDMMC_CLKCR);
        EXPECT_EQ(zelk_hal_sdmmc_card_clock_hz(kZelkHalSdmmcKernelClockHz, clkcr & CHIP_SDMMC_CLKCR_CLKDIV_MASK),
                  c.card_hz);
    }
}

int32_t storage_thread(void*) {
    storage_srv(nullptr);
    return 0;
}

// The storage service starts on the eMMC as on an SD card: both volumes
// mount, "/bkp" read-only, and a file written to "/ext" reads back.
TEST_F(CardStart, StorageMountsBothVolumesOnTheEmmc) {
    BoardCardOptions options;
    options.kind = BoardCardKind::Emmc;
    board_card_attach(s_image, options);
    FS_Error bkp = FSE_INTERNAL, ext = FSE_INTERNAL, stat = FSE_INTERNAL;
    bool read_only = false, wrote = false;
    std::string back;
    struct Args {
        FS_Error *bkp, *ext, *stat;
        bool *read_only, *wrote;
        std::string* back;
    } args{&bkp, &ext, &stat, &read_only, &wrote, &back};
    static Args* s_args;
    s_args = &args;
    kernel_test::run_in_task([] {
        ZelkThread* service = zelk_thread_alloc_ex("StorageSrv", 8192, storage_thread, nullptr);
        zelk_thread_set_appid(service, "storage");
        zelk_thread_start(service);
        ZelkThread* client = zelk_thread_alloc_ex(
            "client", 8192,
            [](void*) -> int32_t {
                Storage* storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
                *s_args->bkp = storage_sd_status(storage, "/bkp");
                *s_args->ext = storage_sd_status(storage, "/ext");
                uint64_t total = 0, free_bytes = 0;
                storage_common_fs_info(storage, "/bkp", &total, &free_bytes, s_args->read_only);
                File* file = storage_file_alloc(storage);
                const char text[] = "on the eMMC";
                *s_args->wrote = storage_file_open(file, "/ext/emmc.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
                                 storage_file_write(file, text, sizeof text) == sizeof text && storage_file_close(file);
                char buffer[32] = {};
                if(storage_file_open(file, "/ext/emmc.txt", FSAM_READ, FSOM_OPEN_EXISTING)) {
                    storage_file_read(file, buffer, sizeof buffer - 1);
                    storage_file_close(file);
                }
                storage_file_free(file);
                *s_args->back = buffer;
                FileInfo info;
                *s_args->stat = storage_common_stat(storage, "/ext/emmc.txt", &info);
                zelk_record_close(RECORD_STORAGE);
                return 0;
            },
            nullptr);
        zelk_thread_start(client);
        zelk_thread_join(client);
        zelk_thread_free(client);
    });
    EXPECT_EQ(bkp, FSE_OK);
    EXPECT_EQ(ext, FSE_OK);
    EXPECT_TRUE(read_only);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(back, "on the eMMC");
    EXPECT_EQ(stat, FSE_OK);
}

}  // namespace
