// The service entry: the loader over the start-up tables, the record, the
// start-up hooks and the autorun application, then the loop.
#include "loader_i.h"

#include <zelk/core/record.h>

int32_t loader_srv(void* context) {
    (void)context;
    const LoaderAppTable tables[kLoaderAppTableCount] = {
        {VARNOCK_SETTINGS_APPS, VARNOCK_SETTINGS_APPS_COUNT},
        {VARNOCK_SYSTEM_APPS, VARNOCK_SYSTEM_APPS_COUNT},
        {VARNOCK_DEBUG_APPS, VARNOCK_DEBUG_APPS_COUNT},
        {VARNOCK_APPS, VARNOCK_APPS_COUNT},
    };
    Loader* loader = loader_alloc(tables);
    zelk_record_create(RECORD_LOADER, loader);
    loader_run_start_hooks(VARNOCK_ON_SYSTEM_START, VARNOCK_ON_SYSTEM_START_COUNT);
    loader_start_autorun(loader, VARNOCK_AUTORUN_APP_NAME);
    for(;;) zelk_event_loop_run(loader->event_loop);
    return 0;
}
