// Settings documents and files of the application, themes read from a test
// card, the theme list model, and the settings load that writes defaults
// back and falls back to the built-in theme.
#include "helpers/theme_picker_model.h"
#include "kivo_app_i.h"
#include "kivo_settings.h"
#include "kivo_theme.h"

#include <kernel_test_support.h>
#include <storage_test_support.h>

#include <zelk/core/record.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The theme text goes in raw, without quotes, so a case can also pass a bare 7 or null.
// document(quoted("x"), "1") gives {"version":1,"theme":"x"}.
std::string document(const std::string& theme, const std::string& version = "0") {
    return R"({"version":)" + version + R"(,"theme":)" + theme + "}";
}

// Adds the quotes and escapes nothing. The C++ literal "a\\/b" therefore reaches the parser as
// a\/b, which JSON decodes to a/b, and the name rule has to see the decoded slash.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

TEST(KivoSettingsDocument, TakesOnlyAVersion0DocumentWithAValidThemeName) {
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    // The longest name the rule takes. The case names below spell its length out as 63, so they
    // and the "64 characters" case depend on the constant keeping that value.
    const std::string name63(KIVO_THEME_NAME_MAX_LENGTH, 'a');
    const Case cases[] = {
        {"valid", document(quoted("keep_out")), true},
        {"63 characters", document(quoted(name63)), true},
        {"spaces around", " \n{ \"theme\" : \"x\" , \"version\" : 0 }\n", true},
        {"64 characters", document(quoted(name63 + "a")), false},
        {"4096 characters", document(quoted(std::string(4096, 'a'))), false},
        {"empty name", document(quoted("")), false},
        {"slash", document(quoted("mine/bg")), false},
        {"parent", document(quoted("..")), false},
        {"escape", document(quoted("../../../apps_data/kivo")), false},
        {"dots inside", document(quoted("a..b")), false},
        {"escaped slash", document(quoted("a\\/b")), false},
        {"name not a string", document("7"), false},
        {"name null", document("null"), false},
        {"version 1", document(quoted("x"), "1"), false},
        {"version 0.5", document(quoted("x"), "0.5"), false},
        {"version a string", document(quoted("x"), quoted("0")), false},
        {"no version", R"({"theme":"x"})", false},
        {"no theme", R"({"version":0})", false},
        {"root an array", R"([{"version":0,"theme":"x"}])", false},
        {"cut short", R"({"version":0,"theme":"x")", false},
        {"not JSON", "theme=x", false},
        {"empty", "", false},
    };
    for(const Case& c : cases) {
        KivoSettings settings;
        // A marker that is itself a valid name. A parser that cleared or partly filled the field
        // before refusing the document would destroy it.
        strcpy(settings.theme_name, "before");
        EXPECT_EQ(kivo_settings_parse(&settings, c.text.c_str()), c.loads) << c.name;
        // A failed document leaves the settings as they were.
        if(!c.loads) {
            EXPECT_STREQ(settings.theme_name, "before") << c.name;
        }
    }
    // The loop checks just the return value for accepted documents. This reads the longest name
    // back to show that its last character and the terminator both fit in theme_name.
    KivoSettings settings;
    ASSERT_TRUE(kivo_settings_parse(&settings, document(quoted(name63)).c_str()));
    EXPECT_EQ(std::string(settings.theme_name), name63);
    // A null text has to be refused with false, not dereferenced.
    EXPECT_FALSE(kivo_settings_parse(&settings, nullptr));
}

TEST(KivoSettingsDocument, PrintsFormattedAndParsesBack) {
    KivoSettings settings;
    kivo_settings_set_default(&settings, KivoSettingsProfileIdCustom);
    EXPECT_STREQ(settings.theme_name, "keep_out");
    char* text = kivo_settings_print(&settings);
    ASSERT_NE(text, nullptr);
    // The exact layout matters: tabs for indentation, a tab after each colon and no newline at the
    // end. The test that reads settings_custom.json as raw text searches for the same tabbed form.
    EXPECT_STREQ(text, "{\n\t\"version\":\t0,\n\t\"theme\":\t\"keep_out\"\n}");
    KivoSettings parsed;
    kivo_settings_set_default(&parsed, KivoSettingsProfileIdKivo);
    EXPECT_TRUE(kivo_settings_parse(&parsed, text));
    EXPECT_STREQ(parsed.theme_name, "keep_out");
    // The printed text belongs to the caller and is released with plain free().
    free(text);
}

