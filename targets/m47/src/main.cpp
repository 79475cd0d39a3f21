// The firmware's entry point.
//
// Not yet: the start-up sequence (hardware init, the thread "Init", the
// service tables) is built with the start-up work; until then main brings
// the runtime up, says so on the log port and stops.
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

#include <kernel/host.h>

namespace {
void console(const uint8_t* data, size_t size, void*) { kern_console_write(data, size); }
}  // namespace

int main() {
    zelk_log_init();
    zelk_log_add_handler({console, nullptr});
    ZELK_LOG_W("Main", "Start-up is not built yet: no services run in this build");
    return 0;
}
