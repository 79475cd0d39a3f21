// The Wi-Fi adaptive test (see wifi_adaptive_test.h).
#include "wifi_adaptive_test.h"

#include <gui.h>
#include <image.h>
#include <label.h>
#include <network.h>
#include <network_test_assets.h>
#include <wifi.h>

#include <lwip/sockets.h>

#include <zelk/core/check.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Keeps a Wi-Fi link busy with datagrams of fixed content. The application thread builds the
// screen, reads the Wi-Fi state once, stores the addresses and only then starts the worker, so the
// worker can read addresses and buffer without a lock. A short Back travels as an event to the
// event loop, whose handler raises stop_worker and stops the loop. The application then joins the
// worker before it frees anything the worker uses.
#define TAG "WifiAdaptiveTest"

namespace {

constexpr uint32_t kWorkerStack = 4096;
constexpr uint32_t kEventExit = 1;

struct WifiAdaptiveTest {
    ZelkThread* worker_thread;
    ZelkEventLoop* event_loop;
    Gui* gui;
    Label* label;
    // Filled once before the worker starts and only read afterwards; every datagram carries these
    // same bytes.
    uint8_t send_buf[WIFI_ADAPTIVE_TEST_DATAGRAM_SIZE];
    WifiIpv4 local_addr;
    WifiIpv4 remote_addr;
    // Written by the application thread, read before every datagram.
    std::atomic<bool> stop_worker;
    Image* image_front;
};

int32_t worker(void* context) {
    auto* app = static_cast<WifiAdaptiveTest*>(context);
    ZELK_LOG_I(TAG, "Worker started");
    auto* network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
    // Paired with the deinit below, which must run on this same thread; a failed socket reaches it
    // too.
    network_init_current_thread(network);
    const int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    if(fd < 0) {
        ZELK_LOG_E(TAG, "Failed to create socket: %s", strerror(errno));
    } else {
        sockaddr_in to{};
        to.sin_len = sizeof(to);
        to.sin_family = AF_INET;
        // The port goes out in network byte order: 5000 is 0x1388, stored as the bytes 13 88. The
        // address below is copied as it stands, without a swap.
        to.sin_port = lwip_htons(WIFI_ADAPTIVE_TEST_PORT);
        to.sin_addr.s_addr = app->remote_addr.addr;
        // There is no pause between datagrams, so the pace is set by how long lwip_sendto takes.
        // The flag is looked at between sends, and a stop waits for the current send to return.
        while(!app->stop_worker) {
            if(lwip_sendto(fd, app->send_buf, sizeof(app->send_buf), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) <
               0) {
                ZELK_LOG_E(TAG, "UDP tx error: %s", strerror(errno));
                break;
            }
        }
        lwip_close(fd);
    }
    network_deinit_current_thread(network);
    zelk_record_close(RECORD_NETWORK);
    ZELK_LOG_I(TAG, "Worker stopped");
    return 0;
}

// Only signals the event loop; the stop itself is carried out in custom_event.
bool input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<WifiAdaptiveTest*>(context);
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    zelk_event_loop_set_custom_event(app->event_loop, kEventExit);
    return true;
}

void custom_event(uint32_t events, void* context) {
    auto* app = static_cast<WifiAdaptiveTest*>(context);
    if(events & kEventExit) {
        // Raised before the loop stops, because the join that follows the loop would otherwise
        // wait for a worker that keeps sending.
        app->stop_worker = true;
        zelk_event_loop_stop(app->event_loop);
    }
}

}  // namespace

void wifi_adaptive_test_fill(uint8_t* buffer, size_t size) {
    // The period of 255 does not line up with powers of two, so byte 256 holds 1 while byte 0
    // holds 0. The last byte of a datagram, 976, holds 976 - 3 * 255 = 211.
    for(size_t i = 0; i < size; i++) buffer[i] = (uint8_t)(i % 255);
}

int32_t wifi_adaptive_test_app(void*) {
    auto* app = new WifiAdaptiveTest();
    app->event_loop = zelk_event_loop_alloc();
    zelk_event_loop_set_custom_event_callback(app->event_loop, custom_event, app);
    // Only allocated here. It is started further down, once the target address is known, and not
    // at all without a connection.
    app->worker_thread = zelk_thread_alloc_ex("WifiAdaptiveTestWorker", kWorkerStack, worker, app);
    wifi_adaptive_test_fill(app->send_buf, sizeof(app->send_buf));
    app->gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_callback, app);
    app->label = label_alloc(gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), GuiDisplayIdBack));
    label_set_text_align(app->label, TextAlignCenter);
    label_set_text(app->label, "Waiting for Wifi ...");
    widget_set_align(label_get_base(app->label), AlignCenter);
    app->image_front = network_test_front_image_alloc(app->gui);
    gui_unlock(app->gui);

    auto* wifi = static_cast<Wifi*>(zelk_record_open(RECORD_WIFI));
    // The state is read this one time. A connection made later does not start the worker, which is
    // why the text asks for a restart.
    WifiInfo info{};
    const WifiStatus status = wifi_get_info(wifi, &info);
    // The longest address text takes 64 characters and its terminator, with all eight numbers at
    // three digits.
    char text[96];
    bool start = false;
    if(status != WifiStatusOk) {
        snprintf(text, sizeof(text), "Wifi error: %d", (int)status);
    } else if(info.state != WifiStateConnected) {
        snprintf(text, sizeof(text), "Please connect to AP\nand restart the app");
    } else {
        app->local_addr = info.ip_config.ip4.address;
        app->remote_addr = app->local_addr;
        // Only the last number changes, so the target shares the device's first three.
        app->remote_addr.bytes[3] = 50;
        const uint8_t* l = app->local_addr.bytes;
        const uint8_t* r = app->remote_addr.bytes;
        snprintf(text, sizeof(text), "Device address:\n%hhu.%hhu.%hhu.%hhu\n\nTarget address:\n%hhu.%hhu.%hhu.%hhu",
                 l[0], l[1], l[2], l[3], r[0], r[1], r[2], r[3]);
        start = true;
    }
    gui_lock(app->gui);
    label_set_text(app->label, text);
    gui_unlock(app->gui);
    if(start) zelk_thread_start(app->worker_thread);

    zelk_event_loop_run(app->event_loop);

    // A worker that never started is Stopped already, and the join returns.
    zelk_thread_join(app->worker_thread);
    zelk_thread_free(app->worker_thread);
    gui_lock(app->gui);
    // Removed before the event loop is freed, since the callback posts to that loop.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_callback);
    image_free(app->image_front);
    label_free(app->label);
    gui_unlock(app->gui);
    zelk_event_loop_free(app->event_loop);
    delete app;
    zelk_record_close(RECORD_WIFI);
    zelk_record_close(RECORD_GUI);
    return 0;
}
