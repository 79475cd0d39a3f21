// The document checks, slot substitution and image embedding on JSON text
// alone.
#include "lottie_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lottie_document::Info;

// `head` replaces the five header values as a whole. `extra` goes in after the layers, so it must
// bring its own leading comma.
std::string doc(const std::string& extra = "", const std::string& head = R"("w":72,"h":16,"fr":30,"ip":0,"op":60)") {
    return "{" + head + R"(,"layers":[])" + extra + "}";
}

// Needs a node that exists: cJSON prints a null node as a null pointer, and a std::string can't be
// built from that. The text is cJSON's own allocation, so it is copied before it is freed.
std::string printed(cJSON* node) {
    char* text = cJSON_PrintUnformatted(node);
    std::string out(text);
    cJSON_free(text);
    return out;
}

TEST(LottieDocument, AcceptsOnlyDocumentsWithinTheBudgetsAndTheirShape) {
    struct Case {
        std::string text;
        bool accepted;
    };
    std::string nested;
    for(int i = 0; i < 63; ++i) nested += "[";
    std::string deep_ok = nested + std::string(63, ']');
    // Several rows sit right on a limit: a height of 4096 passes and 4097 doesn't, and -10 to -9
    // is one whole frame where 5 to 5.5 is only half. 1e999 is well-formed JSON but too large for
    // a double, so it must not pass as a rate.
    const Case cases[] = {
        {doc(), true},
        {doc("", R"("w":1,"h":4096,"fr":0.5,"ip":-10,"op":-9)"), true},
        {doc("", R"("w":0,"h":16,"fr":30,"ip":0,"op":60)"), false},
        {doc("", R"("w":72,"h":4097,"fr":30,"ip":0,"op":60)"), false},
        {doc("", R"("w":72,"h":16,"fr":0,"ip":0,"op":60)"), false},
        {doc("", R"("w":72,"h":16,"fr":-30,"ip":0,"op":60)"), false},
        {doc("", R"("w":72,"h":16,"fr":30,"ip":5,"op":5.5)"), false},
        {doc("", R"("w":72,"h":16,"fr":30,"ip":60,"op":0)"), false},
        {doc("", R"("w":"72","h":16,"fr":30,"ip":0,"op":60)"), false},
        {doc("", R"("w":72,"h":16,"fr":1e999,"ip":0,"op":60)"), false},
        {R"({"w":72,"h":16,"fr":30,"ip":0,"op":60,"layers":{}})", false},
        {"[1,2,3]", false},
        {"", false},
        {doc(R"(,"x":")"), false},
        // Depth: the document is level 1; 63 nested arrays reach 64.
        {doc(",\"d\":" + deep_ok), true},
        {doc(",\"d\":[" + deep_ok + "]"), false},
    };
    for(const Case& c : cases) {
        Info info;
        cJSON* root = lottie_document::parse(c.text, 4096, 1000, &info);
        EXPECT_EQ(root != nullptr, c.accepted) << c.text;
        // A refused text gives null, which cJSON_Delete accepts, so both outcomes share this
        // cleanup.
        cJSON_Delete(root);
    }
}

TEST(LottieDocument, CountsValuesBeforeParsingAndIgnoresCommasInStrings) {
    // The count is an upper bound: 1, plus one per comma, "[" and "{" (8
    // for the bare document), plus what is added.
    auto with = [](int numbers, const std::string& text = "") {
        std::string extra = R"(,"n":")" + text + "\"";
        for(int i = 0; i < numbers; ++i) extra += ",\"k" + std::to_string(i) + "\":0";
        return doc(extra);
    };
    Info info;
    // The bare 8, one for the comma before "n" and 13 keys make exactly 22, the budget; a
    // fourteenth key makes 23.
    cJSON* fits = lottie_document::parse(with(13), 4096, 22, &info);
    cJSON* over = lottie_document::parse(with(14), 4096, 22, &info);
    // Already at the limit, so nothing in the string may count: its five commas and two brackets
    // would make 29. The escaped quote among them must not end the string.
    cJSON* strings = lottie_document::parse(with(13, ",,,[{\\\",,"), 4096, 22, &info);
    EXPECT_NE(fits, nullptr);
    EXPECT_EQ(over, nullptr);
    EXPECT_NE(strings, nullptr);
    // One byte less than the text's length is enough to refuse it.
    EXPECT_EQ(lottie_document::parse(doc(), doc().size() - 1, 100, &info), nullptr);
    cJSON_Delete(fits);
    cJSON_Delete(strings);
}

