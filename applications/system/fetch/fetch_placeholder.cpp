// Stand-ins until the client, loader and command are written: every call
// fails or does nothing.
#include "fetch_client.h"
#include "fetch_command.h"
#include "fetch_file_save.h"
#include "fetch_loader.h"

// Gives the client, file writer, loader and command functions fixed answers without reading an
// argument or keeping any state: allocators return null, and runs, writes and commits return
// false. Several names are also defined in fetch_file_save.cpp and fetch_loader.cpp, so one
// program cannot link those together with these.
FetchClient* fetch_client_alloc(void) { return nullptr; }
void fetch_client_free(FetchClient*) {}
void fetch_client_set_context(FetchClient*, void*) {}
void fetch_client_set_callback_raw_data(FetchClient*, FetchClientRawDataCallback) {}
void fetch_client_set_callback_header(FetchClient*, FetchClientHeaderCallback) {}
void fetch_client_set_callback_error(FetchClient*, FetchClientErrorCallback) {}
void fetch_client_set_callback_status(FetchClient*, FetchClientStatusCallback) {}
void fetch_client_run(FetchClient*, const char*) {}
void fetch_client_forced_done(FetchClient*) {}
// True, so a loop that waits for the client to finish ends at once.
bool fetch_client_is_processing_done(FetchClient*) { return true; }
// Refuses even a path under "/ext", in step with the null writer below.
bool fetch_file_save_path_allowed(const char*) { return false; }
FetchFileSave* fetch_file_save_alloc(const char*) { return nullptr; }
bool fetch_file_save_write(FetchFileSave*, const uint8_t*, size_t) { return false; }
bool fetch_file_save_commit(FetchFileSave*) { return false; }
void fetch_file_save_remove(FetchFileSave*) {}
void fetch_file_save_free(FetchFileSave*) {}
FetchLoader* fetch_loader_alloc(void) { return nullptr; }
void fetch_loader_free(FetchLoader*) {}
void fetch_loader_set_status_callback(FetchLoader*, FetchLoaderStatusCallback, void*) {}
void fetch_loader_set_state_callback(FetchLoader*, FetchLoaderStateCallback, void*) {}
void fetch_loader_set_done_callback(FetchLoader*, FetchLoaderDoneCallback, void*) {}
// False tells the caller that no download began, so no done callback follows.
bool fetch_loader_run(FetchLoader*, const char*, const char*) { return false; }
void fetch_loader_forced_done(FetchLoader*) {}
void fetch_command(PipeSide*, ZelkString*, void*) {}