TEST(KivoTheme, NameRule) {
    EXPECT_TRUE(kivo_theme_name_is_valid("keep_out"));
    EXPECT_TRUE(kivo_theme_name_is_valid("a.b"));
    EXPECT_TRUE(kivo_theme_name_is_valid(std::string(KIVO_THEME_NAME_MAX_LENGTH, 'z').c_str()));
    // Two dots in a row are refused even at the end of a longer name such as "x..", while the
    // single dot in "a.b" above is fine. The first two entries sit just outside the length limits,
    // at 0 and one past the maximum.
    for(const std::string& name : {std::string(""), std::string(KIVO_THEME_NAME_MAX_LENGTH + 1, 'z'),
                                   std::string("a/b"), std::string("/abs"), std::string(".."), std::string("x..")}) {
        EXPECT_FALSE(kivo_theme_name_is_valid(name.c_str())) << name;
    }
}

TEST(ThemePickerModel, KeepsOwnedCopiesAndFindsThemesByName) {
    kernel_test::start();
    kernel_test::run_in_task([] {
        ThemePickerModel* model = theme_picker_model_alloc();
        KivoTheme* theme = kivo_theme_alloc_default();
        // Added while the theme still holds its default values. The same object is then renamed
        // and added twice more, so item 0 is the default and items 1 and 2 are both "keep_out".
        theme_picker_model_add_item(model, theme);
        zelk_string_set_str(theme->name, "keep_out");
        zelk_string_set_str(theme->bg_path, "/ext/apps_assets/kivo/themes/keep_out/bg.png");
        theme->bg_type = KivoThemeFileTypeImage;
        theme_picker_model_add_item(model, theme);
        theme_picker_model_add_item(model, theme);  // a second item of the same name
        EXPECT_EQ(theme_picker_model_get_item_count(model), 3u);
        // Items 1 and 2 share the name, and the lookup has to give the first of them.
        EXPECT_EQ(theme_picker_model_get_item_index(model, theme), 1u);

        // The model's copies do not follow the theme they were made from.
        zelk_string_set_str(theme->name, "gone");
        EXPECT_STREQ(kivo_theme_get_name(theme_picker_model_get_item(model, 1)), "keep_out");
        EXPECT_TRUE(kivo_theme_is_default(theme_picker_model_get_item(model, 0)));
        // The lookup compares names, not pointers: this is the very object the items were made
        // from, but no item is called "gone".
        EXPECT_EQ(theme_picker_model_get_item_index(model, theme), THEME_PICKER_MODEL_NOT_FOUND);
        // Freed before item 2 is read below, so its name and path have to be strings of its own
        // and not references into this theme.
        kivo_theme_free(theme);
        KivoThemeInfo info;
        kivo_theme_get_info(theme_picker_model_get_item(model, 2), &info);
        EXPECT_STREQ(info.bg_path, "/ext/apps_assets/kivo/themes/keep_out/bg.png");
        EXPECT_EQ(info.bg_type, KivoThemeFileTypeImage);
        theme_picker_model_free(model);
    });
}

