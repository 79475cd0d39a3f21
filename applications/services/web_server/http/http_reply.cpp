/*
 * Fixed-body answers end in reply_json(), error messages passing through http_json_escape_append()
 * first. A streamed answer instead queues a head with an empty body, notes where the body starts,
 * appends pieces, and at the end goes back to put the real length into the head. Its calls must
 * run in that order and before the library next sends, because sent bytes leave the front of the
 * buffer and the noted offset would no longer fit.
 */
#include "http_reply.h"

#include <cstdio>
#include <cstring>

namespace {

// Length of the UTF-8 sequence that starts at `text` (at most `left`
// bytes), or 0 when it is not a well-formed one (overlong forms,
// surrogates and values above U+10FFFF included).
size_t utf8_sequence_length(const unsigned char* text, size_t left) {
    const unsigned char lead = text[0];
    size_t length;
    uint32_t min, value;
    if(lead < 0x80) return 1;
    if((lead & 0xE0) == 0xC0) {
        // min is the smallest value that needs this length, which is how overlong forms show: C0
        // AF has the right bit pattern but gives 0x2F, below 0x80, and is refused.
        length = 2, min = 0x80, value = lead & 0x1F;
    } else if((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, value = lead & 0x0F;
    } else if((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, value = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop, so that a sequence cut off by the end of the text is not read past
    // it.
    if(length > left) return 0;
    for(size_t i = 1; i < length; ++i) {
        if((text[i] & 0xC0) != 0x80) return 0;
        // Each further byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
        value = value << 6 | (text[i] & 0x3F);
    }
    if(value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

constexpr char kOkBody[] = "{\"result\":\"OK\"}\n";

void reply_json(struct mg_connection* connection, int status, const char* body, bool close) {
    mg_http_reply(connection, status, close ? HTTP_JSON_HEADERS "Connection: close\r\n" : HTTP_JSON_HEADERS, "%s",
                  body);
    if(close) connection->is_draining = 1;
}

void reply_error(struct mg_connection* connection, int status, const char* message, bool close) {
    ZelkString* body = zelk_string_alloc_set_str("{\"error\":\"");
    http_json_escape_append(body, message, strlen(message));
    zelk_string_cat_str(body, "\"}\n");
    reply_json(connection, status, zelk_string_get_cstr(body), close);
    zelk_string_free(body);
}

}  // namespace

void http_reply_json(struct mg_connection* connection, int status, const char* body) {
    reply_json(connection, status, body, false);
}

void http_reply_ok(struct mg_connection* connection) { reply_json(connection, 200, kOkBody, false); }

void http_reply_error(struct mg_connection* connection, int status, const char* message) {
    reply_error(connection, status, message, false);
}

void http_reply_ok_and_close(struct mg_connection* connection) { reply_json(connection, 200, kOkBody, true); }

void http_reply_error_and_close(struct mg_connection* connection, int status, const char* message) {
    reply_error(connection, status, message, true);
}

void http_json_escape_append(ZelkString* out, const char* text, size_t length) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    for(size_t i = 0; i < length;) {
        const unsigned char c = p[i];
        switch(c) {
        case '"': zelk_string_cat_str(out, "\\\""); break;
        case '\\': zelk_string_cat_str(out, "\\\\"); break;
        case '\n': zelk_string_cat_str(out, "\\n"); break;
        case '\r': zelk_string_cat_str(out, "\\r"); break;
        case '\t': zelk_string_cat_str(out, "\\t"); break;
        default:
            if(c < 0x20) {
                zelk_string_cat_printf(out, "\\u%04x", c);
            } else if(c >= 0x80) {
                const size_t n = utf8_sequence_length(p + i, length - i);
                if(n == 0) {
                    zelk_string_cat_str(out, "\\ufffd");
                    // Only one byte is given up, so the next is judged afresh: E2 82 41 becomes
                    // two replacement characters and then "A", and the letter is not swallowed.
                    ++i;
                } else {
                    for(size_t k = 0; k < n; ++k) zelk_string_push_back(out, (char)p[i + k]);
                    i += n;
                }
                // Skips the ++i below, since both branches have already moved i.
                continue;
            } else {
                zelk_string_push_back(out, (char)c);
            }
        }
        ++i;
    }
}

// The text a"b followed by LF becomes a\"b_ here. Bytes from 0x80 up pass unchanged, without a
// UTF-8 check.
void http_header_quote_append(ZelkString* out, const char* text) {
    for(const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if(*p == '"' || *p == '\\') {
            zelk_string_push_back(out, '\\');
            zelk_string_push_back(out, (char)*p);
        } else if(*p < 0x20 || *p == 0x7F) {
            zelk_string_push_back(out, '_');
        } else {
            zelk_string_push_back(out, (char)*p);
        }
    }
}

HttpReplyStream http_reply_stream_begin(struct mg_connection* connection, int status, const char* headers) {
    // The library's own reply writes the status line, the headers and a
    // blank Content-Length that it fills in; an empty body leaves the send
    // buffer ending right after the head.
    mg_http_reply(connection, status, headers, "%s", "");
    // An offset and not a pointer, because the send buffer may move when later writes make it
    // grow.
    return HttpReplyStream{connection, connection->send.len};
}

void http_reply_stream_write(HttpReplyStream* stream, const char* data, size_t length) {
    mg_send(stream->connection, data, length);
}

void http_reply_stream_end(HttpReplyStream* stream) {
    // "Content-Length: " is followed by ten places and CR LF LF CR: the
    // number goes where the library put its own.
    struct mg_iobuf* send = &stream->connection->send;
    char number[16];
    // With body_start 200 and send->len 1234 this gives "1034" padded to ten characters, written
    // from offset 185. The fixed width overwrites the earlier number without shifting the head,
    // and n leaves the terminating zero out of the copy.
    const int n = snprintf(number, sizeof(number), "%-10lu", (unsigned long)(send->len - stream->body_start));
    memcpy(&send->buf[stream->body_start - 15], number, (size_t)n);
}
