// Stand-ins for the table rows whose modules are not built yet. Every row
// that uses them is marked "placeholder" in applications.manifest and listed
// in the README's "not yet" section.
#include "applications.h"

#include <zelk/core/kernel.h>

// A service that is not built: it logs nothing and waits for ever, so that
// the start-up sequence runs as it will with the real service.
int32_t varnock_placeholder_service(void*) {
    for(;;) zelk_delay_tick(0xFFFFFFFEu);
}

// An application or settings entry that is not built: it ends at once.
int32_t varnock_placeholder_app(void*) { return 0; }
