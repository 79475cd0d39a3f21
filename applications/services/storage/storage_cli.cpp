// The command "storage": file access from the command line over the
// storage client.
#include "storage_cli.h"

#include "storage.h"

#include <power.h>

#include "cli/cli_command.h"
#include "containers/pipe.h"
#include "toolbox/dir_walk.h"
#include "toolbox/md5_calc.h"
#include "toolbox/strint.h"
#include "toolbox/tar/tar_archive.h"

#include <zelk_hal_nvm.h>

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/zelk_string.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

// Turns one shell line into one storage operation and prints the outcome as text. storage_command
// passes the line to storage_cli_dispatch, which splits off the command word and the path, finds
// the row in kStorageCommands and runs its function with whatever text is left. These functions
// call the storage client through a StorageRecord held for their own scope, then print the result
// or an error. Commands that stream data also use the shell's pipe directly, so buffered standard
// output has to be flushed before raw bytes go out or input is awaited. Nothing is remembered
// between two commands.
#define TAG "StorageCli"

namespace {

// The buffers of kReadStep and kWriteBuffer bytes sit on the command thread's stack, so raising
// either costs stack; the one of kChunkPiece bytes comes from the heap.
constexpr size_t kReadStep = 128;
constexpr size_t kWriteBuffer = 512;
constexpr size_t kChunkPiece = 1024;
constexpr size_t kNameLength = 256;
// The byte a terminal sends for Ctrl+C; cmd_write takes it as the end of input and does not store
// it.
constexpr char kEtx = 3;
constexpr uint32_t kRebootDelayMs = 100;

// Declared ahead because the argument readers call it, while its body needs the command table,
// which in turn needs the command functions.
void print_usage();

void print_error(FS_Error error) { printf("Storage error: %s\r\n", storage_error_get_desc(error)); }

// Raw bytes to the pipe, after what standard output still buffers.
void send_raw(PipeSide* pipe, const void* data, size_t size) {
    // Without this flush, text printed earlier, such as the size line of cmd_read, could arrive
    // after the raw bytes that belong behind it.
    fflush(stdout);
    pipe_send(pipe, data, size);
}

const char* cstr(ZelkString* text) { return zelk_string_get_cstr(text); }

// The second path of copy and rename; false (usage printed) when missing.
bool read_new_path(ZelkString* args, ZelkString* new_path) {
    // Reading takes the path off args; an empty quoted path is refused like a missing one.
    if(args_read_probably_quoted_string_and_trim(args, new_path) && !zelk_string_empty(new_path)) return true;
    print_usage();
    return false;
}

// The byte count of read_chunks and write_chunk: the whole word an unsigned
// 32-bit decimal; false (usage printed) otherwise.
bool read_size(ZelkString* args, uint32_t* size) {
    char* end = nullptr;
    // The order of the tests matters: end is looked at only after a successful parse. "512" gives
    // 512, while "512x" leaves end on the x and is refused.
    if(!zelk_string_empty(args) && strint_to_uint32(cstr(args), &end, size, 10) == StrintParseNoError && *end == '\0') {
        return true;
    }
    print_usage();
    return false;
}

void print_entry(const char* name, const FileInfo& info) {
    if(file_info_is_dir(&info)) {
        printf("\t[D] %s\r\n", name);
    } else {
        printf("\t[F] %s %lub\r\n", name, (unsigned long)info.size);
    }
}

// Subcommands --------------------------------------------------------------------------

void cmd_list(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)pipe;
    (void)args;
    // The root is answered right here, without a request to the service: its entries are the fixed
    // volume names.
    if(zelk_string_equal_str(path, "/")) {
        printf("\t[D] bkp\r\n");
        printf("\t[D] ext\r\n");
        return;
    }
    StorageRecord storage;
    File* dir = storage_file_alloc(storage.get());
    if(storage_dir_open(dir, cstr(path))) {
        FileInfo info;
        char name[kNameLength];
        // Tells a folder that opened but gave no entry from one that could not be opened, which
        // prints an error instead.
        bool empty = true;
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            empty = false;
            print_entry(name, info);
        }
        if(empty) printf("\tEmpty\r\n");
    } else {
        print_error(storage_file_get_error(dir));
    }
    // Reached after a refused open too, so the handle is released on both paths, and before the
    // storage record goes out of scope.
    storage_file_free(dir);
}

