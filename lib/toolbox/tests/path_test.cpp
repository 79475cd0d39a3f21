/*
 * Runs the path string helpers over tables of inputs and expected texts, with no storage involved.
 * Each row goes through every helper that its test covers, and the results land in strings owned
 * by a smart pointer, so a failed check leaks nothing. Output strings hold old text beforehand,
 * which shows that a helper replaces its output and does not add to it.
 */
#include <gtest/gtest.h>
#include <toolbox/path.h>
#include <toolbox/path_segments.h>

#include <memory>
#include <string>

namespace {

struct StringFree {
    void operator()(ZelkString* s) const { zelk_string_free(s); }
};
using String = std::unique_ptr<ZelkString, StringFree>;

String str(const char* text = "") { return String(zelk_string_alloc_set_str(text)); }

TEST(Path, CleanupAppendAndConcat) {
    struct Case {
        const char* path;
        const char* suffix;  // NULL: cleanup only
        const char* expected;
    };
    // Both parts are cleaned before they are joined with one '/'. In the last row "/ext///"
    // becomes "/ext" and "//" becomes "", so the join leaves "/ext/". The root alone is cleaned to
    // an empty text.
    const Case cases[] = {
        {" \t/ext/dir//\r\n", nullptr, "/ext/dir"},
        {"/", nullptr, ""},
        {"/ext/", "/a/", "/ext/a"},
        {"/ext", "x.tar", "/ext/x.tar"},
        {"/ext \n", " \t/a/b/ ", "/ext/a/b"},
        {"", "name", "/name"},
        {"/ext///", "//", "/ext/"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " + " + (c.suffix ? c.suffix : "(none)"));
        String p = str(c.path);
        if(c.suffix) {
            // The append form changes its string in place, the concat form takes the uncleaned
            // inputs and a separate output. Both must agree.
            path_append(p.get(), c.suffix);
            String out = str("old");
            path_concat(c.path, c.suffix, out.get());
            EXPECT_STREQ(zelk_string_get_cstr(out.get()), c.expected);
        } else {
            path_cleanup(p.get());
        }
        EXPECT_STREQ(zelk_string_get_cstr(p.get()), c.expected);
    }
}

TEST(Path, ExtractParts) {
    struct Case {
        const char* path;
        const char* dirname;
        const char* filename;
        const char* filename_trimmed;
        const char* no_ext;
    };
    // Edge rows: trimming keeps the name ".hidden" whole while the no-extension form empties it,
    // just the last extension goes from "a.tar.gz", and a path without '/' is its own dirname.
    const Case cases[] = {
        {"/ext/a/b.txt", "/ext/a", "b.txt", "b", "b"},
        {"/readme.txt", "", "readme.txt", "readme", "readme"},
        {"/ext", "", "ext", "ext", "ext"},
        {"/ext/.hidden", "/ext", ".hidden", ".hidden", ""},
        {"/ext/a.tar.gz", "/ext", "a.tar.gz", "a.tar", "a.tar"},
        {"/ext/a.b/file", "/ext/a.b", "file", "file", "file"},
        {"/ext/dir/", "/ext", "", "", ""},
        {"name.txt", "name.txt", "name.txt", "name", "name"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.path);
        String out = str("stale text");
        path_extract_dirname(c.path, out.get());
        EXPECT_STREQ(zelk_string_get_cstr(out.get()), c.dirname);
        path_extract_filename(c.path, out.get(), false);
        EXPECT_STREQ(zelk_string_get_cstr(out.get()), c.filename);
        path_extract_filename(c.path, out.get(), true);
        EXPECT_STREQ(zelk_string_get_cstr(out.get()), c.filename_trimmed);
        path_extract_filename_no_ext(c.path, out.get());
        EXPECT_STREQ(zelk_string_get_cstr(out.get()), c.no_ext);
    }
}

TEST(PathSegments, ParentSegmentIsFoundBetweenEitherSeparator) {
    for(const char* path : {"..", "../a", "a/..", "a/../b", "a\\..\\b", "/..", "a/..\\"})
        EXPECT_TRUE(path_has_parent_segment(path)) << path;
    // Dots count when they are exactly two and fill a whole segment, so "..b", "a.." style names
    // and "..." do not.
    for(const char* path : {"", ".", "/", "a/b", "a/..b", "..a/b", "...", "a//b", "./a"})
        EXPECT_FALSE(path_has_parent_segment(path)) << path;
}

}  // namespace
