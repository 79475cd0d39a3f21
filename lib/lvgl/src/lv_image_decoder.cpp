// Image decoding: ".bin" files (the library's header, palette and rows) and PNG through lodepng,
// both read whole through lv_fs. The decoder is chosen by the extension.
#include <lodepng.h>

#include <cstdlib>

#include "lv_draw_private.h"

using namespace lvx;

namespace {

constexpr uint32_t kMaxSide = 4096;  // the ".bin" header's sides are 16 bits; PNG's 31

// The heap fails hard, so a picture is decoded only when it fits the budget (in 64 bits: a PNG's
// sides multiply beyond 32).
bool decoded_size_fits(uint64_t bytes) { return bytes <= LV_IMAGE_MAX_DECODED_SIZE; }

bool ends_with(const char* s, const char* ext) {
    size_t n = std::strlen(s), m = std::strlen(ext);
    if (n < m) return false;
    for (size_t i = 0; i < m; i++) {
        char c = s[n - m + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != ext[i]) return false;
    }
    return true;
}

// The whole file on the heap; false when it cannot be opened or read, or is longer than
// LV_IMAGE_MAX_FILE_SIZE. A read may bring fewer bytes than asked before the end, so only one that
// brings none ends the file.
bool read_all(const char* path, Vec<uint8_t>& out) {
    lv_fs_file_t f;
    if (lv_fs_open(&f, path, LV_FS_MODE_RD) != LV_FS_RES_OK) return false;
    uint8_t chunk[512];
    bool ok = true;
    while (true) {
        uint32_t br = 0;
        if (lv_fs_read(&f, chunk, sizeof chunk, &br) != LV_FS_RES_OK || br > sizeof chunk || out.size() + br > LV_IMAGE_MAX_FILE_SIZE) {
            ok = false;
            break;
        }
        if (br == 0) break;
        for (uint32_t i = 0; i < br; i++) out.push_back(chunk[i]);
    }
    lv_fs_close(&f);
    return ok;
}

uint32_t palette_entries(uint32_t cf) {
    switch (cf) {
        case LV_COLOR_FORMAT_I1:
            return 2;
        case LV_COLOR_FORMAT_I2:
            return 4;
        case LV_COLOR_FORMAT_I4:
            return 16;
        case LV_COLOR_FORMAT_I8:
            return 256;
        default:
            return 0;
    }
}

bool cf_accepted(uint32_t cf) {
    switch (cf) {
        case LV_COLOR_FORMAT_L8:
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_I8:
        case LV_COLOR_FORMAT_A8:
        case LV_COLOR_FORMAT_RGB888:
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888:
        case LV_COLOR_FORMAT_RGB565:
            return true;
        default:
            return false;
    }
}

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Parses and checks a ".bin" header; *payload is the byte count after it.
bool bin_header(const uint8_t* d, uint32_t size, lv_image_header_t* h, uint32_t* payload) {
    if (size < 12 || d[0] != LV_IMAGE_HEADER_MAGIC || !cf_accepted(d[1])) return false;
    *h = lv_image_header_t{};
    h->magic = d[0];
    h->cf = d[1];
    h->flags = le16(d + 2);
    h->w = le16(d + 4);
    h->h = le16(d + 6);
    h->stride = le16(d + 8);
    if (h->flags & LV_IMAGE_FLAGS_COMPRESSED) return false;
    if (!h->w || !h->h || h->w > kMaxSide || h->h > kMaxSide) return false;
    uint32_t min_stride = lv_draw_buf_width_to_stride(h->w, lv_color_format_t(h->cf));
    if (!h->stride) h->stride = min_stride;
    if (h->stride < min_stride) return false;
    *payload = palette_entries(h->cf) * 4 + h->stride * h->h;
    return size - 12 >= *payload && decoded_size_fits(*payload);
}

bool png_signature(const uint8_t* d, uint32_t size) {
    static constexpr uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= 8 && std::memcmp(d, sig, 8) == 0;
}

lv_draw_buf_t* decode_png(const uint8_t* d, uint32_t size) {
    if (!png_signature(d, size)) return nullptr;
    unsigned w = 0, h = 0;
    unsigned char* rgba = nullptr;
    // Read the size first so that an oversized picture is refused before it is decoded.
    lodepng::State st;
    if (lodepng_inspect(&w, &h, &st, d, size) || !w || !h || w > kMaxSide || h > kMaxSide) return nullptr;
    if (!decoded_size_fits(uint64_t(w) * h * 4)) return nullptr;
    // What inflating may bring is bounded too: the scan lines of a 16-bit RGBA picture take twice
    // its 8-bit pixels, plus a filter byte a row in each of the seven interlace passes. Text chunks,
    // which may be compressed too, are skipped.
    st.decoder.zlibsettings.max_output_size = 2 * LV_IMAGE_MAX_DECODED_SIZE + 16 * (size_t(h) + 8);
    st.decoder.read_text_chunks = 0;
    st.decoder.remember_unknown_chunks = 0;
    if (lodepng_decode(&rgba, &w, &h, &st, d, size)) {
        std::free(rgba);
        return nullptr;
    }
    lv_draw_buf_t* buf = lv_draw_buf_create(w, h, LV_COLOR_FORMAT_ARGB8888, 0);
    for (uint32_t i = 0; i < w * h; i++) {  // R, G, B, A to the library's B, G, R, A
        buf->data[i * 4 + 0] = rgba[i * 4 + 2];
        buf->data[i * 4 + 1] = rgba[i * 4 + 1];
        buf->data[i * 4 + 2] = rgba[i * 4 + 0];
        buf->data[i * 4 + 3] = rgba[i * 4 + 3];
    }
    std::free(rgba);
    return buf;
}

}  // namespace

