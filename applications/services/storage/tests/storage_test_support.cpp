/*
 * Brings up a storage service for tests by writing a partitioned card image, attaching it as drive
 * 0 and running the service loop on its own thread. The start functions build the image and reset
 * the shared flags before the thread exists, then wait until the loop publishes its Storage
 * pointer. From then on the test side steers the loop through atomics it reads between passes.
 * Stopping joins that thread before the image is detached, so no request can still be using the
 * drive.
 */
#include "storage_test_support.h"

#include <storage_i.h>
#include <storage_posix.h>

#include "runtime_test_support.h"

#include <ff.h>
#include <ff_image.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/thread.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

namespace storage_test {

namespace {

// The clock is atomic because tests move it while the service runs; present is plain because start
// writes it before creating the thread.
struct Bench {
    bool present = true;
    std::atomic<uint32_t> clock{1000};
};
Bench s_bench;

bool init_card(void* context) { return static_cast<Bench*>(context)->present; }

bool get_card_id(void*, StorageExtCardId* id) {
    *id = {0x15, {'K', 'V', 0}, {'K', 'M', '4', '7', 'C', 'D'}, 1, 2, 0xC0FFEE, 11, 2025};
    return true;
}

uint32_t get_timestamp(void* context) { return static_cast<Bench*>(context)->clock.load(); }

const StorageExtBsp s_bsp = {init_card, nullptr, get_card_id, get_timestamp, &s_bench};

std::string s_image;
Storage* volatile s_storage;
ZelkThread* s_thread;
std::atomic<bool> s_stop;
std::atomic<bool> s_held;

int32_t service(void*) {
    Storage* app = storage_app_alloc();
    storage_posix_api_init(app);
    s_storage = app;
    // The stop flag is tested ahead of the hold, so a service that is still held also ends when
    // asked.
    while(!s_stop) {
        if(s_held) {
            zelk_delay_ms(1);
            continue;
        }
        storage_app_process(app, 5);
    }
    storage_posix_api_deinit();
    storage_app_free(app);
    return 0;
}

// Formats the second partition of the image with mkfs.exfat, through a
// file of the partition's size copied into place.
void format_ext_by_mkfs_exfat(const std::string& image) {
    int fd = open(image.c_str(), O_RDWR);
    zelk_check(fd >= 0);
    uint8_t mbr[512];
    zelk_check(pread(fd, mbr, sizeof(mbr), 0) == 512);
    auto le32 = [](const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); };
    // The MBR table begins at byte 446 with 16-byte entries, so 462 is the second one: first
    // sector at +8, sector count at +12. Widening before the multiplication keeps sizes of 4 GiB
    // and more from wrapping.
    const uint64_t start = uint64_t(le32(mbr + 462 + 8)) * 512, bytes = uint64_t(le32(mbr + 462 + 12)) * 512;
    const std::string part = image + ".ext";
    int pfd = open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    zelk_check(pfd >= 0 && ftruncate(pfd, off_t(bytes)) == 0);
    zelk_check(system(("PATH=$PATH:/usr/sbin mkfs.exfat " + part + " >/dev/null").c_str()) == 0);
    std::vector<uint8_t> buffer(1 << 20);
    // The last chunk may be short: 2.5 MiB goes over as 1, 1 and 0.5 MiB.
    for(uint64_t at = 0; at < bytes; at += buffer.size()) {
        size_t n = size_t(std::min<uint64_t>(buffer.size(), bytes - at));
        zelk_check(pread(pfd, buffer.data(), n, off_t(at)) == ssize_t(n));
        zelk_check(pwrite(fd, buffer.data(), n, off_t(start + at)) == ssize_t(n));
    }
    close(pfd);
    close(fd);
    unlink(part.c_str());
}

void make_image(const Card& card) {
    zelk_check(ff_image_attach(0, s_image.c_str(), card.total_bytes) == 0);
    BYTE work[FF_MAX_SS];
    // FatFs takes values above 100 as sectors, so 16 MiB gives 32768. The second entry asks for
    // the whole card and is cut to what the first leaves; zero ends the list.
    const LBA_t table[4] = {LBA_t(card.bkp_bytes / 512), LBA_t(card.total_bytes / 512), 0, 0};
    zelk_check(f_fdisk(0, table, work) == FR_OK);
    MKFS_PARM parm = {FM_ANY, 0, 0, 0, 0};
    zelk_check(f_mkfs("0:", &parm, work, sizeof(work)) == FR_OK);
    if(card.ext_formatted) zelk_check(f_mkfs("1:", &parm, work, sizeof(work)) == FR_OK);
    // This needs the partition table written above, and it replaces whatever file system the
    // previous step put on the second partition.
    if(card.ext_by_mkfs_exfat) format_ext_by_mkfs_exfat(s_image);
}

}  // namespace

Storage* start(const Card& card, const std::string& image) {
    runtime_test::start();
    s_image = image;
    make_image(card);
    s_bench.present = card.present;
    s_bench.clock = 1000;
    storage_ext_set_bsp(&s_bsp);
    s_stop = false;
    s_held = false;
    s_storage = nullptr;
    kernel_test::run_in_task([] {
        s_thread = zelk_thread_alloc_ex("StorageSrv", 8192, service, nullptr);
        zelk_thread_set_appid(s_thread, "storage");
        zelk_thread_start(s_thread);
        while(!s_storage) zelk_delay_ms(1);
    });
    return s_storage;
}

Storage* start(const Card& card) {
    char path[] = "/tmp/storage-test-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    return start(card, path);
}

void stop(bool remove_image) {
    s_stop = true;
    kernel_test::run_in_task([] {
        zelk_thread_join(s_thread);
        zelk_thread_free(s_thread);
    });
    ff_image_detach(0);
    if(remove_image) unlink(s_image.c_str());
}

void set_clock(uint32_t seconds) { s_bench.clock = seconds; }

void hold(bool held) { s_held = held; }

void run_as(const char* appid, const std::function<void()>& body, uint32_t priority) {
    struct Args {
        const char* appid;
        const std::function<void()>* body;
        uint32_t priority;
    };
    // Static so that the captureless lambda can reach it, which means two run_as calls must not
    // overlap.
    static Args args;
    args = {appid, &body, priority};
    kernel_test::run_in_task([] {
        ZelkThread* thread = zelk_thread_alloc_ex(
            "client", 4096,
            [](void* context) -> int32_t {
                (*static_cast<const std::function<void()>*>(context))();
                return 0;
            },
            (void*)args.body);
        zelk_thread_set_appid(thread, args.appid);
        zelk_thread_set_priority(thread, ZelkThreadPriority(args.priority));
        zelk_thread_start(thread);
        zelk_thread_join(thread);
        zelk_thread_free(thread);
    });
}

}  // namespace storage_test
