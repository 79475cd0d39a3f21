// The co-processor flasher against the co-processor simulator's ROM boot
// loader, on the simulated board: the whole dialogue over USART2 with its
// rate change and auto-baud, the Kermit transfer and the install verdict,
// then the co-processor back in its firmware with the link in sync again.
// One device per process: the runs follow one another in one suite.
#include "sl_updater.h"

#include "intercom_link_test_support.h"
#include "kernel_test_support.h"
#include "storage_test_support.h"

#include <chip/models.h>

#include <zelk/core/record.h>
#include <zelk/core/zelk_string.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace intercom_test;

// An RPS image of `size` bytes whose version bytes give `version` as the
// co-processor prints it (chip id and rom id first).
std::string rps_image(size_t size, uint8_t build, uint8_t major, uint8_t minor, uint32_t seed) {
    std::string image(size, '\0');
    std::mt19937 random(seed);
    for(size_t i = 0; i < size; ++i) image[i] = char(i % 5 == 0 ? 0 : random());  // zeros need quoting
    image[12] = char(build), image[13] = 0, image[14] = char(minor), image[15] = char(major);
    image[44] = 5, image[45] = 0, image[46] = 0, image[47] = 0xb;
    return image;
}

struct Outcome {
    bool ok = false;
    std::vector<std::pair<uint8_t, uint8_t>> progress;
};

void record_progress(uint8_t phase, uint8_t percentage, void* context) {
    static_cast<Outcome*>(context)->progress.emplace_back(phase, percentage);
}

Outcome flash(const char* path, bool stack, uint8_t throttle) {
    Outcome run;
    storage_test::run_as("updater", [&] {
        SlUpdater* u = sl_updater_alloc();
        sl_updater_set_progress_callback(u, record_progress, &run);
        run.ok = sl_updater_run(u, path, stack, 15, throttle);
        sl_updater_free(u);
    });
    return run;
}

std::string rom_status() {
    std::string text;
    for(const auto& line : control("rom status")) text += line + "\n";
    return text;
}

class Flasher : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        start_link_with_simulator();
        ASSERT_TRUE(
            wait_event([](auto& e) { return count_in(e, IntercomEventTypeSyncStateChanged, true) > 0; }, 20000));
        storage_ = storage_test::start();
        kernel_test::run_in_task([] { zelk_record_create(RECORD_STORAGE, storage_); });
        control("rom install-ms 300");
        storage_test::run_as("updater", [] {
            ASSERT_TRUE(storage_test::write_file(storage_, "/ext/nwp.rps", rps_image(60000, 7, 2, 14, 1)));
            ASSERT_TRUE(storage_test::write_file(storage_, "/ext/nwp2.rps", rps_image(20000, 8, 2, 15, 2)));
            ASSERT_TRUE(storage_test::write_file(storage_, "/ext/m4.rps", rps_image(9000, 3, 1, 0, 3)));
            ASSERT_TRUE(storage_test::write_file(storage_, "/ext/slow.rps", rps_image(4000, 9, 2, 16, 4)));
        });
    }
    // The link is in sync again after a run (the co-processor asks for it
    // once it is back in its firmware).
    static void expect_resync(size_t syncs_before) {
        EXPECT_TRUE(wait_event(
            [&](auto& e) { return count_in(e, IntercomEventTypeSyncStateChanged, true) > syncs_before; }, 20000));
    }
    static inline Storage* storage_ = nullptr;
};