TEST(LottieDocument, SlotValuesReplaceThePropertiesThatNameThem) {
    Info info;
    cJSON* root =
        lottie_document::parse(doc(R"(,"a":{"sid":"s1","a":0,"k":1},"b":[{"k":2,"sid":"s2"}],"c":{"sid":"none","k":3},)"
                                   R"("slots":{"s1":{"p":{"a":0,"k":10}},"s2":{"p":{"a":1,"k":[20]}}})"),
                               4096, 1000, &info);
    ASSERT_NE(root, nullptr);
    // The ids come from the properties themselves, so "none" is listed although the slot table has
    // no value for it.
    EXPECT_EQ(lottie_document::slot_ids(root), (std::set<std::string>{"s1", "s2", "none"}));
    cJSON* overrides = cJSON_Parse(R"({"s2":{"p":{"a":0,"k":30,"sid":"ignored"}}})");
    lottie_document::apply_slots(root, overrides);
    // s1 takes the table's 10, s2 the override's 30 ahead of the table's [20], and "none" keeps
    // its 3. The property's own sid stays, the one inside the override is dropped, and the slot
    // table is gone. As text is compared, the member order counts too.
    EXPECT_EQ(printed(root),
              R"({"w":72,"h":16,"fr":30,"ip":0,"op":60,"layers":[],)"
              R"("a":{"sid":"s1","a":0,"k":10},"b":[{"sid":"s2","a":0,"k":30}],"c":{"sid":"none","k":3}})");
    cJSON_Delete(overrides);
    cJSON_Delete(root);

    const std::set<std::string> sids = {"s1"};
    struct SlotCase {
        const char* text;
        bool usable;
    };
    // One known id is enough and unknown ids may come with it, but every entry still needs an
    // object under "p": "x":2 spoils a slot that would otherwise do.
    for(const SlotCase& c :
        {SlotCase{R"({"s1":{"p":{"k":1}}})", true}, SlotCase{R"({"s1":{"p":{"k":1}},"x":{"p":{}}})", true},
         SlotCase{R"({"x":{"p":{"k":1}}})", false}, SlotCase{R"({"s1":{"p":1}})", false},
         SlotCase{R"({"s1":{"p":{"k":1}},"x":2})", false}, SlotCase{"{}", false}, SlotCase{"nonsense", false}}) {
        cJSON* slot = lottie_document::parse_slot(c.text, sids);
        EXPECT_EQ(slot != nullptr, c.usable) << c.text;
        cJSON_Delete(slot);
    }
}

TEST(LottieDocument, ImagesNamedByPathAreReadThroughTheCallerAndEmbedded) {
    Info info;
    cJSON* root = lottie_document::parse(doc(R"(,"assets":[)"
                                             R"({"id":"a","u":"images/","p":"dot.png","e":0},)"
                                             R"({"id":"b","u":"/ext/other/","p":"pic.JPG"},)"
                                             R"({"id":"c","u":"","p":"data:image/png;base64,QUJD","e":0},)"
                                             R"({"id":"d","p":"QUJD","e":1},)"
                                             R"({"id":"e","p":"gone.png"},)"
                                             R"({"id":"f","layers":[],"p":"not an image"}])"),
                                         4096, 1000, &info);
    ASSERT_NE(root, nullptr);
    std::vector<std::string> asked;
    lottie_document::embed_images(root, "/ext/lottie", 100,
                                  [&asked](const std::string& path, size_t, std::string* data) {
                                      // Noted before the outcome is decided, so a failed read is
                                      // in the list as well.
                                      asked.push_back(path);
                                      if(path.find("gone") != std::string::npos) return false;
                                      *data = path.find("dot") != std::string::npos ? "ABC" : "ABCD";
                                      return true;
                                  });
    // Only three of the six assets reach the caller. A relative folder goes under the base folder,
    // an absolute one replaces it, and inline data or an asset with layers is not asked for.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"/ext/lottie/images/dot.png", "/ext/other/pic.JPG", "/ext/lottie/gone.png"}));
    const cJSON* assets = cJSON_GetObjectItem(root, "assets");
    // Gives the value as JSON, so strings keep their quotes. It reads from root, which must still
    // be alive.
    auto field = [assets](int i, const char* key) {
        return printed(cJSON_GetObjectItem(cJSON_GetArrayItem(assets, i), key));
    };
    EXPECT_EQ(field(0, "p"), "\"data:image/png;base64,QUJD\"");
    EXPECT_EQ(field(0, "u"), "\"\"");
    EXPECT_EQ(field(0, "e"), "1");
    // The fourth byte needs a second base64 group, padded with ==, and .JPG is matched whatever
    // its case.
    EXPECT_EQ(field(1, "p"), "\"data:image/jpeg;base64,QUJDRA==\"");
    EXPECT_EQ(field(2, "p"), "\"data:image/png;base64,QUJD\"");
    EXPECT_EQ(field(2, "e"), "1");  // a data URI is always flagged as embedded
    EXPECT_EQ(field(3, "p"), "\"QUJD\"");
    // After a failed read the payload is empty and the file name is gone.
    EXPECT_EQ(field(4, "p"), "\"data:image/png;base64,\"");
    EXPECT_EQ(field(5, "p"), "\"not an image\"");
    cJSON_Delete(root);
}

}  // namespace
