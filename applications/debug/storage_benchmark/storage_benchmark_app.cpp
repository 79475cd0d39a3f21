// "StorageBenchmark": checks that the card is alive, counts the entries of
// /ext, then writes and reads "/ext/benchmark.bin" ten times at each of eight
// sizes, timed by the processor's cycle counter, and logs the rates; it shows
// nothing and ends by itself. The file is left on the card.
#include <storage.h>
#include <toolbox/dir_walk.h>
#include <zelk_hal_cortex.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Measures how fast the card takes and returns data. For each size a write test creates the file
// afresh and a read test reads back what that write left, so the write has to come first. Both go
// through transfer_test, which adds up the cycles spent inside the storage calls and hands the sum
// to log_rate for averaging. A complete read is then checked against the pattern that was written.
// An error at one size is logged and the next size still runs.
#define TAG "StorageBenchmark"

namespace {

constexpr char kRoot[] = "/ext";
constexpr char kFile[] = "/ext/benchmark.bin";
constexpr size_t kBlockSize = 512;
// The last entry must stay the largest, because both buffers are sized from it: 256 * 512 = 131072
// bytes. A bigger count placed earlier would run past their end.
constexpr size_t kBlockCounts[] = {1, 2, 5, 10, 50, 64, 128, 256};
constexpr int kRepeats = 10;

// The cycle counter now (a timer of no length started now carries it).
uint32_t cycles_now() { return zelk_hal_cortex_timer_get(0).start; }

// The product is taken in double, so it cannot overflow 32 bits. At a 64 MHz core, 64000 cycles
// give 1 ms.
double cycles_to_ms(uint32_t cycles) { return (double)cycles * 1000.0 / (double)zelk_hal_clock_get_core_hz(); }

// `cycles` covers all kRepeats transfers but `bytes` only one, hence the division. For 512 bytes
// at a mean of 2 ms the rate is 0.5 KiB / 0.002 s = 250 KiB/s. A time of zero logs a rate of 0
// instead of dividing by it.
void log_rate(const char* what, size_t bytes, uint32_t cycles) {
    const double ms = cycles_to_ms(cycles) / kRepeats;
    const double kib_s = ms > 0 ? (double)bytes / 1024.0 / (ms / 1000.0) : 0.0;
    ZELK_LOG_I(TAG, "%s %zu bytes took %0.3f ms, speed %0.2f KiB/s (%0.2f MiB/s)", what, bytes, ms, kib_s,
               kib_s / 1024.0);
}

void count_entries(Storage* storage) {
    ZELK_LOG_I(TAG, "Listing /ext directory");
    DirWalk* walk = dir_walk_alloc(storage);
    dir_walk_set_recursive(walk, false);
    uint32_t files = 0, directories = 0;
    if(dir_walk_open(walk, kRoot)) {
        FileInfo info;
        DirWalkResult result;
        while((result = dir_walk_read(walk, nullptr, &info)) == DirWalkOK) {
            if(file_info_is_dir(&info)) {
                directories++;
            } else {
                files++;
            }
        }
        // The loop ends on anything but DirWalkOK, so a plain end of the directory has to be told
        // from an error here.
        if(result == DirWalkError) {
            ZELK_LOG_E(TAG, "Storage error: %s\r\n", storage_error_get_desc(dir_walk_get_error(walk)));
        }
    } else {
        ZELK_LOG_E(TAG, "Storage error: %s\r\n", storage_error_get_desc(dir_walk_get_error(walk)));
    }
    dir_walk_free(walk);
    ZELK_LOG_I(TAG, "Total files: %lu", (unsigned long)files);
    ZELK_LOG_I(TAG, "Total directories: %lu", (unsigned long)directories);
}

// Ten transfers of `blocks` blocks, writing `pattern` or reading into
// `buffer`; a short one ends the test of that size.
bool transfer_test(Storage* storage, bool write, const uint8_t* pattern, uint8_t* buffer, size_t blocks) {
    const size_t size = blocks * kBlockSize;
    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, kFile, write ? FSAM_WRITE : FSAM_READ,
                          write ? FSOM_CREATE_ALWAYS : FSOM_OPEN_EXISTING)) {
        ZELK_LOG_E(TAG, "Failed to open file");
        storage_file_free(file);
        return false;
    }
    uint32_t cycles = 0;
    bool complete = true;
    // The file is not rewound between rounds, so each transfer goes on where the last one stopped.
    // With one block the file grows to 10 * 512 = 5120 bytes, and the read test needs all of them.
    for(int i = 0; i < kRepeats && complete; ++i) {
        const uint32_t start = cycles_now();
        const size_t done = write ? storage_file_write(file, pattern, size) : storage_file_read(file, buffer, size);
        // Unsigned subtraction stays right when the counter wraps once during a transfer: from
        // 0xFFFFFFF0 to 0x10 gives 0x20.
        cycles += cycles_now() - start;
        if(done != size) {
            ZELK_LOG_E(TAG, write ? "Tried to write %zu bytes, wrote %zu" : "Tried to read %zu bytes, read %zu", size,
                       done);
            ZELK_LOG_E(TAG, write ? "Failed to write %zu blocks" : "Failed to read %zu blocks", blocks);
            complete = false;
        }
    }
    storage_file_close(file);
    storage_file_free(file);
    if(complete) log_rate(write ? "Write" : "Read", size, cycles);
    return complete;
}

void compare(const uint8_t* pattern, const uint8_t* buffer, size_t size) {
    for(size_t i = 0; i < size; ++i) {
        if(buffer[i] != pattern[i]) {
            ZELK_LOG_E(TAG, "Data mismatch at address %zu: %u != %u", i, buffer[i], pattern[i]);
            return;
        }
    }
}

}  // namespace

int32_t storage_benchmark(void*) {
    auto* storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    if(storage_sd_status(storage, kRoot) != FSE_OK) {
        ZELK_LOG_E(TAG, "SD card is dead");
        zelk_record_close(RECORD_STORAGE);
        return 0;
    }
    ZELK_LOG_I(TAG, "SD card is alive");
    count_entries(storage);
    const size_t largest = kBlockCounts[sizeof(kBlockCounts) / sizeof(kBlockCounts[0]) - 1] * kBlockSize;
    auto* pattern = static_cast<uint8_t*>(malloc(largest));
    auto* buffer = static_cast<uint8_t*>(malloc(largest));
    // Each write starts at the head of the pattern, so every full read should leave the same bytes
    // in `buffer`.
    for(size_t i = 0; i < largest; ++i) pattern[i] = (uint8_t)(i % 256);
    for(size_t blocks : kBlockCounts) {
        transfer_test(storage, true, pattern, buffer, blocks);
        // Only the tenth transfer is compared, since each read overwrites the one before it.
        if(transfer_test(storage, false, pattern, buffer, blocks)) compare(pattern, buffer, blocks * kBlockSize);
    }
    free(buffer);
    free(pattern);
    zelk_record_close(RECORD_STORAGE);
    return 0;
}
