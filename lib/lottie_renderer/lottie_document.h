// The renderer's work on a document's JSON before rlottie sees it: the
// checks that keep a hostile file from exhausting the heap or reaching
// rlottie with values it cannot handle, slot substitution, and the
// embedding of images named by path. Pure functions of text (file reads
// come through a callback), so that they can be tested and fuzzed alone.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace lottie_document {

// Deepest nesting of objects and arrays accepted.
inline constexpr int kMaxDepth = 64;
// Largest accepted size, in pixels each way.
inline constexpr double kMaxSide = 4096;
// Most frames (out point - in point) accepted.
inline constexpr double kMaxFrames = 1000000;

struct Info {
    double width;
    double height;
    double frame_rate;
    double in_point;
    double out_point;
};

// Parses `text` when it fits the budgets (bytes, values, depth) and is a
// Lottie document: an object with "w" and "h" (1 to kMaxSide), "fr" (above
// 0), "ip" and "op" (at least one frame apart, at most kMaxFrames) and a
// "layers" array. NULL otherwise; the caller frees the tree.
cJSON* parse(std::string_view text, size_t max_bytes, size_t max_values, Info* info);

// Every "sid" named by a property of the document (its "slots" member
// aside).
std::set<std::string> slot_ids(const cJSON* root);

// A slot text {"<sid>": {"p": {...}}, ...} naming at least one of `sids`;
// NULL otherwise. The caller frees it.
cJSON* parse_slot(const char* json, const std::set<std::string>& sids);

// Puts the slot values in place: every object with a "sid" takes the
// members of its slot's "p" (the sid is kept). The slots are the
// document's own "slots" with `overrides` (sid -> {"p": ...}, may be NULL)
// over them. The "slots" member is removed.
void apply_slots(cJSON* root, const cJSON* overrides);

// Reads a file of the card into `data`; false when it cannot (or it is
// larger than `max_bytes`).
using ReadFile = std::function<bool(const std::string& path, size_t max_bytes, std::string* data)>;

// Image assets named by path ("u" folder, "p" file; relative to `folder`,
// the document's own) are read with `read` and embedded as data URIs, at
// most `max_bytes` in all; an image that cannot be had is left empty.
// Nothing is ever read by another way, and embedded images stay as they
// are.
void embed_images(cJSON* root, const std::string& folder, size_t max_bytes, const ReadFile& read);

}  // namespace lottie_document
