/*
 * Logs the firmware's version and boot mode, then turns each row of the service table into a
 * started thread, walking the table once in index order.
 */
#include "varnock.h"

#include <applications.h>
#include <version/version.h>
#include <zelk/core/log.h>
#include <zelk/core/thread.h>
#include <zelk_hal_nvm.h>

#define TAG "Varnock"

void varnock_init_services() {
    ZELK_LOG_I("SvcStartup", "Starting %d services", (int)VARNOCK_SERVICES_COUNT);
    for(size_t i = 0; i < VARNOCK_SERVICES_COUNT; ++i) {
        const VarnockInternalApplication& row = VARNOCK_SERVICES[i];
        ZELK_LOG_D("SvcStartup", "Starting service %s", row.name);
        ZelkThread* thread = zelk_thread_alloc_service(row.name, (uint32_t)row.stack_size, row.app, nullptr);
        // The app id is set before the start, so the new thread does not run without it.
        zelk_thread_set_appid(thread, row.appid);
        zelk_thread_start(thread);
    }
}

void varnock_init() {
    const Version* v = version_get();
    // The dirty flag only adds a suffix after the git hash and number; otherwise that place stays
    // empty.
    ZELK_LOG_I(TAG, "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
               "Firmware", version_get_version(v), version_get_builddate(v), version_get_githash(v),
               version_get_gitbranchnum(v), version_get_dirty_flag(v) ? " (dirty)" : "", version_get_gitbranch(v));
    ZELK_LOG_I(TAG, "Boot mode %d", (int)zelk_hal_nvm_get_boot_mode());
    varnock_init_services();
    ZELK_LOG_I(TAG, "Startup complete");
}
