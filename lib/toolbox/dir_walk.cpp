/*
 * Runs a depth-first walk without recursion: dir_walk_read loops over one handle and keeps its
 * place in `path`, `current_index` and `index_list`. Open sets these three, reading moves them
 * down and up together, close clears them. On the way up the parent folder is opened again and
 * read past the entries already seen, which relies on it listing the same entries in the same
 * order as before.
 */
#include "dir_walk.h"

#include <zelk/core/check.h>

#include <cstdint>
#include <vector>

struct DirWalk {
    File* file;
    ZelkString* path;
    // Entries read in each folder above the current one, innermost last.
    std::vector<uint32_t> index_list;
    // Counts every entry read in the current folder, refused ones too, since the way back skips by
    // reading.
    uint32_t current_index = 0;
    bool recursive = true;
    DirWalkFilterCb filter_cb = nullptr;
    void* filter_context = nullptr;
};

namespace {

constexpr uint16_t kNameSize = 256;

bool dir_walk_filter(DirWalk* walk, const char* name, FileInfo* fileinfo) {
    return walk->filter_cb == nullptr || walk->filter_cb(name, fileinfo, walk->filter_context);
}

}  // namespace

DirWalk* dir_walk_alloc(Storage* storage) {
    zelk_check(storage != nullptr);
    DirWalk* walk = new DirWalk;
    walk->file = storage_file_alloc(storage);
    walk->path = zelk_string_alloc();
    return walk;
}

void dir_walk_free(DirWalk* dir_walk) {
    zelk_check(dir_walk != nullptr);
    storage_file_free(dir_walk->file);
    zelk_string_free(dir_walk->path);
    delete dir_walk;
}

void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive) {
    zelk_check(dir_walk != nullptr);
    dir_walk->recursive = recursive;
}

void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context) {
    zelk_check(dir_walk != nullptr);
    dir_walk->filter_cb = cb;
    dir_walk->filter_context = context;
}

bool dir_walk_open(DirWalk* dir_walk, const char* path) {
    zelk_check(dir_walk != nullptr && path != nullptr);
    zelk_string_set_str(dir_walk->path, path);
    dir_walk->current_index = 0;
    // A walk that was left half-way must not climb into folders of the old one.
    dir_walk->index_list.clear();
    return storage_dir_open(dir_walk->file, path);
}

void dir_walk_close(DirWalk* dir_walk) {
    zelk_check(dir_walk != nullptr);
    if(storage_file_is_open(dir_walk->file)) storage_dir_close(dir_walk->file);
    dir_walk->index_list.clear();
    // The recursive flag and the filter survive, so the walker can be opened again with the same
    // settings.
    zelk_string_reset(dir_walk->path);
    dir_walk->current_index = 0;
}

FS_Error dir_walk_get_error(DirWalk* dir_walk) {
    zelk_check(dir_walk != nullptr);
    return storage_file_get_error(dir_walk->file);
}

DirWalkResult dir_walk_read(DirWalk* dir_walk, ZelkString* return_path, FileInfo* fileinfo) {
    zelk_check(dir_walk != nullptr);
    DirWalk* walk = dir_walk;
    char name[kNameSize];
    FileInfo info;

    while(true) {
        if(storage_dir_read(walk->file, &info, name, kNameSize)) {
            walk->current_index++;
            // The filter gets the same `info` that decides the descent below, so a change it makes
            // there counts.
            bool returned = dir_walk_filter(walk, name, &info);
            if(returned) {
                // Built before the step down appends this name to `path`.
                if(return_path) zelk_string_printf(return_path, "%s/%s", zelk_string_get_cstr(walk->path), name);
                if(fileinfo) *fileinfo = info;
            }
            if(file_info_is_dir(&info) && walk->recursive) {
                // Step into the folder now; the next call reads its first entry.
                walk->index_list.push_back(walk->current_index);
                walk->current_index = 0;
                storage_dir_close(walk->file);
                zelk_string_push_back(walk->path, '/');
                zelk_string_cat_str(walk->path, name);
                storage_dir_open(walk->file, zelk_string_get_cstr(walk->path));
            }
            if(returned) return DirWalkOK;
        } else if(storage_file_get_error(walk->file) != FSE_NOT_EXIST) {
            // A failed read with FSE_NOT_EXIST means the end of the folder; another error stops
            // the walk.
            return DirWalkError;
        } else if(walk->index_list.empty()) {
            return DirWalkLast;
        } else {
            // End of a sub-folder: back to its parent, past the entries
            // already returned from there.
            uint32_t index = walk->index_list.back();
            walk->index_list.pop_back();
            walk->current_index = 0;
            storage_dir_close(walk->file);
            // Cuts off the last name: "/ext/a/b" has its last slash at 6 and becomes "/ext/a".
            size_t slash = zelk_string_search_rchar(walk->path, '/', 0);
            if(slash != ZELK_STRING_NOT_FOUND) zelk_string_left(walk->path, slash);
            storage_dir_open(walk->file, zelk_string_get_cstr(walk->path));
            // With 3 saved, three entries are read and dropped, and the next read gives the
            // fourth. A parent that has become shorter than that ends in DirWalkError.
            while(walk->current_index < index) {
                if(!storage_dir_read(walk->file, nullptr, nullptr, 0)) return DirWalkError;
                walk->current_index++;
            }
        }
    }
}
