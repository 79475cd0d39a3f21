// Segment tests on path text, header-only and free of any library, so that
// code built on its own (the manifest reader, its fuzz build) can use them.
#pragma once

#include <string_view>

// True when a segment of `path`, split at '/' or '\', is exactly "..".
// Empty segments and "." are not; "a/..b" and "...", too, are not.
inline bool path_has_parent_segment(std::string_view path) {
    while(true) {
        size_t separator = path.find_first_of("/\\");
        if(path.substr(0, separator) == "..") return true;
        if(separator == std::string_view::npos) return false;
        path.remove_prefix(separator + 1);
    }
}
