// Settings documents and files: parse, range checks, formatted print, and
// load and save through the file seam (an in-memory store), and the default
// access over a storage service on a test card.
#include "kivo_timer_settings.h"
#include "kivo_timer_settings_file.h"
#include "kivo_timer_test_support.h"

#include <kernel_test_support.h>
#include <storage_test_support.h>

#include <zelk/core/record.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using kivo_timer_test::fake_files;

// The arguments are pasted in as raw JSON, so a string value has to bring its own quotes. That
// lets a case put in a wrong type: R"("simple")" gives a string mode, a plain "2" gives a number.
// The three defaulted arguments are valid, so a case that leaves them out fails only through the
// values it names.
std::string document(const std::string& mode, const std::string& time, const std::string& work, const std::string& rest,
                     const std::string& cycles, const std::string& version = "0", const std::string& autostart = "true",
                     const std::string& demo = "false") {
    // The text ends on its outer closing brace with no white space after it. The truncation test
    // relies on this, since every shorter prefix is then incomplete JSON.
    return R"({"version":)" + version + R"(,"timer":{"mode":)" + mode + R"(,"time":)" + time + R"(,"work_time":)" +
           work + R"(,"rest_time":)" + rest + R"(,"cycle_count":)" + cycles + R"(,"enable_autostart":)" + autostart +
           R"(,"enable_demo_mode":)" + demo + "}}";
}

// Compares field by field and not with memcmp, because padding between the fields may differ in
// two equal configs. A field added to KivoTimerConfig must be added here too, or the tests that
// use this helper will not notice when it is lost.
bool same_config(const KivoTimerConfig& a, const KivoTimerConfig& b) {
    return a.mode == b.mode && a.time_mn == b.time_mn && a.work_time_mn == b.work_time_mn &&
           a.rest_time_mn == b.rest_time_mn && a.cycle_count == b.cycle_count &&
           a.enable_intervals == b.enable_intervals && a.enable_autostart == b.enable_autostart &&
           a.enable_demo_mode == b.enable_demo_mode;
}

TEST(KivoTimerSettingsDocument, ParsesModesIgnoringCaseAndTakesEveryField) {
    struct Case {
        const char* mode;
        KivoTimerMode expected;
    };
    for(Case c : {Case{R"("infinite")", KivoTimerModeInfinite}, Case{R"("Simple")", KivoTimerModeSimple},
                  Case{R"("INTERVAL")", KivoTimerModeInterval}}) {
        // Zeroed for each spelling, so a number or an autostart flag left from the previous case
        // cannot stand in for one the parser failed to set.
        KivoTimerSettings settings{};
        // Four different numbers are used so that two swapped fields would show, such as work time
        // read into rest time.
        ASSERT_TRUE(kivo_timer_settings_parse(&settings, document(c.mode, "45", "25", "10", "4").c_str())) << c.mode;
        const KivoTimerConfig& config = settings.timer_config;
        EXPECT_EQ(config.mode, c.expected);
        EXPECT_EQ(config.time_mn, 45u);
        EXPECT_EQ(config.work_time_mn, 25u);
        EXPECT_EQ(config.rest_time_mn, 10u);
        EXPECT_EQ(config.cycle_count, 4u);
        EXPECT_TRUE(config.enable_autostart);
        EXPECT_FALSE(config.enable_demo_mode);
    }
}

