// The access settings on a card: the defaults of a device without the
// file, what a change writes and a restart reads back, and the stored
// values that force mode Disabled.
#include "http_api/http_api_access.h"

#include "storage_test_support.h"

#include <zelk/core/record.h>

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>

namespace {

// The steps against ApiAccess and the card run through as_web_server(), under the name
// "web_server". A restart is played by freeing one ApiAccess and allocating the next over the same
// card, so what the second one knows came from the file. The tests share one storage and one file,
// which SetUp() removes before each test. Results are checked twice: through the getters of a live
// instance and through stored(), which reads the raw file.
constexpr const char* kFile = "/ext/apps_data/web_server/access.json";

// Static storage lets the captureless lambdas below use it. It is set once, before the first test.
Storage* s_storage = nullptr;

class ApiAccessSettings : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_storage = storage_test::start();
        // api_access_alloc() takes no storage argument, so the record is published once here,
        // ahead of the first instance.
        as_web_server([] { zelk_record_create(RECORD_STORAGE, s_storage); });
    }

    void SetUp() override {
        // The result is ignored, so a card without the file is fine too.
        as_web_server([] { storage_simply_remove(s_storage, kFile); });
    }

    // Callers read what the body wrote to their locals as soon as this returns, so it relies on
    // run_as() having finished the body by then.
    static void as_web_server(const std::function<void()>& body) { storage_test::run_as("web_server", body); }

    // The stored members as JSON text of the file, or "<missing>".
    static std::string stored(const char* member) {
        std::string text;
        as_web_server([&] { text = storage_test::read_file(s_storage, kFile); });
        cJSON* root = cJSON_Parse(text.c_str());
        if(!root) return "<missing>";
        // An absent member is a null item, for which cJSON prints nothing and returns null.
        // Strings keep their quotes: the key abcd comes back as "abcd" with them, the mode 0 as a
        // bare 0.
        char* printed = cJSON_PrintUnformatted(cJSON_GetObjectItem(root, member));
        std::string result = printed ? printed : "<missing>";
        cJSON_free(printed);
        cJSON_Delete(root);
        return result;
    }
};

TEST_F(ApiAccessSettings, DeviceWithoutTheFileStartsDisabledAndWritesTheMode) {
    as_web_server([] {
        ApiAccess* access = api_access_alloc();
        EXPECT_EQ(api_access_get_mode(access), ApiAccessDisabled);
        EXPECT_FALSE(api_access_key_is_valid(access));
        EXPECT_FALSE(api_access_key_matches(access, "", 0));
        api_access_free(access);
    });
    // No setter was called, so the mode in the file was written without a change being asked for.
    EXPECT_EQ(stored("access_mode"), "0");
    EXPECT_EQ(stored("access_key"), "<missing>");
}

TEST_F(ApiAccessSettings, ChangesLastAcrossARestart) {
    as_web_server([] {
        ApiAccess* access = api_access_alloc();
        EXPECT_TRUE(api_access_set(access, ApiAccessKeyRequired, "k3y-0123ab"));
        api_access_free(access);

        access = api_access_alloc();
        EXPECT_EQ(api_access_get_mode(access), ApiAccessKeyRequired);
        EXPECT_TRUE(api_access_key_is_valid(access));
        EXPECT_TRUE(api_access_key_matches(access, "k3y-0123ab", 10));
        // One character short, one too many, other case, and a wrong last character: the match
        // must cover the exact length and each byte.
        for(const std::string other : {"k3y-0123a", "k3y-0123abc", "K3Y-0123AB", "", "k3y-0123ac"}) {
            EXPECT_FALSE(api_access_key_matches(access, other.data(), other.size())) << other;
        }
        // A mode change alone keeps the key.
        EXPECT_TRUE(api_access_set(access, ApiAccessEnabled, nullptr));
        api_access_free(access);

        access = api_access_alloc();
        EXPECT_EQ(api_access_get_mode(access), ApiAccessEnabled);
        EXPECT_TRUE(api_access_key_matches(access, "k3y-0123ab", 10));
        api_access_free(access);
    });
    EXPECT_EQ(stored("access_mode"), "1");
}

TEST_F(ApiAccessSettings, UnusableKeyIsRefusedAndChangesNothing) {
    as_web_server([] {
        ApiAccess* access = api_access_alloc();
        EXPECT_TRUE(api_access_set(access, ApiAccessKeyRequired, "abcd"));
        // Lengths 3 and 11 lie just outside the usable 4 to 10. The mode passed along with such a
        // key must not be applied either, so KeyRequired stays.
        EXPECT_FALSE(api_access_set(access, ApiAccessEnabled, "abc"));
        EXPECT_FALSE(api_access_set(access, ApiAccessEnabled, "abcdefghijk"));
        EXPECT_EQ(api_access_get_mode(access), ApiAccessKeyRequired);
        EXPECT_TRUE(api_access_key_matches(access, "abcd", 4));
        api_access_free(access);
    });
    EXPECT_EQ(stored("access_key"), "\"abcd\"");
}

TEST_F(ApiAccessSettings, StoredModeWithoutAUsableKeyStartsDisabled) {
    // A key of 3 characters, no key, a key of 11 characters, and a number in place of the text.
    for(const char* text :
        {"{\"access_mode\":1,\"access_key\":\"abc\"}", "{\"access_mode\":2}",
         "{\"access_mode\":2,\"access_key\":\"abcdefghijk\"}", "{\"access_mode\":1,\"access_key\":4}"}) {
        as_web_server([&] {
            // A failed ASSERT returns from the lambda only; the loop still goes on to the next
            // text.
            ASSERT_TRUE(storage_test::write_file(s_storage, kFile, text));
            ApiAccess* access = api_access_alloc();
            EXPECT_EQ(api_access_get_mode(access), ApiAccessDisabled) << text;
            EXPECT_FALSE(api_access_key_is_valid(access)) << text;
            api_access_free(access);
        });
    }
}

}  // namespace
