// The renderer over rlottie. rlottie has no slots: the renderer keeps the
// document's text and, whenever the slot values change, gives rlottie the
// document with the values written in place (lottie_document.h).
#include "lottie_renderer.h"

#include "lottie_document.h"

#include <storage_posix.h>

#include <rlottie.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

// A null animation means that no document is loaded, and the functions that need one test for
// that. The cJSON trees are plain owned pointers, freed by drop_slots and not by the destructor.
struct LottieRenderer {
    // The document with its images embedded, slots not yet in place.
    std::string text;
    std::set<std::string> sids;
    std::unique_ptr<rlottie::Animation> animation;
    // The values applied so far (sid -> {"p": ...}); NULL after a reset.
    cJSON* applied = nullptr;
    std::map<uint32_t, cJSON*> slots;
    // Never handed out as 0: gen_slot returns 0 for failure and apply_slot reads it as a reset.
    uint32_t next_slot_id = 1;

    // Borrowed from the caller; it survives a load, so the buffer must outlive its last draw.
    uint32_t* target = nullptr;
    uint32_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    // Below totalFrame() while an animation is loaded; load, set_frame and apply_slot each keep it
    // so.
    size_t frame = 0;
};

namespace {

// Reads a whole file through the firmware's standard file calls.
bool read_file(const std::string& path, size_t max_bytes, std::string* data) {
    int fd = _open(path.c_str(), 0);
    if(fd < 0) return false;
    struct stat st;
    // The size is checked before the buffer is allocated, so an oversized file costs no heap for
    // its data.
    bool ok = _fstat(fd, &st) == 0 && st.st_size >= 0 && size_t(st.st_size) <= max_bytes;
    if(ok) {
        data->resize(size_t(st.st_size));
        size_t got = 0;
        // A read may return fewer bytes than asked, so it repeats; an end of file or an error
        // before the full size makes the result false.
        while(got < data->size()) {
            int n = _read(fd, data->data() + got, data->size() - got);
            if(n <= 0) break;
            got += size_t(n);
        }
        ok = got == data->size();
    }
    _close(fd);
    return ok;
}

// Leaves the animation as it is, so it suits only callers that discard the document too.
void drop_slots(LottieRenderer* renderer) {
    for(auto& [id, slot] : renderer->slots) cJSON_Delete(slot);
    renderer->slots.clear();
    cJSON_Delete(renderer->applied);
    renderer->applied = nullptr;
}

// rlottie's animation for the document with `values` in place; NULL when
// rlottie cannot draw it.
std::unique_ptr<rlottie::Animation> build(const std::string& text, const cJSON* values) {
    // Parsed afresh each time, because apply_slots rewrites the tree and the stored text must keep
    // its own slots for the next change.
    cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
    if(!root) return nullptr;
    lottie_document::apply_slots(root, values);
    char* printed = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if(!printed) return nullptr;
    std::string json(printed);
    cJSON_free(printed);
    // No cache: every build stands for other values.
    return rlottie::Animation::loadFromData(std::move(json), std::string(), std::string(), false);
}

}  // namespace

LottieRenderer* lottie_renderer_alloc() { return new LottieRenderer; }

void lottie_renderer_free(LottieRenderer* renderer) {
    if(!renderer) return;
    drop_slots(renderer);
    delete renderer;
}

bool lottie_renderer_load(LottieRenderer* renderer, const char* path) {
    // The old document goes before the new one is read, so any failure leaves none. The target
    // stays, and slot ids are not restarted.
    drop_slots(renderer);
    renderer->animation.reset();
    renderer->text.clear();
    renderer->sids.clear();
    renderer->frame = 0;

    std::string text;
    if(!path || !read_file(path, kLottieRendererMaxDocumentBytes, &text)) return false;
    lottie_document::Info info;
    cJSON* root =
        lottie_document::parse(text, kLottieRendererMaxDocumentBytes, kLottieRendererMaxDocumentValues, &info);
    if(!root) return false;
    std::string folder(path);
    size_t slash = folder.rfind('/');
    // /a/b.json gives /a, and /b.json gives an empty folder, to which embed_images adds the slash.
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    // Done before the text is stored, so that later slot changes need no file reads.
    lottie_document::embed_images(root, folder, kLottieRendererMaxDocumentBytes, read_file);
    renderer->sids = lottie_document::slot_ids(root);
    char* printed = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if(!printed) return false;
    renderer->text = printed;
    cJSON_free(printed);

    renderer->animation = build(renderer->text, nullptr);
    // set_frame subtracts 1 from the unsigned frame count, so 0 must not get through.
    if(!renderer->animation || renderer->animation->totalFrame() < 1) {
        renderer->animation.reset();
        renderer->text.clear();
        renderer->sids.clear();
        return false;
    }
    return true;
}