// Prints what the walk finds below path. The caller keeps storage open for the whole walk; the
// walk and the name string are freed here, also when the open failed.
void tree_of(Storage* storage, const char* path) {
    DirWalk* walk = dir_walk_alloc(storage);
    ZelkString* name = zelk_string_alloc();
    if(dir_walk_open(walk, path)) {
        FileInfo info;
        bool empty = true;
        DirWalkResult result;
        // The last result decides what follows: DirWalkError prints the walk's error even after
        // entries were shown, and another end without an entry prints Empty.
        while((result = dir_walk_read(walk, name, &info)) == DirWalkOK) {
            empty = false;
            print_entry(cstr(name), info);
        }
        if(result == DirWalkError) {
            print_error(dir_walk_get_error(walk));
        } else if(empty) {
            printf("\tEmpty\r\n");
        }
    } else {
        print_error(dir_walk_get_error(walk));
    }
    zelk_string_free(name);
    dir_walk_free(walk);
}

void cmd_tree(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)pipe;
    (void)args;
    StorageRecord storage;
    // The root is not walked itself; each volume gets its own walk, so an error printed for /bkp
    // does not stop the listing of /ext.
    if(zelk_string_equal_str(path, "/")) {
        printf("\t[D] bkp\r\n");
        tree_of(storage.get(), "/bkp");
        printf("\t[D] ext\r\n");
        tree_of(storage.get(), "/ext");
    } else {
        tree_of(storage.get(), cstr(path));
    }
}

void cmd_stat(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)pipe;
    (void)args;
    if(zelk_string_equal_str(path, "/")) {
        printf("Storage\r\n");
        return;
    }
    StorageRecord storage;
    // This compares the exact text: a volume's own name reports its capacity, and other paths get
    // the plain stat below. "/ext/" with its closing slash counts as such another path.
    if(zelk_string_equal_str(path, "/ext") || zelk_string_equal_str(path, "/bkp")) {
        uint64_t total = 0, free = 0;
        bool read_only = false;
        const FS_Error error = storage_common_fs_info(storage.get(), cstr(path), &total, &free, &read_only);
        if(error != FSE_OK) {
            print_error(error);
        } else {
            // Byte counts are cut down to whole KiB, so 1536 bytes show as 1KiB.
            printf("Storage%s, %luKiB total, %luKiB free\r\n", read_only ? ", read-only" : "",
                   (unsigned long)(total / 1024), (unsigned long)(free / 1024));
        }
        return;
    }
    FileInfo info;
    const FS_Error error = storage_common_stat(storage.get(), cstr(path), &info);
    if(error != FSE_OK) {
        print_error(error);
    } else if(file_info_is_dir(&info)) {
        printf("Directory\r\n");
    } else {
        printf("File, size: %lub\r\n", (unsigned long)info.size);
    }
}

void cmd_info(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)pipe;
    (void)args;
    StorageRecord storage;
    SDInfo info;
    const FS_Error error = storage_sd_info(storage.get(), cstr(path), &info);
    if(error != FSE_OK) {
        print_error(error);
        return;
    }
    // Used space is worked out here as total minus free: 1000 KiB with 400 free prints 600.
    printf(
        "Label: %s\r\nType: %s\r\nTotal: %luKiB\r\nFree: %luKiB\r\nUsed: %luKiB\r\nID: %02x%s %s v%i.%i\r\n"
        "SN: %04lx %02i/%i\r\n",
        info.label, sd_api_get_fs_type_text(info.fs_type), (unsigned long)info.kb_total, (unsigned long)info.kb_free,
        (unsigned long)(info.kb_total - info.kb_free), info.manufacturer_id, info.oem_id, info.product_name,
        info.product_revision_major, info.product_revision_minor, (unsigned long)info.product_serial_number,
        info.manufacturing_month, info.manufacturing_year);
}

