// The storage driver under the library: files and folders of a card image read through lv_fs and
// the image decoder, with the storage service running as on the device.
#include <gtest/gtest.h>
#include <zelk/core/memmgr.h>
#include <zelk/core/record.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lv_fs_storage.h"
#include "storage_test_support.h"

namespace {

using storage_test::run_as;

// The suite shares one storage service, one library instance and one driver registration. Files
// are never removed between tests, so each test keeps to paths of its own under /ext; a new test
// that reuses a name can find old content there.
class StorageDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        storage = storage_test::start();
        run_as("gui", [] {
            // The test's service is not started through the table, so the record is made here.
            zelk_record_create(RECORD_STORAGE, storage);
            // Order matters: the record created just above must exist and the library must be up
            // before the driver starts, because lv_storage_driver_init waits for the record and
            // then registers with the library.
            lv_init();
            lv_storage_driver_init();
        });
    }
    static void TearDownTestSuite() {
        run_as("gui", [] {
            lv_deinit();
            // Pairs with the zelk_record_open inside lv_storage_driver_init, which has no teardown
            // of its own. It comes after lv_deinit, when the library is done with the driver, and
            // before the record is destroyed.
            zelk_record_close(RECORD_STORAGE);
            zelk_record_destroy(RECORD_STORAGE);
        });
        storage_test::stop();
    }
    static Storage* storage;
};
Storage* StorageDriver::storage;

// Byte i is 'A' + i % 26, so content reveals position: offset 95 gives 95 % 26 = 17, and the last
// five bytes read "RSTUV".
std::string hundred_bytes() {
    std::string s;
    for (int i = 0; i < 100; i++) s.push_back(char('A' + i % 26));
    return s;
}

TEST_F(StorageDriver, RegisteredOnTheDefaultDriveWithTheStorageRecord) {
    EXPECT_EQ(lv_storage_fs_driver.letter, 'C');
    EXPECT_EQ(lv_fs_get_drv('C'), &lv_storage_fs_driver);
    EXPECT_EQ(lv_storage_fs_driver.cache_size, 0u);
    EXPECT_EQ(lv_storage_fs_driver.ready_cb, nullptr);
    EXPECT_EQ(lv_storage_fs_driver.user_data, storage);
}

TEST_F(StorageDriver, SeeksFromTheStartTheCurrentPositionAndTheEnd) {
    struct Step {
        uint32_t pos;
        lv_fs_whence_t whence;
        uint32_t expected;
    };
    // Each step starts where the previous one left the file, so the order is part of the test.
    // With 100 bytes, 10 from the end is 90, 200 from the end stops at 0, and 5 on from 30 is 35.
    // An offset from the end counts backwards, and 0 from the end is 100, just past the last byte.
    const Step steps[] = {
        {10, LV_FS_SEEK_END, 90}, {200, LV_FS_SEEK_END, 0}, {30, LV_FS_SEEK_SET, 30},
        {5, LV_FS_SEEK_CUR, 35},  {0, LV_FS_SEEK_END, 100}, {0, LV_FS_SEEK_SET, 0},
    };
    std::vector<uint32_t> told;
    std::vector<lv_fs_res_t> results;
    std::string read_back;
    uint32_t br = 0;
    run_as("gui", [&] {
        storage_test::write_file(storage, "/ext/h.txt", hundred_bytes());
        lv_fs_file_t f;
        results.push_back(lv_fs_open(&f, "/ext/h.txt", LV_FS_MODE_RD));
        for (const Step& s : steps) {
            results.push_back(lv_fs_seek(&f, s.pos, s.whence));
            uint32_t pos = 0;
            results.push_back(lv_fs_tell(&f, &pos));
            told.push_back(pos);
        }
        lv_fs_seek(&f, 95, LV_FS_SEEK_SET);
        char buf[16] = {};
        results.push_back(lv_fs_read(&f, buf, sizeof buf, &br));  // short: only 5 left
        read_back.assign(buf, br);
        results.push_back(lv_fs_close(&f));
    });
    for (lv_fs_res_t r : results) EXPECT_EQ(r, LV_FS_RES_OK);
    // Stops here on a mismatch, since the loop below indexes steps by the positions in told.
    ASSERT_EQ(told.size(), std::size(steps));
    for (size_t i = 0; i < told.size(); i++) EXPECT_EQ(told[i], steps[i].expected) << "step " << i;
    EXPECT_EQ(br, 5u);
    EXPECT_EQ(read_back, hundred_bytes().substr(95));
}

TEST_F(StorageDriver, ReadOnlyOrReadWriteAndAlwaysAnExistingFile) {
    // The results start at values the checks reject, so a pass shows that the calls really set
    // them: 99 must become 0, and the OK and true below must change too.
    uint32_t bw_ro = 99, bw_rw = 0;
    lv_fs_res_t missing_wr = LV_FS_RES_OK;
    bool created = true;
    std::string after;
    run_as("gui", [&] {
        storage_test::write_file(storage, "/ext/w.txt", "0123456789");
        lv_fs_file_t f;
        lv_fs_open(&f, "/ext/w.txt", LV_FS_MODE_RD);
        lv_fs_write(&f, "xx", 2, &bw_ro);
        lv_fs_close(&f);
        // Any mode but plain reading opens for both reading and writing, without truncating:
        // writing "ab" at offset 2 leaves the other eight bytes of "0123456789" in place.
        lv_fs_open(&f, "/ext/w.txt", LV_FS_MODE_WR);
        lv_fs_seek(&f, 2, LV_FS_SEEK_SET);
        lv_fs_write(&f, "ab", 2, &bw_rw);
        lv_fs_close(&f);
        after = storage_test::read_file(storage, "/ext/w.txt");
        missing_wr = lv_fs_open(&f, "/ext/new.txt", LV_FS_MODE_WR);
        created = storage_file_exists(storage, "/ext/new.txt");
    });
    EXPECT_EQ(bw_ro, 0u) << "a read-only open does not write";
    EXPECT_EQ(bw_rw, 2u);
    EXPECT_EQ(after, "01ab456789");
    EXPECT_NE(missing_wr, LV_FS_RES_OK);
    EXPECT_FALSE(created) << "opens never create";
}

