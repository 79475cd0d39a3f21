/*
 * Turns Lottie JSON text into a checked cJSON tree and rewrites that tree in place. Text must pass
 * the byte and value budgets before cJSON allocates a tree, which then passes the depth and range
 * checks. Later steps work on such a tree: they gather the sids that slot texts are matched
 * against, write slot values over the properties naming them, and turn image paths into data URIs.
 * No state is kept between calls, and the recursive walks rely on the depth limit checked at the
 * start.
 */
#include "lottie_document.h"

#include <cmath>
#include <cstring>

namespace lottie_document {

namespace {

// Values the text holds, counted without parsing it: every value is either
// the first of its container or follows a comma, and containers count too.
// Strings are skipped with their escapes. Returns max_values + 1 as soon as
// the count passes the limit, and -1 for a string left open.
long count_values(std::string_view text, size_t max_values) {
    // Starts at 1 for the root. {"a":[1,2]} reaches 2 at the brace, 3 at the bracket and 4 at the
    // comma: an object, an array and two numbers. An empty container counts one too many, so valid
    // JSON is never undercounted.
    size_t values = 1;
    bool in_string = false;
    for(size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if(in_string) {
            if(c == '\\') {
                // Steps over the escaped character, so that \" does not end the string.
                ++i;
            } else if(c == '"') {
                in_string = false;
            }
            continue;
        }
        if(c == '"') {
            in_string = true;
        } else if(c == ',' || c == '[' || c == '{') {
            if(++values > max_values) return long(max_values) + 1;
        }
    }
    return in_string ? -1 : long(values);
}

// The root counts as depth 1, so {"a":[{}]} gives 3. Recursion ends at kMaxDepth + 1, so a deeper
// tree costs no more stack; the caller only learns that the limit is passed.
int depth_of(const cJSON* node, int depth) {
    if(depth > kMaxDepth) return depth;
    int deepest = depth;
    for(const cJSON* child = node->child; child; child = child->next) {
        if(cJSON_IsObject(child) || cJSON_IsArray(child)) {
            int d = depth_of(child, depth + 1);
            if(d > deepest) deepest = d;
            if(deepest > kMaxDepth) break;
        }
    }
    return deepest;
}

// A missing member, a non-number and an infinity all fail. The value is stored before the range
// test, so the output may change even on false.
bool number_in(const cJSON* root, const char* key, double low, double high, double* value) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    if(!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return false;
    *value = item->valuedouble;
    return *value >= low && *value <= high;
}

void collect_sids(const cJSON* node, std::set<std::string>* sids) {
    for(const cJSON* child = node->child; child; child = child->next) {
        if(child->string && strcmp(child->string, "sid") == 0 && cJSON_IsString(child)) {
            sids->insert(child->valuestring);
        } else if(cJSON_IsObject(child) || cJSON_IsArray(child)) {
            collect_sids(child, sids);
        }
    }
}

// An object whose sid has a slot with an object "p" keeps only the sid and gets copies of the
// members of "p": {"sid":"bg","k":1} with "p" {"k":5} becomes {"sid":"bg","k":5}. Other objects
// keep their members and are searched further.
void substitute(cJSON* node, const cJSON* slots) {
    if(cJSON_IsObject(node)) {
        const cJSON* sid = cJSON_GetObjectItemCaseSensitive(node, "sid");
        const cJSON* slot = cJSON_IsString(sid) ? cJSON_GetObjectItemCaseSensitive(slots, sid->valuestring) : nullptr;
        const cJSON* value = cJSON_GetObjectItemCaseSensitive(slot, "p");
        if(cJSON_IsObject(value)) {
            // The property becomes the slot's value, sid and all.
            cJSON* child = node->child;
            while(child) {
                cJSON* next = child->next;
                if(child != sid) cJSON_Delete(cJSON_DetachItemViaPointer(node, child));
                child = next;
            }
            for(const cJSON* member = value->child; member; member = member->next) {
                if(strcmp(member->string, "sid") == 0) continue;
                cJSON_AddItemToObject(node, member->string, cJSON_Duplicate(member, true));
            }
            // The copied value is not searched, so a slot whose value names its own sid cannot
            // expand without end.
            return;
        }
    }
    for(cJSON* child = node->child; child; child = child->next) {
        if(cJSON_IsObject(child) || cJSON_IsArray(child)) substitute(child, slots);
    }
}

const char* mime_of(const std::string& file) {
    auto ends_with = [&file](const char* tail) {
        size_t n = strlen(tail);
        if(file.size() < n) return false;
        for(size_t i = 0; i < n; ++i) {
            char c = file[file.size() - n + i];
            if(c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if(c != tail[i]) return false;
        }
        return true;
    };
    if(ends_with(".png")) return "image/png";
    if(ends_with(".jpg") || ends_with(".jpeg")) return "image/jpeg";
    return "application/octet-stream";
}

// Three bytes become four digits: "Man" gives TWFu, while the leftovers "Ma" and "M" are padded to
// TWE= and TQ==.
std::string base64(const std::string& data) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for(; i + 2 < data.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
        for(int shift = 18; shift >= 0; shift -= 6) out.push_back(kDigits[(v >> shift) & 63]);
    }
    if(i < data.size()) {
        uint32_t v = uint32_t(uint8_t(data[i])) << 16;
        if(i + 1 < data.size()) v |= uint32_t(uint8_t(data[i + 1])) << 8;
        out.push_back(kDigits[(v >> 18) & 63]);
        out.push_back(kDigits[(v >> 12) & 63]);
        out.push_back(i + 1 < data.size() ? kDigits[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// cJSON appends without looking for the key, so the old member goes first to avoid a duplicate.
void set_string(cJSON* object, const char* key, const char* value) {
    cJSON_DeleteItemFromObjectCaseSensitive(object, key);
    cJSON_AddStringToObject(object, key, value);
}

}  // namespace

cJSON* parse(std::string_view text, size_t max_bytes, size_t max_values, Info* info) {
    if(text.empty() || text.size() > max_bytes) return nullptr;
    long values = count_values(text, max_values);
    if(values < 0 || size_t(values) > max_values) return nullptr;
    cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
    // The object test comes first because it also catches a failed parse (NULL) before depth_of
    // follows pointers. The range of "fr" includes 0, hence the separate test. "ip" 10 with "op"
    // 10.5 is refused. A refusal may leave info partly filled.
    if(!cJSON_IsObject(root) || depth_of(root, 1) > kMaxDepth || !number_in(root, "w", 1, kMaxSide, &info->width) ||
       !number_in(root, "h", 1, kMaxSide, &info->height) || !number_in(root, "fr", 0, HUGE_VAL, &info->frame_rate) ||
       info->frame_rate <= 0 || !number_in(root, "ip", -kMaxFrames, kMaxFrames, &info->in_point) ||
       !number_in(root, "op", -kMaxFrames, kMaxFrames, &info->out_point) || info->out_point - info->in_point < 1 ||
       info->out_point - info->in_point > kMaxFrames ||
       !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(root, "layers"))) {
        cJSON_Delete(root);
        return nullptr;
    }
    return root;
}

std::set<std::string> slot_ids(const cJSON* root) {
    std::set<std::string> sids;
    for(const cJSON* child = root->child; child; child = child->next) {
        // Sids that occur only inside slot definitions are not properties of the document.
        if(child->string && strcmp(child->string, "slots") == 0) continue;
        if(cJSON_IsObject(child) || cJSON_IsArray(child)) collect_sids(child, &sids);
    }
    return sids;
}

cJSON* parse_slot(const char* json, const std::set<std::string>& sids) {
    if(!json) return nullptr;
    cJSON* slot = cJSON_Parse(json);
    bool named = false;
    bool shaped = cJSON_IsObject(slot) && slot->child;
    // Each member must have an object "p", but one known sid is enough: with "bg" known,
    // {"bg":{"p":{}},"x":{"p":{}}} passes, while {} or "x" alone is refused.
    for(const cJSON* member = shaped ? slot->child : nullptr; member; member = member->next) {
        if(!cJSON_IsObject(member) || !cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(member, "p"))) {
            shaped = false;
            break;
        }
        if(sids.count(member->string)) named = true;
    }
    if(!shaped || !named) {
        cJSON_Delete(slot);
        return nullptr;
    }
    return slot;
}

void apply_slots(cJSON* root, const cJSON* overrides) {
    // Detached first, so that substitute does not walk into, and rewrite, the values it copies
    // from.
    cJSON* slots = cJSON_DetachItemFromObjectCaseSensitive(root, "slots");
    if(!cJSON_IsObject(slots)) {
        cJSON_Delete(slots);
        slots = cJSON_CreateObject();
    }
    for(const cJSON* member = overrides ? overrides->child : nullptr; member; member = member->next) {
        // An override replaces the whole slot of that sid; the copy leaves `overrides` with the
        // caller.
        cJSON_DeleteItemFromObjectCaseSensitive(slots, member->string);
        cJSON_AddItemToObject(slots, member->string, cJSON_Duplicate(member, true));
    }
    if(slots->child) substitute(root, slots);
    cJSON_Delete(slots);
}

void embed_images(cJSON* root, const std::string& folder, size_t max_bytes, const ReadFile& read) {
    cJSON* assets = cJSON_GetObjectItemCaseSensitive(root, "assets");
    size_t used = 0;
    for(cJSON* asset = cJSON_IsArray(assets) ? assets->child : nullptr; asset; asset = asset->next) {
        const cJSON* file = cJSON_GetObjectItemCaseSensitive(asset, "p");
        // Precompositions carry layers, not files.
        if(!cJSON_IsString(file) || cJSON_GetObjectItemCaseSensitive(asset, "layers")) continue;
        const cJSON* embedded = cJSON_GetObjectItemCaseSensitive(asset, "e");
        if(strncmp(file->valuestring, "data:", 5) == 0) {
            // rlottie goes by the flag alone: without it a data URI would
            // be taken for a file name.
            cJSON_DeleteItemFromObjectCaseSensitive(asset, "e");
            cJSON_AddNumberToObject(asset, "e", 1);
            continue;
        }
        // Marked embedded but not a data URI: base64 data, as the document
        // says.
        if(cJSON_IsNumber(embedded) && embedded->valuedouble == 1) continue;
        const cJSON* dir = cJSON_GetObjectItemCaseSensitive(asset, "u");
        std::string path = cJSON_IsString(dir) ? dir->valuestring : "";
        path += file->valuestring;
        // Plain joining: "u" of img/ and "p" of a.png in folder /x give /x/img/a.png; a leading
        // slash bypasses the folder.
        if(path.empty() || path[0] != '/') path = folder + "/" + path;
        std::string data;
        std::string uri;
        // The budget counts file bytes, not the longer base64: after 40000 of 65536 bytes, the
        // next image may take 25536.
        if(used < max_bytes && read(path, max_bytes - used, &data)) {
            used += data.size();
            uri = std::string("data:") + mime_of(path) + ";base64," + base64(data);
        } else {
            uri = "data:image/png;base64,";
        }
        // Frees the string that `file` points to, so it must come after the path is built from it.
        set_string(asset, "p", uri.c_str());
        set_string(asset, "u", "");
        cJSON_DeleteItemFromObjectCaseSensitive(asset, "e");
        cJSON_AddNumberToObject(asset, "e", 1);
    }
}

}  // namespace lottie_document
