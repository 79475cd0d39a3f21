#include "tar_unpack_i.h"

#include <cstring>

#include <zelk/core/check.h>
#include <zelk/core/log.h>

// By relative path: the fuzz build compiles this file without the toolbox.
#include "../path_segments.h"

#define TAG "TarArch"

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

struct Walk {
    const TarUnpackTarget* target;
    uint8_t* buffer;
    size_t buffer_size;
};

int copy_entry_data(mtar_t* tar, const mtar_header_t* header, const Walk& walk) {
    const TarUnpackTarget* t = walk.target;
    if(!t->open_file(t->context, header->name)) return MTAR_EOPENFAIL;
    int result = MTAR_ESUCCESS;
    size_t left = header->size;
    while(left > 0) {
        size_t chunk = left < walk.buffer_size ? left : walk.buffer_size;
        if((result = mtar_read_data(tar, walk.buffer, unsigned(chunk))) != MTAR_ESUCCESS) break;
        if(!t->write_file(t->context, walk.buffer, chunk)) {
            result = MTAR_EWRITEFAIL;
            break;
        }
        left -= chunk;
    }
    t->close_file(t->context);
    return result;
}

int unpack_entry(mtar_t* tar, const mtar_header_t* header, void* context) {
    const Walk& walk = *static_cast<const Walk*>(context);
    const TarUnpackTarget* t = walk.target;
    bool is_directory = header->type == MTAR_TDIR;

    if(t->filter && !t->filter(t->context, header->name, is_directory)) {
        ZELK_LOG_W(TAG, "filter: skipping entry \"%s\"", header->name);
        return MTAR_ESUCCESS;
    }
    if(is_directory && std::strcmp(header->name, "/") == 0) return MTAR_ESUCCESS;
    if(header->type != MTAR_TDIR && header->type != MTAR_TREG) {
        ZELK_LOG_W(TAG, "not extracting unsupported type \"%s\"", header->name);
        return MTAR_ESUCCESS;
    }
    // Archives come from downloads, uploads and the shell: a name that leads
    // out of the destination stops the unpack.
    if(!tar_entry_name_is_safe(header->name)) {
        ZELK_LOG_E(TAG, "refusing entry \"%s\": it leads outside the destination", header->name);
        return MTAR_EFAILURE;
    }
    if(is_directory) {
        return t->make_dir(t->context, header->name) ? MTAR_ESUCCESS : MTAR_EFAILURE;
    }
    ZELK_LOG_D(TAG, "Extracting %u bytes to '%s'", header->size, header->name);
    return copy_entry_data(tar, header, walk);
}

}  // namespace

bool tar_entry_name_is_safe(const char* name) {
    zelk_check(name);
    return !is_separator(name[0]) && !path_has_parent_segment(name);
}

bool tar_unpack_entries(mtar_t* tar, const TarUnpackTarget* target, uint8_t* buffer, size_t buffer_size) {
    zelk_check(tar && target && buffer && buffer_size > 0);
    Walk walk{target, buffer, buffer_size};
    return mtar_foreach(tar, unpack_entry, &walk) == MTAR_ESUCCESS;
}