bool lottie_renderer_get_size(const LottieRenderer* renderer, float* width, float* height) {
    if(!renderer->animation) return false;
    size_t w = 0, h = 0;
    renderer->animation->size(w, h);
    *width = float(w);
    *height = float(h);
    return true;
}

bool lottie_renderer_get_total_frame(const LottieRenderer* renderer, float* total) {
    if(!renderer->animation) return false;
    *total = float(renderer->animation->totalFrame());
    return true;
}

// 60 frames at 30 per second give 2 seconds.
bool lottie_renderer_get_duration(const LottieRenderer* renderer, float* seconds) {
    if(!renderer->animation) return false;
    // From the in point to the out point, as the frame count is counted
    // (rlottie's own figure stops one frame short).
    *seconds = float(double(renderer->animation->totalFrame()) / renderer->animation->frameRate());
    return true;
}

bool lottie_renderer_set_target(LottieRenderer* renderer, uint32_t* buffer, uint32_t stride, uint32_t width,
                                uint32_t height) {
    if(!buffer || width == 0 || height == 0 || stride < width) return false;
    renderer->target = buffer;
    renderer->stride = stride;
    renderer->width = width;
    renderer->height = height;
    return true;
}

bool lottie_renderer_set_frame(LottieRenderer* renderer, float frame) {
    if(!renderer->animation || !std::isfinite(frame) || frame < 0) return false;
    size_t last = renderer->animation->totalFrame() - 1;
    // With 60 frames, 12.5 rounds to 13 and 59 or above gives 59; testing the limit first keeps
    // huge values out of lround.
    renderer->frame = frame >= float(last) ? last : size_t(std::lround(frame));
    return true;
}

bool lottie_renderer_draw(LottieRenderer* renderer) {
    if(!renderer->animation || !renderer->target) return false;
    // Clears the padding beyond the width in each row as well. The stride is in pixels and rlottie
    // wants bytes per line, hence the factor 4 below: 130 pixels are 520 bytes.
    memset(renderer->target, 0, size_t(renderer->stride) * renderer->height * sizeof(uint32_t));
    renderer->animation->renderSync(renderer->frame, rlottie::Surface(renderer->target, renderer->width,
                                                                      renderer->height, size_t(renderer->stride) * 4));
    return true;
}

uint32_t lottie_renderer_gen_slot(LottieRenderer* renderer, const char* json) {
    if(!renderer->animation) return 0;
    cJSON* slot = lottie_document::parse_slot(json, renderer->sids);
    if(!slot) return 0;
    uint32_t id = renderer->next_slot_id++;
    if(renderer->next_slot_id == 0) renderer->next_slot_id = 1;
    renderer->slots[id] = slot;
    return id;
}

// Builds the new values and animation aside and swaps them in only when the build succeeds, so a
// failure changes nothing that is drawn.
bool lottie_renderer_apply_slot(LottieRenderer* renderer, uint32_t id) {
    if(!renderer->animation) return false;
    cJSON* values;
    if(id == 0) {
        if(!renderer->applied) return true;
        values = nullptr;
    } else {
        auto slot = renderer->slots.find(id);
        if(slot == renderer->slots.end()) return false;
        // Starts from a copy of what is applied: with "bg" applied, a slot for "size" gives both,
        // and one for "bg" replaces it.
        values = renderer->applied ? cJSON_Duplicate(renderer->applied, true) : cJSON_CreateObject();
        for(const cJSON* member = slot->second->child; member; member = member->next) {
            cJSON_DeleteItemFromObjectCaseSensitive(values, member->string);
            cJSON_AddItemToObject(values, member->string, cJSON_Duplicate(member, true));
        }
    }
    std::unique_ptr<rlottie::Animation> animation = build(renderer->text, values);
    // An unchanged frame count keeps the stored frame in range and the total already reported
    // true.
    if(!animation || animation->totalFrame() != renderer->animation->totalFrame()) {
        cJSON_Delete(values);
        return false;
    }
    renderer->animation = std::move(animation);
    cJSON_Delete(renderer->applied);
    renderer->applied = values;
    return true;
}

// apply_slot made its own copies, so freeing the tree does not touch values already applied.
bool lottie_renderer_del_slot(LottieRenderer* renderer, uint32_t id) {
    auto slot = renderer->slots.find(id);
    if(slot == renderer->slots.end()) return false;
    cJSON_Delete(slot->second);
    renderer->slots.erase(slot);
    return true;
}
