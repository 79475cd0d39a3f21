/*
 * Edits and splits path text by two routes. Functions that change a path work in place on the
 * caller's string and share one cleanup step, while the filename functions cut views out of the
 * input and copy only the final piece. The filename functions do no cleanup, so a trailing '/'
 * gives them an empty name.
 */
#include "path.h"

#include <zelk/core/check.h>

#include <string_view>

namespace {

constexpr const char* kSpaces = " \n\r\t";
constexpr const char* kSpacesAndSlash = " \n\r\t/";

std::string_view trim(std::string_view text, const char* characters) {
    size_t first = text.find_first_not_of(characters);
    if(first == std::string_view::npos) return {};
    // For " /a/ " with spaces and slashes trimmed, first and last are both 2, and 2 - 2 + 1 keeps
    // the single "a".
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string_view after_last_slash(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void assign(ZelkString* out, std::string_view text) {
    // The string is emptied before text is read, so text must not point into it.
    zelk_string_reset(out);
    zelk_string_reserve(out, text.size() + 1);
    for(char c : text) zelk_string_push_back(out, c);
}

}  // namespace

void path_cleanup(ZelkString* path) {
    zelk_check(path != nullptr);
    // White space goes first: "/ext/ " becomes "/ext/" and then "/ext", whereas the other order
    // would leave the slash.
    zelk_string_trim(path, kSpaces);
    size_t size = zelk_string_size(path);
    while(size > 0 && zelk_string_get_char(path, size - 1) == '/') size--;
    zelk_string_left(path, size);
}

void path_append(ZelkString* path, const char* suffix) {
    zelk_check(path != nullptr && suffix != nullptr);
    path_cleanup(path);
    std::string_view tail = trim(suffix, kSpacesAndSlash);
    // Added even when nothing is left of the suffix, so "/ext" with "/" gives "/ext/".
    zelk_string_push_back(path, '/');
    for(char c : tail) zelk_string_push_back(path, c);
}

void path_concat(const char* path, const char* suffix, ZelkString* out) {
    zelk_check(path != nullptr && suffix != nullptr && out != nullptr);
    zelk_string_set_str(out, path);
    path_append(out, suffix);
}

void path_extract_dirname(const char* path, ZelkString* dirname) {
    zelk_check(path != nullptr && dirname != nullptr);
    zelk_string_set_str(dirname, path);
    // Without this, "/ext/a/" would be cut at its trailing slash and give "/ext/a" instead of
    // "/ext".
    path_cleanup(dirname);
    size_t slash = zelk_string_search_rchar(dirname, '/', 0);
    if(slash != ZELK_STRING_NOT_FOUND) zelk_string_left(dirname, slash);
}

void path_extract_filename(const char* path, ZelkString* name, bool trim_ext) {
    zelk_check(path != nullptr && name != nullptr);
    std::string_view base = after_last_slash(path);
    if(trim_ext) {
        size_t dot = base.rfind('.');
        if(dot != std::string_view::npos && dot != 0) base = base.substr(0, dot);
    }
    assign(name, base);
}

void path_extract_filename_no_ext(const char* path, ZelkString* filename) {
    zelk_check(path != nullptr && filename != nullptr);
    // Only a '.' after the last '/' starts an extension: "/a.b/file" is "file".
    std::string_view base = after_last_slash(path);
    // With no '.', rfind gives npos and substr keeps the whole name. A leading '.' counts here, so
    // ".hidden" gives an empty name.
    assign(filename, base.substr(0, base.rfind('.')));
}