// A value out of the Setup ranges must not load: a cycle count of 0 would
// run an Interval timer for ever, huge minute counts overflow.
TEST(KivoTimerSettingsDocument, RejectsWrongDocumentsAndValuesOutOfRange) {
    // The accepted edges are 5 to 1440 minutes for the time, 5 to 480 for work, 5 for the shortest
    // rest and 2 to 35 cycles. Limits alone do not decide: 7 and 22 minutes lie between accepted
    // values and are still refused. The text is an owned string because document() returns a
    // temporary.
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    // clang-format off
    const Case cases[] = {
        {"valid", document(R"("simple")", "20", "20", "5", "3"), true},
        {"edges low", document(R"("simple")", "5", "5", "5", "2"), true},
        {"edges high", document(R"("simple")", "1440", "480", "480", "35"), true},
        {"unknown mode", document(R"("pomodoro")", "20", "20", "5", "3"), false},
        {"mode not a string", document("2", "20", "20", "5", "3"), false},
        {"version 1", document(R"("simple")", "20", "20", "5", "3", "1"), false},
        {"version a string", document(R"("simple")", "20", "20", "5", "3", R"("0")"), false},
        {"cycle_count 0", document(R"("interval")", "20", "20", "5", "0"), false},
        {"cycle_count 1", document(R"("interval")", "20", "20", "5", "1"), false},
        {"cycle_count 36", document(R"("interval")", "20", "20", "5", "36"), false},
        {"cycle_count negative", document(R"("interval")", "20", "20", "5", "-3"), false},
        {"time 7", document(R"("simple")", "7", "20", "5", "3"), false},
        {"time 0", document(R"("simple")", "0", "20", "5", "3"), false},
        {"time 100000", document(R"("simple")", "100000", "20", "5", "3"), false},
        {"time 1445", document(R"("simple")", "1445", "20", "5", "3"), false},
        {"time 1e12", document(R"("simple")", "1e12", "20", "5", "3"), false},
        {"work 485", document(R"("simple")", "20", "485", "5", "3"), false},
        {"work 22", document(R"("simple")", "20", "22", "5", "3"), false},
        {"rest 3", document(R"("simple")", "20", "20", "3", "3"), false},
        {"rest a string", document(R"("simple")", "20", "20", R"("5")", "3"), false},
        {"autostart a number", document(R"("simple")", "20", "20", "5", "3", "0", "1"), false},
        {"demo missing", R"({"version":0,"timer":{"mode":"simple","time":20,"work_time":20,"rest_time":5,"cycle_count":3,"enable_autostart":false}})", false},
        {"timer missing", R"({"version":0})", false},
        {"version missing", R"({"timer":{"mode":"simple","time":20,"work_time":20,"rest_time":5,"cycle_count":3,"enable_autostart":false,"enable_demo_mode":false}})", false},
        {"array", "[]", false},
        {"not json", "{version", false},
        {"empty", "", false},
    };
    // clang-format on
    for(const Case& c : cases) {
        // Each case starts from the Custom defaults, whose mode is Infinite, while most refused
        // documents say "simple". In "rest 3", for instance, a parser that stored the mode before
        // it reached the bad rest time would leave Simple behind, and the comparison with the copy
        // would catch it.
        KivoTimerSettings settings;
        kivo_timer_settings_set_default(&settings, KivoTimerProfileIdCustom);
        const KivoTimerSettings before = settings;
        EXPECT_EQ(kivo_timer_settings_parse(&settings, c.text.c_str()), c.loads) << c.name;
        // No partial values from a document that fails.
        if(!c.loads) {
            EXPECT_TRUE(same_config(settings.timer_config, before.timer_config)) << c.name;
        }
    }
}

TEST(KivoTimerSettingsDocument, EveryTruncationOfAValidDocumentFails) {
    const std::string text = document(R"("simple")", "20", "20", "5", "3");
    KivoTimerSettings settings{};
    // The whole text must load first, otherwise the loop below could pass because the document was
    // wrong in some other way.
    ASSERT_TRUE(kivo_timer_settings_parse(&settings, text.c_str()));
    // Runs from the empty text up to the one that lacks just the last brace. At that point every
    // setting has already been read, so the parser has to insist on a complete document and not
    // merely on finding its keys.
    for(size_t length = 0; length < text.size(); ++length) {
        EXPECT_FALSE(kivo_timer_settings_parse(&settings, text.substr(0, length).c_str())) << length;
    }
}

TEST(KivoTimerSettingsDocument, DefaultsByProfile) {
    KivoTimerSettings kivo, custom;
    kivo_timer_settings_set_default(&kivo, KivoTimerProfileIdKivo);
    kivo_timer_settings_set_default(&custom, KivoTimerProfileIdCustom);
    // The initializers are positional, so reordering the fields of KivoTimerConfig would change
    // what these numbers mean. The two profiles differ in the mode alone.
    const KivoTimerConfig expected_kivo = {KivoTimerModeInterval, 20, 20, 5, 3, true, false, false};
    const KivoTimerConfig expected_custom = {KivoTimerModeInfinite, 20, 20, 5, 3, true, false, false};
    EXPECT_TRUE(same_config(kivo.timer_config, expected_kivo));
    EXPECT_TRUE(same_config(custom.timer_config, expected_custom));
}

