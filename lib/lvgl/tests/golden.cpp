/*
 * Checks a display's current frame against a reference PNG and its texts for legibility, and
 * reports both as one string that is empty on success. The frame is copied out of the active draw
 * buffer into packed PNG channels, and that one copy feeds the enlarged picture, the comparison
 * and the files written. The display has to be rendered before a call, since nothing here
 * refreshes it. With LVGL_GOLDEN_UPDATE set to 1 the frame replaces the reference instead of being
 * compared, provided its texts are legible.
 */
#include "golden.h"

#include <kernel/host.h>
#include <lodepng.h>

#include "legibility.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// The frame as PNG channels: R, G, B from the B, G, R buffer, or the grey bytes as they are.
std::vector<uint8_t> frame_of(lv_display_t* disp, unsigned* w, unsigned* h, unsigned* ch) {
    // Anything but L8 is read as three bytes a pixel. Source rows are stepped by the stride while
    // the output has no padding, so its index is simply (y * w + x) * channels.
    lv_draw_buf_t* b = lv_display_get_buf_active(disp);
    *w = b->header.w;
    *h = b->header.h;
    bool grey = lv_display_get_color_format(disp) == LV_COLOR_FORMAT_L8;
    *ch = grey ? 1 : 3;
    std::vector<uint8_t> out(size_t(*w) * *h * *ch);
    for (unsigned y = 0; y < *h; y++) {
        for (unsigned x = 0; x < *w; x++) {
            const uint8_t* p = b->data + y * b->header.stride + x * (grey ? 1 : 3);
            uint8_t* o = &out[(size_t(y) * *w + x) * *ch];
            if (grey) {
                o[0] = p[0];
            } else {
                o[0] = p[2], o[1] = p[1], o[2] = p[0];
            }
        }
    }
    return out;
}

std::string frames_dir() {
    std::string d = std::string(LVGL_FRAMES_DIR);
    // Creating a folder that exists does nothing, so each path request can make sure of it.
    std::filesystem::create_directories(d);
    return d;
}

// The frame f (from frame_of) scaled up 8 times, as <name>.x8.png.
void write_scaled(const char* name, const std::vector<uint8_t>& f, unsigned w, unsigned h, unsigned ch) {
    // Each source pixel becomes an 8 by 8 block through integer division: columns 16 to 23 all
    // read source column 2. No blending takes place, so the pixels keep hard edges.
    constexpr unsigned k = 8;
    std::vector<uint8_t> big(size_t(w) * k * h * k * ch);
    for (unsigned y = 0; y < h * k; y++)
        for (unsigned x = 0; x < w * k; x++)
            for (unsigned c = 0; c < ch; c++) big[(size_t(y) * w * k + x) * ch + c] = f[(size_t(y / k) * w + x / k) * ch + c];
    golden_write_png(frames_dir() + "/" + name + ".x8.png", big.data(), w * k, h * k, ch);
}

}  // namespace

std::string golden_frames_path(const char* file) { return frames_dir() + "/" + file; }

void golden_write_png(const std::string& path, const uint8_t* px, unsigned w, unsigned h, unsigned channels) {
    KernHostHeapScope host_heap;  // the test's own files, not the firmware's memory
    // Channel counts other than 1 and 4 are written as RGB. A failure is only printed, so callers
    // go on as if the file were there.
    unsigned err = lodepng_encode_file(path.c_str(), px, w, h, channels == 1 ? LCT_GREY : channels == 4 ? LCT_RGBA : LCT_RGB, 8);
    if (err) std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), lodepng_error_text(err));
}

void golden_write_scaled(const char* name, lv_display_t* disp) {
    KernHostHeapScope host_heap;
    unsigned w, h, ch;
    std::vector<uint8_t> f = frame_of(disp, &w, &h, &ch);
    write_scaled(name, f, w, h, ch);
}

std::string golden_check(const char* name, lv_display_t* disp, const GoldenOnPurpose& on_purpose) {
    return golden_check_in(LVGL_GOLDEN_DIR, name, disp, on_purpose);
}

