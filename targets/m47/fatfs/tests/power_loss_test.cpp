// Power loss during writes: the writer (power_loss_writer.cpp, the device's
// storage stack over the card model and a real image) is killed at random
// points; a kill of the process is a power cut at a block boundary, since
// the card model writes each block straight into the image. After each
// kill the data volume must pass the file system checker (findings that only
// concern space taken by the files being written are allowed), mount
// through our library, and hold every file the writer had closed with
// exactly the content it closed it with; a closed file that was being
// appended to keeps at least that content. Rounds go on over the same
// image, so later rounds also start on a volume that lost power. Two cards:
// the device's layout (both volumes exFAT) and a FAT32 data volume with two
// FATs.
//
// KIVO_POWER_LOSS_SEED fixes the seed; KIVO_POWER_LOSS_SECONDS the time
// spent per layout (default 15). Each run works in a folder of its own in
// the temporary directory and removes it at the end; a run that was killed
// leaves one behind, which the next run removes. The card of a failing round
// is kept (its path is printed) for a look with the checkers.
#include "power_loss.h"

#include <ff.h>
#include <ff_image.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fsys = std::filesystem;

struct Expect {
    uint64_t size;
    uint64_t hash;
    bool at_least;  // being appended to: this content, maybe more after it
};

// What the journal promises: a closed file's content, or nothing (the file
// was being rewritten or removed when power went).
using Promises = std::map<std::string, std::optional<Expect>>;

// Reads the journal lines written since `offset`.
void read_journal(const std::string& path, size_t& offset, Promises& promises, bool& started) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str().substr(offset);
    size_t end = text.rfind('\n');
    if(end == std::string::npos) return;
    text.resize(end + 1);
    offset += text.size();
    std::istringstream lines(text);
    std::string line;
    while(std::getline(lines, line)) {
        std::istringstream f(line);
        std::string kind, file;
        f >> kind >> file;
        if(kind == "S") {
            started = true;
        } else if(kind == "O" || kind == "R") {
            promises[file] = std::nullopt;
        } else if(kind == "M") {
            std::string to;
            f >> to;
            promises[file] = std::nullopt;
            promises[to] = std::nullopt;
        } else if(kind == "C" || kind == "A") {
            Expect e;
            std::string hash;
            f >> e.size >> hash;
            e.hash = std::stoull(hash, nullptr, 16);
            e.at_least = kind == "A";
            promises[file] = e;
        }
    }
}

int run(const std::string& cmd, std::string& out) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    out.clear();
    while((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Part {
    uint64_t start, count;  // sectors
};

Part partition(const std::string& image, int index) {
    uint8_t mbr[512] = {};
    int fd = open(image.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, mbr, sizeof mbr, 0), 512);
    close(fd);
    const uint8_t* e = mbr + 446 + 16 * index;
    auto le32 = [](const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); };
    return {le32(e + 8), le32(e + 12)};
}

