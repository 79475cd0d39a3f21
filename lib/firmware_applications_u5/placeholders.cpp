// Stand-ins for the table rows whose modules are not built yet. Every row
// that uses them is marked "placeholder" in applications.manifest and listed
// in the README's "not yet" section.
#include "applications.h"

#include <zelk/core/event_loop.h>
#include <zelk/core/kernel.h>

// A service that is not built: it logs nothing and waits for ever, so that
// the start-up sequence runs as it will with the real service.
int32_t varnock_placeholder_service(void*) {
    for(;;) zelk_delay_tick(0xFFFFFFFEu);
}

// An application or settings entry that is not built: it shows nothing and
// runs until the loader sends it ZelkSignalExit (the loop's own signal
// callback stops the loop), so that it can be started, switched and stopped
// like the real one.
int32_t varnock_placeholder_app(void*) {
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    zelk_event_loop_run(loop);
    zelk_event_loop_free(loop);
    return 0;
}
