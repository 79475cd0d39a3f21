// Any text as a document, then as a slot over it: the checks, the slot
// substitution and the image embedding must neither crash nor read past
// their input.
#include "lottie_document.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t split = text.find('\n');
    std::string slot = split == std::string::npos ? std::string() : text.substr(split + 1);
    lottie_document::Info info;
    cJSON* root = lottie_document::parse(text.substr(0, split), 64 * 1024, 8192, &info);
    if(!root) return 0;
    lottie_document::embed_images(root, "/ext/x", 1024, [](const std::string& path, size_t, std::string* out) {
        *out = path;
        return path.size() % 2 == 0;
    });
    cJSON* overrides = lottie_document::parse_slot(slot.c_str(), lottie_document::slot_ids(root));
    lottie_document::apply_slots(root, overrides);
    cJSON_Delete(overrides);
    cJSON_Delete(root);
    return 0;
}