extern "C" {

lv_image_src_t lv_image_src_get_type(const void* src) {
    if (!src) return LV_IMAGE_SRC_UNKNOWN;
    uint8_t b = *static_cast<const uint8_t*>(src);
    if (b == LV_IMAGE_HEADER_MAGIC) return LV_IMAGE_SRC_VARIABLE;
    if (b >= 0x20 && b < 0x7F) return LV_IMAGE_SRC_FILE;
    if (b >= 0x80) return LV_IMAGE_SRC_SYMBOL;
    return LV_IMAGE_SRC_UNKNOWN;
}

lv_draw_buf_t* lv_image_decoder_open_file(const char* path) {
    bool bin = ends_with(path, ".bin"), png = ends_with(path, ".png");
    if (!bin && !png) return nullptr;
    Vec<uint8_t> file;
    if (!read_all(path, file)) return nullptr;
    if (png) return decode_png(file.begin(), file.size());
    lv_image_header_t h;
    uint32_t payload;
    if (!bin_header(file.begin(), file.size(), &h, &payload)) return nullptr;
    lv_draw_buf_t* buf = lv_draw_buf_create(h.w, h.h, lv_color_format_t(h.cf), h.stride);
    std::memcpy(buf->data, file.begin() + 12, payload);
    buf->header.flags |= h.flags & LV_IMAGE_FLAGS_PREMULTIPLIED;
    return buf;
}

lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header) {
    switch (lv_image_src_get_type(src)) {
        case LV_IMAGE_SRC_VARIABLE:
            *header = static_cast<const lv_image_dsc_t*>(src)->header;
            return LV_RESULT_OK;
        case LV_IMAGE_SRC_FILE: {
            lv_draw_buf_t* buf = lv_image_decoder_open_file(static_cast<const char*>(src));
            if (!buf) return LV_RESULT_INVALID;
            *header = buf->header;
            header->flags &= ~uint32_t(LV_IMAGE_FLAGS_ALLOCATED);
            lv_draw_buf_destroy(buf);
            return LV_RESULT_OK;
        }
        default:
            return LV_RESULT_INVALID;
    }
}

}  // extern "C"
