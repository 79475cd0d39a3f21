// The TCP command line: the listener, the client threads and the socket
// operations they hand to the TCP/IP thread.
#include "cli_socket.h"

#include <cli_u5.h>
#include <containers/pipe.h>
#include <http_api_access.h>
#include <network.h>
#include <cli/shell/cli_shell.h>
#include <usb_network.h>

#include "lwip/ip4_addr.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"

#include <zelk/core/check.h>
#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/thread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#define SERVER_TAG "CliSocketServer"
#define TAG "CliSocketClient"

typedef enum : uint32_t {
    CliSocketClientEventTcpTxDone = 1,
    CliSocketClientEventDisconnected = 2,
    CliSocketClientEventShellExit = 4,
    // The first line of a peer that must give the access key has arrived.
    CliSocketClientEventKeyLine = 8,
} CliSocketClientEvent;

namespace {

constexpr uint16_t kPort = 23;
constexpr uint8_t kBacklog = 32;
constexpr size_t kPipeSize = 1024;
constexpr uint32_t kClientStack = 2048;
// A peer that must give the key and stays silent is let go after this.
constexpr uint32_t kKeyWaitMs = 60 * 1000;
// Longer first lines are no key; the rest of such a line is dropped.
constexpr size_t kKeyLineMax = 64;

constexpr const char* kKeyPrompt = "Access key: ";
constexpr const char* kRefusal = "Forbidden\r\n";

// Telnet clients open with option negotiation (IAC commands), which is
// no part of the key line.
typedef enum {
    TelnetText,
    TelnetCommand,     // after IAC
    TelnetOption,      // after IAC WILL, WONT, DO or DONT
    TelnetSub,         // inside IAC SB ... IAC SE
    TelnetSubCommand,  // IAC inside a subnegotiation
} TelnetState;

constexpr uint8_t kTelnetIac = 255, kTelnetSb = 250, kTelnetSe = 240, kTelnetWill = 251;

}  // namespace

struct CliSocketClient {
    struct tcp_pcb* socket;  // NULL once lwIP reported an error or it was closed
    ZelkSemaphore* tcpip_semaphore;
    ZelkSemaphore* tx_semaphore;  // taken while a batch is not acknowledged
    ZelkEventLoop* event_loop;
    PipeSide* own_pipe;
    PipeSide* shell_pipe;
    CliRegistry* main_registry;
    CliShell* shell;
    ZelkEventFlag* event_flag;

    char peer_text[IP4ADDR_STRLEN_MAX];
    uint16_t peer_port;
    uint8_t peer[4];
    uint8_t local[4];

    // TCP/IP thread only. Received bytes wait here, not yet acknowledged to
    // the peer, until the key reader or the pipe takes them; the window
    // bounds how much that can be.
    struct pbuf* held;
    bool reading_key;
    bool to_shell;
    char key_line[kKeyLineMax + 1];
    size_t key_length;
    bool key_too_long;
    bool key_line_ended_by_cr;
    TelnetState telnet;

    // A batch that lwIP did not take, sent before anything else.
    char batch[kPipeSize];
    size_t batch_pending;
    const char* own_text;  // for op_write_text
};

