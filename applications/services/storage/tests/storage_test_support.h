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

// Runs `body` in a thread with application id `appid` and waits for it.
void run_as(const char* appid, const std::function<void()>& body, uint32_t priority = 16);

}  // namespace storage_test