TEST_F(Flasher, FlashesTheNetworkImageAndTheCoprocessorRunsItsVersion) {
    const size_t syncs = count_events(IntercomEventTypeSyncStateChanged, true);
    const Outcome run = flash("/ext/nwp.rps", true, 0);
    EXPECT_TRUE(run.ok);
    EXPECT_GT(wait_log("Reference baud set 921600", 1000), 0);
    // The port measured the boot loader's rate from its answer.
    const std::string text = log_text();
    const size_t at = text.find("Baud rate auto set ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::stod(text.substr(at + 19)), 921600.0, 921600.0 * 0.01);
    EXPECT_GT(wait_log("Install success", 1000), 0);
    EXPECT_NE(rom_status().find("rom slot nwp 0: 60000 bytes, version b0.2.14.0.5.0.7"), std::string::npos)
        << rom_status();
    // Uploading climbs to the end of the file, then the install wait begins.
    ASSERT_FALSE(run.progress.empty());
    uint8_t last_upload = 0;
    for(auto [phase, percentage] : run.progress) {
        if(phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING) {
            EXPECT_GE(percentage, last_upload);
            last_upload = percentage;
        }
    }
    EXPECT_GE(last_upload, 99);
    EXPECT_EQ(run.progress.back().first, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL);
    expect_resync(syncs);
    EXPECT_NE(rom_status().find("device_info: sl_nwp_firmware: b0.2.14.0.5.0.7"), std::string::npos) << rom_status();
}

// A corrupted ACK or a NAK fails the attempt, with the slot untouched; the
// next attempt at the slower rate succeeds.
TEST_F(Flasher, AFailedTransferFailsTheAttemptAndTheSlowerRetrySucceeds) {
    for(const char* fault : {"corrupt-ack 2", "nak 3", "install-fail"}) {
        size_t syncs = count_events(IntercomEventTypeSyncStateChanged, true);
        control(std::string("rom fault ") + fault);
        const std::string before = rom_status();
        EXPECT_FALSE(flash("/ext/nwp2.rps", true, 0).ok) << fault;
        expect_resync(syncs);
        EXPECT_NE(rom_status().find("version b0.2.14.0.5.0.7"), std::string::npos) << fault << "\n" << rom_status();
        syncs = count_events(IntercomEventTypeSyncStateChanged, true);
        const size_t rate_lines = count_log("Reference baud set 460800");
        EXPECT_TRUE(flash("/ext/nwp2.rps", true, 1).ok) << fault;
        EXPECT_EQ(count_log("Reference baud set 460800"), rate_lines + 1);
        EXPECT_NE(rom_status().find("rom slot nwp 0: 20000 bytes, version b0.2.15.0.5.0.8"), std::string::npos)
            << fault << "\n"
            << rom_status();
        expect_resync(syncs);
        // Back to the first image for the next fault.
        syncs = count_events(IntercomEventTypeSyncStateChanged, true);
        ASSERT_TRUE(flash("/ext/nwp.rps", true, 0).ok);
        expect_resync(syncs);
    }
}

TEST_F(Flasher, TheApplicationImageGoesToItsOwnSlotAtTheSlowestRate) {
    const size_t syncs = count_events(IntercomEventTypeSyncStateChanged, true);
    const size_t slowest = count_log("Reference baud set 9600");
    EXPECT_TRUE(flash("/ext/m4.rps", false, 6).ok);  // above the table: its last row
    EXPECT_EQ(count_log("Reference baud set 9600"), slowest + 1);
    EXPECT_NE(rom_status().find("rom slot m4 1: 9000 bytes, version b0.1.0.0.5.0.3"), std::string::npos)
        << rom_status();
    expect_resync(syncs);
}

// On a line paced at its real rate, one Kermit packet at 9600 baud holds the
// port for seconds, longer than the watchdog's wait for a sign of life.
TEST_F(Flasher, APacketLongerThanTheWatchdogOnASlowLineStillGoesThrough) {
    const size_t syncs = count_events(IntercomEventTypeSyncStateChanged, true);
    chip_usart_set_pacing(true);
    const bool ok = flash("/ext/slow.rps", true, 5).ok;
    chip_usart_set_pacing(false);
    EXPECT_TRUE(ok);
    EXPECT_EQ(count_log("Watchdog expired"), 0u);
    EXPECT_NE(rom_status().find("rom slot nwp 0: 4000 bytes"), std::string::npos) << rom_status();
    expect_resync(syncs);
}

TEST_F(Flasher, AProbeReadsTheBootLoaderVersion) {
    const size_t syncs = count_events(IntercomEventTypeSyncStateChanged, true);
    bool ok = false;
    std::string version;
    storage_test::run_as("updater", [&] {
        SlUpdater* u = sl_updater_alloc();
        ZelkString* text = zelk_string_alloc();
        ok = sl_update_probe(u, 0, text);
        version = zelk_string_get_cstr(text);
        zelk_string_free(text);
        sl_updater_free(u);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(version, "BootLoader Version 1.0.4");
    expect_resync(syncs);
}

TEST_F(Flasher, AMissingFileFailsWithoutTouchingTheCoprocessor) {
    const size_t resets = count_log("Probe success") + count_log("Leader sent");
    EXPECT_FALSE(flash("/ext/none.rps", true, 0).ok);
    EXPECT_GT(wait_log("Failed to open firmware file", 1000), 0);
    EXPECT_EQ(count_log("Probe success") + count_log("Leader sent"), resets);
}

}  // namespace