namespace {

// Operations on the TCP/IP thread ---------------------------------------------

typedef void (*TcpipOperation)(CliSocketClient* client);

struct TcpipCall {
    CliSocketClient* client;
    TcpipOperation operation;
};

// Runs `operation` on the TCP/IP thread and waits until it has run.
void on_tcpip(CliSocketClient* client, TcpipOperation operation) {
    TcpipCall call{client, operation};
    auto run = [](void* context) {
        TcpipCall* c = static_cast<TcpipCall*>(context);
        c->operation(c->client);
        zelk_semaphore_release(c->client->tcpip_semaphore);
    };
    // Only an empty message pool refuses; it frees up as others finish.
    while(tcpip_callback(run, &call) != ERR_OK) zelk_delay_tick(1);
    zelk_check(zelk_semaphore_acquire(client->tcpip_semaphore, ZelkWaitForever) == ZelkStatusOk);
}

void raise(CliSocketClient* client, CliSocketClientEvent event) { zelk_event_flag_set(client->event_flag, event); }

// The key reader takes bytes up to the end of the first line.
size_t key_feed(CliSocketClient* client, const uint8_t* data, size_t length) {
    for(size_t i = 0; i < length; ++i) {
        const uint8_t c = data[i];
        switch(client->telnet) {
        case TelnetCommand:
            client->telnet = c == kTelnetSb                       ? TelnetSub
                             : c >= kTelnetWill && c < kTelnetIac ? TelnetOption
                                                                  : TelnetText;
            continue;
        case TelnetOption: client->telnet = TelnetText; continue;
        case TelnetSub: client->telnet = c == kTelnetIac ? TelnetSubCommand : TelnetSub; continue;
        case TelnetSubCommand: client->telnet = c == kTelnetSe ? TelnetText : TelnetSub; continue;
        case TelnetText: break;
        }
        if(c == kTelnetIac) {
            client->telnet = TelnetCommand;
        } else if(c == '\r' || c == '\n') {
            client->reading_key = false;
            client->key_line_ended_by_cr = c == '\r';
            client->key_line[client->key_length] = '\0';
            raise(client, CliSocketClientEventKeyLine);
            return i + 1;
        } else if(client->key_length < kKeyLineMax) {
            client->key_line[client->key_length++] = (char)c;
        } else {
            client->key_too_long = true;
        }
    }
    return length;
}

// Hands held bytes on as far as their reader takes them, and tells lwIP
// how many were taken.
void deliver_held(CliSocketClient* client) {
    size_t taken = 0;
    while(client->held && (client->reading_key || client->to_shell)) {
        const uint8_t* data = static_cast<const uint8_t*>(client->held->payload);
        size_t length = client->held->len;
        size_t used;
        if(client->reading_key) {
            used = key_feed(client, data, length);
        } else {
            // A telnet line end "\r\n" or "\r\0" right behind the key.
            if(client->key_line_ended_by_cr && (data[0] == '\n' || data[0] == '\0')) {
                client->key_line_ended_by_cr = false;
                client->held = pbuf_free_header(client->held, 1);
                ++taken;
                continue;
            }
            client->key_line_ended_by_cr = false;
            used = std::min({length, pipe_spaces_available(client->own_pipe), kPipeSize});
            if(used > 0) used = pipe_send(client->own_pipe, data, used);
        }
        if(used == 0) break;
        client->held = pbuf_free_header(client->held, (u16_t)used);
        taken += used;
    }
    for(; client->socket && taken > 0;) {
        const u16_t step = (u16_t)std::min<size_t>(taken, 0xFFFF);
        tcp_recved(client->socket, step);
        taken -= step;
    }
}

void op_deliver_held(CliSocketClient* client) { deliver_held(client); }

void op_start_key(CliSocketClient* client) {
    client->reading_key = true;
    deliver_held(client);
}

void op_start_shell(CliSocketClient* client) {
    client->to_shell = true;
    deliver_held(client);
}

err_t on_tcp_recv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t err) {
    CliSocketClient* client = static_cast<CliSocketClient*>(arg);
    if(p == nullptr) {
        raise(client, CliSocketClientEventDisconnected);
        return ERR_OK;
    }
    if(err != ERR_OK) {
        pbuf_free(p);
        return err;
    }
    if(client->held) {
        pbuf_cat(client->held, p);
    } else {
        client->held = p;
    }
    deliver_held(client);
    return ERR_OK;
}

err_t on_tcp_sent(void* arg, struct tcp_pcb*, u16_t) {
    raise(static_cast<CliSocketClient*>(arg), CliSocketClientEventTcpTxDone);
    return ERR_OK;
}

void on_tcp_error(void* arg, err_t) {
    CliSocketClient* client = static_cast<CliSocketClient*>(arg);
    client->socket = nullptr;  // lwIP has freed it
    raise(client, CliSocketClientEventDisconnected);
}

bool socket_ready(CliSocketClient* client) {
    if(!client->socket) {
        ZELK_LOG_E(TAG, "Socket is null, not copying sh->cl");
        return false;
    }
    if(client->socket->state != ESTABLISHED) {
        ZELK_LOG_E(TAG, "%s:%d not established: %d", client->peer_text, client->peer_port, (int)client->socket->state);
        return false;
    }
    return true;
}

