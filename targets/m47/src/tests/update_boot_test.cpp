// The update boot stage on a card image made by the card tool: what it
// accepts of the pointer file, the manifest and the stage program, and that
// only a stage whose CRC-32 matches its manifest reaches the jump, copied to
// the start of RAM.
#include "update_boot.h"

#include <ff.h>
#include <toolbox/crc32_calc.h>
#include <zelk_hal.h>

#include <zelk/core/kernel.h>

#include <board/card.h>
#include <chip/bus.h>
#include <chip/models.h>
#include <chip/regs.h>

#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string s_folder, s_image;

// The CPU's branch into the stage, in place of the new program: it leaves
// the boot stage back to the test's own frame.
struct Branched {
    uint32_t address;
};

// Writes `data` to a FatFs path of the mounted card, making its folder.
void put(const std::string& path, const std::string& data) {
    const size_t slash = path.rfind('/');
    // In "1:/.sys_update.txt" the last slash is at index 2, the drive's root, and no folder is
    // made; "1:/m/update.json" has it at 4 and gets "1:/m". The result of f_mkdir is ignored
    // because the folder may exist from an earlier case. Only the last level is created.
    if(slash > 3) f_mkdir(path.substr(0, slash).c_str());
    FIL file;
    // A failed ASSERT returns from put alone; the calling test goes on with the failure recorded.
    ASSERT_EQ(f_open(&file, path.c_str(), FA_WRITE | FA_CREATE_ALWAYS), FR_OK) << path;
    UINT written = 0;
    ASSERT_EQ(f_write(&file, data.data(), UINT(data.size()), &written), FR_OK);
    ASSERT_EQ(written, data.size());
    ASSERT_EQ(f_close(&file), FR_OK);
}

// The stage name is inserted unescaped, so it must hold no quote or backslash.
std::string manifest_json(const std::string& stage, uint32_t crc, int version = 1, int target = 47) {
    return "{\"version\":" + std::to_string(version) + ",\"target\":" + std::to_string(target) +
           ",\"updater_stage\":\"" + stage + "\",\"updater_stage_crc32\":" + std::to_string(crc) + "}";
}

// A stage image: the two vector words, then a recognisable body.
std::string stage_bytes(size_t size) {
    std::string bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 251 shifts later blocks, so byte 0 is 0 but
    // byte 256 is 1, and a misplaced block shows up in a comparison.
    for(size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 + i / 251);
    return bytes;
}

// Creates one card image, starts the runtime and mounts both drives once for the whole suite. The
// tests share that card, so files of one stay for the next, and each case writes or removes what
// it depends on.
class UpdateBoot : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
        char folder[] = "/tmp/update_boot_test_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        s_folder = folder;
        s_image = s_folder + "/card.img";
        ASSERT_TRUE(board_card_create_image(s_image, 320ull << 20));
        chip_set_state_folder(folder);
        chip_set_reset_handler([] {});
        // The exception unwinds out of platform_boot_jump_to_stage, which is declared noreturn and
        // so cannot simply return.
        chip_set_branch_handler([](uint32_t address) { throw Branched{address}; });
        board_card_attach(s_image);
        runtime_test::start();
        bool mounted = false;
        kernel_test::run_in_task([&] {
            zelk_hal_init_early();
            platform_boot_update_sys_init();
            mounted = platform_boot_update_mount_fs();
        });
        // Checked out here because a fatal assertion inside the lambda would only leave the
        // lambda.
        ASSERT_TRUE(mounted);
    }
};

TEST_F(UpdateBoot, PointerFileUpTo255BytesNamesTheManifestOnItsDrive) {
    struct Case {
        std::string text;
        const char* expected;  // nullptr: the stage ends
    } cases[] = {
        {"/bkp/recovery/update.json", "0://recovery/update.json"},
        {"/ext/update/staging/update.json", "1://update/staging/update.json"},
        {"1:/elsewhere/update.json", "1:/elsewhere/update.json"},
        {" /ext/x.json\n", " /ext/x.json\n"},        // taken as it stands
        {"/ext/" + std::string(250, 'a'), nullptr},  // 255 bytes: accepted, checked below
        {"/ext/" + std::string(251, 'a'), nullptr},  // 256 bytes
        {"", nullptr},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.text.size()) + " bytes");
        ZelkString* text = nullptr;
        kernel_test::run_in_task([&] {
            put("1:/.sys_update.txt", c.text);
            text = platform_boot_read_manifest_path("1:/.sys_update.txt");
        });
        // This case has no expected text in the table, so it must be caught before the branch that
        // wants nullptr: 255 bytes are accepted, and "/ext" becoming "1:/" leaves 254.
        if(c.text.size() == 255) {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(zelk_string_get_cstr(text)), "1://" + std::string(250, 'a'));
        } else if(c.expected) {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(zelk_string_get_cstr(text), c.expected);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        if(text) kernel_test::run_in_task([&] { zelk_string_free(text); });
    }
    kernel_test::run_in_task([&] { EXPECT_EQ(platform_boot_read_manifest_path("1:/missing.txt"), nullptr); });
}