TEST(KivoTimerSettingsDocument, PrintsFormattedInTableOrderAndParsesBack) {
    KivoTimerSettings settings;
    kivo_timer_settings_set_default(&settings, KivoTimerProfileIdKivo);
    // With demo mode on and autostart off by default, the two flags print different values, so a
    // swap of the two would be seen in the text.
    settings.timer_config.enable_demo_mode = true;
    // The text is heap memory that belongs to the caller and is released with free().
    char* text = kivo_timer_settings_print(&settings);
    ASSERT_NE(text, nullptr);
    // The comparison is exact: tabs for indent and after each colon, the mode in lower case, and
    // no newline at the end. enable_intervals has no key in the text.
    EXPECT_STREQ(text,
                 "{\n\t\"version\":\t0,\n\t\"timer\":\t{\n\t\t\"mode\":\t\"interval\",\n\t\t\"time\":\t20,\n"
                 "\t\t\"work_time\":\t20,\n\t\t\"rest_time\":\t5,\n\t\t\"cycle_count\":\t3,\n"
                 "\t\t\"enable_autostart\":\tfalse,\n\t\t\"enable_demo_mode\":\ttrue\n\t}\n}");
    KivoTimerSettings back;
    // Starting from Custom makes the mode check below meaningful, because Infinite has to be
    // replaced by the Interval read from the text.
    kivo_timer_settings_set_default(&back, KivoTimerProfileIdCustom);
    EXPECT_TRUE(kivo_timer_settings_parse(&back, text));
    free(text);
    EXPECT_EQ(back.timer_config.mode, KivoTimerModeInterval);
    EXPECT_TRUE(back.timer_config.enable_demo_mode);
}

class KivoTimerSettingsFiles : public ::testing::Test {
protected:
    // The fake store is one object shared by the tests, so it is reset before it is installed.
    // Files, fault switches and open counts from an earlier test would otherwise leak into this
    // one.
    void SetUp() override {
        fake_files().reset();
        fake_files().install();
    }
    void TearDown() override {
        // Every handle that was opened was closed.
        EXPECT_EQ(fake_files().opens, fake_files().closes);
        // A null table puts the default access through the storage client back, so that tests
        // after this one do not write into the fake.
        kivo_timer_settings_set_file_io(nullptr);
    }
};

TEST_F(KivoTimerSettingsFiles, SaveThenLoadEachProfileFromItsOwnPath) {
    KivoTimerSettings kivo, custom;
    kivo_timer_settings_set_default(&kivo, KivoTimerProfileIdKivo);
    // Each profile gets a change in a different field, 7 cycles here and 45 minutes below. If both
    // were saved to one path, the second save would replace the first and the cycle count would
    // come back as 3.
    kivo.timer_config.cycle_count = 7;
    kivo_timer_settings_set_default(&custom, KivoTimerProfileIdCustom);
    custom.timer_config.time_mn = 45;
    ASSERT_TRUE(kivo_timer_settings_save(&kivo, KivoTimerProfileIdKivo));
    ASSERT_TRUE(kivo_timer_settings_save(&custom, KivoTimerProfileIdCustom));
    EXPECT_EQ(fake_files().files.count("/data/settings_kivo.json"), 1u);
    EXPECT_EQ(fake_files().files.count("/data/settings_custom.json"), 1u);

    KivoTimerSettings loaded{};
    ASSERT_TRUE(kivo_timer_settings_load(&loaded, KivoTimerProfileIdKivo));
    EXPECT_EQ(loaded.timer_config.cycle_count, 7u);
    EXPECT_EQ(loaded.timer_config.mode, KivoTimerModeInterval);
    // Loads into the same record on purpose: the Interval mode left by the first load has to be
    // overwritten.
    ASSERT_TRUE(kivo_timer_settings_load(&loaded, KivoTimerProfileIdCustom));
    EXPECT_EQ(loaded.timer_config.time_mn, 45u);
    EXPECT_EQ(loaded.timer_config.mode, KivoTimerModeInfinite);
}

TEST_F(KivoTimerSettingsFiles, LoadFailsOnMissingEmptyShortOrOversizedFiles) {
    KivoTimerSettings settings{};
    EXPECT_FALSE(kivo_timer_settings_load(&settings, KivoTimerProfileIdKivo));  // missing

    fake_files().files["/data/settings_kivo.json"] = "";
    EXPECT_FALSE(kivo_timer_settings_load(&settings, KivoTimerProfileIdKivo));

    // The content is a valid document, so the missing byte is the sole cause of the next failure.
    // The load that follows with the fault cleared confirms this.
    fake_files().files["/data/settings_kivo.json"] = document(R"("simple")", "20", "20", "5", "3");
    fake_files().short_read_by = 1;
    EXPECT_FALSE(kivo_timer_settings_load(&settings, KivoTimerProfileIdKivo));
    fake_files().short_read_by = 0;
    EXPECT_TRUE(kivo_timer_settings_load(&settings, KivoTimerProfileIdKivo));

    // Padded far beyond any settings document: refused rather than read.
    fake_files().files["/data/settings_kivo.json"] += std::string(64 * 1024, ' ');
    // White space after a JSON value is legal, so the padded text would still be good JSON. It is
    // the 65536 extra bytes that get it refused.
    EXPECT_FALSE(kivo_timer_settings_load(&settings, KivoTimerProfileIdKivo));
}

