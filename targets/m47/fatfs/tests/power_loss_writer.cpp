// The writer of the power-loss test: the device's storage stack (storage
// service, client API, file system library, the card's disk driver and the
// card host driver) over the chip's card host model and the board's card on
// a real image file. It writes, closes, rewrites and removes files at random
// until it is killed, and journals each close once it has returned (see
// power_loss.h). Files are written anew or appended to, and moved to
// another name.
//
//   storage_power_loss_writer STATE_FOLDER IMAGE JOURNAL SEED
#include "power_loss.h"

#include <storage.h>
#include <storage_bsp.h>
#include <zelk_hal.h>
#include <zelk_hal_sdmmc.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <board/card.h>
#include <chip/models.h>

#include "runtime_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Stays -1 until main opens the journal, which happens before the writer thread is started.
int s_journal = -1;
uint64_t s_seed;

// Sends the line and its newline in one write, then waits in fsync, so the record is on disk
// before the caller takes its next step. A short write counts as a failure, because half a record
// would mislead whoever reads the journal.
void journal(const std::string& line) {
    std::string text = line + "\n";
    if(write(s_journal, text.data(), text.size()) != ssize_t(text.size()) || fsync(s_journal) != 0) {
        perror("journal");
        _exit(10);
    }
}

// Prints the seed because every random choice comes from it, so the same seed repeats the same run
// of operations. Exit code 11 tells a storage failure from a journal failure, which is 10.
[[noreturn]] void fail(const char* what, const std::string& path) {
    fprintf(stderr, "power-loss writer (seed %" PRIu64 "): %s %s\n", s_seed, what, path.c_str());
    _exit(11);
}

// Size and hash follow the bytes written so far. The hash starts as that of no bytes, so a new
// file can be hashed chunk by chunk; an appended file starts from its recorded values instead.
struct Open {
    File* file;
    std::string path;
    uint64_t size = 0;
    uint64_t hash = power_loss::hash(nullptr, 0);
};

constexpr int kNames = 20;
constexpr size_t kMaxOpen = 3;
// Checked only after a write, so a file may pass it by one chunk: just under 409600 bytes plus a
// chunk of up to 69999. A file closed above the limit can be appended to again, and then closes
// after its next write.
constexpr uint64_t kMaxFileBytes = 400 * 1024;

std::string name_path(int i) { return std::string(power_loss::kFolder) + "/f" + std::to_string(i) + ".bin"; }

// Never returns 0. Six draws in ten give 1 to 2000 bytes, three give 2000 to 19999 and one gives
// 20000 to 69999, so both partial-sector and long multi-sector writes occur.
size_t chunk_size(std::mt19937_64& rng) {
    uint32_t r = rng() % 10;
    if(r < 6) return 1 + rng() % 2000;
    if(r < 9) return 2000 + rng() % 18000;
    return 20000 + rng() % 50000;
}

struct Closed {
    uint64_t size, hash;
};
// Starts empty on each run, so a file left on the image by an earlier run is unknown here and its
// name is created anew, not appended to. A name leaves the map when it is opened, moved or
// removed.
std::map<std::string, Closed> closed;  // what the writer's closed files hold

void close_file(std::vector<Open>& open, size_t k) {
    // Copied, since the erase below destroys the element while its path, size and hash are still
    // needed.
    Open o = open[k];
    open.erase(open.begin() + long(k));
    if(!storage_file_close(o.file)) fail("close", o.path);
    storage_file_free(o.file);
    char line[160];
    snprintf(line, sizeof line, "C %s %" PRIu64 " %016" PRIx64, o.path.c_str(), o.size, o.hash);
    // Written only after the close has succeeded. A kill between the two leaves a complete file
    // without its C line, never a C line for an unfinished close.
    journal(line);
    closed[o.path] = {o.size, o.hash};
}

