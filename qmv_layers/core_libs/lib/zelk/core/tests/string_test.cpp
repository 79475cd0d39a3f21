/*
 * Checks the string type through its public functions, mostly with tables whose rows hold a text,
 * a call and the expected result. The loops build a fresh string for each row, so no row depends
 * on another. Separate tests cover sources that overlap the destination, formatted output,
 * ownership on move and storage that stays put after a reserve. The last two tests compare free
 * heap readings to show when a text leaves the string object and that memory comes back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "../memmgr.h"
#include "../zelk_string.h"
#include "kernel/host.h"

namespace {

// Lets unique_ptr release strings with the library's own free function, also when an expectation
// fails or a test leaves early.
struct StringDeleter {
    void operator()(ZelkString* s) const { zelk_string_free(s); }
};
using StringPtr = std::unique_ptr<ZelkString, StringDeleter>;

// The returned pointer owns a newly allocated string holding the given text.
StringPtr make(const char* text) { return StringPtr(zelk_string_alloc_set_str(text)); }

// Builds the text from the reported size instead of stopping at the terminator, so a wrong size
// shows up as a wrong text.
std::string text_of(const ZelkString* s) { return std::string(zelk_string_get_cstr(s), zelk_string_size(s)); }

// The last argument is the first index that may match. In "hello world" the letter o is at 4 and
// 7, so starting at 5 gives 7. The reverse search takes the same lower bound: from 0 it finds the
// last o at 7, from 8 it finds none. An empty search text matches at the start index, here 2,
// while a start of 9 in a five-character text finds nothing.
TEST(ZelkString, SearchesReturnThePositionOrNotFound) {
    struct Case {
        const char* text;
        std::function<size_t(const ZelkString*)> search;
        size_t expected;
    };
    // clang-format off
    const Case cases[] = {
        {"hello world", [](const ZelkString* s) { return zelk_string_search_str(s, "o", 0); }, 4},
        {"hello world", [](const ZelkString* s) { return zelk_string_search_str(s, "o", 5); }, 7},
        {"hello world", [](const ZelkString* s) { return zelk_string_search_str(s, "world", 0); }, 6},
        {"hello world", [](const ZelkString* s) { return zelk_string_search_str(s, "worlds", 0); },
         ZELK_STRING_NOT_FOUND},
        {"hello", [](const ZelkString* s) { return zelk_string_search_str(s, "", 2); }, 2},
        {"hello", [](const ZelkString* s) { return zelk_string_search_str(s, "h", 9); }, ZELK_STRING_NOT_FOUND},
        {"hello", [](const ZelkString* s) { return zelk_string_search_char(s, 'l', 0); }, 2},
        {"hello", [](const ZelkString* s) { return zelk_string_search_char(s, 'l', 3); }, 3},
        {"hello", [](const ZelkString* s) { return zelk_string_search_char(s, 'z', 0); }, ZELK_STRING_NOT_FOUND},
        {"hello", [](const ZelkString* s) { return zelk_string_search_char(s, 'h', 1); }, ZELK_STRING_NOT_FOUND},
        {"hello world", [](const ZelkString* s) { return zelk_string_search_rchar(s, 'o', 0); }, 7},
        {"hello world", [](const ZelkString* s) { return zelk_string_search_rchar(s, 'o', 8); },
         ZELK_STRING_NOT_FOUND},
        {"hello world", [](const ZelkString* s) { return zelk_string_search_rchar(s, 'h', 0); }, 0},
        {"", [](const ZelkString* s) { return zelk_string_search_rchar(s, 'h', 0); }, ZELK_STRING_NOT_FOUND},
    };
    // clang-format on
    EXPECT_EQ(ZELK_STRING_NOT_FOUND, 0xFFFFFFFFu);
    for(size_t i = 0; i < std::size(cases); i++) {
        // The rows share their texts, so the index is what identifies a failing one.
        SCOPED_TRACE(i);
        StringPtr s = make(cases[i].text);
        EXPECT_EQ(cases[i].search(s.get()), cases[i].expected);
    }
}

// Ordering goes by unsigned bytes: 0xC3 sorts after "e" (0x65), which a signed comparison would
// turn round. "ZEBRA" sorts before "apple" by case (90 against 97) but after it when case is
// ignored.
TEST(ZelkString, ComparisonsOrderLikeTextFunctions) {
    struct Case {
        const char* a;
        const char* b;
        int cmp;   // sign
        int cmpi;  // sign, ignoring case
    };
    // clang-format off
    const Case cases[] = {
        {"abc", "abc", 0, 0},       {"abc", "abd", -1, -1},     {"abc", "ab", 1, 1},
        {"", "a", -1, -1},          {"Hello", "hELLO", -1, 0},  {"a long text here", "a long text", 1, 1},
        {"\xC3\xA9", "e", 1, 1},    {"ZEBRA", "apple", -1, 1},
    };
    // clang-format on
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    for(const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        StringPtr a = make(c.a);
        StringPtr b = make(c.b);
        // Results are reduced to -1, 0 or 1 because the size of a nonzero result is not part of
        // what is checked.
        EXPECT_EQ(sign(zelk_string_cmp(a.get(), b.get())), c.cmp);
        EXPECT_EQ(sign(zelk_string_cmp_str(a.get(), c.b)), c.cmp);
        EXPECT_EQ(sign(zelk_string_cmpi_str(a.get(), c.b)), c.cmpi);
        // Equality must agree with a comparison result of zero, for both the string and the plain
        // text form.
        EXPECT_EQ(zelk_string_equal(a.get(), b.get()), c.cmp == 0);
        EXPECT_EQ(zelk_string_equal_str(a.get(), c.b), c.cmp == 0);
    }
}

TEST(ZelkString, PrefixAndSuffixTests) {
    StringPtr s = make("firmware.bin");
    StringPtr prefix = make("firm");
    StringPtr longer = make("firmware.bin.bak");
    EXPECT_TRUE(zelk_string_start_with(s.get(), prefix.get()));
    EXPECT_FALSE(zelk_string_start_with(prefix.get(), s.get()));
    // The longer text begins with all of s, so a check that stopped at the end of s would wrongly
    // report a match.
    EXPECT_FALSE(zelk_string_start_with(s.get(), longer.get()));
    EXPECT_TRUE(zelk_string_start_with_str(s.get(), ""));
    EXPECT_FALSE(zelk_string_start_with_str(s.get(), "ware"));
    EXPECT_TRUE(zelk_string_end_with_str(s.get(), ".bin"));
    EXPECT_FALSE(zelk_string_end_with_str(s.get(), ".bak"));
    // The suffix has 16 characters and the string 12, so its start would lie before the beginning
    // of the text. The length has to rule it out first.
    EXPECT_FALSE(zelk_string_end_with_str(s.get(), "firmware.bin.bin"));
}

// Lengths past the end are cut: mid(4, 10) of "abcdef" gives "ef" and mid(9, 1) gives an empty
// text. Note that right(s, 2) drops the first two characters and gives "cdef", not the last two.
// replace_at(1, 2, "XYZW") swaps "bc" for four characters, giving "aXYZWdef". replace_str changes
// one match and returns its index: from index 1, "one two one" matches at 8 and the first "one"
// stays.
TEST(ZelkString, EditsGiveTheExpectedText) {
    struct Case {
        const char* initial;
        std::function<void(ZelkString*)> edit;
        const char* expected;
    };
    // clang-format off
    const Case cases[] = {
        {"abcdef", [](ZelkString* s) { zelk_string_mid(s, 2, 3); }, "cde"},
        {"abcdef", [](ZelkString* s) { zelk_string_mid(s, 4, 10); }, "ef"},
        {"abcdef", [](ZelkString* s) { zelk_string_mid(s, 9, 1); }, ""},
        {"abcdef", [](ZelkString* s) { zelk_string_left(s, 2); }, "ab"},
        {"abcdef", [](ZelkString* s) { zelk_string_left(s, 20); }, "abcdef"},
        {"abcdef", [](ZelkString* s) { zelk_string_right(s, 2); }, "cdef"},
        {"abcdef", [](ZelkString* s) { zelk_string_right(s, 6); }, ""},
        {"a text on the heap", [](ZelkString* s) { zelk_string_right(s, 7); }, "on the heap"},
        {"  \tpadded\r\n", [](ZelkString* s) { zelk_string_trim(s, " \r\n\t"); }, "padded"},
        {"xxinner xx", [](ZelkString* s) { zelk_string_trim(s, "x "); }, "inner"},
        {" \t ", [](ZelkString* s) { zelk_string_trim(s, " \t"); }, ""},
        {"keep", [](ZelkString* s) { zelk_string_trim(s, ""); }, "keep"},
        {"Mixed Case 42!", [](ZelkString* s) { zelk_string_to_upper_in_place(s); }, "MIXED CASE 42!"},
        {"ab", [](ZelkString* s) { zelk_string_push_back(s, 'c'); }, "abc"},
        {"abc", [](ZelkString* s) { zelk_string_set_char(s, 1, 'X'); }, "aXc"},
        {"abcdef", [](ZelkString* s) { zelk_string_replace_at(s, 1, 2, "XYZW"); }, "aXYZWdef"},
        {"abcdef", [](ZelkString* s) { zelk_string_replace_at(s, 4, 99, "!"); }, "abcd!"},
        {"abcdef", [](ZelkString* s) { zelk_string_replace_at(s, 6, 0, "gh"); }, "abcdefgh"},
        {"one two one", [](ZelkString* s) { EXPECT_EQ(zelk_string_replace_str(s, "one", "1", 0), 0u); }, "1 two one"},
        {"one two one",
         [](ZelkString* s) { EXPECT_EQ(zelk_string_replace_str(s, "one", "three", 1), 8u); }, "one two three"},
        {"one two",
         [](ZelkString* s) { EXPECT_EQ(zelk_string_replace_str(s, "six", "6", 0), ZELK_STRING_NOT_FOUND); },
         "one two"},
        {"head", [](ZelkString* s) { zelk_string_cat_str(s, " and tail"); }, "head and tail"},
        {"old", [](ZelkString* s) { zelk_string_set_str(s, "new text, longer"); }, "new text, longer"},
        {"a long old text", [](ZelkString* s) { zelk_string_set_str(s, "short"); }, "short"},
        {"anything", [](ZelkString* s) { zelk_string_reset(s); }, ""},
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(c.initial);
        StringPtr s = make(c.initial);
        c.edit(s.get());
        EXPECT_EQ(text_of(s.get()), c.expected);
        // The terminator must sit exactly at the reported size, also after edits that shorten the
        // text. No expected text contains a zero byte, so strlen can be used for this.
        EXPECT_EQ(strlen(zelk_string_get_cstr(s.get())), zelk_string_size(s.get()));
        EXPECT_EQ(zelk_string_empty(s.get()), *c.expected == '\0');
    }
}

// Takes a start and a length and cuts the length at the end of the source: from 8, ten characters
// become "89". Starting at 10, exactly the end, gives an empty text and replaces the earlier
// contents.
TEST(ZelkString, SetNCopiesAPartOfAnotherString) {
    StringPtr source = make("0123456789");
    StringPtr s(zelk_string_alloc());
    zelk_string_set_n(s.get(), source.get(), 3, 4);
    EXPECT_EQ(text_of(s.get()), "3456");
    zelk_string_set_n(s.get(), source.get(), 8, 10);
    EXPECT_EQ(text_of(s.get()), "89");
    zelk_string_set_n(s.get(), source.get(), 10, 1);
    EXPECT_EQ(text_of(s.get()), "");
}

// The source pointer here lies in the storage being changed, which an edit may move or overwrite
// before copying. Appending "abcd" to itself needs eight characters and so outgrows the object's
// inline storage halfway through the operation. In replace_at(0, 1, text + 3) the source is "def",
// which must be read as it was before the edit to give "defbcdef".
TEST(ZelkString, SourcesInsideTheStringItselfAreSafe) {
    struct Case {
        const char* initial;
        std::function<void(ZelkString*)> edit;
        const char* expected;
    };
    // clang-format off
    const Case cases[] = {
        {"abc", [](ZelkString* s) { zelk_string_cat(s, s); }, "abcabc"},
        {"abcd", [](ZelkString* s) { zelk_string_cat(s, s); }, "abcdabcd"},
        {"a text on the heap", [](ZelkString* s) { zelk_string_cat(s, s); },
         "a text on the heapa text on the heap"},
        {"a text on the heap", [](ZelkString* s) { zelk_string_set_str(s, zelk_string_get_cstr(s) + 7); },
         "on the heap"},
        {"abcdef", [](ZelkString* s) { zelk_string_replace_at(s, 0, 1, zelk_string_get_cstr(s) + 3); },
         "defbcdef"},
        {"0123456789", [](ZelkString* s) { zelk_string_set_n(s, s, 2, 5); }, "23456"},
        // Fits the block, and the tail moves over the source before it is copied.
        {"0123456789abcdef", [](ZelkString* s) { zelk_string_replace_at(s, 0, 4, zelk_string_get_cstr(s) + 8); },
         "89abcdef456789abcdef"},
        {"abcdef", [](ZelkString* s) { zelk_string_set(s, s); }, "abcdef"},
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(c.initial);
        StringPtr s = make(c.initial);
        c.edit(s.get());
        EXPECT_EQ(text_of(s.get()), c.expected);
    }
}

// The return value is the number of characters this call wrote, not the total size. The long
// prefix has 20 characters, the dash 1 and the padded number 5, which makes 26.
TEST(ZelkString, PrintfReplacesAndCatPrintfAppends) {
    StringPtr s(zelk_string_alloc());
    EXPECT_EQ(zelk_string_printf(s.get(), "%d", 42), 2);
    EXPECT_EQ(text_of(s.get()), "42");
    // Longer than the storage: formatted again after growing.
    EXPECT_EQ(zelk_string_printf(s.get(), "%s-%05d", "a fairly long prefix", 7), 26);
    EXPECT_EQ(text_of(s.get()), "a fairly long prefix-00007");
    // Formatting to nothing still replaces the old text, so the string ends up empty.
    EXPECT_EQ(zelk_string_printf(s.get(), "%s", ""), 0);
    EXPECT_TRUE(zelk_string_empty(s.get()));

    EXPECT_EQ(zelk_string_cat_printf(s.get(), "%u:", 1u), 2);
    // The temporary std::string lives until the end of the full expression, so its pointer stays
    // valid during the call. The 300 characters add to the two already there, hence the size of
    // 302.
    EXPECT_EQ(zelk_string_cat_printf(s.get(), "%s", std::string(300, 'x').c_str()), 300);
    EXPECT_EQ(zelk_string_size(s.get()), 302u);
    EXPECT_EQ(text_of(s.get()), "1:" + std::string(300, 'x'));

    StringPtr made(zelk_string_alloc_printf("%c%c%c", 'a', 'b', 'c'));
    EXPECT_EQ(text_of(made.get()), "abc");
}

// A copy has storage of its own: changing its first letter leaves the original alone. Index 17 is
// the last of the 18 characters.
TEST(ZelkString, CopiesMovesAndCharacters) {
    StringPtr original = make("a text on the heap");
    StringPtr copy(zelk_string_alloc_set(original.get()));
    zelk_string_set_char(copy.get(), 0, 'A');
    EXPECT_EQ(text_of(original.get()), "a text on the heap");
    EXPECT_EQ(zelk_string_get_char(copy.get(), 0), 'A');
    EXPECT_EQ(zelk_string_get_char(copy.get(), 17), 'p');

    StringPtr destination = make("old");
    // The move takes over the source object as well as its text, so release() gives up ownership
    // first. With get() instead, the unique_ptr would free the same string a second time.
    zelk_string_move(destination.get(), copy.release());
    EXPECT_EQ(text_of(destination.get()), "A text on the heap");
    StringPtr short_one = make("tiny");
    // Covers the other storage case, a text short enough to sit inside its object replacing one
    // held in a heap block.
    zelk_string_move(destination.get(), short_one.release());
    EXPECT_EQ(text_of(destination.get()), "tiny");
}

TEST(ZelkString, ReservedCapacityAvoidsMovingTheText) {
    StringPtr s = make("abc");
    // The reserved size counts the terminator: 101 bytes hold 100 characters, which is exactly
    // what 3 + 97 comes to below.
    zelk_string_reserve(s.get(), 101);
    // Read after the reserve, since reserving may itself move the text. From here on the pointer
    // must stay the same.
    const char* storage = zelk_string_get_cstr(s.get());
    EXPECT_EQ(text_of(s.get()), "abc");
    zelk_string_cat_str(s.get(), std::string(97, 'y').c_str());
    EXPECT_EQ(zelk_string_size(s.get()), 100u);
    EXPECT_EQ(zelk_string_get_cstr(s.get()), storage);
    // Formatting must also use the reserved block when the result just fits, 100 characters and
    // the terminator.
    zelk_string_printf(s.get(), "%s", std::string(100, 'z').c_str());
    EXPECT_EQ(zelk_string_get_cstr(s.get()), storage);
    EXPECT_EQ(text_of(s.get()), std::string(100, 'z'));
}

// Strings a and b reach the same text by different routes, so capacity or leftover storage must
// not enter the hash. The third differs just in the case of its last letter.
TEST(ZelkString, HashFollowsTheContent) {
    StringPtr a = make("settings.json");
    StringPtr b = make("settings");
    zelk_string_cat_str(b.get(), ".json");
    StringPtr c = make("settings.jsoN");
    EXPECT_EQ(zelk_string_hash(a.get()), zelk_string_hash(b.get()));
    EXPECT_NE(zelk_string_hash(a.get()), zelk_string_hash(c.get()));
}

// Counts characters, not bytes: "h\xC3\xA9llo" has six bytes but length 5, a three-byte sequence
// counts as 1, and a four-byte one followed by "!" gives 2.
TEST(ZelkString, Utf8LengthCountsCodePoints) {
    const std::pair<const char*, size_t> cases[] = {
        {"", 0}, {"plain", 5}, {"h\xC3\xA9llo", 5}, {"\xE2\x82\xAC", 1}, {"\xF0\x9F\x98\x80!", 2},
    };
    for(const auto& [text, length] : cases) {
        SCOPED_TRACE(text);
        StringPtr s = make(text);
        EXPECT_EQ(zelk_string_utf8_length(s.get()), length);
    }
}

// Heap use, measured on the firmware heap.
class ZelkStringHeap : public testing::Test {
protected:
    // Uses the heap once before a test takes its first reading, so that any cost of the first
    // allocation stays out of the measured differences.
    void SetUp() override {
        KernFirmwareScope firmware;
        // Directly, not malloc/free: the compiler may drop a pair it can see.
        __zelk_heap_free(__zelk_heap_malloc(1));
    }
    static size_t free_heap() { return memmgr_get_free_heap(); }
};

// Six characters cost no more heap than an empty string, so they lie inside the object. A seventh
// needs a separate block, whether it is there from the start or pushed on later.
TEST_F(ZelkStringHeap, ShortTextsStayInsideTheObject) {
    size_t empty_cost = 0;
    size_t six_cost = 0;
    size_t seven_cost = 0;
    size_t pushed_cost = 0;
    size_t six_size = 0;
    size_t pushed_size = 0;
    {
        KernFirmwareScope firmware;
        const size_t start = free_heap();
        ZelkString* empty = zelk_string_alloc();
        empty_cost = start - free_heap();
        ZelkString* six = zelk_string_alloc_set_str("abcdef");
        // All strings stay allocated while measuring, so the drop since start is a running total
        // and the earlier costs have to be subtracted.
        six_cost = start - free_heap() - empty_cost;
        six_size = zelk_string_size(six);
        ZelkString* seven = zelk_string_alloc_set_str("abcdefg");
        seven_cost = start - free_heap() - empty_cost - six_cost;
        const size_t before_push = free_heap();
        // Takes the text from six to seven characters, which forces it out of the object, so free
        // heap must fall.
        zelk_string_push_back(six, 'g');
        pushed_cost = before_push - free_heap();
        pushed_size = zelk_string_size(six);
        zelk_string_free(empty);
        zelk_string_free(six);
        zelk_string_free(seven);
        // Read inside the firmware scope, like start, so both figures describe the same heap.
        EXPECT_EQ(free_heap(), start);
    }
    EXPECT_EQ(six_size, 6u);
    EXPECT_EQ(six_cost, empty_cost);
    EXPECT_GT(seven_cost, empty_cost);
    EXPECT_GT(pushed_cost, 0u);
    EXPECT_EQ(pushed_size, 7u);
}

// Runs formatting, copying, replacing, self-append and move on texts that need heap blocks, then
// compares free heap with the first reading. A block lost by one of these calls would leave end
// below start.
TEST_F(ZelkStringHeap, EveryOperationGivesItsMemoryBack) {
    size_t start = 0;
    size_t after_reset = 0;
    size_t object_only = 0;
    size_t end = 0;
    {
        KernFirmwareScope firmware;
        start = free_heap();
        ZelkString* s = zelk_string_alloc();
        // Taken while the string is still empty, so it is the cost of the object without a text
        // block.
        object_only = start - free_heap();
        zelk_string_printf(s, "%s %d", "a text that needs a heap block", 1);
        zelk_string_cat_printf(s, " and %s", "a temporary string to append");
        ZelkString* copy = zelk_string_alloc_set(s);
        zelk_string_replace_str(copy, "text", "much longer replacement", 0);
        zelk_string_cat(copy, copy);
        ZelkString* moved = zelk_string_alloc_set_str("short");
        // The move consumes copy, which must not be used or freed after this. Freeing moved
        // further down releases the text it took over.
        zelk_string_move(moved, copy);
        zelk_string_reset(s);
        zelk_string_free(moved);
        // By now s is the only string left, so the difference is what s still occupies after its
        // reset.
        after_reset = start - free_heap();
        zelk_string_free(s);
        end = free_heap();
    }
    // Reset left only the object itself.
    EXPECT_EQ(after_reset, object_only);
    EXPECT_EQ(end, start);
}

}  // namespace