// Returns "" for a legible frame, else one line per finding with the frame's name in front. The
// record file is written in both cases.
std::string golden_legibility(const char* dir, const char* name, lv_display_t* disp, const GoldenOnPurpose& on_purpose) {
    KernHostHeapScope host_heap;
    // These pointers borrow the strings of on_purpose, which the caller keeps alive during the
    // call.
    std::vector<const char*> texts;
    for (const std::string& t : on_purpose) texts.push_back(t.c_str());
    std::string findings;
    // The lambda captures nothing, so that it can serve as a plain function pointer; the string it
    // appends to arrives through context.
    auto collect = [](const char* finding, void* context) {
        KernHostHeapScope heap;
        auto* out = static_cast<std::string*>(context);
        *out += *out == "" ? "" : "\n";
        *out += finding;
    };
    legibility_check(disp, texts.data(), uint32_t(texts.size()), collect, &findings);
    // The record: the golden frame's place in the sources, under the build's legibility folder.
    std::string rel = dir;
    // The closing slash keeps a sibling folder whose name merely starts like the source root from
    // matching.
    const std::string root = std::string(KIVO_SOURCE_DIR) + "/";
    if (rel.compare(0, root.size(), root) == 0) rel = rel.substr(root.size());
    const std::filesystem::path record = std::filesystem::path(KIVO_LEGIBILITY_DIR) / rel / (std::string(name) + ".txt");
    std::filesystem::create_directories(record.parent_path());
    std::string excused;
    for (const std::string& t : on_purpose) excused += (excused.empty() ? "" : ", ") + ("\"" + t + "\"");
    std::ofstream(record) << (findings.empty() ? "legible" : findings) << "\n" << (excused.empty() ? "" : "on purpose: " + excused + "\n");
    if (findings.empty()) return "";
    std::string out;
    size_t start = 0;
    // Findings have no newline at the end, so the last one ends at size() and start then moves
    // past it, which stops the loop. For "a\nb" start goes 0, 2, 4.
    while (start <= findings.size()) {
        size_t end = findings.find('\n', start);
        if (end == std::string::npos) end = findings.size();
        out += std::string(name) + ": " + findings.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

std::string golden_check_in(const char* dir, const char* name, lv_display_t* disp, const GoldenOnPurpose& on_purpose) {
    KernHostHeapScope host_heap;
    // Legibility is checked first because update mode needs the result before it may overwrite the
    // reference.
    const std::string illegible = golden_legibility(dir, name, disp, on_purpose);
    unsigned w, h, ch;
    std::vector<uint8_t> f = frame_of(disp, &w, &h, &ch);
    write_scaled(name, f, w, h, ch);  // the frame already read
    std::string ref = std::string(dir) + "/" + name + ".png";
    const char* update = std::getenv("LVGL_GOLDEN_UPDATE");
    if (update && std::string(update) == "1") {
        if (!illegible.empty()) return illegible;
        golden_write_png(ref, f.data(), w, h, ch);
        return "";
    }
    std::string actual = frames_dir() + "/" + name + ".actual.png";
    unsigned char* rp = nullptr;
    unsigned rw = 0, rh = 0;
    // The decoder converts the reference to the frame's own channel count, so the two can be
    // compared byte by byte.
    unsigned err = lodepng_decode_file(&rp, &rw, &rh, ref.c_str(), ch == 1 ? LCT_GREY : LCT_RGB, 8);
    if (err) {
        golden_write_png(actual, f.data(), w, h, ch);
        return "no reference " + ref + " (" + lodepng_error_text(err) + "); actual frame in " + actual +
               (illegible.empty() ? "" : "\n" + illegible);
    }
    std::string res;
    // Sizes are compared before any pixel, as the loop below indexes the reference by the frame's
    // length.
    if (rw != w || rh != h) {
        res = "reference is " + std::to_string(rw) + "x" + std::to_string(rh);
    } else {
        // The count is of bytes, not pixels, and only the first difference sets the position. In
        // an RGB frame 160 wide, byte 1449 is pixel 483, reported as (3, 3).
        size_t diffs = 0, first = 0;
        for (size_t i = 0; i < f.size(); i++)
            if (f[i] != rp[i] && !diffs++) first = i / ch;
        if (diffs)
            res = std::to_string(diffs) + " bytes differ, first at (" + std::to_string(first % w) + ", " + std::to_string(first / w) + ")";
    }
    // The decoder allocated this buffer with malloc, so it is released with free.
    std::free(rp);
    if (!res.empty()) {
        golden_write_png(actual, f.data(), w, h, ch);
        res += "; actual frame in " + actual;
    }
    return illegible.empty() ? res : res.empty() ? illegible : res + "\n" + illegible;
}