// Writes the pending batch; false when lwIP cannot take it now (it stays
// pending and goes out after the next acknowledgement).
bool write_batch(CliSocketClient* client, bool more) {
    const err_t err = tcp_write(client->socket, client->batch, (u16_t)client->batch_pending,
                                TCP_WRITE_FLAG_COPY | (more ? TCP_WRITE_FLAG_MORE : 0));
    if(err != ERR_OK) {
        ZELK_LOG_E(TAG, "tcp_write error: %d", (int)err);
        return false;
    }
    client->batch_pending = 0;
    if(const err_t out = tcp_output(client->socket); out != ERR_OK) ZELK_LOG_E(TAG, "tcp_output error: %d", (int)out);
    return true;
}

// Shell to socket: one batch, no larger than the free send buffer, while
// no other is unacknowledged.
void op_copy_to_socket(CliSocketClient* client) {
    if(!socket_ready(client)) return;
    const size_t waiting = pipe_bytes_available(client->own_pipe);
    const size_t space = std::min<size_t>(tcp_sndbuf(client->socket), 65535);
    const size_t batch = client->batch_pending ? client->batch_pending : std::min({space, waiting, kPipeSize});
    if(batch == 0 || batch > space) return;
    if(zelk_semaphore_acquire(client->tx_semaphore, 0) != ZelkStatusOk) return;
    if(!client->batch_pending) client->batch_pending = pipe_receive(client->own_pipe, client->batch, batch);
    if(!write_batch(client, waiting > batch)) zelk_semaphore_release(client->tx_semaphore);
}

// Text of our own (the key prompt, a refusal) straight to the socket.
void op_write_text(CliSocketClient* client) {
    if(!client->socket || client->socket->state != ESTABLISHED) return;
    if(tcp_write(client->socket, client->own_text, (u16_t)strlen(client->own_text), TCP_WRITE_FLAG_COPY) == ERR_OK) {
        tcp_output(client->socket);
    }
}

// The shell's last output still in the pipe goes out with the close.
void flush_pipe(CliSocketClient* client) {
    if(!client->socket || client->socket->state != ESTABLISHED) return;
    if(client->batch_pending) write_batch(client, false);
    while(!client->batch_pending && pipe_bytes_available(client->own_pipe) > 0) {
        const size_t batch =
            std::min({(size_t)tcp_sndbuf(client->socket), pipe_bytes_available(client->own_pipe), kPipeSize});
        if(batch == 0) break;
        client->batch_pending = pipe_receive(client->own_pipe, client->batch, batch);
        if(!write_batch(client, false)) break;
    }
}

void op_close(CliSocketClient* client) {
    if(client->socket) {
        flush_pipe(client);
        tcp_arg(client->socket, nullptr);
        tcp_recv(client->socket, nullptr);
        tcp_sent(client->socket, nullptr);
        tcp_err(client->socket, nullptr);
        if(const err_t err = tcp_close(client->socket); err != ERR_OK) {
            ZELK_LOG_W(TAG, "tcp_close failed with err %d, aborting", (int)err);
            tcp_abort(client->socket);
        }
        client->socket = nullptr;
    }
    if(client->held) {
        pbuf_free(client->held);
        client->held = nullptr;
    }
}

// Client thread -------------------------------------------------------------

void stop_watching_pipe(CliSocketClient* client) {
    pipe_set_data_arrived_callback(client->own_pipe, nullptr, (ZelkEventLoopEvent)0);
    pipe_set_space_freed_callback(client->own_pipe, nullptr, (ZelkEventLoopEvent)0);
    pipe_set_broken_callback(client->own_pipe, nullptr, (ZelkEventLoopEvent)0);
}

void on_event(void*, void* context) {
    CliSocketClient* client = static_cast<CliSocketClient*>(context);
    const uint32_t events = zelk_event_flag_get(client->event_flag);
    zelk_event_flag_clear(client->event_flag, events);
    if(events & (CliSocketClientEventDisconnected | CliSocketClientEventShellExit)) {
        stop_watching_pipe(client);
        zelk_event_loop_stop(client->event_loop);
        return;
    }
    if(events & CliSocketClientEventTcpTxDone) {
        // Acknowledgements of our own texts come too, with no batch out.
        if(zelk_semaphore_get_count(client->tx_semaphore) == 0) zelk_semaphore_release(client->tx_semaphore);
        on_tcpip(client, op_copy_to_socket);
    }
}