void cmd_read(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)args;
    StorageRecord storage;
    File* file = storage_file_alloc(storage.get());
    if(storage_file_open(file, cstr(path), FSAM_READ, FSOM_OPEN_EXISTING)) {
        printf("Size: %lu\r\n", (unsigned long)storage_file_size(file));
        uint8_t buffer[kReadStep];
        size_t read;
        // Streams the file in pieces of up to 128 bytes, so memory use does not grow with its
        // size. A read of 0 ends the loop for the end of the file and for a failure alike, which
        // is why the error is looked at afterwards.
        while((read = storage_file_read(file, buffer, sizeof(buffer))) > 0) {
            send_raw(pipe, buffer, read);
            // Once the other side is gone, a long file would otherwise still be read to its end
            // for nobody.
            if(pipe_state(pipe) == PipeStateBroken) break;
        }
        if(storage_file_get_error(file) != FSE_OK) print_error(storage_file_get_error(file));
        printf("\r\n");
    } else {
        print_error(storage_file_get_error(file));
    }
    storage_file_free(file);
}

// Sends the file block by block, each one waiting for a byte of any value from the receiver, which
// sets the pace. With 1000 bytes and a block of 300 the blocks are 300, 300, 300 and 100, each
// after its own "Ready?".
void cmd_read_chunks(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    uint32_t block = 0;
    if(!read_size(args, &block)) return;
    StorageRecord storage;
    File* file = storage_file_alloc(storage.get());
    if(storage_file_open(file, cstr(path), FSAM_READ, FSOM_OPEN_EXISTING)) {
        uint64_t left = storage_file_size(file);
        printf("Size: %" PRIu64 "\r\n", left);
        // A block of 0 is valid input: the size is printed, no buffer is made and the loop is
        // skipped. delete[] on the null pointer below does nothing.
        uint8_t* buffer = block ? new uint8_t[block] : nullptr;
        while(block && left > 0) {
            printf("\r\nReady?\r\n");
            fflush(stdout);
            char any;
            // When the byte does not come, nobody is asking for more, and the transfer stops
            // without an error text.
            if(pipe_receive(pipe, &any, 1) != 1) break;
            // The 64-bit rest is narrowed only when it is smaller than the 32-bit block, so the
            // cast cannot cut anything off.
            const size_t read = storage_file_read(file, buffer, left < block ? (size_t)left : block);
            if(read == 0) {
                print_error(storage_file_get_error(file));
                break;
            }
            send_raw(pipe, buffer, read);
            // Counts what was really read, so a short read leads to another round for the rest.
            left -= read;
        }
        delete[] buffer;
        printf("\r\n");
    } else {
        print_error(storage_file_get_error(file));
    }
    storage_file_free(file);
}

void cmd_write(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)args;
    StorageRecord storage;
    File* file = storage_file_alloc(storage.get());
    if(storage_file_open(file, cstr(path), FSAM_WRITE, FSOM_OPEN_APPEND)) {
        printf("Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r\n");
        fflush(stdout);
        uint8_t buffer[kWriteBuffer];
        size_t used = 0;
        bool failed = false;
        for(;;) {
            char byte;
            // A closed pipe and Ctrl+C end the input in the same way, so text typed before either
            // is still written below.
            const bool ended = pipe_receive(pipe, &byte, 1) != 1 || byte == kEtx;
            if(!ended) {
                putchar(byte);
                fflush(stdout);
                buffer[used++] = (uint8_t)byte;
            }
            // Writes when the buffer is full, or at the end if something is left. 600 typed bytes
            // give one write of 512 and, after Ctrl+C, one of 88. Setting used back to 0 keeps the
            // index above inside the array.
            if((ended && used) || used == sizeof(buffer)) {
                if(storage_file_write(file, buffer, used) != used) {
                    print_error(storage_file_get_error(file));
                    failed = true;
                }
                used = 0;
            }
            // A failed write ends the command at once; going on would echo text that is not being
            // saved.
            if(ended || failed) break;
        }
        printf("\r\n");
    } else {
        print_error(storage_file_get_error(file));
    }
    storage_file_free(file);
}