// A failed open frees its handle: the path is not held (a write to it goes through) and the heap
// gets its bytes back.
TEST_F(StorageDriver, AFailedOpenLeaksNoHandle) {
    size_t free_before = 0, free_after = 0;
    lv_fs_res_t res = LV_FS_RES_OK, dir_res = LV_FS_RES_OK;
    bool written = false;
    run_as("gui", [&] {
        lv_fs_file_t f;
        lv_fs_dir_t d;
        lv_fs_open(&f, "/ext/none.bin", LV_FS_MODE_RD);  // warms up the service's own allocations
        // Both failing opens, file and folder, lie between the two heap readings. Nothing else
        // that keeps memory may be added there, or the equality check fails for another reason.
        free_before = memmgr_get_free_heap();
        res = lv_fs_open(&f, "/ext/none.bin", LV_FS_MODE_RD);
        dir_res = lv_fs_dir_open(&d, "/ext/no_such_folder");
        free_after = memmgr_get_free_heap();
        // A handle left open would make this wait for ever; only try it when none was lost.
        if (free_after == free_before) written = storage_test::write_file(storage, "/ext/none.bin", "now it is there");
    });
    EXPECT_NE(res, LV_FS_RES_OK);
    EXPECT_NE(dir_res, LV_FS_RES_OK);
    EXPECT_EQ(free_after, free_before);
    EXPECT_TRUE(written);
}

TEST_F(StorageDriver, FoldersListBareNamesThenNothing) {
    std::vector<std::string> names;
    lv_fs_res_t at_end = LV_FS_RES_OK;
    std::string cut;
    run_as("gui", [&] {
        storage_simply_mkdir(storage, "/ext/list");
        for (const char* n : {"/ext/list/one.bin", "/ext/list/two.png"}) storage_test::write_file(storage, n, "x");
        storage_simply_mkdir(storage, "/ext/list/sub");
        lv_fs_dir_t d;
        // Inside the lambda a failed ASSERT returns from the lambda only; the checks after run_as
        // still run, on an empty list.
        ASSERT_EQ(lv_fs_dir_open(&d, "/ext/list"), LV_FS_RES_OK);
        char fn[64];
        while (true) {
            lv_fs_res_t r = lv_fs_dir_read(&d, fn, sizeof fn);
            // Either sign ends the loop: an empty name, or the error the driver returns when the
            // storage has no further entry.
            if (r != LV_FS_RES_OK || !fn[0]) {
                at_end = r;
                break;
            }
            names.emplace_back(fn);
        }
        EXPECT_EQ(fn[0], '\0');
        lv_fs_dir_close(&d);
        lv_fs_dir_open(&d, "/ext/list");
        // Room for three characters and the terminator. All the names here have at least three
        // characters, so the cut length is 3 whichever entry comes first.
        char small[4];
        lv_fs_dir_read(&d, small, sizeof small);
        cut = small;
        lv_fs_dir_close(&d);
    });
    // Sorted so that the check doesn't depend on the order in which the storage lists entries.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one.bin", "sub", "two.png"}));
    EXPECT_EQ(at_end, LV_FS_RES_HW_ERR) << "the storage's false at the end";
    EXPECT_EQ(cut.size(), 3u) << "a name is cut to the space given";
}

// The library's own readers go through the driver: an image from the card by its plain path.
TEST_F(StorageDriver, ImagesLoadByTheirStoragePath) {
    const uint8_t bin[] = {0x19, LV_COLOR_FORMAT_L8, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0x10, 0xF0};
    int32_t w = 0;
    // Starts as a non-null address, so the final null has to come from lv_image_get_src.
    const void* missing = &w;
    run_as("gui", [&] {
        storage_simply_mkdir(storage, "/ext/apps_assets");
        // The length is passed explicitly because the data contains zero bytes; taken as a C
        // string it would end at the third byte.
        storage_test::write_file(storage, "/ext/apps_assets/dot.bin",
                                 std::string(reinterpret_cast<const char*>(bin), sizeof bin));
        // Static because the display keeps using this buffer after the lambda returns, until
        // lv_deinit.
        static uint8_t frame[72 * 16 * 3];
        lv_display_t* d = lv_display_create(72, 16);
        lv_display_set_buffers(d, frame, nullptr, sizeof frame, LV_DISPLAY_RENDER_MODE_DIRECT);
        lv_obj_t* img = lv_image_create(lv_display_get_screen_active(d));
        lv_image_set_src(img, "/ext/apps_assets/dot.bin");
        w = lv_image_get_src_width(img);
        // The object already shows dot.bin at this point, so the null expected below means that a
        // failed load drops the earlier source too.
        lv_image_set_src(img, "/ext/apps_assets/gone.bin");
        missing = lv_image_get_src(img);
    });
    EXPECT_EQ(w, 2);
    EXPECT_EQ(missing, nullptr);
}

}  // namespace