// Copies a partition out of the image (keeping holes) for the checkers,
// which take whole devices only.
void extract(const std::string& image, Part part, const std::string& out) {
    int in = open(image.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<uint8_t> buf(1 << 20);
    const uint64_t bytes = part.count * 512;
    for(uint64_t at = 0; at < bytes; at += buf.size()) {
        size_t n = size_t(std::min<uint64_t>(buf.size(), bytes - at));
        ASSERT_EQ(pread(in, buf.data(), n, off_t(part.start * 512 + at)), ssize_t(n));
        bool zero = std::all_of(buf.begin(), buf.begin() + long(n), [](uint8_t b) { return b == 0; });
        if(!zero) {
            ASSERT_EQ(pwrite(o, buf.data(), n, off_t(at)), ssize_t(n));
        }
    }
    ASSERT_EQ(ftruncate(o, off_t(bytes)), 0);
    close(in);
    close(o);
}

// The checker's findings that a power cut may leave on a sound volume:
// space the file being written had taken that no entry claims yet (lost, or
// on the chain of a file being written past its recorded size: allocation
// reaches the disk before the entry that uses it), a free-space hint that is
// stale or unknown, and a second FAT behind the first (each FAT
// sector goes to the first copy, then to the second; the checker goes by the
// first). Anything else it reports (cross-links, broken chains or entry
// sets, bad names, a long chain on a closed file) is damage. `in_flux`: the
// volume paths (lower case) of the files open for writing at the cut.
bool only_lost_space(const std::string& report, const std::set<std::string>& in_flux) {
    static const std::regex kHarmless[] = {
        std::regex(R"(fsck\.fat [0-9.]+ \(.*\))"),
        std::regex(R"(exfatprogs version : .*)"),
        std::regex(R"(.*: clean\. directories [0-9]+, files [0-9]+)"),
        std::regex(R"(.*: [0-9]+ files, [0-9]+/[0-9]+ clusters)"),
        std::regex(R"(Reclaimed [0-9]+ unused clusters? \([0-9]+ bytes\)\.)"),
        std::regex(R"(Free cluster summary wrong \([0-9]+ vs\. really [0-9]+\))"),
        std::regex(R"(Free cluster summary uninitialized \(should be [0-9]+\))"),
        std::regex(R"(FATs differ but appear to be intact\.)"),
        std::regex(R"( *Using first FAT\.)"),
        std::regex(R"( *Auto-correcting\.)"),
        std::regex(R"(Leaving filesystem unchanged\.)"),
    };
    // Findings about one file: fsck.fat names it on the line before, fsck.exfat
    // in the line itself.
    static const std::regex kLongChainFat(R"( *File size is [0-9]+ bytes, cluster chain length is > [0-9]+ bytes\.)");
    static const std::regex kTruncateFat(R"( *Truncating file to [0-9]+ bytes\.)");
    static const std::regex kLongChainExfat(
        R"(ERROR: (/\S+): more clusters are allocated\. truncate to [0-9]+ bytes at 0x[0-9a-f]+\. Truncate \(y/N\)\? n)");
    static const std::regex kFileLine(R"(/\S+)");
    static const std::regex kExfatSummary(
        R"(.*: (corrupted\. directories [0-9]+, files [0-9]+|files corrupted [0-9]+, files fixed 0))");
    auto lower = [](std::string t) {
        for(char& c : t) c = char(tolower(c));
        return t;
    };
    std::istringstream lines(report);
    std::string line, file;
    bool damage = false;
    while(std::getline(lines, line)) {
        if(line.empty()) continue;
        std::smatch m;
        bool harmless = false;
        for(const std::regex& h : kHarmless) harmless |= std::regex_match(line, h);
        if(std::regex_match(line, kFileLine)) {
            file = lower(line);
            harmless = in_flux.count(file) != 0;
        } else if(std::regex_match(line, kLongChainFat) || std::regex_match(line, kTruncateFat)) {
            harmless = in_flux.count(file) != 0;
        } else if(std::regex_match(line, m, kLongChainExfat)) {
            harmless = in_flux.count(lower(m[1].str())) != 0;
        } else if(std::regex_match(line, kExfatSummary)) {
            harmless = true;  // the counts of the findings above
        }
        if(!harmless) {
            damage = true;
            ADD_FAILURE() << "checker: " << line;
        }
    }
    return !damage;
}

struct FatVolume {
    uint32_t reserved, fats, fat_size, clusters;
};

FatVolume fat_volume(int fd) {
    uint8_t boot[512];
    EXPECT_EQ(pread(fd, boot, sizeof boot, 0), 512);
    FatVolume v;
    v.reserved = boot[14] | boot[15] << 8;
    v.fats = boot[16];
    v.fat_size = boot[22] | boot[23] << 8;
    if(!v.fat_size) v.fat_size = boot[36] | boot[37] << 8 | boot[38] << 16 | uint32_t(boot[39]) << 24;
    uint32_t total = boot[19] | boot[20] << 8;
    if(!total) total = boot[32] | boot[33] << 8 | boot[34] << 16 | uint32_t(boot[35]) << 24;
    const uint32_t root = ((boot[17] | boot[18] << 8) * 32 + 511) / 512;
    v.clusters = (total - v.reserved - v.fats * v.fat_size - root) / boot[13];
    return v;
}

// A FAT32 volume's FSInfo free count, when it gives one, is the number of
// free clusters in its first FAT. Empty when it is; the finding otherwise.
std::string fsinfo_finding(const std::string& volume) {
    int fd = open(volume.c_str(), O_RDONLY);
    const FatVolume v = fat_volume(fd);
    uint8_t info[512];
    EXPECT_EQ(pread(fd, info, sizeof info, 512), 512);
    const uint32_t count = info[488] | info[489] << 8 | info[490] << 16 | uint32_t(info[491]) << 24;
    std::string finding;
    if(count != 0xFFFFFFFF) {
        std::vector<uint8_t> fat(size_t(v.fat_size) * 512);
        EXPECT_EQ(pread(fd, fat.data(), fat.size(), off_t(v.reserved) * 512), ssize_t(fat.size()));
        uint32_t free = 0;
        for(uint32_t c = 2; c < v.clusters + 2; ++c) {
            const uint8_t* e = fat.data() + size_t(c) * 4;
            free += ((e[0] | e[1] << 8 | e[2] << 16 | uint32_t(e[3]) << 24) & 0x0FFFFFFF) == 0;
        }
        if(free != count) {
            finding = "FSInfo counts " + std::to_string(count) + " free clusters, the FAT has " + std::to_string(free);
        }
    }
    close(fd);
    return finding;
}

// The sectors in which the two FATs of a FAT volume differ (none with one
// FAT).
std::set<uint32_t> differing_fat_sectors(const std::string& volume) {
    int fd = open(volume.c_str(), O_RDONLY);
    const FatVolume v = fat_volume(fd);
    std::set<uint32_t> differ;
    for(uint32_t i = 0; v.fats == 2 && i < v.fat_size; ++i) {
        uint8_t a[512], b[512];
        EXPECT_EQ(pread(fd, a, 512, off_t(v.reserved + i) * 512), 512);
        EXPECT_EQ(pread(fd, b, 512, off_t(v.reserved + v.fat_size + i) * 512), 512);
        if(memcmp(a, b, 512) != 0) differ.insert(i);
    }
    close(fd);
    return differ;
}

// Writes the second FAT of a volume over its first, for the checker, which
// goes by the first.
void second_fat_first(const std::string& volume) {
    int fd = open(volume.c_str(), O_RDWR);
    const FatVolume v = fat_volume(fd);
    std::vector<uint8_t> fat(size_t(v.fat_size) * 512);
    EXPECT_EQ(pread(fd, fat.data(), fat.size(), off_t(v.reserved + v.fat_size) * 512), ssize_t(fat.size()));
    EXPECT_EQ(pwrite(fd, fat.data(), fat.size(), off_t(v.reserved) * 512), ssize_t(fat.size()));
    close(fd);
}

// Reads a whole file: its size and the hash of its first `prefix` bytes
// (all of them when it is shorter).
void read_whole(const std::string& path, uint64_t prefix, uint64_t& size, uint64_t& hash, FRESULT& r) {
    FIL f;
    size = 0;
    hash = power_loss::hash(nullptr, 0);
    if((r = f_open(&f, path.c_str(), FA_READ)) != FR_OK) return;
    std::vector<uint8_t> buf(32768);
    for(;;) {
        UINT got = 0;
        if((r = f_read(&f, buf.data(), UINT(buf.size()), &got)) != FR_OK) break;
        if(got == 0) break;
        if(size < prefix) hash = power_loss::hash(buf.data(), size_t(std::min<uint64_t>(got, prefix - size)), hash);
        size += got;
    }
    f_close(&f);
}

struct Layout {
    const char* name;
    bool exfat;
};

std::string temp_folder() {
    const char* t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// Work folders of runs that were killed (their process is gone) take
// hundreds of megabytes each: removed before a run makes its own.
void remove_abandoned_folders() {
    std::error_code ec;
    std::vector<fsys::path> abandoned;
    for(const auto& entry : fsys::directory_iterator(temp_folder(), ec)) {
        const std::string name = entry.path().filename().string();
        if(name.rfind("power-loss-", 0) != 0 || name.size() != 17) continue;
        std::ifstream owner(entry.path() / "owner");
        pid_t pid = 0;
        if(owner >> pid && pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) abandoned.push_back(entry.path());
    }
    for(const fsys::path& path : abandoned) fsys::remove_all(path, ec);
}

class PowerLoss : public ::testing::TestWithParam<Layout> {
protected:
    std::string dir, image, journal, volume, log, failed_round;
    std::set<uint32_t> lagging;  // FAT sectors in which the second FAT is behind
    void SetUp() override {
        remove_abandoned_folders();
        std::string tmpl = temp_folder() + "/power-loss-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/owner") << getpid() << "\n";
        image = dir + "/card.img";
        journal = dir + "/journal";
        volume = dir + "/ext.img";
        log = dir + "/writer.log";
    }

    std::string writer_log() {
        std::ifstream in(log);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    void TearDown() override {
        std::error_code ec;
        if(HasFailure() && !failed_round.empty()) {
            // The card as the failing round left it, with the journal and
            // the writer's log; the extracted volume can be made again.
            const std::string kept = temp_folder() + "/power-loss-failed-" + GetParam().name + "-" + failed_round;
            fsys::remove_all(kept, ec);
            fsys::remove(volume, ec);
            fsys::remove(dir + "/owner", ec);
            fsys::rename(dir, kept, ec);
            if(!ec) {
                printf("kept the card of the failing round in %s\n", kept.c_str());
                return;
            }
        }
        fsys::remove_all(dir, ec);
    }

    // The device's layout (both volumes exFAT) from the card tool, or a
    // card formatted with FAT32 data volume as a card may come.
    void make_card(bool exfat) {
        if(exfat) {
            std::string out;
            ASSERT_EQ(
                run(std::string(getenv("KIVO_CARD")) + " create " + image + " --size " + std::to_string(320ull << 20),
                    out),
                0)
                << out;
            return;
        }
        ASSERT_EQ(ff_image_attach(0, image.c_str(), 128ull << 20), 0);
        BYTE work[FF_MAX_SS];
        const LBA_t table[4] = {LBA_t(16 << 11), 0xFFFFFFFF, 0, 0};
        ASSERT_EQ(f_fdisk(0, table, work), FR_OK);
        MKFS_PARM bkp = {FM_ANY, 0, 0, 0, 0}, ext = {FM_FAT32, 2, 0, 0, 512};
        ASSERT_EQ(f_mkfs("0:", &bkp, work, sizeof work), FR_OK);
        ASSERT_EQ(f_mkfs("1:", &ext, work, sizeof work), FR_OK);
        ff_image_detach(0);
    }

    // Starts the writer, waits until it writes (and, while no file has been
    // closed in any round yet, until it has closed one, so that a slow host
    // still gives the checks something to hold to), lets it run for `ms` and
    // kills it. False when it ended on its own (its own failure).
    bool run_and_kill(uint64_t seed, uint32_t ms, size_t& offset, Promises& promises) {
        std::string seed_text = std::to_string(seed);
        const char* argv[] = {KIVO_POWER_LOSS_WRITER, dir.c_str(),       image.c_str(),
                              journal.c_str(),        seed_text.c_str(), nullptr};
        // The writer's log goes to a file, shown when it fails.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid;
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if(spawned != 0) return false;
        bool started = false;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        auto any_closed = [&promises] {
            for(const auto& [file, promise] : promises)
                if(promise) return true;
            return false;
        };
        const bool wait_for_close = !any_closed();
        while(!started || (wait_for_close && !any_closed())) {
            read_journal(journal, offset, promises, started);
            if(waitpid(pid, &status, WNOHANG) == pid) return false;
            if(std::chrono::steady_clock::now() > give_up) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << (started ? "the writer closed no file" : "the writer did not start");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        read_journal(journal, offset, promises, started);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    void check_volume(bool exfat, const Promises& promises, size_t& checked) {
        extract(image, partition(image, 1), volume);
        std::string report;
        const std::string tool = exfat ? "fsck.exfat" : "fsck.fat";
        // The checkers live in /usr/sbin, which a user's PATH may lack.
        const std::string path = access(("/usr/sbin/" + tool).c_str(), X_OK) == 0 ? "/usr/sbin/" + tool : tool;
        int status = run(path + " -n " + volume, report);
        ASSERT_NE(status, 127) << tool << " is not installed (dosfstools, exfatprogs)";
        std::set<std::string> in_flux;
        for(const auto& [path, promise] : promises) {
            if(!promise || promise->at_least) in_flux.insert(path.substr(4));  // "/ext/pl/f1.bin" -> "/pl/f1.bin"
        }
        if(status != 0) {
            EXPECT_TRUE(only_lost_space(report, in_flux)) << "status " << status << "\n" << report;
        }
        if(!exfat) {
            EXPECT_EQ(fsinfo_finding(volume), "");
            // Each FAT sector goes to the first FAT, then to the second: a
            // cut leaves the second behind in at most the sector being
            // written. Such a sector stays behind until it changes again, so
            // lags of earlier rounds may remain; the second FAT must then be
            // sound on its own too.
            const std::set<uint32_t> now = differing_fat_sectors(volume);
            size_t fresh = 0;
            for(uint32_t sector : now) fresh += lagging.count(sector) == 0;
            EXPECT_LE(fresh, 1u) << "one cut left the second FAT behind in " << fresh << " sectors";
            lagging = now;
            if(!now.empty()) {
                second_fat_first(volume);
                status = run(path + " -n " + volume, report);
                if(status != 0) {
                    EXPECT_TRUE(only_lost_space(report, in_flux)) << "second FAT: status " << status << "\n" << report;
                }
            }
        }

        ASSERT_EQ(ff_image_attach(0, image.c_str(), 0), 0);
        FATFS fs;
        ASSERT_EQ(f_mount(&fs, "1:", 1), FR_OK);
        for(const auto& [path, promise] : promises) {
            std::string card = "1:" + path.substr(4);
            uint64_t size, hash;
            FRESULT r;
            read_whole(card, promise ? promise->size : UINT64_MAX, size, hash, r);
            if(promise) {
                EXPECT_EQ(r, FR_OK) << path;
                if(promise->at_least) {
                    EXPECT_GE(size, promise->size) << path << " lost content it was closed with";
                } else {
                    EXPECT_EQ(size, promise->size) << path;
                }
                EXPECT_EQ(hash, promise->hash) << path;
                ++checked;
            } else {
                // Being written or removed: there or not, but readable.
                EXPECT_TRUE(r == FR_OK || r == FR_NO_FILE) << path << ": " << r;
            }
        }
        DIR d;
        ASSERT_EQ(f_opendir(&d, "1:/pl"), FR_OK);
        FILINFO info;
        while(f_readdir(&d, &info) == FR_OK && info.fname[0]) {
            EXPECT_EQ(info.fname[0], 'f') << info.fname;
        }
        f_closedir(&d);
        f_mount(nullptr, "1:", 0);
        ff_image_detach(0);
    }
};

TEST_P(PowerLoss, ClosedFilesSurviveKillsAtRandomPoints) {
    const bool exfat = GetParam().exfat;
    make_card(exfat);
    const char* s = getenv("KIVO_POWER_LOSS_SEED");
    const uint64_t seed = s ? strtoull(s, nullptr, 0) : std::random_device{}();
    const char* t = getenv("KIVO_POWER_LOSS_SECONDS");
    const int seconds = t ? atoi(t) : 15;
    // Under CTest: the limit there was made for the setting at configure time.
    if(const char* limit = getenv("KIVO_POWER_LOSS_LIMIT_SECONDS")) {
        ASSERT_LE(seconds, atoi(limit)) << "KIVO_POWER_LOSS_SECONDS=" << seconds
                                        << " is longer than CTest's limit was made for (" << limit
                                        << " s per layout): configure the build with it set (tools/test does), or "
                                           "run the test directly";
    }
    const auto budget = std::chrono::seconds(seconds);
    std::mt19937_64 rng(seed);
    Promises promises;
    size_t offset = 0, checked = 0;
    int rounds = 0;
    const auto start = std::chrono::steady_clock::now();
    while(std::chrono::steady_clock::now() - start < budget && !HasFailure()) {
        SCOPED_TRACE(testing::Message() << "KIVO_POWER_LOSS_SEED=" << seed << " round " << rounds);
        failed_round = "seed" + std::to_string(seed) + "-round" + std::to_string(rounds);
        const uint32_t ms = uint32_t(rng() % 500);
        ASSERT_TRUE(run_and_kill(seed + uint64_t(rounds), ms, offset, promises)) << "the writer failed:\n"
                                                                                 << writer_log();
        check_volume(exfat, promises, checked);
        ++rounds;
    }
    RecordProperty("rounds", rounds);
    printf("%s: %d rounds, %zu closed files checked (seed %" PRIu64 ")\n", GetParam().name, rounds, checked, seed);
    EXPECT_GT(checked, 0u) << "no file was ever closed before a kill";
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerLoss, ::testing::Values(Layout{"exfat", true}, Layout{"fat32", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