// Takes raw data: unlike in cmd_write nothing is echoed and no byte value ends the input, so the
// end comes from the announced size or from a receive that falls short. "Ready" tells the sender
// that the file is open.
void cmd_write_chunk(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    uint32_t size = 0;
    if(!read_size(args, &size)) return;
    StorageRecord storage;
    File* file = storage_file_alloc(storage.get());
    if(storage_file_open(file, cstr(path), FSAM_WRITE, FSOM_OPEN_APPEND)) {
        printf("Ready\r\n");
        fflush(stdout);
        uint8_t* buffer = new uint8_t[kChunkPiece];
        uint32_t left = size;
        while(left > 0) {
            // The last piece is cut to the rest, so bytes that follow the block stay in the pipe:
            // 2500 bytes are taken as 1024, 1024 and 452.
            const size_t want = left < kChunkPiece ? left : kChunkPiece;
            const size_t got = pipe_receive(pipe, buffer, want);
            // What arrived is kept even when the sender went away early.
            if(got > 0 && storage_file_write(file, buffer, got) != got) {
                print_error(storage_file_get_error(file));
                break;
            }
            left -= (uint32_t)got;
            // A short receive means the sender stopped. If 1100 of 2500 bytes came, the first
            // round saved 1024 and the second 76; left is then 1400, and size - left reports 1100.
            if(got < want) {
                ZELK_LOG_W(TAG, "write_chunk %s: %" PRIu32 " of %" PRIu32 " bytes received", cstr(path), size - left,
                           size);
                printf("Error: received %" PRIu32 " of %" PRIu32 " bytes\r\n", size - left, size);
                break;
            }
        }
        delete[] buffer;
    } else {
        print_error(storage_file_get_error(file));
    }
    storage_file_free(file);
}

void cmd_md5(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)pipe;
    (void)args;
    StorageRecord storage;
    File* file = storage_file_alloc(storage.get());
    ZelkString* digest = zelk_string_alloc();
    FS_Error error = FSE_OK;
    // The handle is passed unopened together with the path, and the error comes back in its own
    // variable instead of being read from the handle.
    if(md5_string_calc_file(file, cstr(path), digest, &error)) {
        printf("%s\r\n", cstr(digest));
    } else {
        print_error(error);
    }
    zelk_string_free(digest);
    storage_file_free(file);
}

void cmd_copy(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)pipe;
    ZelkString* new_path = zelk_string_alloc();
    if(read_new_path(args, new_path)) {
        // The record is taken only once the arguments have proved valid, so a usage error never
        // involves the service.
        StorageRecord storage;
        const FS_Error error = storage_common_copy(storage.get(), cstr(path), cstr(new_path));
        if(error != FSE_OK) print_error(error);
    }
    zelk_string_free(new_path);
}

void cmd_rename(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)pipe;
    ZelkString* new_path = zelk_string_alloc();
    if(read_new_path(args, new_path)) {
        StorageRecord storage;
        const FS_Error error = storage_common_rename(storage.get(), cstr(path), cstr(new_path));
        if(error != FSE_OK) print_error(error);
    }
    zelk_string_free(new_path);
}

void cmd_remove(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)pipe;
    (void)args;
    StorageRecord storage;
    const FS_Error error = storage_common_remove(storage.get(), cstr(path));
    if(error != FSE_OK) print_error(error);
}

void cmd_mkdir(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)pipe;
    (void)args;
    StorageRecord storage;
    const FS_Error error = storage_common_mkdir(storage.get(), cstr(path));
    if(error != FSE_OK) print_error(error);
}

