// The command "loader": open an application through the desktop, or kill
// the running one through the loader.
#include <loader.h>

#include "cli/cli_command.h"
#include "desktop.h"

#include <zelk/core/record.h>
#include <zelk/core/zelk_string.h>

#include <cstdio>

namespace {

void loader_cli_print_usage() {
    printf("Usage:\r\n");
    printf("loader <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    printf("\topen <Application Name:string>\t - Open application by name\r\n");
    printf("\tkill\t - Kill the current application\r\n");
}

// Takes the name off the front of args and passes the rest on as one string: "Clock a b" opens
// Clock with the arguments "a b".
void loader_cli_open(ZelkString* args) {
    ZelkString* name = zelk_string_alloc();
    if(!args_read_probably_quoted_string_and_trim(args, name)) {
        printf("No application provided\r\n");
    } else {
        zelk_string_trim(args, " \n\r\t");
        // Points into the buffer of args, so args must stay unchanged until the desktop call has
        // returned. Nothing left after the trim becomes null rather than an empty string.
        const char* app_args = zelk_string_empty(args) ? nullptr : zelk_string_get_cstr(args);
        auto* desktop = static_cast<Desktop*>(zelk_record_open(RECORD_DESKTOP));
        if(!desktop_replace_current_app(desktop, zelk_string_get_cstr(name), app_args)) {
            printf("Failed to launch %s", zelk_string_get_cstr(name));
        }
        zelk_record_close(RECORD_DESKTOP);
    }
    zelk_string_free(name);
}

// Waits for the loader's reply, so it must run on a thread other than the loader's own.
void loader_cli_kill() {
    auto* loader = static_cast<Loader*>(zelk_record_open(RECORD_LOADER));
    switch(loader_stop(loader)) {
    // Ok means that the application took the exit signal; the loader replies without waiting for
    // its thread to end.
    case LoaderStatusOk: printf("App stopped successfully\r\n"); break;
    case LoaderStatusErrorAppNotRunning: printf("No app running\r\n"); break;
    case LoaderStatusErrorNoSignalHandler: printf("Failed to stop: update app to support signals\r\n"); break;
    default: printf("Failed to stop: unexpected loader status"); break;
    }
    zelk_record_close(RECORD_LOADER);
}

}  // namespace

void loader_cli_command(PipeSide* pipe, ZelkString* args, void* context) {
    (void)pipe;
    (void)context;
    ZelkString* command = zelk_string_alloc();
    // Reading the command word removes it from args, which leaves loader_cli_open with just the
    // name and its arguments. A missing or unknown word prints the usage.
    if(!args_read_string_and_trim(args, command)) {
        loader_cli_print_usage();
    } else if(zelk_string_equal_str(command, "open")) {
        loader_cli_open(args);
    } else if(zelk_string_equal_str(command, "kill")) {
        loader_cli_kill();
    } else {
        loader_cli_print_usage();
    }
    zelk_string_free(command);
}
