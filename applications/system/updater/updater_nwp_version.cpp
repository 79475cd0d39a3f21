// The radio-stack decision: the co-processor's running firmware version, read
// from its command line, against the version bytes of the bundle's image.
#include "updater_i.h"

#include "rps_version.h"

#include <cli_intercom.h>
#include <pipe.h>
#include <sl_rps.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/thread.h>

#define TAG "Updater"

namespace {

constexpr size_t kPipeSize = 128;
constexpr size_t kReadChunk = 64;
constexpr uint32_t kCliThreadStackSize = 2048;

int32_t nwp_version_cli_thread(void* context) {
    auto* side = static_cast<PipeSide*>(context);
    cli_command_sl_cli_send_command_get_response(side, "device_info");
    pipe_free(side);  // the reader sees the end of the answer
    return 0;
}

// Reads the pipe one byte at a time; false once it is closed and empty.
bool read_char(PipeSide* pipe, char* c) { return pipe_receive(pipe, c, 1) == 1; }

bool skip_past(PipeSide* pipe, const char* marker) {
    size_t matched = 0;
    char c;
    while(marker[matched] != '\0') {
        if(!read_char(pipe, &c)) return false;
        if(c == marker[matched]) {
            matched++;
        } else {
            matched = (c == marker[0]) ? 1 : 0;
        }
    }
    return true;
}

// The version after "sl_nwp_firmware" and ": " up to the line's end.
bool read_running_version(ZelkString* version) {
    PipeSideBundle bundle = pipe_alloc(kPipeSize, 1);
    ZelkThread* thread =
        zelk_thread_alloc_ex("updater_nwp_version_cli", kCliThreadStackSize, nwp_version_cli_thread, bundle.bobs_side);
    zelk_thread_start(thread);
    PipeSide* pipe = bundle.alices_side;
    zelk_string_reset(version);
    if(skip_past(pipe, "sl_nwp_firmware") && skip_past(pipe, ": ")) {
        char c;
        while(zelk_string_size(version) < kReadChunk && read_char(pipe, &c) && c != '\r' && c != '\n') {
            zelk_string_push_back(version, c);
        }
    }
    char drop;
    while(read_char(pipe, &drop)) {
    }
    zelk_thread_join(thread);
    zelk_thread_free(thread);
    pipe_free(pipe);
    return !zelk_string_empty(version);
}

}  // namespace

bool updater_nwp_session_is_current_version(const char* rps_path) {
    zelk_check(rps_path);
    ZelkString* running = zelk_string_alloc();
    bool must_flash = true;
    if(read_running_version(running)) {
        StorageRecord storage;
        File* file = storage_file_alloc(storage.get());
        UpdaterRpsFwVersion fw;
        UpdaterRpsExtFwVersion ext;
        if(storage_file_open(file, rps_path, FSAM_READ, FSOM_OPEN_EXISTING) &&
           updater_rps_read_version(file, &fw, &ext)) {
            // major, minor, patch, build, security, rom_id, chip_id, customer_id
            const SlRpsNwpVersion version = {fw.major,    fw.minor,   ext.patch,   fw.build,
                                             fw.security, ext.rom_id, ext.chip_id, ext.customer_id};
            ZelkString* image = zelk_string_alloc();
            sl_rps_format_nwp_version(image, &version);
            must_flash = !zelk_string_equal(image, running);
            ZELK_LOG_D(TAG, "Radio stack running %s, bundle %s", zelk_string_get_cstr(running),
                       zelk_string_get_cstr(image));
            zelk_string_free(image);
        }
        storage_file_free(file);
    }
    zelk_string_free(running);
    return must_flash;
}
