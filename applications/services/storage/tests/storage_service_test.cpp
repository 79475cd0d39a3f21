// The storage service as its clients see it: per-application folders, which
// paths reach which volume, the open rules across threads, the close events
// on the hub, the read-only backup volume, start-up with a bad card layout
// and the card operations.
#include "storage_test_support.h"

#include "kernel_test_support.h"

#include <storage_i.h>

#include <zelk/core/kernel.h>
#include <zelk/core/thread.h>

#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using storage_test::run_as;

// SetUp and TearDown bracket each TEST_F body, and TearDown also runs after a failed EXPECT, so a
// test on this fixture must not call start or stop itself.
class StorageService : public ::testing::Test {
protected:
    Storage* storage = nullptr;
    void SetUp() override { storage = storage_test::start(); }
    void TearDown() override { storage_test::stop(); }
};

// Returns true only if the open succeeds and the whole text is written. A failed open
// short-circuits the write, so the error handed out through `error` is then that of the open.
bool write_file(Storage* storage, const char* path, const std::string& text, FS_Error* error = nullptr) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, text.data(), text.size()) == text.size();
    // Read before the free below, because the error lives in the handle.
    if(error) *error = storage_file_get_error(file);
    // There is no explicit close: freeing the handle also closes it, which the close event test
    // relies on too.
    storage_file_free(file);
    return ok;
}

// A failed open comes back as its description in angle brackets. A comparison with the expected
// content then fails with the reason in its message, and a missing file cannot pass for an empty
// one.
std::string read_file(Storage* storage, const char* path) {
    File* file = storage_file_alloc(storage);
    std::string text;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        // The buffer is not a terminated string: the loop appends by the returned count, so files
        // longer than 256 bytes arrive in pieces and zero bytes survive. A count of 0 ends the
        // loop whatever its cause.
        char buffer[256];
        size_t got;
        while((got = storage_file_read(file, buffer, sizeof(buffer))) > 0) text.append(buffer, got);
    } else {
        text = std::string("<") + storage_file_get_error_desc(file) + ">";
    }
    storage_file_free(file);
    return text;
}

// Two applications write the same "/data/settings.json" before the first one reads it back. If
// they shared a folder, kivo_timer would read "power" here.
TEST_F(StorageService, DataAndAssetsLeadToTheCallingApplicationsFolders) {
    // Results leave the lambdas through locals captured by reference and are checked at the end,
    // which needs run_as to return only after the lambda has finished.
    std::string kivo, power, seen_kivo, seen_power, assets_before, assets_after, base;
    // Starts as FSE_OK so that the expected FSE_NOT_EXIST can only come from the write into the
    // absent assets folder.
    FS_Error assets_error = FSE_OK;
    Storage* s = storage;
    run_as("kivo_timer", [&] { write_file(s, "/data/settings.json", "kivo"); });
    run_as("power", [&] {
        write_file(s, "/data/settings.json", "power");
        power = read_file(s, "/data/settings.json");
    });
    run_as("kivo_timer", [&] { kivo = read_file(s, "/data/settings.json"); });
    run_as("lottie", [&] {
        // No folder is made for assets.
        write_file(s, "/assets/x.bin", "a", &assets_error);
        // The parent comes first, then the folder named after the calling application. Only once
        // both exist can the second write to "/assets/x.bin" succeed.
        storage_simply_mkdir(s, "/ext/apps_assets");
        storage_simply_mkdir(s, "/ext/apps_assets/lottie");
        write_file(s, "/assets/x.bin", "asset");
        // A plain prefix test: "/database" is "<app folder>base".
        storage_common_mkdir(s, "/database");
    });
    // A different application looks through full "/ext" paths, which shows where the short paths
    // really landed. For lottie, "/database" becomes "/ext/apps_data/lottie" plus "base", hence
    // the folder "lottiebase".
    run_as("shell", [&] {
        seen_kivo = read_file(s, "/ext/apps_data/kivo_timer/settings.json");
        seen_power = read_file(s, "/ext/apps_data/power/settings.json");
        assets_after = read_file(s, "/ext/apps_assets/lottie/x.bin");
        base = storage_dir_exists(s, "/ext/apps_data/lottiebase") ? "dir" : "missing";
    });
    EXPECT_EQ(kivo, "kivo");
    EXPECT_EQ(power, "power");
    EXPECT_EQ(seen_kivo, "kivo");
    EXPECT_EQ(seen_power, "power");
    EXPECT_EQ(assets_error, FSE_NOT_EXIST);
    EXPECT_EQ(assets_after, "asset");
    EXPECT_EQ(base, "dir");
}

