// Stand-ins for the updater service's session calls, for builds that do not
// link the service yet: weak, so the service's own definitions replace them
// wherever it is linked. The factory reset calls them only with the
// updater's record, which exists only where the service runs.
#include <updater.h>

#include <zelk/core/check.h>

__attribute__((weak)) UpdaterStatus updater_session_start(Updater*) { zelk_crash("no updater service"); }
__attribute__((weak)) void updater_session_stop(Updater*) { zelk_crash("no updater service"); }
__attribute__((weak)) UpdaterStatus updater_installation_prepare(Updater*, const char*, bool) {
    zelk_crash("no updater service");
}
__attribute__((weak)) void updater_installation_apply(Updater*, bool) { zelk_crash("no updater service"); }