void on_shell_output(PipeSide*, void* context) { on_tcpip(static_cast<CliSocketClient*>(context), op_copy_to_socket); }

void on_pipe_room(PipeSide*, void* context) { on_tcpip(static_cast<CliSocketClient*>(context), op_deliver_held); }

void on_shell_exit(PipeSide*, void* context) {
    raise(static_cast<CliSocketClient*>(context), CliSocketClientEventShellExit);
}

void write_own_text(CliSocketClient* client, const char* text) {
    client->own_text = text;
    on_tcpip(client, op_write_text);
}

// Whether the peer may have a shell; asks for the key first where the
// access rule wants one.
bool admit_peer(CliSocketClient* client) {
    UsbNetwork* usb_network = static_cast<UsbNetwork*>(zelk_record_open(RECORD_USB_NETWORK));
    const bool local = api_access_peer_is_local(usb_network, client->peer, client->local);
    zelk_record_close(RECORD_USB_NETWORK);
    if(local) return true;

    ApiAccess* access = static_cast<ApiAccess*>(zelk_record_open(RECORD_API_ACCESS));
    bool admitted = false;
    switch(api_access_verdict_for_mode(api_access_get_mode(access), false)) {
    case ApiAccessVerdictAllowed: admitted = true; break;
    case ApiAccessVerdictRefused: break;
    case ApiAccessVerdictKeyRequired: {
        write_own_text(client, kKeyPrompt);
        on_tcpip(client, op_start_key);
        const uint32_t events =
            zelk_event_flag_wait(client->event_flag, CliSocketClientEventKeyLine | CliSocketClientEventDisconnected,
                                 ZelkFlagWaitAny | ZelkFlagNoClear, zelk_ms_to_ticks(kKeyWaitMs));
        if(!(events & ZelkFlagError) && (events & CliSocketClientEventKeyLine) &&
           !(events & CliSocketClientEventDisconnected)) {
            zelk_event_flag_clear(client->event_flag, CliSocketClientEventKeyLine);
            admitted = !client->key_too_long && api_access_key_matches(access, client->key_line, client->key_length);
        }
        memset(client->key_line, 0, sizeof(client->key_line));
        break;
    }
    }
    zelk_record_close(RECORD_API_ACCESS);
    if(!admitted) {
        ZELK_LOG_I(TAG, "Refused %s:%d", client->peer_text, client->peer_port);
        write_own_text(client, kRefusal);
    }
    return admitted;
}