// The status call judges the volume and the form of the path, not whether the file exists:
// "/ext/missing" is FSE_OK here, while a stat of the same path gives FSE_NOT_EXIST.
TEST_F(StorageService, PathsReachAVolumeOnlyByTheirFirstSegment) {
    struct Case {
        const char* path;
        FS_Error status;
    };
    // The first segment must match whole and in exact case: "/bkp2/x" begins with "/bkp" but its
    // segment is "bkp2". Two dots inside a name, as in "a..b", are ordinary characters; only a
    // segment that is exactly ".." is refused.
    static const Case cases[] = {
        {"/ext", FSE_OK},
        {"/ext/", FSE_OK},
        {"/bkp", FSE_OK},
        {"/ext/missing", FSE_OK},
        {"/ext/a..b", FSE_OK},
        {"/bkp2/x", FSE_INVALID_NAME},
        {"/EXT/x", FSE_INVALID_NAME},
        {"/external", FSE_INVALID_NAME},
        {"ext/x", FSE_INVALID_NAME},
        {"/", FSE_INVALID_NAME},
        // A ".." segment could leave the folder that the path names.
        {"/ext/..", FSE_INVALID_NAME},
        {"/ext/a/../b", FSE_INVALID_NAME},
        {"/data/../../bkp", FSE_INVALID_NAME},
    };
    std::vector<int> got;
    FS_Error missing = FSE_OK;
    Storage* s = storage;
    run_as("shell", [&] {
        for(const Case& c : cases) got.push_back(storage_sd_status(s, c.path));
        missing = storage_common_stat(s, "/ext/missing", nullptr);
    });
    // Results are paired with their rows by index, so the lambda has to push exactly one value per
    // case, in table order.
    for(size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(got[i], int(cases[i].status)) << cases[i].path;
    EXPECT_EQ(missing, FSE_NOT_EXIST);
}

// Each result starts at the value that would mean success, so a call that left it unset would fail
// the test.
TEST_F(StorageService, ParentSegmentsAreRefusedForOpensAndChanges) {
    bool opened = true;
    FS_Error open_error = FSE_OK, mkdir_error = FSE_OK, remove_error = FSE_OK;
    Storage* s = storage;
    run_as("shell", [&] {
        File* file = storage_file_alloc(s);
        opened = storage_file_open(file, "/ext/x/../y.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        open_error = storage_file_get_error(file);
        storage_file_free(file);
        mkdir_error = storage_common_mkdir(s, "/ext/../z");
        // For this caller "/data" stands for "/ext/apps_data/shell", so taking ".." at its word
        // would aim the removal at the folder that holds the data of all applications.
        remove_error = storage_common_remove(s, "/data/..");
    });
    EXPECT_FALSE(opened);
    EXPECT_EQ(open_error, FSE_INVALID_NAME);
    EXPECT_EQ(mkdir_error, FSE_INVALID_NAME);
    EXPECT_EQ(remove_error, FSE_INVALID_NAME);
}

// Open rules ------------------------------------------------------------------

struct Opener {
    const char* path;
    // Used only for a plain file open; it is ignored when `dir` or `moved_from` is set.
    FS_AccessMode mode;
    bool dir = false;
    const char* moved_from = nullptr;  // moves this file onto `path` instead of opening it
    // This and `ok` are outputs that second_waited fills in: the tick at which the open or the
    // move returned, and whether it succeeded.
    uint32_t opened_at = 0;
    bool ok = false;
};

// `first` opens and holds for 100 ms while `second` (started 20 ms later)
// opens; returns whether the second open had to wait for the first's close.
bool second_waited(Storage* s, Opener& first, Opener& second) {
    // Static because the thread body below is passed as a plain function pointer and so can
    // capture nothing. Calls to second_waited must therefore not overlap.
    static uint32_t closed_at;
    struct Ctx {
        Storage* s;
        Opener* o;
    };
    // Static for the same reason: the body compares its context with &c1 to learn which of the two
    // threads it is. Both are refilled on every call, since the references differ each time.
    static Ctx c1, c2;
    c1 = {s, &first};
    c2 = {s, &second};
    auto body = [](void* context) -> int32_t {
        Ctx* c = static_cast<Ctx*>(context);
        File* file = storage_file_alloc(c->s);
        if(c->o->moved_from) {
            // A move works on paths alone, so the handle allocated above stays unopened and is
            // merely freed at the end.
            c->o->ok = storage_common_rename(c->s, c->o->moved_from, c->o->path) == FSE_OK;
        } else {
            // FSOM_OPEN_ALWAYS creates a missing file, so a table row may name one that nobody
            // prepared, such as "/ext/g.txt", and also leaves existing content in place.
            c->o->ok = c->o->dir ? storage_dir_open(file, c->o->path)
                                 : storage_file_open(file, c->o->path, c->o->mode, FSOM_OPEN_ALWAYS);
        }
        // Taken as soon as the call returns, so any time spent waiting for the other thread's
        // handle is included.
        c->o->opened_at = zelk_get_tick();
        if(c == &c1) {
            // Long enough that a loaded host cannot blur sharing and waiting.
            zelk_delay_ms(400);
            // Recorded before the free on purpose. The free is what lets a waiting thread in, so
            // its tick cannot be lower than this one; taken afterwards, the other thread might
            // already have run and stamped an earlier tick.
            closed_at = zelk_get_tick();
        }
        storage_file_free(file);
        return 0;
    };
    kernel_test::run_in_task([&] {
        ZelkThread* a = zelk_thread_alloc_ex("first", 4096, body, &c1);
        ZelkThread* b = zelk_thread_alloc_ex("second", 4096, body, &c2);
        zelk_thread_start(a);
        // The head start lets the first thread take its path before the second asks for it.
        // Without it, either could win and the result would mean nothing.
        zelk_delay_ms(20);
        zelk_thread_start(b);
        // Both threads must have ended before the handles are freed and before this function
        // returns, because they write into the caller's Opener objects.
        zelk_thread_join(a);
        zelk_thread_join(b);
        zelk_thread_free(a);
        zelk_thread_free(b);
    });
    // With the first open at about tick 0, a second open that shares returns at about 20, below a
    // closed_at of about 400; one that waits returns at 400 or later. An equal tick counts as
    // having waited.
    return second.opened_at >= closed_at;
}

TEST_F(StorageService, ReadersShareAFileAndEveryOtherSecondOpenWaitsForTheClose) {
    struct Case {
        Opener first, second;
        bool waits;
    };
    // Not const, since second_waited writes the results into the rows. The order within a row
    // matters: `first` is the holder and `second` the one that may have to wait.
    Case cases[] = {
        {{"/ext/f.txt", FSAM_READ}, {"/ext/f.txt", FSAM_READ}, false},
        {{"/ext/f.txt", FSAM_READ}, {"/ext/f.txt", FSAM_WRITE}, true},
        {{"/ext/f.txt", FSAM_WRITE}, {"/ext/f.txt", FSAM_READ}, true},
        {{"/ext/f.txt", FSAM_READ_WRITE}, {"/ext/f.txt", FSAM_READ_WRITE}, true},
        {{"/ext/f.txt", FSAM_READ}, {"/ext/g.txt", FSAM_WRITE}, false},
        {{"/ext/d", FSAM_READ, true}, {"/ext/d", FSAM_READ, true}, true},
        // The lock follows the file system's names: case and doubled or
        // trailing separators do not make another file.
        {{"/ext/Log.txt", FSAM_WRITE}, {"/ext/LOG.TXT", FSAM_WRITE}, true},
        {{"/ext/d/f.txt", FSAM_WRITE}, {"/ext//d/f.txt", FSAM_READ}, true},
        {{"/ext/d", FSAM_READ, true}, {"/ext/D/", FSAM_READ, true}, true},
    };
    Storage* s = storage;
    // Only what must exist beforehand is made here. The files "/ext/g.txt" and "/ext/d/f.txt" are
    // created by the opens themselves, but the folder "/ext/d" has to be there for them.
    run_as("shell", [&] {
        write_file(s, "/ext/f.txt", "x");
        write_file(s, "/ext/Log.txt", "x");
        storage_common_mkdir(s, "/ext/d");
    });
    for(Case& c : cases) {
        bool waited = second_waited(storage, c.first, c.second);
        // Checked apart from the waiting, because a second open that failed would still record a
        // tick and could look like a correct wait.
        EXPECT_TRUE(c.first.ok && c.second.ok) << c.first.path << " then " << c.second.path;
        EXPECT_EQ(waited, c.waits) << c.first.path << " then " << c.second.path;
        // Readers that share do not wait for anything.
        if(!c.waits) {
            // The limit of 300 lies between the 20 ms head start and the 400 ms hold: sharing
            // gives a gap of about 20, while waiting would give at least about 380.
            EXPECT_LT(c.second.opened_at - c.first.opened_at, 300u);
        }
    }
}

// A file moved onto one that someone holds (a settings file saved while it
// is being read) replaces it once the holder closes it.
TEST_F(StorageService, AMoveOntoAHeldFileWaitsForTheCloseAndReplacesIt) {
    Storage* s = storage;
    // Both files are written anew on each pass, since a successful move uses up the ".tmp" file
    // and replaces the target.
    for(FS_AccessMode held : {FSAM_READ, FSAM_WRITE}) {
        run_as("shell", [&] {
            write_file(s, "/ext/target.txt", "old");
            write_file(s, "/ext/target.txt.tmp", "new");
        });
        // The access mode in `second` has no effect, because its fourth value makes it a move. The
        // first opener writes nothing even when it holds the file for writing, so "old" stays in
        // place until the move replaces it.
        Opener first{"/ext/target.txt", held}, second{"/ext/target.txt", FSAM_WRITE, false, "/ext/target.txt.tmp"};
        EXPECT_TRUE(second_waited(storage, first, second)) << int(held);
        EXPECT_TRUE(second.ok) << int(held);
        std::string text;
        // Starts as true so that the check can only pass if the lookup really found the ".tmp"
        // file gone.
        bool sibling_left = true;
        run_as("shell", [&] {
            text = read_file(s, "/ext/target.txt");
            sibling_left = storage_common_exists(s, "/ext/target.txt.tmp");
        });
        EXPECT_EQ(text, "new") << int(held);
        EXPECT_FALSE(sibling_left) << int(held);
    }
}

TEST_F(StorageService, AFileOpenUnderOneSpellingIsNotRemovedUnderAnother) {
    std::vector<FS_Error> while_open;
    FS_Error after_close = FSE_INTERNAL;
    Storage* s = storage;
    run_as("shell", [&] {
        write_file(s, "/ext/Notes.txt", "keep");
        // One open handle stays alive across all four removal attempts; each spelling is tested
        // against the same hold.
        File* file = storage_file_alloc(s);
        storage_file_open(file, "/ext/Notes.txt", FSAM_READ, FSOM_OPEN_EXISTING);
        for(const char* path : {"/ext/Notes.txt", "/ext/notes.TXT", "/ext//Notes.txt", "/ext/./NOTES.txt"})
            while_open.push_back(storage_common_remove(s, path));
        storage_file_free(file);
        // Once the handle is gone, a spelling other than the one used to create the file removes
        // it. The earlier refusals were thus due to the open handle and not to the spelling.
        after_close = storage_common_remove(s, "/ext/notes.txt");
    });
    // The volume refuses a "." segment: nothing is removed under it either.
    EXPECT_EQ(while_open,
              (std::vector<FS_Error>{FSE_ALREADY_OPEN, FSE_ALREADY_OPEN, FSE_ALREADY_OPEN, FSE_INVALID_NAME}));
    EXPECT_EQ(after_close, FSE_OK);
}

TEST_F(StorageService, AFailedOpenHoldsItsPathUntilTheHandleIsFreed) {
    // The first open fails (the file does not exist) yet keeps the path.
    static bool first_result;
    // All state shared with the two threads is static, because their bodies are captureless
    // lambdas passed as function pointers.
    static FS_Error first_error;
    struct Ctx {
        Storage* s;
    };
    static Ctx ctx;
    ctx = {storage};
    static uint32_t freed_at, second_at;
    static bool second_ok;
    kernel_test::run_in_task([] {
        ZelkThread* a = zelk_thread_alloc_ex(
            "first", 4096,
            [](void*) -> int32_t {
                File* file = storage_file_alloc(ctx.s);
                first_result = storage_file_open(file, "/ext/missing.txt", FSAM_READ, FSOM_OPEN_EXISTING);
                first_error = storage_file_get_error(file);
                // The failed handle is kept for 100 ms, well past the second thread's start at
                // about 20 ms, so the second open falls inside the hold.
                zelk_delay_ms(100);
                // Stamped before the free, so a second open released by that free cannot carry an
                // earlier tick.
                freed_at = zelk_get_tick();
                storage_file_free(file);
                return 0;
            },
            nullptr);
        ZelkThread* b = zelk_thread_alloc_ex(
            "second", 4096,
            [](void*) -> int32_t {
                File* file = storage_file_alloc(ctx.s);
                // FSOM_CREATE_NEW succeeds only if the file is absent, so this also shows that the
                // first, failed open left no file behind.
                second_ok = storage_file_open(file, "/ext/missing.txt", FSAM_WRITE, FSOM_CREATE_NEW);
                second_at = zelk_get_tick();
                storage_file_free(file);
                return 0;
            },
            nullptr);
        zelk_thread_start(a);
        zelk_delay_ms(20);
        zelk_thread_start(b);
        zelk_thread_join(a);
        zelk_thread_join(b);
        zelk_thread_free(a);
        zelk_thread_free(b);
    });
    EXPECT_FALSE(first_result);
    EXPECT_EQ(first_error, FSE_NOT_EXIST);
    EXPECT_TRUE(second_ok);
    // If a failed open did not hold its path, the second open would return at about tick 20
    // instead of about 100 and this would fail.
    EXPECT_GE(second_at, freed_at);
}

// Close events ----------------------------------------------------------------

TEST_F(StorageService, EveryCloseIsPublishedOnTheHubFromTheServiceThread) {
    // Static because the subscriber callback captures nothing. The clear below keeps a repeated
    // run in the same process from starting with old entries.
    static std::vector<std::string> events;
    events.clear();
    Storage* s = storage;
    run_as("shell", [&] {
        ZelkPubSubSubscription* sub = zelk_pubsub_subscribe(
            storage_get_pubsub(s),
            [](const void* message, void*) {
                // Each entry joins the event's number with the name of the task that runs the
                // callback, for example "3@StorageSrv". The name shows that the callback runs in
                // the service's task and not in the caller's.
                events.push_back(std::to_string(static_cast<const StorageEvent*>(message)->type) + "@" +
                                 kern_task_name(kern_task_current()));
            },
            nullptr);
        // One handle serves the file, the folder and the failed open in turn, which works because
        // each is closed before the next.
        File* file = storage_file_alloc(s);
        storage_file_open(file, "/ext/e.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        storage_file_close(file);
        storage_dir_open(file, "/ext");
        storage_dir_close(file);
        // A failed open is closed (and published) too when the handle goes.
        storage_file_open(file, "/ext/nothing", FSAM_READ, FSOM_OPEN_EXISTING);
        storage_file_free(file);
        // Nothing but closes is published.
        storage_common_mkdir(s, "/ext/m");
        storage_common_remove(s, "/ext/m");
        zelk_pubsub_unsubscribe(storage_get_pubsub(s), sub);
    });
    // In order: 3 for the closed file, 4 for the closed folder and 3 for the failed file open that
    // the free closes. The folder made and removed afterwards adds no entry.
    EXPECT_EQ(events, (std::vector<std::string>{"3@StorageSrv", "4@StorageSrv", "3@StorageSrv"}));
}

// Errors ----------------------------------------------------------------------

TEST(StorageErrors, EveryErrorHasItsName) {
    // The position in this table is the numeric error value, so the order has to follow the enum:
    // 0 is "OK" and 10 is "unknown error".
    static const char* const names[] = {"OK",
                                        "filesystem not ready",
                                        "file/dir already exist",
                                        "file/dir not exist",
                                        "invalid parameter",
                                        "access denied",
                                        "invalid name/path",
                                        "internal error",
                                        "function not implemented",
                                        "file is already open",
                                        "unknown error"};
    for(unsigned value = 0; value < std::size(names); value++) {
        EXPECT_STREQ(filesystem_api_error_get_desc(FS_Error(value)), names[value]) << value;
        EXPECT_STREQ(storage_error_get_desc(FS_Error(value)), names[value]) << value;
    }
    // Values beyond the known ones must still give a text instead of reading past a table; the
    // calls below check the same for card types and volume states.
    EXPECT_STREQ(filesystem_api_error_get_desc(FS_Error(255)), "unknown error");
    EXPECT_STREQ(sd_api_get_fs_type_text(FST_EXFAT), "EXFAT");
    EXPECT_STREQ(sd_api_get_fs_type_text(SDFsType(9)), "UNKNOWN");
    EXPECT_STREQ(storage_data_status_text(StorageStatusNoFS), "no filesystem");
    EXPECT_STREQ(storage_data_status_text(StorageStatus(6)), "unknown");
}

TEST_F(StorageService, HandleErrorsCarryTheMappedAndTheRawCode) {
    FS_Error missing = FSE_OK, exists = FSE_OK, closed_read = FSE_OK;
    int32_t raw = 0;
    Storage* s = storage;
    run_as("shell", [&] {
        File* file = storage_file_alloc(s);
        // Here the folder itself is missing, not just the file. The mapped code is the same
        // FSE_NOT_EXIST that a missing file gives, and the raw code keeps the detail.
        storage_file_open(file, "/ext/none/x.txt", FSAM_READ, FSOM_OPEN_EXISTING);
        missing = storage_file_get_error(file);
        raw = storage_file_get_internal_error(file);
        storage_file_close(file);
        write_file(s, "/ext/x.txt", "1");
        // The file was written just above, so FSOM_CREATE_NEW has to fail.
        storage_file_open(file, "/ext/x.txt", FSAM_WRITE, FSOM_CREATE_NEW);
        exists = storage_file_get_error(file);
        storage_file_close(file);
        // A handle that no volume holds.
        char c;
        // The handle was closed before this read. The read must replace the earlier FSE_EXIST with
        // an error of its own, so a stale code cannot pass for the result.
        storage_file_read(file, &c, 1);
        closed_read = storage_file_get_error(file);
        storage_file_free(file);
    });
    EXPECT_EQ(missing, FSE_NOT_EXIST);
    EXPECT_EQ(raw, 5);  // no path
    EXPECT_EQ(exists, FSE_EXIST);
    EXPECT_EQ(closed_read, FSE_INVALID_PARAMETER);
}

// Volumes ---------------------------------------------------------------------

TEST_F(StorageService, BackupIsReadOnlyUntilUnlocked) {
    std::vector<FS_Error> locked, unlocked;
    // Both flags start at the opposite of what is expected, so a query that failed to write them
    // would be noticed.
    bool read_only_before = false, read_only_after = true;
    Storage* s = storage;
    run_as("shell", [&] {
        // Collects four errors in a fixed order: write, make folder, remove folder, repartition.
        // The expected vectors are matched by position.
        auto attempts = [&](std::vector<FS_Error>& out) {
            FS_Error error;
            write_file(s, "/bkp/b.txt", "b", &error);
            out.push_back(error);
            out.push_back(storage_common_mkdir(s, "/bkp/dir"));
            // This folder was never made, yet the answer is FSE_DENIED and not FSE_NOT_EXIST: the
            // lock is checked before the path is looked up.
            out.push_back(storage_common_remove(s, "/bkp/dir"));
            // "/" stands for the whole card, which includes the backup volume, so its lock forbids
            // this as well.
            out.push_back(storage_sd_make_filesystem(s, "/"));
        };
        storage_common_fs_info(s, "/bkp", nullptr, nullptr, &read_only_before);
        attempts(locked);
        storage_backup_set_readonly(s, false);
        storage_common_fs_info(s, "/bkp", nullptr, nullptr, &read_only_after);
        FS_Error error;
        write_file(s, "/bkp/b.txt", "b", &error);
        unlocked.push_back(error);
        unlocked.push_back(storage_common_mkdir(s, "/bkp/dir"));
        unlocked.push_back(storage_common_remove(s, "/bkp/dir"));
        // Repartitioning takes the whole card only, so naming one volume gives FSE_INVALID_NAME
        // even when unlocked. Passing "/" here would really rebuild the card.
        unlocked.push_back(storage_sd_make_filesystem(s, "/ext"));
    });
    EXPECT_TRUE(read_only_before);
    EXPECT_FALSE(read_only_after);
    EXPECT_EQ(locked, (std::vector<FS_Error>{FSE_DENIED, FSE_DENIED, FSE_DENIED, FSE_DENIED}));
    EXPECT_EQ(unlocked, (std::vector<FS_Error>{FSE_OK, FSE_OK, FSE_OK, FSE_INVALID_NAME}));
}

TEST_F(StorageService, TimestampMovesOnChangesOnly) {
    uint32_t after_read = 0, after_write = 0, backup = 0;
    Storage* s = storage;
    run_as("shell", [&] {
        write_file(s, "/ext/t.txt", "t");
        // The clock moves on before the read, so a read that wrongly stamped the volume would show
        // 5000 in place of the 1000 left by the first write.
        storage_test::set_clock(5000);
        read_file(s, "/ext/t.txt");
        storage_common_timestamp(s, "/ext", &after_read);
        storage_test::set_clock(6000);
        write_file(s, "/ext/t.txt", "u");
        // No such file exists. The timestamp belongs to the volume, and the path serves only to
        // choose it.
        storage_common_timestamp(s, "/ext/anything", &after_write);
        storage_common_timestamp(s, "/bkp", &backup);
    });
    EXPECT_EQ(after_read, 1000u);
    EXPECT_EQ(after_write, 6000u);
    // Stamped at start-up (the clock read 1000) and unchanged since.
    EXPECT_EQ(backup, 1000u);
}

TEST_F(StorageService, FormatLeavesALabelledEmptyVolumeAndInfoCarriesTheCardIdentity) {
    SDInfo info{};
    FS_Error format = FSE_INTERNAL, info_error = FSE_INTERNAL, status = FSE_INTERNAL;
    bool gone = false;
    uint64_t fs_total = 0, fs_free = 0;
    Storage* s = storage;
    run_as("shell", [&] {
        write_file(s, "/ext/old.txt", "old");
        format = storage_sd_format(s, "/ext");
        status = storage_sd_status(s, "/ext");
        gone = !storage_common_exists(s, "/ext/old.txt");
        info_error = storage_sd_info(s, "/ext", &info);
        // Nothing is written between this call and the card query above, so the free space of the
        // two can be compared for equality after the division to KiB.
        storage_common_fs_info(s, "/ext", &fs_total, &fs_free, nullptr);
    });
    EXPECT_EQ(format, FSE_OK);
    EXPECT_EQ(status, FSE_OK);
    EXPECT_TRUE(gone);
    EXPECT_EQ(info_error, FSE_OK);
    // FAT keeps labels in upper case.
    EXPECT_STRCASEEQ(info.label, "Varnock SD");
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_GT(info.kb_total, 0u);
    // The card's figures are the volume's, in whole KiB.
    EXPECT_EQ(uint64_t(info.kb_total), fs_total / 1024);
    EXPECT_EQ(uint64_t(info.kb_free), fs_free / 1024);
    EXPECT_LE(info.kb_free, info.kb_total);
    EXPECT_NE(info.fs_type, FST_UNKNOWN);
    // All six characters of the product name, terminated.
    EXPECT_STREQ(info.product_name, "KM47CD");
    EXPECT_STREQ(info.oem_id, "KV");
    // The identity fields below and above describe the card itself, so they must be filled in
    // after a format just the same.
    EXPECT_EQ(info.product_serial_number, 0xC0FFEEu);
    EXPECT_EQ(info.manufacturing_year, 2025);
}

TEST_F(StorageService, EquivalentPathsFollowTheFileSystemsNames) {
    struct Case {
        const char* path1;
        const char* path2;
        // When set, path2 also counts as equivalent if it lies inside path1. The relation has a
        // direction: "/ext/a" covers "/ext/a/b", but not the reverse.
        bool check_subdir;
        bool equivalent;
    };
    // The volume prefix is compared exactly while names under it ignore case, so "/EXT/A" differs
    // from "/ext/a/" but "/ext/A" does not. With the subfolder check on, "/ext/ab" is still no
    // match for "/ext/a", as the shared text must end at a separator.
    static const Case cases[] = {
        {"/ext/a/", "/EXT/A", false, false},
        {"/ext/a/", "/ext/A", false, true},
        {"/ext/a", "/ext//a/", false, true},
        {"/ext/a", "/bkp/a", false, false},
        {"/ext/a", "/ext/a/b", true, true},
        {"/ext/a", "/ext/ab", true, false},
        {"/ext/a", "/ext/A", true, true},
        {"/ext/a/b", "/ext/a", true, false},
        {"/data", "/ext/apps_data/shell", false, true},
    };
    std::vector<bool> got;
    Storage* s = storage;
    // The caller's name matters to the last row: "/data" equals "/ext/apps_data/shell" only for
    // "shell".
    run_as("shell", [&] {
        for(const Case& c : cases) got.push_back(storage_internal_equivalent_path(s, c.path1, c.path2, c.check_subdir));
    });
    for(size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(got[i], cases[i].equivalent)
            << cases[i].path1 << " " << cases[i].path2 << " " << cases[i].check_subdir;
}

// One name, many spellings -------------------------------------------------------

// Every rule that compares paths takes the spellings that the volume takes
// for one name as that name: the open rules (a second writer, a removal of
// an open file), equivalence, renaming onto itself, and the guards against
// copying or moving a folder into itself. Run on our FAT volume and on an
// exFAT volume made by mkfs.exfat, whose up-case table folds letters that
// our built-in map does not.
struct NameCard {
    const char* name;
    bool ext_by_mkfs_exfat;
    const char* lower;  // a non-ASCII letter the volume folds, and its capital
    const char* upper;
};

const NameCard name_cards[] = {
    {"OurFat", false, "\u00e4", "\u00c4"},
    {"MkfsExfat", true, "\u0219", "\u0218"},
};

class StorageNames : public ::testing::TestWithParam<NameCard> {
protected:
    // Stays null when SetUp skips the test. TearDown still runs then, and the null check there
    // keeps it from stopping a service that was never started.
    Storage* storage = nullptr;
    void SetUp() override {
        storage_test::Card card;
        card.ext_by_mkfs_exfat = GetParam().ext_by_mkfs_exfat;
        // The tool is also looked for in /usr/sbin, which need not be on the search path. For the
        // FAT card the left operand is false, so no shell is started.
        if(card.ext_by_mkfs_exfat && system("command -v mkfs.exfat >/dev/null || test -x /usr/sbin/mkfs.exfat") != 0)
            GTEST_SKIP() << "mkfs.exfat not installed";
        storage = storage_test::start(card);
    }
    void TearDown() override {
        if(storage) storage_test::stop();
    }
};

// Replaces the first match at or after index 4, which leaves the four characters of "/ext" alone.
// With "/ext/d/f.txt", turning "/d/" into "//d///" matches at index 4 and gives "/ext//d///f.txt".
// Text without a match is returned unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from, 4);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST_P(StorageNames, EveryRuleTakesTheVolumesSpellingsOfANameAsThatName) {
    const std::string letter = GetParam().lower, capital = GetParam().upper;
    const std::string file = "/ext/d/f" + letter + ".txt", dir = "/ext/d/s" + letter;
    struct Spelling {
        const char* name;
        // A plain function pointer, so the lambdas in the table can capture nothing; the
        // parameter's letter and capital are handed in as arguments instead.
        std::string (*spell)(const std::string& path, const std::string& letter, const std::string& capital);
        bool same;
    };
    // clang-format off
    static const Spelling spellings[] = {
        {"TrailingDot", [](const std::string& p, const std::string&, const std::string&) { return p + "."; }, true},
        {"TrailingSpace", [](const std::string& p, const std::string&, const std::string&) { return p + " "; }, true},
        {"Backslash", [](const std::string& p, const std::string&, const std::string&) { return replaced(p, "/d/", "/d\\"); },
         true},
        {"RepeatedSlash",
         [](const std::string& p, const std::string&, const std::string&) { return replaced(p, "/d/", "//d///"); }, true},
        {"AsciiCase",
         [](const std::string& p, const std::string&, const std::string&) {
             std::string t = p;
             // Starts after "/ext", since the volume prefix is case-sensitive and "/EXT" would be
             // refused. The bytes of the non-ASCII letter lie outside a to z and pass through;
             // their case has its own row.
             for(size_t i = 4; i < t.size(); i++)
                 if(t[i] >= 'a' && t[i] <= 'z') t[i] = char(t[i] - 'a' + 'A');
             return t;
         },
         true},
        {"NonAsciiCase", [](const std::string& p, const std::string& l, const std::string& c) { return replaced(p, l, c); },
         true},
        {"AnotherName", [](const std::string& p, const std::string&, const std::string&) { return p + "x"; }, false},
    };
    // clang-format on
    Storage* s = storage;
    // The tree is built once for all spellings, so every pass has to leave it as it found it; the
    // content checks at the end of the loop confirm that.
    run_as("shell", [&] {
        storage_common_mkdir(s, "/ext/d");
        storage_common_mkdir(s, dir.c_str());
        write_file(s, file.c_str(), "0123456789");
        write_file(s, (dir + "/inside.txt").c_str(), "inside");
    });
    for(const Spelling& sp : spellings) {
        SCOPED_TRACE(sp.name);
        const std::string other = sp.spell(file, letter, capital), other_dir = sp.spell(dir, letter, capital);
        bool equivalent = false, inside = false;
        // The starting values are the opposite of those expected, so a call that was skipped by
        // mistake shows up as a failure.
        FS_Error remove_open = FSE_OK, rename_file = FSE_INTERNAL, copy_into = FSE_OK, move_into = FSE_OK,
                 rename_dir = FSE_OK;
        run_as("shell", [&] {
            equivalent = storage_common_equivalent_path(s, file.c_str(), other.c_str());
            inside = storage_internal_equivalent_path(s, dir.c_str(), (other_dir + "/inner").c_str(), true);
            File* held = storage_file_alloc(s);
            // Held open only around the removal below. The renames that follow need it freed, or
            // they would meet the open file instead of the rule under test.
            storage_file_open(held, file.c_str(), FSAM_READ, FSOM_OPEN_EXISTING);
            remove_open = storage_common_remove(s, other.c_str());
            storage_file_free(held);
            // Left out for "AnotherName": there the target is a truly different name, so the calls
            // would move or copy the tree that later checks need.
            if(sp.same) {
                rename_file = storage_common_rename(s, file.c_str(), other.c_str());
                copy_into = storage_common_copy(s, dir.c_str(), (other_dir + "/inner").c_str());
                move_into = storage_common_rename(s, dir.c_str(), (other_dir + "/inner").c_str());
                // Renaming onto itself differs by kind: a file gives FSE_OK and stays as it is,
                // while a folder is refused with FSE_INVALID_NAME.
                rename_dir = storage_common_rename(s, dir.c_str(), other_dir.c_str());
            }
        });
        EXPECT_EQ(equivalent, sp.same) << other;
        EXPECT_EQ(inside, sp.same) << other_dir;
        // For "AnotherName" nothing is stored under the other name, so the removal finds no file
        // and the open handle plays no part.
        EXPECT_EQ(remove_open, sp.same ? FSE_ALREADY_OPEN : FSE_NOT_EXIST) << other;
        if(sp.same) {
            EXPECT_EQ(rename_file, FSE_OK) << other;
            EXPECT_EQ(copy_into, FSE_INVALID_NAME) << other_dir;
            EXPECT_EQ(move_into, FSE_INVALID_NAME) << other_dir;
            EXPECT_EQ(rename_dir, FSE_INVALID_NAME) << other_dir;
        }
        // A second writer under this spelling waits for the first one.
        Opener first{file.c_str(), FSAM_WRITE}, second{other.c_str(), FSAM_WRITE};
        // A different name must not wait, and its open with FSOM_OPEN_ALWAYS creates that file,
        // which is cleaned up below.
        EXPECT_EQ(second_waited(storage, first, second), sp.same) << other;
        std::string content, inner;
        bool stray = true;
        run_as("shell", [&] {
            content = read_file(s, file.c_str());
            inner = read_file(s, (dir + "/inside.txt").c_str());
            // Looks for the "inner" folder that a copy or move into itself would have left behind
            // if it had begun before being refused.
            stray = storage_common_exists(s, (dir + "/inner").c_str());
            // Removes the file that the "AnotherName" pass created. On the other passes there is
            // no such file, and the result is ignored.
            storage_simply_remove(s, (file + "x").c_str());
        });
        EXPECT_EQ(content, "0123456789");
        EXPECT_EQ(inner, "inside");
        EXPECT_FALSE(stray);
    }
}

// The name of each row becomes the suffix of its test name, so it may contain only characters that
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Cards, StorageNames, ::testing::ValuesIn(name_cards),
                         [](const auto& info) { return std::string(info.param.name); });

// Start-up ----------------------------------------------------------------------

TEST(StorageStartUp, WithoutACardEveryRequestIsNotReady) {
    // Started by hand because the fixture would use the default card. Without a TearDown the test
    // must also stop the service itself.
    Storage* s = storage_test::start({16ull << 20, 64ull << 20, false});
    std::vector<FS_Error> got;
    run_as("shell", [&] {
        got.push_back(storage_common_stat(s, "/ext", nullptr));
        got.push_back(storage_common_stat(s, "/bkp", nullptr));
        got.push_back(storage_sd_status(s, "/ext"));
        File* file = storage_file_alloc(s);
        storage_file_open(file, "/data/x", FSAM_WRITE, FSOM_OPEN_ALWAYS);
        got.push_back(storage_file_get_error(file));
        storage_file_free(file);
    });
    storage_test::stop();
    // Four requests, four identical answers: even opening "/data/x" with FSOM_OPEN_ALWAYS reports
    // the missing card and no path error.
    EXPECT_EQ(got, std::vector<FS_Error>(4, FSE_NOT_READY));
}

TEST(StorageStartUp, AVolumeWithoutAFileSystemIsDownUntilFormatted) {
    storage_test::Card card;
    card.ext_formatted = false;
    Storage* s = storage_test::start(card);
    // All start at FSE_INTERNAL, which none of the checks expects, so a result that was never set
    // cannot pass.
    FS_Error before = FSE_INTERNAL, format = FSE_INTERNAL, after = FSE_INTERNAL, backup = FSE_INTERNAL;
    std::string back;
    run_as("shell", [&] {
        before = storage_sd_status(s, "/ext");
        // The volume is not mounted, and formatting is what mends it.
        format = storage_sd_format(s, "/ext");
        after = storage_sd_status(s, "/ext");
        // A write and a read back show that the volume is mounted and usable right after the
        // format, without restarting the service.
        write_file(s, "/ext/new.txt", "fresh");
        back = read_file(s, "/ext/new.txt");
        backup = storage_sd_status(s, "/bkp");
    });
    storage_test::stop();
    EXPECT_EQ(before, FSE_NOT_READY);
    EXPECT_EQ(format, FSE_OK);
    EXPECT_EQ(after, FSE_OK);
    EXPECT_EQ(back, "fresh");
    EXPECT_EQ(backup, FSE_OK) << "the other volume is left alone";
}

TEST(StorageStartUp, AnOversizedBackupPartitionLeavesBothVolumesDownUntilRepartitioned) {
    Storage* s = storage_test::start({600ull << 20, 700ull << 20, true});
    std::vector<FS_Error> before, after;
    FS_Error partitions = FSE_INTERNAL;
    uint64_t bkp_total = 0;
    bool read_only = true;
    std::string back;
    run_as("shell", [&] {
        before.push_back(storage_common_stat(s, "/ext", nullptr));
        before.push_back(storage_common_stat(s, "/bkp", nullptr));
        before.push_back(storage_sd_status(s, "/bkp"));
        // "/bkp" was never made read-only, so the repair is allowed.
        partitions = storage_sd_make_filesystem(s, "/");
        // The same service instance is asked again, so the repair has to bring both volumes up
        // without a restart.
        after.push_back(storage_sd_status(s, "/ext"));
        after.push_back(storage_sd_status(s, "/bkp"));
        after.push_back(storage_common_fs_info(s, "/bkp", &bkp_total, nullptr, &read_only));
        write_file(s, "/ext/new.txt", "fresh");
        back = read_file(s, "/ext/new.txt");
    });
    // Stopped before the checks, so the service is down whatever they find.
    storage_test::stop();
    EXPECT_EQ(before, std::vector<FS_Error>(3, FSE_NOT_READY));
    EXPECT_EQ(partitions, FSE_OK);
    EXPECT_EQ(after, std::vector<FS_Error>(3, FSE_OK));
    // The new backup volume may have at most 256 MiB. The lower bound of 250 MiB allows for the
    // space that the file system takes for itself.
    EXPECT_LE(bkp_total, 256ull << 20);
    EXPECT_GT(bkp_total, 250ull << 20);
    // On a normal start "/bkp" is read-only until unlocked, but after this repair it stays
    // writable.
    EXPECT_FALSE(read_only);
    EXPECT_EQ(back, "fresh");
}

}  // namespace