// A fresh card per test with the storage service behind the record
// "storage", and the application's data folder under /ext/apps_data/kivo.
class KivoCard : public ::testing::Test {
protected:
    void SetUp() override {
        storage_ = storage_test::start();
        // The settings and theme functions take no Storage argument, so the record has to exist
        // before a test body calls them. TearDown undoes this in reverse: the record goes first,
        // then the service behind it stops.
        kernel_test::run_in_task([] { zelk_record_create(RECORD_STORAGE, storage_); });
        storage_test::run_as("kivo", [] {
            // Parents come before children, because each call makes one folder level.
            for(const char* dir : {"/ext/apps_assets", "/ext/apps_assets/kivo", KIVO_THEMES_PATH}) {
                // A failed ASSERT returns from the enclosing lambda and not from the test, so the
                // test body still runs after a failure here.
                ASSERT_TRUE(storage_simply_mkdir(storage_, dir)) << dir;
            }
        });
    }
    void TearDown() override {
        kernel_test::run_in_task([] { EXPECT_TRUE(zelk_record_destroy(RECORD_STORAGE)); });
        storage_test::stop();
    }
    // A theme folder holding the given background files.
    static void make_theme(const std::string& name, std::initializer_list<const char*> extensions) {
        // The lambda refers to the arguments by reference, which relies on run_as returning after
        // the lambda has finished.
        storage_test::run_as("kivo", [&] {
            const std::string folder = std::string(KIVO_THEMES_PATH) + "/" + name;
            ASSERT_TRUE(storage_simply_mkdir(storage_, folder.c_str())) << folder;
            for(const char* extension : extensions) {
                // The bytes are no real picture. Tests that expect such a folder to read as a
                // theme rely on kivo_theme_read not decoding the background.
                ASSERT_TRUE(storage_test::write_file(storage_, folder + "/bg." + extension, "picture"));
            }
        });
    }
    // Static so that the lambdas without captures and the static helpers can reach it. SetUp gives
    // it a new value for each test.
    static Storage* storage_;
};
Storage* KivoCard::storage_ = nullptr;

TEST_F(KivoCard, SettingsOfEachProfileGoToTheirOwnFileAndLoadBack) {
    storage_test::run_as("kivo", [] {
        KivoSettings kivo, custom;
        strcpy(kivo.theme_name, "one");
        strcpy(custom.theme_name, "two");
        ASSERT_TRUE(kivo_settings_save(&kivo, KivoSettingsProfileIdKivo));
        // Both profiles are saved before either is loaded. If they shared a file, the first load
        // below would give "two".
        ASSERT_TRUE(kivo_settings_save(&custom, KivoSettingsProfileIdCustom));
        KivoSettings loaded;
        ASSERT_TRUE(kivo_settings_load(&loaded, KivoSettingsProfileIdKivo));
        EXPECT_STREQ(loaded.theme_name, "one");
        ASSERT_TRUE(kivo_settings_load(&loaded, KivoSettingsProfileIdCustom));
        EXPECT_STREQ(loaded.theme_name, "two");
    });
    storage_test::run_as("other", [] {
        // Another application has to use the full path. To kivo itself the same file is
        // /data/settings_custom.json, since /data stands for the application's own folder.
        const std::string text = storage_test::read_file(storage_, "/ext/apps_data/kivo/settings_custom.json");
        EXPECT_NE(text.find("\"theme\":\t\"two\""), std::string::npos) << text;
    });
}

