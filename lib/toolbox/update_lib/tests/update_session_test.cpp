// The update session file: what the updater decides from a manifest, and the
// file it leaves for the update-stage program.
#include "storage_test_support.h"

#include <update_session.h>

#include <zelk/core/record.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using storage_test::run_as;

// Puts the four flags in a fixed order (main firmware, co-processor firmware, radio stack,
// resources), so one comparison covers the session. The expected lists below use the same order.
std::vector<bool> fields(const UpdateSession& s) {
    return {s.do_update_u5_firmware, s.do_update_917_firmware, s.do_update_917_radio_stack, s.do_update_resources};
}

TEST(UpdateSessionFromManifest, EachPartFollowsItsPathAndTheRadioStackAlsoTheDecision) {
    // `flash_radio` is the caller's decision about the radio stack; the other three parts depend
    // on the manifest's paths alone.
    struct Case {
        const char* json;
        bool flash_radio;
        std::vector<bool> expected;  // firmware, co-processor firmware, radio stack, resources
    };
    // The third and fourth cases have the same manifest and differ only in the decision, so only
    // the radio flag may change between them. In the last case an empty radio path counts as no
    // image, even with the decision set to true.
    const std::vector<Case> cases = {
        {R"({"version":1})", true, {false, false, false, false}},
        {R"({"updater_dfu":"f.dfu","updater_resources":"r.tar"})", true, {true, false, false, true}},
        {R"({"updater_sil_fw":"a.rps","updater_sil_radio_fw":"r.rps"})", true, {false, true, true, false}},
        {R"({"updater_sil_fw":"a.rps","updater_sil_radio_fw":"r.rps"})", false, {false, true, false, false}},
        {R"({"updater_sil_radio_fw":""})", true, {false, false, false, false}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.json);
        UpdateManifest* m = updater_manifest_alloc();
        // An assertion and not an expectation: with a manifest that did not parse, the session
        // checks below would mean nothing.
        ASSERT_TRUE(updater_manifest_init_from_memory(m, c.json, strlen(c.json)));
        UpdateSession session;
        update_session_from_manifest(m, c.flash_radio, &session);
        EXPECT_EQ(fields(session), c.expected);
        updater_manifest_free(m);
    }
}

TEST(UpdateSessionParse, OnlyAnObjectIsASessionAndOnlyTrueSetsAPart) {
    struct Case {
        std::string text;
        bool ok;
        std::vector<bool> expected;
    };
    // The refused texts are an array, an object without its closing brace and an empty text. The
    // cut object already contains a true member, which must not reach the session.
    const std::vector<Case> cases = {
        {R"({"do_update_u5_firmware":true,"do_update_917_firmware":false,"do_update_917_radio_stack":true,"do_update_resources":true})",
         true,
         {true, false, true, true}},
        // A number, a string or null is not a boolean; missing members are false.
        {R"({"do_update_u5_firmware":1,"do_update_917_firmware":"true","do_update_resources":null})",
         true,
         {false, false, false, false}},
        {"{}", true, {false, false, false, false}},
        {"[true]", false, {false, false, false, false}},
        {R"({"do_update_u5_firmware":true)", false, {false, false, false, false}},
        {"", false, {false, false, false, false}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts with every part set, so each false in the result must have been written by the
        // parse. This also shows that a refused text clears the session and does not leave the old
        // flags standing.
        UpdateSession session{true, true, true, true};
        EXPECT_EQ(update_session_parse(c.text.data(), c.text.size(), &session), c.ok);
        EXPECT_EQ(fields(session), c.expected);
    }
}

TEST(UpdateSessionFile, WhatIsSavedLoadsBackAndAMissingFileIsNoSession) {
    Storage* storage = storage_test::start();
    std::vector<bool> loaded;
    // `missing_ok` starts as true and the other two as false, so each expected result has to come
    // from a call.
    bool saved = false, load_ok = false, missing_ok = true;
    std::string text;
    run_as("updater", [&] {
        // The load and save calls are given a path but no storage, so the record is created before
        // the first of them and destroyed after the last.
        zelk_record_create(RECORD_STORAGE, storage);
        // Has to come before the first save, while the file does not exist yet.
        missing_ok = [] {
            UpdateSession s;
            return update_session_load(UPDATE_SESSION_FILE_PATH, &s);
        }();
        // All parts are set here and two are cleared in the second session, so flags or text left
        // over from the first save would show up in the load.
        const UpdateSession first{true, true, true, true};
        update_session_save(UPDATE_SESSION_FILE_PATH, &first);
        // Saving again replaces the whole file.
        const UpdateSession second{true, false, false, true};
        saved = update_session_save(UPDATE_SESSION_FILE_PATH, &second);
        UpdateSession back;
        load_ok = update_session_load(UPDATE_SESSION_FILE_PATH, &back);
        loaded = fields(back);
        // The raw text is kept as well: saving and loading could agree on a wrong member name, and
        // the round trip alone would not notice.
        text = storage_test::read_file(storage, UPDATE_SESSION_FILE_PATH);
        zelk_record_destroy(RECORD_STORAGE);
    });
    storage_test::stop();
    EXPECT_FALSE(missing_ok);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(load_ok);
    EXPECT_EQ(loaded, (std::vector<bool>{true, false, false, true}));
    EXPECT_NE(text.find("\"do_update_917_firmware\""), std::string::npos) << text;
}

}  // namespace