TEST_F(UpdateBoot, ManifestOf1To2047BytesIsReadWhateverItsVersionOrTarget) {
    // The padded variants drop the closing brace, add spaces and put the brace back: (size - 1) +
    // (2047 - size) + 1 gives exactly 2047 bytes of valid JSON, and the next one 2048, so only the
    // length decides.
    const std::string base = manifest_json("stage.bin", 1234, 2, 99);
    struct Case {
        std::string text;
        bool read;
    } cases[] = {
        {base, true},  // the updater would refuse version 2 and target 99; the stage does not look
        {base.substr(0, base.size() - 1) + std::string(2047 - base.size(), ' ') + "}", true},
        {base.substr(0, base.size() - 1) + std::string(2048 - base.size(), ' ') + "}", false},
        {"", false},
        {"{not json", false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.text.size()) + " bytes");
        kernel_test::run_in_task([&] {
            put("1:/m/update.json", c.text);
            UpdateManifest* manifest = platform_boot_load_update_config("1:/m/update.json");
            EXPECT_EQ(manifest != nullptr, c.read);
            if(manifest) {
                EXPECT_EQ(updater_manifest_get_updater_stage_crc32(manifest), 1234u);
                updater_manifest_free(manifest);
            }
        });
    }
}

TEST_F(UpdateBoot, StageUpTo2MiBWithItsCrcIsLoadedAndNothingElse) {
    struct Case {
        const char* what;
        size_t size;
        bool good_crc;
        bool loads;
    } cases[] = {
        {"one byte", 1, true, true},
        {"exactly 2 MiB", kPlatformBootStageMax, true, true},
        {"one byte over 2 MiB", kPlatformBootStageMax + 1, true, false},
        {"empty", 0, true, false},
        {"CRC-32 differs", 4096, false, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stage = stage_bytes(c.size);
        // The empty and the oversized stage get their correct CRC-32 too, so their refusal rests
        // on the size alone.
        uint32_t crc = crc32_calc_buffer(0, stage.data(), stage.size());
        if(!c.good_crc) crc ^= 1;
        kernel_test::run_in_task([&] {
            put("1:/s/stage.bin", stage);
            UpdateManifest* manifest = updater_manifest_alloc();
            const std::string json = manifest_json("stage.bin", crc);
            ASSERT_TRUE(updater_manifest_init_from_memory(manifest, json.data(), json.size()));
            updater_manifest_prefix_paths(manifest, "1:/s");
            // Non-null start values show that a failed load really resets both outputs.
            void* data = reinterpret_cast<void*>(1);
            size_t size = 1;
            EXPECT_EQ(platform_boot_load_and_verify_stage(manifest, &data, &size), c.loads);
            if(c.loads) {
                ASSERT_EQ(size, c.size);
                EXPECT_EQ(memcmp(data, stage.data(), size), 0);
                free(data);
            } else {
                EXPECT_EQ(data, nullptr);
                EXPECT_EQ(size, 0u);
            }
            updater_manifest_free(manifest);
        });
    }
}

TEST_F(UpdateBoot, OnlyAMatchingStageIsCopiedToTheStartOfRamAndStarted) {
    // Kept below the heap: a longer one would overwrite the test's own heap, as
    // the stage does the firmware's on the chip.
    const std::string stage = stage_bytes(200000);
    const uint32_t crc = crc32_calc_buffer(0, stage.data(), stage.size());
    struct Case {
        const char* what;
        std::string pointer;
        uint32_t crc;
        bool jumps;
    } cases[] = {
        {"CRC-32 mismatch", "/bkp/recovery/update.json", crc + 1, false},
        {"recovery bundle on /bkp", "/bkp/recovery/update.json", crc, true},
        {"no pointer file", "", crc, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t branched_to = 0;
        ZelkString* pointer = nullptr;
        bool mounted = false;
        kernel_test::run_in_task([&] {
            // Removes the pointer file of the previous case; the result is ignored, as there may
            // be none.
            f_unlink("1:/.sys_update.txt");
            if(!c.pointer.empty()) put("1:/.sys_update.txt", c.pointer);
            // The pointer is read from "1:/", while "/bkp" leads to the bundle on "0:/", so the
            // case covers both drives.
            put("0:/recovery/update.json", manifest_json("stage.bin", c.crc));
            put("0:/recovery/stage.bin", stage);
            // Clears what an earlier copy left in RAM, or a refused stage could look like a copied
            // one.
            memset((void*)chip_memory(CHIP_SRAM_BASE, 16), 0, 16);
            // A refused stage returns normally and leaves branched_to at 0; a jump arrives in the
            // handler.
            try {
                platform_boot_exec_update(&pointer, &mounted);
            } catch(const Branched& branch) {
                branched_to = branch.address;
                // The jump left interrupts off (twice: the copy and the jump).
                __zelk_critical_exit({0, false, true});
                __zelk_critical_exit({0, false, true});
            }
        });
        // The volumes mount before the pointer file is read, so this holds in the failing cases
        // too.
        EXPECT_TRUE(mounted);
        if(c.jumps) {
            EXPECT_EQ(branched_to, CHIP_SRAM_BASE);
            EXPECT_EQ(memcmp((const void*)chip_memory(CHIP_SRAM_BASE, stage.size()), stage.data(), stage.size()), 0);
        } else {
            EXPECT_EQ(branched_to, 0u);
            // Byte 1 of a copied stage would be 7; byte 0 is 0 either way and would prove nothing.
            EXPECT_EQ(((const uint8_t*)chip_memory(CHIP_SRAM_BASE, 16))[1], 0);
        }
        // The text is stored before the later steps run, so it is set here even when the exception
        // cut the call short.
        if(pointer) kernel_test::run_in_task([&] { zelk_string_free(pointer); });
    }
}

}  // namespace
