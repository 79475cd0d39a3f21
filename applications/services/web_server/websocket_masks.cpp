#include "websocket_masks.h"

#include <zelk/core/log.h>

#define TAG "WebSrv"

namespace {

// The library's frame reader, as the upgrade installed it.
mg_event_handler_t s_frame_reader = nullptr;

// Whether every frame that has begun in `data` carries the mask bit; the
// bit is in a frame's second byte, so a frame is judged once that is in.
bool frames_masked(const uint8_t* data, size_t length) {
    size_t at = 0;
    while(length - at >= 2) {
        if((data[at + 1] & 0x80) == 0) return false;
        const size_t short_length = data[at + 1] & 0x7F;
        size_t header = 2 + 4, payload = short_length;
        if(short_length == 126) {
            if(length - at < 4) return true;
            header += 2;
            payload = (size_t)data[at + 2] << 8 | data[at + 3];
        } else if(short_length == 127) {
            if(length - at < 10) return true;
            header += 8;
            payload = 0;
            for(int i = 0; i < 8; ++i) payload = payload << 8 | data[at + 2 + i];
        }
        if(payload > length || length - at < header + payload) return true;  // the rest is still on its way
        at += header + payload;
    }
    return true;
}

void read_masked_frames(struct mg_connection* connection, int event, void* event_data) {
    if(event == MG_EV_READ && !connection->is_draining) {
        // Fragments already read wait in front, unmasked, up to the offset
        // the reader keeps.
        const size_t offset = (size_t)connection->pfn_data;
        if(offset <= connection->recv.len &&
           !frames_masked(connection->recv.buf + offset, connection->recv.len - offset)) {
            ZELK_LOG_W(TAG, "Unmasked WebSocket frame: connection %lu closed", connection->id);
            static const char kProtocolError[] = {'\x03', '\xea'};  // status 1002
            mg_ws_send(connection, kProtocolError, sizeof(kProtocolError), WEBSOCKET_OP_CLOSE);
            connection->recv.len = 0;
            connection->is_draining = 1;
            return;
        }
    }
    s_frame_reader(connection, event, event_data);
}

}  // namespace

void http_websocket_require_masks(struct mg_connection* connection) {
    if(connection->pfn == read_masked_frames) return;
    s_frame_reader = connection->pfn;
    connection->pfn = read_masked_frames;
}
