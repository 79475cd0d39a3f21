// Feeds arbitrary bytes to the manifest reader. Besides the sanitizers'
// checks, every accepted manifest must keep its paths inside the bundle,
// and reading must not depend on bytes past the given size.
#include "update_manifest_json.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Written apart from the reader's own check on purpose.
bool has_parent_segment(const char* path) {
    size_t start = 0, i = 0;
    for(;; i++) {
        if(path[i] == '/' || path[i] == '\\' || path[i] == '\0') {
            if(i - start == 2 && path[start] == '.' && path[start + 1] == '.') return true;
            if(path[i] == '\0') return false;
            start = i + 1;
        }
    }
}

struct Seen {
    bool called = false;
    UpdateManifestJson fields{};
    std::vector<std::vector<char>> texts;
};

void check(const UpdateManifestJson* manifest, void* context) {
    Seen* seen = static_cast<Seen*>(context);
    if(seen->called) abort();  // once per accepted manifest
    seen->called = true;
    seen->fields = *manifest;
    for(int i = 0; i < UpdateManifestTextCount; i++) {
        const char* text = manifest->text[i];
        if(text == nullptr) abort();
        if(i < UPDATE_MANIFEST_PATH_COUNT && has_parent_segment(text)) abort();
        seen->texts.emplace_back(text, text + strlen(text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that reading past `size` is caught by ASan.
    std::vector<char> exact(data, data + size);
    Seen first;
    bool accepted = update_manifest_json_parse(exact.data(), size, check, &first);
    if(accepted != first.called) abort();
    if(size == 0 && accepted) abort();

    // The same bytes followed by junk must read the same: the parser keeps
    // to the size it was given.
    std::vector<char> padded(exact);
    padded.insert(padded.end(), {'"', '{', '[', '\\', '\0'});
    Seen second;
    bool again = update_manifest_json_parse(padded.data(), size, check, &second);
    if(again != accepted) abort();
    if(accepted) {
        if(first.fields.version != second.fields.version || first.fields.target != second.fields.target ||
           first.fields.updater_stage_crc32 != second.fields.updater_stage_crc32 || first.texts != second.texts)
            abort();
    }
    return 0;
}
