// The Kermit transfer's payload rate beside the line rate: the flasher sends
// an RPS image through the co-processor simulator's ROM boot loader at each
// rate of its table, with the serial ports paced at their programmed rate,
// and prints, per rate, the image's bytes per second of device time between
// the Send-Init and the end of the upload and their share of the line's
// bytes per second (10 bits a byte). Run by tools/bench_update.
//
//   kermit_rate_bench [SECONDS]   image size: SECONDS of the line rate (default 3, at least 4 KiB)
#include "sl_updater.h"

#include "intercom_link_test_support.h"
#include "kernel_test_support.h"
#include "storage_test_support.h"

#include <chip/models.h>

#include <zelk/core/record.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

using namespace intercom_test;

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    chip_usart_set_pacing(true);
    start_link_with_simulator("--rom-install-ms 50");
    if(!wait_event([](auto& e) { return count_in(e, IntercomEventTypeSyncStateChanged, true) > 0; }, 20000)) {
        fprintf(stderr, "kermit_rate_bench: the link did not come up\n");
        return 1;
    }
    Storage* storage = storage_test::start();
    kernel_test::run_in_task([storage] { zelk_record_create(RECORD_STORAGE, storage); });
    printf("kermit_rate,line_baud,image_bytes,kermit_ms,kermit_bytes_per_s,line_bytes_per_s,share\n");
    std::mt19937 random(1);
    for(size_t row = 0; row < kSlUpdaterBaudrateCount; ++row) {
        const uint32_t baud = sl_updater_baudrate[row].baudrate;
        const double line = baud / 10.0;
        const size_t size = std::max<size_t>(4096, size_t(line * seconds));
        std::string image(size, '\0');
        for(auto& c : image) c = char(random());
        bool ok = false;
        storage_test::run_as("updater", [&] {
            storage_test::write_file(storage, "/ext/bench.rps", image);
            SlUpdater* u = sl_updater_alloc();
            ok = sl_updater_run(u, "/ext/bench.rps", true, 15, uint8_t(row));
            sl_updater_free(u);
        });
        const int64_t start = wait_log_tick("Kermit init", 1000, row + 1);
        const int64_t end = wait_log_tick("Kermit upload complete", 1000, row + 1);
        if(!ok || start < 0 || end <= start) {
            fprintf(stderr, "kermit_rate_bench: the run at %u baud failed\n", baud);
            return 1;
        }
        const double ms = double(end - start);
        const double rate = size / (ms / 1000.0);
        printf("kermit_rate,%u,%zu,%.0f,%.0f,%.0f,%.3f\n", baud, size, ms, rate, line, rate / line);
        fflush(stdout);
        // The co-processor is back in its firmware before the next run.
        wait_event([&](auto& e) { return count_in(e, IntercomEventTypeSyncStateChanged, true) > row + 1; }, 20000);
    }
    storage_test::stop();
    fflush(stdout);
    _exit(0);
}