void cmd_timestamp(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)pipe;
    (void)args;
    StorageRecord storage;
    uint32_t timestamp = 0;
    if(storage_common_timestamp(storage.get(), cstr(path), &timestamp) == FSE_OK) {
        printf("Timestamp %lu\r\n", (unsigned long)timestamp);
    } else {
        printf("Invalid arguments\r\n");
    }
}

// Runs per entry while tar_archive_unpack_to is still working; the flush makes the names show up
// as progress instead of all at the end.
bool print_extracted_entry(const char* name, bool is_directory, void* context) {
    (void)context;
    printf("\t%s %s\r\n", is_directory ? "D" : "F", name);
    fflush(stdout);
    return true;
}

void cmd_extract(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)pipe;
    ZelkString* destination = zelk_string_alloc();
    if(!args_read_probably_quoted_string_and_trim(args, destination) || zelk_string_empty(destination)) {
        print_usage();
        zelk_string_free(destination);
        return;
    }
    StorageRecord storage;
    TarArchive* archive = tar_archive_alloc(storage.get());
    // The archive object exists even when opening fails, so both outcomes run on to the shared
    // frees below.
    if(!tar_archive_open(archive, cstr(path), TarOpenModeReadAuto)) {
        printf("Failed to open archive\r\n");
    } else {
        // Has to be set before unpacking starts, or entries would go by unprinted.
        tar_archive_set_file_callback(archive, print_extracted_entry, nullptr);
        printf("Unpacking to %s\r\n", cstr(destination));
        fflush(stdout);
        const uint32_t started = zelk_get_tick();
        const bool unpacked = tar_archive_unpack_to(archive, cstr(destination), nullptr);
        printf("Decompression %s in %lu ticks \r\n", unpacked ? "success" : "failed",
               (unsigned long)(zelk_get_tick() - started));
    }
    tar_archive_free(archive);
    zelk_string_free(destination);
}

// Asks before a destructive step; true for 'y' or 'Y'.
bool confirmed(PipeSide* pipe) {
    // The question must be visible before the command blocks on its answer.
    fflush(stdout);
    switch(cli_read_confirmation(pipe)) {
    case CliConfirmationYes: return true;
    case CliConfirmationNo: printf("Cancelled.\r\n"); return false;
    // Counts as a refusal, without a message since the pipe is gone.
    case CliConfirmationBroken: return false;
    }
    return false;
}

void cmd_format(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)args;
    printf("Formatting \"%s\", All data will be lost! Are you sure (y/n)?\r\n", cstr(path));
    // Nothing has been touched up to here: a "no" or a broken pipe returns before the storage
    // record is taken.
    if(!confirmed(pipe)) return;
    printf("Formatting, please wait...\r\n");
    fflush(stdout);
    StorageRecord storage;
    const FS_Error error = storage_sd_format(storage.get(), cstr(path));
    if(error == FSE_OK) {
        printf("Patition was successfully formatted.\r\n");
    } else {
        print_error(error);
    }
}

void cmd_mkfs(PipeSide* pipe, ZelkString* path, ZelkString* args) {
    (void)args;
    printf(
        "Creating filesystem on \"%s\". All data will be lost and device will be rebooted! Are you sure "
        "(y/n)?\r\n",
        cstr(path));
    if(!confirmed(pipe)) return;
    printf("Creating filesystem, please wait...\r\n");
    fflush(stdout);
    // Declared outside the inner block so that the result outlives it, while the storage record's
    // scope ends before the reset and the reboot below.
    FS_Error error;
    {
        StorageRecord storage;
        error = storage_sd_make_filesystem(storage.get(), cstr(path));
    }
    // After a failure neither the NVM reset nor the reboot follows, and the shell stays usable.
    if(error != FSE_OK) {
        print_error(error);
        return;
    }
    printf("Filesystem was successfully created.\r\n");
    zelk_hal_nvm_reset();
    printf("Rebooting...\r\n");
    fflush(stdout);
    // Gives the flushed text time to go out before the reboot cuts it off.
    zelk_delay_ms(kRebootDelayMs);
    auto* power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
    power_reboot(power, PowerRebootNormal);
    zelk_record_close(RECORD_POWER);
}