int32_t writer(void*) {
    Storage* storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    if(storage_sd_status(storage, "/ext") != FSE_OK) fail("volume not ready", "/ext");
    FS_Error made = storage_common_mkdir(storage, power_loss::kFolder);
    // The folder may already be there from an earlier run on the same image.
    if(made != FSE_OK && made != FSE_EXIST) fail("mkdir", power_loss::kFolder);
    std::mt19937_64 rng(s_seed);
    std::vector<Open> open;
    std::vector<uint8_t> chunk;
    journal("S");
    for(;;) {
        // With one or two files open, the draw gives 20% open, 60% write, 12% close, 3% move and
        // 5% remove. With three open, the opening share falls through to writing. With none open a
        // file is always opened, so the write and close branches never take a remainder by zero.
        const uint32_t r = rng() % 100;
        if(open.size() < kMaxOpen && (open.empty() || r < 20)) {
            int name = int(rng() % kNames);
            std::string path = name_path(name);
            bool busy = false;
            for(const Open& o : open) busy |= o.path == path;
            if(busy) continue;
            File* file = storage_file_alloc(storage);
            auto was = closed.find(path);
            if(was != closed.end() && rng() % 3 == 0) {
                // Appending to a closed file: what it held must survive.
                char line[160];
                snprintf(line, sizeof line, "A %s %" PRIu64 " %016" PRIx64, path.c_str(), was->second.size,
                         was->second.hash);
                // Journalled before the open, as the file may grow past the recorded content from
                // here on.
                journal(line);
                if(!storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_OPEN_APPEND)) fail("open", path);
                if(storage_file_size(file) != was->second.size) fail("appending to a changed file", path);
                open.push_back({file, path, was->second.size, was->second.hash});
            } else {
                // Goes before the open because FSOM_CREATE_ALWAYS discards the old content; a kill
                // during the open must not look like the loss of a file that should have survived.
                journal("O " + path);
                if(!storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS)) fail("open", path);
                open.push_back({file, path});
            }
            // Erased only now, since the append branch reads through the iterator up to this
            // point.
            closed.erase(path);
        } else if(r < 80) {
            Open& o = open[rng() % open.size()];
            chunk.resize(chunk_size(rng));
            for(uint8_t& b : chunk) b = uint8_t(rng());
            if(storage_file_write(o.file, chunk.data(), chunk.size()) != chunk.size()) fail("write", o.path);
            o.size += chunk.size();
            o.hash = power_loss::hash(chunk.data(), chunk.size(), o.hash);
            // The index is worked out from the element's address before the call. The reference
            // must not be used afterwards, because close_file erases that element.
            if(o.size > kMaxFileBytes) close_file(open, size_t(&o - open.data()));
        } else if(r < 92) {
            close_file(open, rng() % open.size());
        } else if(r < 95) {
            // A closed file takes another's name, as an upload's temporary
            // file takes its target's: the target goes first.
            if(closed.empty()) continue;
            auto from = closed.begin();
            std::advance(from, long(rng() % closed.size()));
            const std::string source = from->first, target = name_path(int(rng() % kNames));
            bool busy = source == target;
            for(const Open& o : open) busy |= o.path == source || o.path == target;
            if(busy) continue;
            // Taken by value, like the two names, because erasing the source invalidates the
            // iterator.
            const Closed content = from->second;
            // Covers both steps below: a kill between them leaves the target gone and the content
            // still under the source name.
            journal("M " + source + " " + target);
            closed.erase(source);
            closed.erase(target);
            FS_Error error = storage_common_remove(storage, target.c_str());
            if(error != FSE_OK && error != FSE_NOT_EXIST) fail("remove", target);
            if(storage_common_move(storage, source.c_str(), target.c_str()) != FSE_OK) fail("move", source);
            char line[160];
            // Once the move has returned, the target must hold the source's bytes, so it is
            // journalled like a fresh close with the same size and hash.
            snprintf(line, sizeof line, "C %s %" PRIu64 " %016" PRIx64, target.c_str(), content.size, content.hash);
            journal(line);
            closed[target] = content;
        } else {
            std::string path = name_path(int(rng() % kNames));
            bool busy = false;
            for(const Open& o : open) busy |= o.path == path;
            if(busy) continue;
            journal("R " + path);
            closed.erase(path);
            FS_Error error = storage_common_remove(storage, path.c_str());
            // A missing file is fine, as the name is drawn without checking that it was ever
            // created.
            if(error != FSE_OK && error != FSE_NOT_EXIST) fail("remove", path);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if(argc != 5) {
        fprintf(stderr, "usage: %s STATE_FOLDER IMAGE JOURNAL SEED\n", argv[0]);
        return 2;
    }
    // A test that is itself killed takes its writer with it.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If it died before, the
    // parent id has changed and the process leaves by itself.
    if(getppid() != parent) return 12;
    s_seed = strtoull(argv[4], nullptr, 0);
    // O_APPEND keeps the lines already in the journal and adds this run's after them.
    s_journal = open(argv[3], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if(s_journal < 0) {
        perror(argv[3]);
        return 2;
    }
    chip_set_state_folder(argv[1]);
    chip_set_reset_handler([] {});
    board_card_attach(argv[2]);
    runtime_test::start();
    kernel_test::run_in_task([] {
        zelk_hal_init_early();
        zelk_hal_init();
        storage_bsp_install();
        ZelkThread* service = zelk_thread_alloc_ex("StorageSrv", 8192, storage_srv, nullptr);
        zelk_thread_set_appid(service, "storage");
        zelk_thread_start(service);
        ZelkThread* client = zelk_thread_alloc_ex("writer", 8192, writer, nullptr);
        zelk_thread_set_appid(client, "power_loss");
        zelk_thread_start(client);
        // The writer loops for ever, so this join holds the task until the process is killed or
        // exits through fail or journal.
        zelk_thread_join(client);
    });
    return 0;
}
