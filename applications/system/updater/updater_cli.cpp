// The command "update": installation from a manifest, a tar file or a URL,
// and the co-processor flasher.
#include "updater_i.h"

#include "sl_updater.h"

#include <zelk_hal_nvm.h>

#include <zelk/core/record.h>

#include <cstdio>
#include <string>

namespace {

// Splits the command line into words and carries out an installation, a co-processor flash or a
// probe. An installation holds one updater session across its steps and carries a single status
// through them, so the first failure skips the rest. Flashing and probing use an SlUpdater of
// their own and try up to three times. Outcomes are only printed; nothing is returned to the
// caller.
constexpr int kFlashAttempts = 3;
constexpr uint32_t kFirmwareInstallSeconds = 15;
constexpr uint32_t kNetworkProcessorInstallSeconds = 30;

// Names 917_probe only when the debug flag is set, the same condition under which the command
// accepts it.
void usage() {
    printf("Usage:\r\n");
    printf("update <917|917_ta%s|install|install_tar|install_web> path\r\n",
           zelk_hal_nvm_is_flag_set(ZelkHalNvmFlagDebug) ? "|917_probe" : "");
}

// Cuts the first word off rest: "install /ext/a" yields "install" and leaves " /ext/a", whose
// leading space the next call skips. An empty result means no words are left. Only spaces separate
// and there is no quoting, so a path cannot contain one.
std::string next_word(std::string& rest) {
    const size_t start = rest.find_first_not_of(' ');
    if(start == std::string::npos) {
        rest.clear();
        return {};
    }
    const size_t end = rest.find(' ', start);
    std::string word = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    return word;
}

enum class InstallFrom { Manifest, Tar, Web };

void install(InstallFrom from, const std::string& path, const std::string& sha256) {
    printf("Installing update bundle from: %s\r\n", path.c_str());
    auto* updater = static_cast<Updater*>(zelk_record_open(RECORD_UPDATER));
    UpdaterStatus status = updater_session_start(updater);
    if(status != UpdaterStatusOk) {
        printf("Update not allowed: %s\r\n", updater_get_status_string(status));
        // No session was obtained, so only the record is given back here.
        zelk_record_close(RECORD_UPDATER);
        return;
    }
    if(from == InstallFrom::Web) {
        // The null path selects the default bundle path, which the verify and unpack steps for a
        // web install also use. Waiting is needed for the real result, since without it the status
        // only says that the message was sent.
        status = updater_download(updater, path.c_str(), nullptr, true);
        if(status != UpdaterStatusOk) {
            printf("Download failed: %s\r\n", updater_get_status_string(status));
        } else if(!sha256.empty()) {
            // A bundle is never unpacked before its known checksum matched.
            status = updater_verify_bundle_sha(updater, nullptr, sha256.c_str(), true);
            if(status != UpdaterStatusOk) printf("Verification failed: %s\r\n", updater_get_status_string(status));
        }
    }
    if(status == UpdaterStatusOk && from != InstallFrom::Manifest) {
        // A tar install unpacks the user's file, a web install the downloaded bundle. A manifest
        // install has nothing to unpack.
        status = updater_unpack(updater, from == InstallFrom::Tar ? path.c_str() : nullptr, nullptr, nullptr, true);
        if(status != UpdaterStatusOk) printf("Update unpack TAR failed: %s\r\n", updater_get_status_string(status));
    }
    if(status == UpdaterStatusOk) {
        // After an unpack into the default staging folder, null selects the manifest inside that
        // folder.
        status = updater_installation_prepare(updater, from == InstallFrom::Manifest ? path.c_str() : nullptr, true);
        if(status != UpdaterStatusOk) printf("Update preparation failed: %s\r\n", updater_get_status_string(status));
    }
    if(status == UpdaterStatusOk) {
        printf("Update preparation successful, rebooting...\r\n");
        // The reset would lose text still sitting in the output buffer.
        fflush(stdout);
        updater_installation_apply(updater, true);
    }
    // Reached after any failed step, and also when the apply call returns because the reset did
    // not happen.
    updater_session_stop(updater);
    zelk_record_close(RECORD_UPDATER);
}

struct FlashProgress {
    // Keeps the waiting message to one per attempt, however often the callback reports that phase.
    bool awaiting_printed;
    bool line_open;  // "Uploading" is on a line of its own without its end yet
};

// Ends the progress line before another line.
void end_progress_line(FlashProgress* progress) {
    if(progress->line_open) printf("\r\n");
    progress->line_open = false;
}

void on_flash_progress(uint8_t phase, uint8_t percentage, void* context) {
    auto* progress = static_cast<FlashProgress*>(context);
    if(phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING) {
        // The carriage return rewrites the same line with each new percentage. As no line end
        // follows, the text must be flushed to show.
        printf("\rUploading: %d%%", percentage);
        progress->line_open = true;
        fflush(stdout);
    } else if(!progress->awaiting_printed) {
        progress->awaiting_printed = true;
        end_progress_line(progress);
        printf("Upload complete. Awaiting installation...\r\n");
        fflush(stdout);
    }
}

void flash(const std::string& path, bool is_stack_image) {
    SlUpdater* flasher = sl_updater_alloc();
    // Lives on this stack frame while the flasher holds its address; the flasher is freed before
    // the function returns.
    FlashProgress progress = {false, false};
    sl_updater_set_progress_callback(flasher, on_flash_progress, &progress);
    bool ok = false;
    for(int attempt = 0; attempt < kFlashAttempts && !ok; attempt++) {
        printf("Update in progress\r\n");
        fflush(stdout);
        // Reset so that a retry announces the end of its own upload again.
        progress.awaiting_printed = false;
        ok = sl_updater_run(flasher, path.c_str(), is_stack_image,
                            is_stack_image ? kNetworkProcessorInstallSeconds : kFirmwareInstallSeconds,
                            (uint8_t)attempt);
        // An attempt may end in the middle of an upload, and the result must not land on the
        // progress line.
        end_progress_line(&progress);
        if(ok) {
            printf("Update succeeded\r\n");
        } else if(attempt + 1 < kFlashAttempts) {
            // Counts from 1 for the reader: a failed attempt 0 prints (1/3), while a failed
            // attempt 2 prints the final message instead.
            printf("Update failed, retrying (%d/%d)\r\n", attempt + 1, kFlashAttempts);
        } else {
            printf("Update failed\r\n");
        }
        fflush(stdout);
    }
    sl_updater_free(flasher);
}

void probe() {
    SlUpdater* flasher = sl_updater_alloc();
    ZelkString* version = zelk_string_alloc();
    bool ok = false;
    for(int attempt = 0; attempt < kFlashAttempts && !ok; attempt++) {
        printf("Probing...\r\n");
        fflush(stdout);
        ok = sl_update_probe(flasher, (uint8_t)attempt, version);
        if(!ok && attempt + 1 < kFlashAttempts)
            printf("Probing failed, retrying (%d/%d)\r\n", attempt + 1, kFlashAttempts);
    }
    if(ok) {
        printf("Success\r\n%s\r\n", zelk_string_get_cstr(version));
    } else {
        printf("Probe failed\r\n");
    }
    zelk_string_free(version);
    sl_updater_free(flasher);
}

}  // namespace

void update_cli_command(PipeSide* pipe, ZelkString* args, void* context) {
    (void)pipe;
    (void)context;
    std::string rest = zelk_string_get_cstr(args);
    const std::string command = next_word(rest);
    const std::string path = next_word(rest);
    const std::string extra = next_word(rest);
    // Handled before the path test because probing takes no path. Without the debug flag the word
    // falls through and ends in the usage text.
    if(command == "917_probe" && zelk_hal_nvm_is_flag_set(ZelkHalNvmFlagDebug)) {
        probe();
        return;
    }
    if(path.empty()) {
        usage();
        return;
    }
    if(command == "install") {
        install(InstallFrom::Manifest, path, {});
    } else if(command == "install_tar") {
        install(InstallFrom::Tar, path, {});
    } else if(command == "install_web") {
        // The third word is the expected checksum and is used by this command only. When it is
        // absent, install gets an empty text and skips the verification step.
        install(InstallFrom::Web, path, extra);
    } else if(command == "917") {
        flash(path, false);
    } else if(command == "917_ta") {
        flash(path, true);
    } else {
        usage();
    }
}