// Files a user may leave on the card: each fails to load and leaves the
// settings untouched; a save cut short by a reset is found in the sibling.
TEST_F(KivoCard, HostileOrBrokenFilesFailToLoadAndACutSaveIsTakenFromItsSibling) {
    storage_test::run_as("kivo", [] {
        constexpr const char* kPath = "/data/settings_kivo.json";
        // A valid document followed by 81920 spaces. Trailing blanks are legal JSON and the parser
        // takes them, so this file has to be refused for its size.
        const std::string huge = document(quoted("x")) + std::string(80 * 1024, ' ');
        std::string binary(512, '\0');
        // The product is cut to one byte, giving 0, 37, 74 and so on. As 37 is odd, the 512 bytes
        // run through all 256 values twice, zero bytes included.
        for(size_t i = 0; i < binary.size(); ++i) binary[i] = char(i * 37);
        // Joined from pieces because a string literal passed as a C string would end at the zero
        // byte. The file's length and its length as a C string therefore differ.
        const std::string nul_inside = std::string(R"({"version":0,"theme":"x)") + '\0' + R"("})";
        for(const std::string& bytes : {std::string(), huge, binary, nul_inside, document(quoted("../x"))}) {
            ASSERT_TRUE(storage_test::write_file(storage_, kPath, bytes));
            KivoSettings settings;
            strcpy(settings.theme_name, "before");
            EXPECT_FALSE(kivo_settings_load(&settings, KivoSettingsProfileIdKivo)) << bytes.size();
            EXPECT_STREQ(settings.theme_name, "before");
        }

        // The last refused file is removed first, so that the sibling is the one copy left to
        // load.
        storage_simply_remove(storage_, kPath);
        ASSERT_TRUE(storage_test::write_file(storage_, std::string(kPath) + ".tmp", document(quoted("saved"))));
        KivoSettings settings;
        ASSERT_TRUE(kivo_settings_load(&settings, KivoSettingsProfileIdKivo));
        EXPECT_STREQ(settings.theme_name, "saved");
        // Loading from the sibling also puts the document back under its proper name, so the next
        // load finds it there.
        EXPECT_EQ(storage_test::read_file(storage_, kPath), document(quoted("saved")));
    });
}

TEST_F(KivoCard, ThemeBackgroundsAreTriedBinThenPngThenAnim) {
    // The files are created in the opposite order to the one expected, here and in the next
    // folder, so a reader that took the first file written would fail.
    make_theme("bin_png", {"png", "bin"});
    make_theme("png_anim", {"anim", "png"});
    make_theme("anim_only", {"anim"});
    make_theme("empty", {});
    make_theme(std::string(KIVO_THEME_NAME_MAX_LENGTH, 'l'), {"png"});
    storage_test::run_as("kivo", [] {
        struct Case {
            std::string name;
            const char* bg;
            KivoThemeFileType type;
        };
        for(const Case& c :
            {Case{"bin_png", "bg.bin", KivoThemeFileTypeImage}, Case{"png_anim", "bg.png", KivoThemeFileTypeImage},
             Case{"anim_only", "bg.anim", KivoThemeFileTypeAnimImage},
             Case{std::string(KIVO_THEME_NAME_MAX_LENGTH, 'l'), "bg.png", KivoThemeFileTypeImage}}) {
            KivoTheme* theme = kivo_theme_alloc();
            ASSERT_TRUE(kivo_theme_read(theme, c.name.c_str())) << c.name;
            KivoThemeInfo info;
            kivo_theme_get_info(theme, &info);
            EXPECT_EQ(std::string(info.name), c.name);
            // For the longest name this also shows that the joined path is not cut short anywhere.
            EXPECT_EQ(std::string(info.bg_path), std::string(KIVO_THEMES_PATH) + "/" + c.name + "/" + c.bg);
            EXPECT_EQ(info.bg_type, c.type) << c.name;
            kivo_theme_free(theme);
        }
    });
}

TEST_F(KivoCard, ThemeReadFailsWithoutChangingTheThemeForMissingOrUnsafeNames) {
    make_theme("good", {"png"});
    // A background outside the themes folder that an unsafe name would reach.
    storage_test::run_as("kivo", [] {
        ASSERT_TRUE(storage_simply_mkdir(storage_, "/ext/apps_assets/kivo/outside"));
        // Joined to the themes folder, "../outside" would resolve to this real background. The
        // read below must therefore fail because of the name, not because a file is missing.
        ASSERT_TRUE(storage_test::write_file(storage_, "/ext/apps_assets/kivo/outside/bg.png", "picture"));
    });
    storage_test::run_as("kivo", [] {
        KivoTheme* theme = kivo_theme_alloc();
        // A successful read first gives the theme a known name, which each failed read below has
        // to leave in place.
        ASSERT_TRUE(kivo_theme_read(theme, "good"));
        for(const std::string& name :
            {std::string("empty_missing"), std::string("empty"), std::string("../outside"), std::string(".."),
             std::string("good/.."), std::string(KIVO_THEME_NAME_MAX_LENGTH + 1, 'l')}) {
            EXPECT_FALSE(kivo_theme_read(theme, name.c_str())) << name;
            EXPECT_STREQ(kivo_theme_get_name(theme), "good") << name;
        }
        // "default" is built in.
        ASSERT_TRUE(kivo_theme_read(theme, "default"));
        KivoThemeInfo info;
        kivo_theme_get_info(theme, &info);
        EXPECT_STREQ(info.bg_path, KIVO_THEME_DEFAULT_BG_PATH);
        EXPECT_EQ(info.bg_type, KivoThemeFileTypeAnimImage);
        EXPECT_TRUE(kivo_theme_is_default(theme));
        kivo_theme_free(theme);
    });
}

// The application's settings load: run mode Timer keeps the timer's
// profile, so no timer service is needed here.
class KivoLoadSettings : public KivoCard {
protected:
    static void load(KivoAppGlobalPresetId preset, KivoApp* app) {
        // Clearing comes first, since it would wipe the fields set below. The theme has to be
        // allocated before kivo_load_settings, which reads the chosen theme into it. The caller
        // frees app->theme.
        memset(app, 0, sizeof(*app));
        app->run_mode = KivoAppRunModeTimer;
        app->global_preset_id = preset;
        app->theme = kivo_theme_alloc();
        kivo_load_settings(app);
    }
};

TEST_F(KivoLoadSettings, ABadFileIsReplacedByTheProfileDefaultAndAMissingThemeGivesTheBuiltInOne) {
    storage_test::run_as("kivo", [] {
        ASSERT_TRUE(
            storage_test::write_file(storage_, "/data/settings_custom.json", document(quoted(std::string(64, 'x')))));
        KivoApp app;
        load(KivoAppGlobalPresetIdCustom, &app);
        // The file holds the default name again; its theme folder is not on
        // this card, so the built-in theme shows.
        EXPECT_STREQ(app.settings.theme_name, "keep_out");
        KivoSettings stored;
        // Loading again from the card shows that the default was written to the file and not just
        // set in app.settings.
        ASSERT_TRUE(kivo_settings_load(&stored, KivoSettingsProfileIdCustom));
        EXPECT_STREQ(stored.theme_name, "keep_out");
        EXPECT_TRUE(kivo_theme_is_default(app.theme));
        kivo_theme_free(app.theme);
    });
    // The file still names "keep_out" from the first load. With its folder now on the card, the
    // same settings give the real theme, so the earlier fallback did not change the stored choice.
    make_theme("keep_out", {"anim"});
    storage_test::run_as("kivo", [] {
        KivoApp app;
        load(KivoAppGlobalPresetIdCustom, &app);
        EXPECT_STREQ(kivo_theme_get_name(app.theme), "keep_out");
        EXPECT_EQ(app.theme->bg_type, KivoThemeFileTypeAnimImage);
        kivo_theme_free(app.theme);
    });
}

}  // namespace

