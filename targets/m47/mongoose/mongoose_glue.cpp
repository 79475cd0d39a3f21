#include "mongoose_glue.h"

#include <zelk_hal_rtc.h>

#include "lwip/api.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
// Declared without C linkage in its header.
extern "C" {
#include "lwip/priv/sockets_priv.h"
}

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct LevelLook {
    const char* color;
    const char* letter;
};

// The library's levels 1 (error) to 4 (verbose), in the firmware log's colours.
LevelLook level_look(int level) {
    switch(level) {
    case 1: return {"\033[0;31m", "E"};
    case 2: return {"\033[0;32m", "I"};
    case 3: return {"\033[0;34m", "D"};
    case 4: return {"\033[0;35m", "T"};
    default: return {"\033[0m", " "};
    }
}

// The library writes a line as a prefix call and a message call. The prefix
// waits here, per thread, so that the whole line goes out in one write and
// lines of two threads never interleave.
struct PendingLine {
    std::array<char, 160> text;
    size_t length;
};
thread_local PendingLine s_pending = {};

}  // namespace

extern "C" {

uint64_t mg_millis(void) { return zelk_get_tick(); }

bool mg_random(void* buffer, size_t length) {
    if(length > 0) zelk_hal_random_fill_buf(static_cast<uint8_t*>(buffer), (uint32_t)length);
    return true;
}

void mg_log_prefix(int level, const char*, int line, const char* function) {
    const LevelLook look = level_look(level);
    int n = snprintf(s_pending.text.data(), s_pending.text.size(), "%lu %s[%s][%s] \033[0m%s:%u ",
                     (unsigned long)zelk_get_tick(), look.color, look.letter, MONGOOSE_LOG_TAG,
                     function ? function : "", (unsigned)line);
    s_pending.length = n < 0 ? 0 : std::min((size_t)n, s_pending.text.size() - 1);
}

void mg_log(const char* format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    size_t n = mg_vsnprintf(message, sizeof(message) - 2, format, &args);
    va_end(args);
    if(n > sizeof(message) - 3) n = sizeof(message) - 3;
    message[n++] = '\r';
    message[n++] = '\n';
    char line[sizeof(message) + sizeof(s_pending.text)];
    memcpy(line, s_pending.text.data(), s_pending.length);
    memcpy(line + s_pending.length, message, n);
    zelk_log_tx(reinterpret_cast<const uint8_t*>(line), s_pending.length + n);
    s_pending.length = 0;
}

}  // extern "C"

void mg_glue_tcp_set_reclaimable(struct mg_connection* connection, bool reclaimable) {
    // Only the owning thread closes the socket, so it stays valid here.
    struct lwip_sock* sock = lwip_socket_dbg_get_socket((int)(size_t)connection->fd);
    if(sock == nullptr || sock->conn == nullptr || NETCONNTYPE_GROUP(netconn_type(sock->conn)) != NETCONN_TCP) return;
    LOCK_TCPIP_CORE();
    if(sock->conn->pcb.tcp != nullptr) tcp_setprio(sock->conn->pcb.tcp, reclaimable ? TCP_PRIO_MIN : TCP_PRIO_NORMAL);
    UNLOCK_TCPIP_CORE();
}

bool mg_glue_tls_init_with_ca_bundle(struct mg_connection* connection, const char* ca_path, struct mg_str host) {
    mg_str ca = mg_file_read(http_fs_get(), ca_path);
    if(ca.buf == nullptr || ca.len == 0) {
        free(ca.buf);
        return false;
    }
    mg_tls_opts options{};
    options.ca = ca;
    options.name = host;
    mg_tls_init(connection, &options);
    free(ca.buf);
    return true;
}