// The order of the rows is the order in the usage text. Lookup takes the first row with an equal
// name, so names have to be unique; a new row needs no change to the count.
const StorageCliCommand kStorageCommands[] = {
    {"write_chunk", "read data from cli and append it to file, <args> should contain how many bytes you want to write",
     cmd_write_chunk},
    {"read_chunks",
     "read data from file and print file size and content to cli, <args> should contain how many bytes you want "
     "to read in block",
     cmd_read_chunks},
    {"list", "list files and dirs", cmd_list},
    {"md5", "md5 hash of the file", cmd_md5},
    {"stat", "info about file or dir", cmd_stat},
    {"info", "get FS info", cmd_info},
    {"tree", "list files and dirs, recursive", cmd_tree},
    {"read", "read text from file and print file size and content to cli", cmd_read},
    {"write", "read text from cli and append it to file, stops by ctrl+c", cmd_write},
    {"copy", "copy file to new file, <args> must contain new path", cmd_copy},
    {"remove", "delete the file or directory", cmd_remove},
    {"rename", "move file to new file, <args> must contain new path", cmd_rename},
    {"mkdir", "creates a new directory", cmd_mkdir},
    {"timestamp", "last modification timestamp", cmd_timestamp},
    {"extract", "extract tar archive to destination", cmd_extract},
    {"format", "format filesystem on specified partition", cmd_format},
    {"mkfs", "create filesystem, path must be \"/\"", cmd_mkfs},
};
constexpr size_t kStorageCommandCount = sizeof(kStorageCommands) / sizeof(kStorageCommands[0]);

void print_usage() {
    printf("Usage:\r\n");
    printf("storage <cmd> <path> <args>\r\n");
    printf("The path must start with /bkp or /ext\r\n");
    printf("Cmd list:\r\n");
    storage_cli_print_table(kStorageCommands, kStorageCommandCount, "\t\t", "\t");
}

}  // namespace

void storage_cli_print_table(const StorageCliCommand* table, size_t count, const char* short_separator,
                             const char* long_separator) {
    for(size_t i = 0; i < count; i++) {
        // With tab stops of eight and the separators from print_usage, "remove" plus two tabs and
        // "timestamp" plus one both bring the help text to the same column.
        printf("\t%s%s - %s\r\n", table[i].command, strlen(table[i].command) <= 8 ? short_separator : long_separator,
               table[i].help);
    }
}

// Each read takes its part off the front of args. For copy "/ext/my a.txt" /ext/b.txt the word is
// copy, the path /ext/my a.txt, and args keeps /ext/b.txt for cmd_copy.
bool storage_cli_dispatch(const StorageCliCommand* table, size_t count, PipeSide* pipe, ZelkString* args) {
    if(!args) return false;
    ZelkString* word = zelk_string_alloc();
    ZelkString* path = zelk_string_alloc();
    const StorageCliCommand* found = nullptr;
    if(args_read_string_and_trim(args, word) && args_read_probably_quoted_string_and_trim(args, path) &&
       !zelk_string_empty(path)) {
        for(size_t i = 0; i < count && !found; i++) {
            if(zelk_string_equal_str(word, table[i].command)) found = &table[i];
        }
    }
    // path is only lent to the command and freed right after, so an impl must not keep it. A
    // command that fails or prints the usage itself still counts as found, which keeps
    // storage_command from printing the usage again.
    if(found) found->impl(pipe, path, args);
    zelk_string_free(path);
    zelk_string_free(word);
    return found != nullptr;
}

void storage_command(PipeSide* pipe, ZelkString* args, void* context) {
    (void)context;
    if(!storage_cli_dispatch(kStorageCommands, kStorageCommandCount, pipe, args)) print_usage();
}
