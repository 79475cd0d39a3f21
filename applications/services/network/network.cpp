#include "network.h"

#include "lwip/sockets.h"
#include "lwip/tcpip.h"

#include <zelk/core/check.h>
#include <zelk/core/record.h>
#include <zelk/core/semaphore.h>

namespace {

// Runs on the TCP/IP thread once the stack is up.
void tcpip_started(void* context) { zelk_semaphore_release(static_cast<ZelkSemaphore*>(context)); }

}  // namespace

void network_on_system_start(void) {
    ZelkSemaphore* started = zelk_semaphore_alloc(1, 0);
    tcpip_init(tcpip_started, started);
    zelk_check(zelk_semaphore_acquire(started, ZelkWaitForever) == ZelkStatusOk);
    zelk_semaphore_free(started);
    zelk_record_create(RECORD_NETWORK, nullptr);
}

void network_init_current_thread(Network*) { lwip_socket_thread_init(); }

void network_deinit_current_thread(Network*) { lwip_socket_thread_cleanup(); }
