// The command "tar" over the toolbox's tar archives.
#include "tar_cli.h"

#include <storage.h>
#include <storage_cli.h>

#include "toolbox/path_storage.h"
#include "toolbox/tar/tar_archive.h"

#include <zelk/core/kernel.h>
#include <zelk/core/zelk_string.h>

#include <cstdio>

namespace {

#define RED "\033[31m"
#define GREEN "\033[32m"
#define RESET "\033[0m"

constexpr const char* kExt = "/ext";
constexpr const char* kBkp = "/bkp";

// Each way out of tar_compress and tar_extract comes through here exactly once, so a script can
// wait for this line. The printed usage has no such line.
void print_ret(bool ok) { printf("RET: %d\r\n", ok ? 0 : 1); }

const char* result_word(bool ok) { return ok ? GREEN "success" RESET : RED "failed" RESET; }

// The unsigned difference stays right when the tick counter wraps. Multiplying first keeps the
// fraction of a second: 512 ticks at 1024 Hz give 500 ms, where dividing first would give 0.
uint32_t elapsed_ms(uint32_t started) { return (zelk_get_tick() - started) * 1000u / zelk_kernel_get_tick_frequency(); }

// The closing slash is part of the match, so "/extra/a.tar" is refused, and so is a bare "/ext".
bool on_volume(ZelkString* path) {
    return zelk_string_start_with_str(path, "/ext/") || zelk_string_start_with_str(path, "/bkp/");
}

// Both paths must lie on a volume; the refusal names the first that does
// not and gives an example.
bool paths_allowed(const char* letter, ZelkString* path, ZelkString* args) {
    // The path is tested before the arguments, so when both are wrong only the path is reported.
    if(!on_volume(path)) {
        printf(RED "Error: Destination path must start with %s or %s: %s\r\n" RESET, kExt, kBkp,
               zelk_string_get_cstr(path));
    } else if(!on_volume(args)) {
        printf(RED "Error: Source path must start with %s or %s: %s\r\n" RESET, kExt, kBkp, zelk_string_get_cstr(args));
    } else {
        return true;
    }
    // Reached only after a refusal. The caller's command letter makes the example fit the command
    // that was typed.
    printf("Example: tar %s /ext/backup.tar /ext/mydir\r\n", letter);
    print_ret(false);
    return false;
}

// Here the path is the archive to write and the arguments are the folder to read.
void tar_compress(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)pipe;
    if(!paths_allowed("c", path, args)) return;
    const char* archive_path = zelk_string_get_cstr(path);
    const char* folder = zelk_string_get_cstr(args);
    StorageRecord storage;
    // Tested before the archive is opened for writing, so a mistyped folder leaves an existing
    // archive untouched.
    if(!storage_dir_exists(storage.get(), folder)) {
        printf(RED "Error: Destination directory does not exist: %s\r\n" RESET, folder);
        print_ret(false);
        return;
    }
    TarArchive* archive = tar_archive_alloc(storage.get());
    if(!tar_archive_open(archive, archive_path, TarOpenModeWrite)) {
        printf(RED "Error: Failed to open archive for writing\r\n" RESET);
        print_ret(false);
    } else {
        printf("Compressing directory %s to %s\r\n", folder, archive_path);
        // Packing can take long, so the line is pushed out now rather than staying in the output
        // buffer until the end.
        fflush(stdout);
        const uint32_t started = zelk_get_tick();
        // The archive is finalized only when the whole folder went in. A failure in either step
        // gives "RET: 1".
        const bool ok = tar_archive_add_dir(archive, folder, "") && tar_archive_finalize(archive);
        printf("Compression %s in %lu ms \r\n", result_word(ok), (unsigned long)elapsed_ms(started));
        print_ret(ok);
    }
    // Serves both branches, since the archive object exists even when opening the file failed.
    tar_archive_free(archive);
}

// Here the path is the archive to read and the arguments are the folder to fill.
void tar_extract(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)pipe;
    if(!paths_allowed("x", path, args)) return;
    const char* archive_path = zelk_string_get_cstr(path);
    const char* folder = zelk_string_get_cstr(args);
    StorageRecord storage;
    // The folder is made before the archive is opened, so an archive that cannot be read still
    // leaves the new folder behind.
    if(path_recursive_create_dir(storage.get(), folder) != FSE_OK) {
        printf(RED "Error: Failed to create directory: %s\r\n" RESET, folder);
        print_ret(false);
        return;
    }
    TarArchive* archive = tar_archive_alloc(storage.get());
    if(!tar_archive_open(archive, archive_path, TarOpenModeReadAuto)) {
        printf(RED "Error: Failed to open archive for reading\r\n" RESET);
        print_ret(false);
    } else {
        printf("Extracting archive %s to %s\r\n", archive_path, folder);
        fflush(stdout);
        // Taken after the message is flushed, so the time covers the unpacking alone.
        const uint32_t started = zelk_get_tick();
        const bool ok = tar_archive_unpack_to(archive, folder, nullptr);
        printf("Decompression %s in %lu ms \r\n", result_word(ok), (unsigned long)elapsed_ms(started));
        print_ret(ok);
    }
    tar_archive_free(archive);
}

// Both the dispatcher and the usage text read this table, so a new row becomes a command and a
// help line at once.
const StorageCliCommand kTarCommands[] = {
    {"c", "Compress directory to tar archive, <path> is the destination path, <args> is the source directory",
     tar_compress},
    {"x", "Extract files from tar archive, <path> is the tar file path, <args> is the destination directory",
     tar_extract},
};
constexpr size_t kTarCommandCount = sizeof(kTarCommands) / sizeof(kTarCommands[0]);

void print_usage() {
    printf("Usage:\r\n");
    printf("tar <cmd> <path> <args>\r\n");
    printf("The path must start with /bkp or /ext\r\n");
    printf("Cmd list:\r\n");
    storage_cli_print_table(kTarCommands, kTarCommandCount, "\t", "\t\t");
}

}  // namespace

void tar_command(PipeSide* pipe, ZelkString* args, void* context) {
    (void)context;
    // The usage answers a line the dispatcher did not take. The handlers return nothing, so a
    // command that ran and failed shows it only through its own messages and RET line.
    if(!storage_cli_dispatch(kTarCommands, kTarCommandCount, pipe, args)) print_usage();
}
