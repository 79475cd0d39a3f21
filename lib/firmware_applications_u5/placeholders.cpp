// Stand-ins for the table rows whose modules are not built yet. Every row
// that uses them is marked "placeholder" in applications.manifest and listed
// in the README's "not yet" section.
#include "applications.h"

#include <zelk/core/kernel.h>
#include <zelk/core/thread.h>

// A service that is not built: it logs nothing and waits for ever, so that
// the start-up sequence runs as it will with the real service.
int32_t varnock_placeholder_service(void*) {
    for(;;) zelk_delay_tick(0xFFFFFFFEu);
}

// An application or settings entry that is not built: it ends at once.
int32_t varnock_placeholder_app(void*) { return 0; }

// The loader is not built yet, but the start-up hooks must run (network
// start among them). Until the loader exists, this stand-in of its row runs
// each hook of VARNOCK_ON_SYSTEM_START in its own "Hook thread" (stack
// 2048), back to back in table order, as the loader will, and then waits
// for ever like any placeholder service.
int32_t varnock_placeholder_loader(void*) {
    for(size_t i = 0; i < VARNOCK_ON_SYSTEM_START_COUNT; ++i) {
        ZelkThread* thread = zelk_thread_alloc_ex(
            "Hook thread", 2048,
            [](void* context) -> int32_t {
                reinterpret_cast<VarnockInternalOnStartHook>(context)();
                return 0;
            },
            reinterpret_cast<void*>(VARNOCK_ON_SYSTEM_START[i]));
        zelk_thread_set_state_callback(thread, [](ZelkThread* t, ZelkThreadState state, void*) {
            if(state == ZelkThreadStateStopped) zelk_thread_free(t);
        });
        zelk_thread_start(thread);
    }
    return varnock_placeholder_service(nullptr);
}
