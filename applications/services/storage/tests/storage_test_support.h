// A storage service on a card image for tests and the bench: the image is
// made with both partitions, the service runs on its own thread
// ("StorageSrv", application id "storage") and client code runs in threads
// with the application id it names.
#pragma once

#include <storage.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

// Test messages show errors by their names.
inline void PrintTo(FS_Error error, std::ostream* os) { *os << filesystem_api_error_get_desc(error); }

namespace storage_test {

struct Card {
    uint64_t bkp_bytes = 16ull << 20;
    uint64_t total_bytes = 96ull << 20;
    bool present = true;
    // "/ext" made by mkfs.exfat (with that tool's up-case table) rather
    // than by our library.
    bool ext_by_mkfs_exfat = false;
    // "/ext" left without a file system (a damaged or never formatted volume).
    bool ext_formatted = true;
};

// Starts the runtime once, makes a fresh image at `image` (removed by
// stop) and brings up a service on it. One service at a time.
Storage* start(const Card& card, const std::string& image);
Storage* start(const Card& card = Card{});
// Stops the service, frees it and its standard-library layer, detaches the
// image and (unless told to keep it) removes it.
void stop(bool remove_image = true);

// The clock the service stamps volumes with.
void set_clock(uint32_t seconds);

// While held, the service takes no request (a card that stalls): callers wait until released.
void hold(bool held);

// Runs `body` in a thread with application id `appid` and waits for it.
void run_as(const char* appid, const std::function<void()>& body, uint32_t priority = 16);

// Whole-file helpers for tests; call them inside run_as. read_file gives
// "<missing>" when the file cannot be opened; write_file creates or replaces
// the file and is true when every byte was written and the file closed.
inline std::string read_file(Storage* storage, const std::string& path) {
    File* file = storage_file_alloc(storage);
    std::string bytes = "<missing>";
    if(storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
        bytes.assign(size_t(storage_file_size(file)), '\0');
        bytes.resize(storage_file_read(file, bytes.data(), bytes.size()));
    }
    storage_file_free(file);
    return bytes;
}

inline bool write_file(Storage* storage, const std::string& path, const std::string& bytes) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, bytes.data(), bytes.size()) == bytes.size();
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    return ok;
}

}  // namespace storage_test