TEST_F(KivoTimerSettingsFiles, SaveReportsAFailedOpenOrShortWrite) {
    KivoTimerSettings settings;
    kivo_timer_settings_set_default(&settings, KivoTimerProfileIdKivo);
    // The faults are switched on one at a time, and the last save with both off succeeds. This
    // shows that the settings were printable all along and that a failed save does not block a
    // later one.
    fake_files().fail_open_write = true;
    EXPECT_FALSE(kivo_timer_settings_save(&settings, KivoTimerProfileIdKivo));
    fake_files().fail_open_write = false;
    fake_files().short_write_by = 1;
    EXPECT_FALSE(kivo_timer_settings_save(&settings, KivoTimerProfileIdKivo));
    fake_files().short_write_by = 0;
    EXPECT_TRUE(kivo_timer_settings_save(&settings, KivoTimerProfileIdKivo));
}

// Whole text of a card file, read through the storage client; "" when it
// cannot be opened.
std::string card_text(const char* path) {
    auto* storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    std::string text;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        // The buffer is first sized to the file and then cut to the bytes actually read, so a
        // short read gives a shorter text and no trail of zero bytes.
        text.resize(static_cast<size_t>(storage_file_size(file)));
        text.resize(storage_file_read(file, text.data(), text.size()));
    }
    // The file object is released while the record is still held, because it was allocated from
    // that storage.
    storage_file_free(file);
    zelk_record_close(RECORD_STORAGE);
    return text;
}

// The answer for a "/data" path depends on the application the caller runs as, so call this inside
// storage_test::run_as. The same path is found as kivo_timer and not found as other_app.
bool on_card(const char* path) {
    auto* storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    bool exists = storage_file_exists(storage, path);
    zelk_record_close(RECORD_STORAGE);
    return exists;
}

// With nothing installed the settings go through the storage client: on a
// fresh card the service starts on the defaults and writes them to its own
// data folder, and a saved change is what the next service start loads.
TEST(KivoTimerSettingsStorageIo, ServiceWritesDefaultsToItsDataFolderAndLoadsSavedChanges) {
    kivo_timer_settings_set_file_io(nullptr);
    // The test service is not published; the settings find it by its record.
    Storage* storage = storage_test::start();
    // The record has to exist before the settings are first used, since the storage client is
    // looked up by that name.
    kernel_test::run_in_task([storage] { zelk_record_create(RECORD_STORAGE, storage); });
    // The full card path of what kivo_timer itself sees as "/data/settings_kivo.json". It lets
    // another application read the same file.
    constexpr const char* kCardPath = "/ext/apps_data/kivo_timer/settings_kivo.json";
    KivoTimerSettings defaults;
    kivo_timer_settings_set_default(&defaults, KivoTimerProfileIdKivo);

    storage_test::run_as("kivo_timer", [&] {
        KivoTimerSettings settings;
        kivo_timer_settings_set_default(&settings, KivoTimerProfileIdCustom);
        EXPECT_FALSE(kivo_timer_settings_load(&settings, KivoTimerProfileIdKivo));
        EXPECT_FALSE(on_card(kCardPath));  // a failed load creates nothing

        // Allocating the service is what loads the Kivo profile and, when that fails, writes the
        // defaults. The file checks below therefore hold after the service has already been freed.
        // The Custom profile is not written.
        KivoTimer* timer = kivo_timer_alloc();
        EXPECT_TRUE(same_config(timer->config, defaults.timer_config));
        kivo_timer_free(timer);
        EXPECT_TRUE(on_card("/data/settings_kivo.json"));
        EXPECT_FALSE(on_card("/data/settings_custom.json"));
    });

    storage_test::run_as("other_app", [&] {
        // "/data" of another application is another folder.
        EXPECT_FALSE(on_card("/data/settings_kivo.json"));
        const std::string text = card_text(kCardPath);
        // An ASSERT inside the lambda returns from the lambda alone, so the record is still
        // destroyed and the storage stopped at the end of the test.
        ASSERT_FALSE(text.empty());
        KivoTimerSettings written;
        // Starts from the other profile, so the match below has to come from the text: the mode
        // must turn from Infinite into Interval.
        kivo_timer_settings_set_default(&written, KivoTimerProfileIdCustom);
        ASSERT_TRUE(kivo_timer_settings_parse(&written, text.c_str())) << text;
        EXPECT_TRUE(same_config(written.timer_config, defaults.timer_config));
    });

    storage_test::run_as("kivo_timer", [&] {
        KivoTimerSettings changed = defaults;
        changed.timer_config.cycle_count = 7;
        changed.timer_config.enable_demo_mode = true;
        ASSERT_TRUE(kivo_timer_settings_save(&changed, KivoTimerProfileIdKivo));

        KivoTimerSettings loaded;
        kivo_timer_settings_set_default(&loaded, KivoTimerProfileIdCustom);
        ASSERT_TRUE(kivo_timer_settings_load(&loaded, KivoTimerProfileIdKivo));
        EXPECT_TRUE(same_config(loaded.timer_config, changed.timer_config));

        // A new service start keeps the saved file instead of the defaults.
        KivoTimer* timer = kivo_timer_alloc();
        EXPECT_TRUE(same_config(timer->config, changed.timer_config));
        kivo_timer_free(timer);
    });

    // Undoes the setup in reverse order. The record goes first, so that nobody can look up a
    // storage that has already stopped.
    kernel_test::run_in_task([] { EXPECT_TRUE(zelk_record_destroy(RECORD_STORAGE)); });
    storage_test::stop();
}