int32_t client_thread(void* context) {
    CliSocketClient* client = static_cast<CliSocketClient*>(context);
    client->event_loop = zelk_event_loop_alloc();
    zelk_event_loop_subscribe_event_flag(client->event_loop, client->event_flag,
                                         (ZelkEventLoopEvent)(ZelkEventLoopEventIn | ZelkEventLoopEventFlagEdge),
                                         on_event, client);
    PipeSideBundle pipe = pipe_alloc(kPipeSize, 1);
    client->own_pipe = pipe.alices_side;
    client->shell_pipe = pipe.bobs_side;
    pipe_attach_to_event_loop(client->own_pipe, client->event_loop);
    pipe_set_callback_context(client->own_pipe, client);
    pipe_set_data_arrived_callback(client->own_pipe, on_shell_output, ZelkEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(client->own_pipe, on_pipe_room, ZelkEventLoopEventFlagEdge);
    pipe_set_broken_callback(client->own_pipe, on_shell_exit, (ZelkEventLoopEvent)0);

    if(admit_peer(client)) {
        client->main_registry = static_cast<CliRegistry*>(zelk_record_open(RECORD_CLI));
        client->shell = cli_shell_alloc(cli_main_motd, nullptr, client->shell_pipe, client->main_registry, nullptr);
        cli_shell_free_pipe_on_exit(client->shell);
        cli_shell_start(client->shell);
        on_tcpip(client, op_start_shell);

        ZELK_LOG_D(TAG, "Started for %s:%d", client->peer_text, client->peer_port);
        zelk_event_loop_run(client->event_loop);
    } else {
        pipe_free(client->shell_pipe);
    }
    client->shell_pipe = nullptr;
    const bool connected = client->socket != nullptr;
    ZELK_LOG_D(TAG, "Stopped for %s:%d", connected ? client->peer_text : "NULL", connected ? client->peer_port : 0);

    on_tcpip(client, op_close);
    stop_watching_pipe(client);
    pipe_detach_from_event_loop(client->own_pipe);
    pipe_free(client->own_pipe);
    if(client->shell) {
        cli_shell_join(client->shell);
        cli_shell_free(client->shell);
        zelk_record_close(RECORD_CLI);
    }
    zelk_event_loop_unsubscribe(client->event_loop, client->event_flag);
    zelk_semaphore_free(client->tcpip_semaphore);
    zelk_semaphore_free(client->tx_semaphore);
    zelk_event_flag_free(client->event_flag);
    zelk_event_loop_free(client->event_loop);
    delete client;
    return 0;
}

// Listener (TCP/IP thread) ----------------------------------------------------

err_t on_accept(void*, struct tcp_pcb* socket, err_t err) {
    if(err != ERR_OK || socket == nullptr) {
        ZELK_LOG_E(SERVER_TAG, "Error accepting connection: %d", (int)err);
        return ERR_VAL;
    }
    char peer[IP4ADDR_STRLEN_MAX];
    ip4addr_ntoa_r(ip_2_ip4(&socket->remote_ip), peer, sizeof(peer));
    ZELK_LOG_I(SERVER_TAG, "Accepted %s:%d", peer, socket->remote_port);
    cli_socket_client_start(socket);
    return ERR_OK;
}

void listen_on_tcpip(void* context) {
    struct tcp_pcb* pcb = tcp_new();
    zelk_check(pcb);
    zelk_check(tcp_bind(pcb, IP_ADDR_ANY, kPort) == ERR_OK);
    struct tcp_pcb* listener = tcp_listen_with_backlog(pcb, kBacklog);
    zelk_check(listener);
    tcp_accept(listener, on_accept);
    zelk_semaphore_release(static_cast<ZelkSemaphore*>(context));
}

}  // namespace

void cli_socket_client_start(struct tcp_pcb* socket) {
    CliSocketClient* client = new CliSocketClient{};
    client->socket = socket;
    client->tcpip_semaphore = zelk_semaphore_alloc(1, 0);
    client->tx_semaphore = zelk_semaphore_alloc(1, 1);
    client->event_flag = zelk_event_flag_alloc();
    ip4addr_ntoa_r(ip_2_ip4(&socket->remote_ip), client->peer_text, sizeof(client->peer_text));
    client->peer_port = socket->remote_port;
    memcpy(client->peer, &ip_2_ip4(&socket->remote_ip)->addr, 4);
    memcpy(client->local, &ip_2_ip4(&socket->local_ip)->addr, 4);
    // The callbacks go on now, on this (the TCP/IP) thread, so that nothing
    // the peer sends before the client thread runs is lost: it is held.
    tcp_arg(socket, client);
    tcp_recv(socket, on_tcp_recv);
    tcp_sent(socket, on_tcp_sent);
    tcp_err(socket, on_tcp_error);

    ZelkThread* thread = zelk_thread_alloc_ex("CliSocketClient", kClientStack, client_thread, client);
    zelk_thread_set_state_callback(thread, [](ZelkThread* t, ZelkThreadState state, void*) {
        if(state == ZelkThreadStateStopped) zelk_thread_free(t);
    });
    zelk_thread_start(thread);
}

void cli_socket_on_system_start(void) {
    zelk_record_open(RECORD_NETWORK);
    ZelkSemaphore* done = zelk_semaphore_alloc(1, 0);
    while(tcpip_callback(listen_on_tcpip, done) != ERR_OK) zelk_delay_tick(1);
    zelk_check(zelk_semaphore_acquire(done, ZelkWaitForever) == ZelkStatusOk);
    zelk_semaphore_free(done);
    ZELK_LOG_I(SERVER_TAG, "Started");
}