namespace {

// What the theme picker offers: names the rule takes, each once, and only
// folders that read as a theme; a name longer than the rule allows is not
// cut down to one it takes.
TEST_F(KivoCard, TheThemeListHoldsTheBuiltInThemeThenEveryReadableThemeFolder) {
    const std::string name63(KIVO_THEME_NAME_MAX_LENGTH, 'n');
    make_theme("b_theme", {"png"});
    make_theme("a_theme", {"anim"});
    make_theme(name63, {"bin"});
    make_theme(name63 + "n", {"png"});  // cut to 63 bytes it would name the folder above
    make_theme("no_background", {});
    // A card folder with the built-in theme's name must neither add a second "default" nor replace
    // the built-in background, which the path check on item 0 confirms.
    make_theme("default", {"png"});
    storage_test::run_as("kivo", [] {
        ASSERT_TRUE(storage_test::write_file(storage_, std::string(KIVO_THEMES_PATH) + "/file.png", "picture"));
    });
    storage_test::run_as("kivo", [&] {
        ThemePickerModel* model = theme_picker_model_alloc();
        // Nothing was added to the model beforehand, so the built-in theme at index 0 comes from
        // this call too.
        theme_picker_model_add_card_themes(model);
        std::vector<std::string> names;
        for(uint32_t i = 0; i < theme_picker_model_get_item_count(model); ++i) {
            names.push_back(kivo_theme_get_name(theme_picker_model_get_item(model, i)));
        }
        // Stops here on an empty list, because names[0] and begin() + 1 below need at least one
        // entry.
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names[0], "default");
        KivoThemeInfo info;
        kivo_theme_get_info(theme_picker_model_get_item(model, 0), &info);
        EXPECT_STREQ(info.bg_path, KIVO_THEME_DEFAULT_BG_PATH);
        // The order in which a folder lists its entries is not fixed, so the card themes are
        // sorted before comparing. The first entry stays out of the sort because its place is part
        // of the check.
        std::sort(names.begin() + 1, names.end());
        // Comparing the whole list also catches extras and duplicates: six folders and one plain
        // file on the card must leave three card themes after the built-in one.
        EXPECT_EQ(names, (std::vector<std::string>{"default", "a_theme", "b_theme", name63}));
        theme_picker_model_free(model);
    });
}

}  // namespace