// A save goes to the sibling first and is then moved over the profile, so a
// reset during it leaves the card in one of two states: the sibling cut
// short beside the old profile, or the profile cut short (or gone) beside
// the whole sibling. Either way the next load finds a whole profile.
TEST(KivoTimerSettingsStorageIo, AResetDuringASaveKeepsTheOldOrTheNewProfile) {
    kivo_timer_settings_set_file_io(nullptr);
    Storage* storage = storage_test::start();
    kernel_test::run_in_task([storage] { zelk_record_create(RECORD_STORAGE, storage); });
    constexpr const char* kPath = "/data/settings_kivo.json";
    constexpr const char* kTemp = "/data/settings_kivo.json.tmp";
    KivoTimerSettings old_settings, new_settings;
    kivo_timer_settings_set_default(&old_settings, KivoTimerProfileIdKivo);
    // The cycle count tells the two versions apart in the checks below: 7 means the old profile
    // was loaded, 9 the new one.
    old_settings.timer_config.cycle_count = 7;
    new_settings = old_settings;
    new_settings.timer_config.cycle_count = 9;
    char* printed = kivo_timer_settings_print(&old_settings);
    const std::string old_text = printed;
    free(printed);
    printed = kivo_timer_settings_print(&new_settings);
    const std::string new_text = printed;
    free(printed);

    storage_test::run_as("kivo_timer", [&] {
        // A save that is not interrupted comes first. It shows that the file holds exactly the
        // printed text, which the cut files below are made from, and that no sibling stays behind.
        ASSERT_TRUE(kivo_timer_settings_save(&new_settings, KivoTimerProfileIdKivo));
        EXPECT_EQ(card_text(kPath), new_text);
        EXPECT_FALSE(on_card(kTemp));

        // The cuts leave an empty file, a lone opening brace, half the text, and the text without
        // its last brace. The last is the hardest to tell from a whole file.
        for(size_t cut : {size_t(0), size_t(1), new_text.size() / 2, new_text.size() - 1}) {
            SCOPED_TRACE(cut);
            KivoTimerSettings loaded{};
            // Cut while the sibling was written.
            storage_test::write_file(storage, kPath, old_text);
            storage_test::write_file(storage, kTemp, new_text.substr(0, cut));
            ASSERT_TRUE(kivo_timer_settings_load(&loaded, KivoTimerProfileIdKivo));
            EXPECT_EQ(loaded.timer_config.cycle_count, 7u);
            // The cut sibling must not replace the profile, so the old text has to be untouched
            // after the load.
            EXPECT_EQ(card_text(kPath), old_text);

            // Cut while the sibling was moved over the profile.
            storage_simply_remove(storage, kPath);
            // A cut of 0 leaves the profile missing altogether, the state between removing the old
            // file and writing the new one. The other cuts leave it there but incomplete.
            if(cut > 0) storage_test::write_file(storage, kPath, new_text.substr(0, cut));
            storage_test::write_file(storage, kTemp, new_text);
            ASSERT_TRUE(kivo_timer_settings_load(&loaded, KivoTimerProfileIdKivo));
            EXPECT_EQ(loaded.timer_config.cycle_count, 9u);
            // The load does more than read the sibling: it also finishes the move, so the profile
            // is whole again and the sibling is gone.
            EXPECT_EQ(card_text(kPath), new_text);
            EXPECT_FALSE(on_card(kTemp));
        }
    });

    kernel_test::run_in_task([] { EXPECT_TRUE(zelk_record_destroy(RECORD_STORAGE)); });
    storage_test::stop();
}

}  // namespace
