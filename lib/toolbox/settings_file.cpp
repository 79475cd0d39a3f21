#include "settings_file.h"

namespace settings_file {

namespace {

// Every allocated File is freed on every path: a File whose open failed
// still holds its path.
struct FileHandle {
    File* file;
    explicit FileHandle(Storage* storage) : file(storage_file_alloc(storage)) {}
    ~FileHandle() { storage_file_free(file); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
};

}  // namespace

bool read_all(File* file, std::string& text) {
    const uint64_t size = storage_file_size(file);
    if(size > kMaxFileBytes) return false;
    text.assign(size_t(size), '\0');
    if(size == 0) return true;
    const size_t got = storage_file_read(file, text.data(), text.size());
    if(got != text.size()) {
        text.clear();
        return false;
    }
    return true;
}

bool read_temp(Storage* storage, const char* path, std::string& text) {
    const std::string temp = temp_path(path);
    if(!storage_file_exists(storage, temp.c_str())) return false;
    FileHandle handle(storage);
    if(!storage_file_open(handle.file, temp.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) return false;
    return read_all(handle.file, text);
}

bool restore_temp(Storage* storage, const char* path) {
    return storage_common_rename(storage, temp_path(path).c_str(), path) == FSE_OK;
}

WriteResult write_replace(Storage* storage, const char* path, const char* text, size_t size) {
    const std::string temp = temp_path(path);
    {
        FileHandle handle(storage);
        if(!storage_file_open(handle.file, temp.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS)) return WriteOpenFailed;
        const bool written = storage_file_write(handle.file, text, size) == size;
        // The data reaches the card at close; a failed close is a failed write.
        const bool closed = storage_file_close(handle.file);
        if(!written || !closed) {
            // The target still holds the previous text; a half sibling would
            // only be a worse fallback.
            storage_simply_remove(storage, temp.c_str());
            return WriteFailed;
        }
    }
    return storage_common_rename(storage, temp.c_str(), path) == FSE_OK ? WriteOk : WriteFailed;
}

}  // namespace settings_file
