// "HTTPS Test": fetches the configured URL (HTTPS_TEST_URL, a build
// setting) once through the HTTP library over TLS, trusting the authorities
// of the card's certificate bundle, and logs the handshake and the whole
// answer. Everything runs on the application's thread inside the library's
// poll loop.
#include <mongoose_glue.h>
#include <network.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <atomic>

#define TAG "HttpsTest"

namespace {

constexpr const char* kUrl = HTTPS_TEST_URL;
constexpr const char* kCaBundle = MG_GLUE_CA_BUNDLE_PATH;
constexpr int kPollMs = 1000;

struct HttpTestApp {
    Network* network;
    mg_mgr mgr;
    // The poll loop ends once it is set (also by the loader's exit signal).
    std::atomic<bool> done;
};

void handler(mg_connection* c, int ev, void* ev_data) {
    auto* app = static_cast<HttpTestApp*>(c->fn_data);
    switch(ev) {
    case MG_EV_CONNECT: {
        const mg_str host = mg_url_host(kUrl);
        if(mg_url_is_ssl(kUrl) && !mg_glue_tls_init_with_ca_bundle(c, kCaBundle, host)) {
            ZELK_LOG_E(TAG, "Failed to read CA bundle from %s", kCaBundle);
            c->is_draining = 1;
            app->done = true;
            return;
        }
        mg_printf(c, "GET %s HTTP/1.0\r\nHost: %.*s\r\n\r\n", mg_url_uri(kUrl), (int)host.len, host.buf);
        break;
    }
    case MG_EV_TLS_HS: ZELK_LOG_I(TAG, "TLS handshake successful"); break;
    case MG_EV_HTTP_MSG: {
        const auto* message = static_cast<const mg_http_message*>(ev_data);
        ZELK_LOG_I(TAG, "Data received: %.*s", (int)message->message.len, message->message.buf);
        c->is_draining = 1;
        app->done = true;
        break;
    }
    case MG_EV_ERROR:
        ZELK_LOG_E(TAG, "Error occurred: %s", static_cast<const char*>(ev_data));
        app->done = true;
        break;
    case MG_EV_CLOSE:
        // A peer that closes without an answer or an error would otherwise
        // leave the poll loop running for ever.
        if(!app->done) {
            ZELK_LOG_E(TAG, "Error occurred: %s", "connection closed without an answer");
            app->done = true;
        }
        break;
    default: break;
    }
}

bool on_signal(uint32_t signal, void*, void* context) {
    if(signal != ZelkSignalExit) return false;
    static_cast<HttpTestApp*>(context)->done = true;
    return true;
}

}  // namespace

int32_t https_test_app(void*) {
    auto* app = new HttpTestApp();
    zelk_thread_set_signal_callback(zelk_thread_get_current(), on_signal, app);
    app->network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
    network_init_current_thread(app->network);
    mg_mgr_init(&app->mgr);
    if(mg_http_connect(&app->mgr, kUrl, handler, app) == nullptr) {
        ZELK_LOG_E(TAG, "Error occurred: %s", "cannot connect to the URL");
        app->done = true;
    }
    while(!app->done) mg_mgr_poll(&app->mgr, kPollMs);
    mg_mgr_free(&app->mgr);
    network_deinit_current_thread(app->network);
    zelk_record_close(RECORD_NETWORK);
    zelk_thread_set_signal_callback(zelk_thread_get_current(), nullptr, nullptr);
    delete app;
    return 0;
}
