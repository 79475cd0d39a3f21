/*
 * Serves canvas drawing and key input. A draw request is parsed in full into an element array
 * before the canvas is touched; http_api_canvas_open then finds the running canvas or has the
 * desktop start one, and the elements are sent to it. A delete reaches the canvas only if the
 * loader names it as the running application. Keys arrive as single POST requests or over a
 * WebSocket, whose context keeps the pressed state of each key, so that repeated values do nothing
 * and closing releases what is still held.
 */
#include "http_api_canvas.h"

#include "http_api_request.h"
#include "http_reply.h"
#include "http_api.h"
#include "http_api_json.h"
#include "http_api_paths.h"
#include "http_api_service.h"

#include <desktop.h>
#include <loader.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#define TAG "HttpCanvas"
#define INPUT_TAG "HttpInput"

// clang-format off
const HttpInputKey http_input_keys[kHttpInputKeyCount] = {
    {"up", InputKeyDown},     {"down", InputKeyUp},      {"ok", InputKeyOk},   {"back", InputKeyBack},
    {"start", InputKeyStart}, {"kivo", InputKeyKivo},    {"custom", InputKeyCustom},
    {"off", InputKeyOff},     {"apps", InputKeyApps},    {"settings", InputKeySettings},
};
// clang-format on

namespace {

// Query values longer than these count as absent.
constexpr size_t kDeleteAppIdMax = 63;
// The longest key name, "settings", has 8 characters, so each name fits.
constexpr size_t kInputKeyMax = 9;
// The running application whose draws the device refuses, and the canvas's
// own table name.
constexpr const char* kBusyAppName = "Kivo";
constexpr const char* kCanvasAppName = "Canvas";
constexpr uint32_t kCanvasPollMs = 10;

// Parsing -----------------------------------------------------------------------------

enum class Member { Absent, Present, Wrong };

// Tells a missing member from one of the wrong type, which the library's number getter reports
// alike.
bool has_member(struct mg_str object, const char* path) { return mg_json_get(object, path, nullptr) >= 0; }

// A string member: Present with `*out` (free it), Absent, or Wrong when the
// member is not a string. The text is decoded by cJSON, which turns "\u"
// escapes into UTF-8 (surrogate pairs included) as the fonts expect; the
// library's own unescape writes code points below 256 as single bytes.
Member string_member(struct mg_str object, const char* path, char** out) {
    *out = nullptr;
    if(!has_member(object, path)) return Member::Absent;
    const struct mg_str token = mg_json_get_tok(object, path);
    if(token.len < 2 || token.buf[0] != '"') return Member::Wrong;
    cJSON* value = http_api_json_parse(token.buf, token.len);
    // Copied because the text goes away with the cJSON value. A failed parse or copy leaves `*out`
    // null and comes back as Wrong.
    if(cJSON_IsString(value) && value->valuestring) *out = strdup(value->valuestring);
    cJSON_Delete(value);
    return *out ? Member::Present : Member::Wrong;
}

Member number_member(struct mg_str object, const char* path, double* out) {
    if(!has_member(object, path)) return Member::Absent;
    return mg_json_get_num(object, path, out) ? Member::Present : Member::Wrong;
}

// A whole decimal 64-bit number, optionally negative.
bool parse_int64(const char* text, int64_t* value) {
    if(text == nullptr || *text == '\0') return false;
    // strtoll on its own would take leading blanks and a plus sign; the digit check refuses " 5",
    // "+5" and a lone "-".
    const char* digits = *text == '-' ? text + 1 : text;
    if(*digits < '0' || *digits > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long number = strtoll(text, &end, 10);
    // errno catches overflow, such as 9223372036854775808; the end check catches trailing text,
    // such as "12x".
    if(errno != 0 || *end != '\0') return false;
    *value = number;
    return true;
}

// Saturates, then drops the fraction: 40000 gives 32767 and -3.7 gives -3. The limits are tested
// before the cast because converting a double that is out of range is undefined.
int16_t clamp_int16(double value) {
    if(value < INT16_MIN) return INT16_MIN;
    if(value > INT16_MAX) return INT16_MAX;
    return (int16_t)value;
}

uint32_t clamp_uint32(double value) {
    // Written as a negation so that a NaN gives 0 as well, like zero and negatives.
    if(!(value > 0)) return 0;
    if(value > (double)UINT32_MAX) return UINT32_MAX;
    return (uint32_t)value;
}

// The index of `text` in `names`, or -1.
template <size_t N>
int index_of(const char* const (&names)[N], const char* text) {
    for(size_t i = 0; i < N; ++i) {
        // Null entries mark values that no text can select.
        if(names[i] && strcmp(names[i], text) == 0) return (int)i;
    }
    return -1;
}

// Position is the Align value. Entry 0 has no name and is what an element without "align" gets;
// the assert below checks the count, not the order.
constexpr const char* kAlignNames[] = {nullptr,      "top_left",     "top_mid",  "top_right", "bottom_left",
                                       "bottom_mid", "bottom_right", "mid_left", "mid_right", "center"};
static_assert(sizeof(kAlignNames) / sizeof(kAlignNames[0]) == AlignMax);

// Indexed by GuiFont.
// clang-format off
constexpr const char* font_names[GuiFontMax] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, "small", "medium_condensed", "medium", "big",
    nullptr, nullptr, nullptr, nullptr,
};
// clang-format on

// A colour member: white when absent.
bool color_member(struct mg_str object, Color* color) {
    char* text = nullptr;
    const Member member = string_member(object, "$.color", &text);
    bool parsed = true;
    if(member == Member::Absent) {
        *color = Color{255, 255, 255, 255};
    } else {
        parsed = member == Member::Present && color_parse_hexa_string(text, color);
    }
    free(text);
    return parsed;
}

bool parse_text(struct mg_str object, CanvasElement* element) {
    char* text = nullptr;
    char* font = nullptr;
    bool parsed = string_member(object, "$.text", &text) == Member::Present &&
                  string_member(object, "$.font", &font) == Member::Present;
    int font_index = parsed ? index_of(font_names, font) : -1;
    parsed = parsed && font_index >= 0;
    if(parsed) {
        // The element holds this copy from here on, even if a later member fails; draw clears the
        // array in both outcomes.
        element->text.text_str = strdup(text);
        element->text.font = (GuiFont)font_index;
    }
    free(text);
    free(font);
    parsed = parsed && color_member(object, &element->text.color);
    double number = 0;
    if(parsed) {
        switch(number_member(object, "$.width", &number)) {
        case Member::Absent: element->text.width = 0; break;
        case Member::Present:
            // A given width must be at least 1, so 0 stands for no width given. A width of 40000
            // is stored as 32767.
            parsed = number >= 1;
            element->text.width = number > INT16_MAX ? INT16_MAX : (size_t)number;
            break;
        case Member::Wrong: parsed = false; break;
        }
    }
    if(parsed) {
        switch(number_member(object, "$.scroll_rate", &number)) {
        case Member::Absent: element->text.scroll_rate_cpm = 0; break;
        case Member::Present:
            parsed = number >= 0;
            element->text.scroll_rate_cpm = clamp_uint32(number);
            break;
        case Member::Wrong: parsed = false; break;
        }
    }
    return parsed;
}

// Exactly one of "path" and "builtin_image" may be present; both, neither or one that is not a
// string fails.
bool parse_image(struct mg_str object, const char* app_id, CanvasElement* element) {
    char* path = nullptr;
    char* builtin = nullptr;
    const Member has_path = string_member(object, "$.path", &path);
    const Member has_builtin = string_member(object, "$.builtin_image", &builtin);
    bool parsed = false;
    if(has_path == Member::Present && has_builtin == Member::Absent) {
        if(!http_api_path_has_parent_segment(path)) {
            // With app_id "demo", the path "a/b.bin" becomes demo/a/b.bin under the assets folder.
            // Parent segments are refused above, as they would lead out of the application's
            // folder.
            element->image.file_path = zelk_string_alloc_printf("%s/%s/%s", kHttpApiAssetsFolder, app_id, path);
            parsed = true;
        }
    } else if(has_builtin == Member::Present && has_path == Member::Absent) {
        // The text before the first slash is the application, that after the last is the image,
        // and anything between is dropped: "clock/x/sun" gives
        // /ext/apps_assets/clock/images/sun.bin. A name with no slash is refused.
        const char* first = strchr(builtin, '/');
        const char* last = strrchr(builtin, '/');
        if(first && !http_api_path_has_parent_segment(builtin)) {
            element->image.file_path = zelk_string_alloc_printf("/ext/apps_assets/%.*s/images/%s.bin",
                                                                (int)(first - builtin), builtin, last + 1);
            parsed = true;
        }
    }
    free(path);
    free(builtin);
    return parsed;
}

bool parse_countdown(struct mg_str object, CanvasElement* element) {
    char* timestamp = nullptr;
    char* direction = nullptr;
    char* hours = nullptr;
    // The timestamp is taken from a string and keeps all 64 bits; a number member is read as a
    // double, exact only up to 2^53. The chain stops at the first failure, and pointers not
    // reached stay null, which free accepts.
    bool parsed = string_member(object, "$.timestamp", &timestamp) == Member::Present &&
                  parse_int64(timestamp, &element->countdown.timestamp) &&
                  string_member(object, "$.direction", &direction) == Member::Present &&
                  string_member(object, "$.show_hours", &hours) == Member::Present;
    if(parsed) {
        // Texts outside the two of each give the first.
        element->countdown.direction =
            strcmp(direction, "time_since") == 0 ? CountdownDirectionTimeSince : CountdownDirectionTimeLeft;
        element->countdown.hours =
            strcmp(hours, "when_non_zero") == 0 ? CountdownShowHourWhenNonZero : CountdownShowHourAlways;
    }
    free(timestamp);
    free(direction);
    free(hours);
    return parsed && color_member(object, &element->countdown.color);
}

struct ElementParser {
    const char* type;
    CanvasElementType value;
};
constexpr ElementParser element_parsers[] = {
    {"text", CanvasElementTypeText},
    {"image", CanvasElementTypeImage},
    {"countdown", CanvasElementTypeCountdown},
};

// Fills one element and stops at the first bad member, leaving the earlier ones set. string_member
// resets `text` on each call, so the variable can be reused after a free.
bool parse_element(struct mg_str object, const char* app_id, CanvasElement* element) {
    if(object.len == 0 || object.buf[0] != '{') return false;
    char* text = nullptr;
    if(string_member(object, "$.id", &text) != Member::Present) return false;
    element->id = strdup(text);
    free(text);

    double number = 0;
    switch(number_member(object, "$.timeout", &number)) {
    case Member::Absent: element->timeout = 0; break;
    case Member::Present: element->timeout = clamp_uint32(number); break;  // negative: none
    case Member::Wrong: return false;
    }
    switch(string_member(object, "$.display_until", &text)) {
    case Member::Absent: element->display_until = 0; break;
    case Member::Present: {
        const bool parsed = parse_int64(text, &element->display_until);
        free(text);
        if(!parsed) return false;
        break;
    }
    case Member::Wrong: return false;
    }
    // The two limits exclude each other: timeout 5 with display_until "1700000000" is refused,
    // while a display_until of "0" or below passes.
    if(element->timeout != 0 && element->display_until >= 1) return false;

    // Each path is paired with its field by index. Missing coordinates become 0, fractions are cut
    // and values beyond int16 are clamped.
    int16_t* coordinates[] = {&element->x, &element->y};
    const char* coordinate_paths[] = {"$.x", "$.y"};
    for(size_t i = 0; i < 2; ++i) {
        switch(number_member(object, coordinate_paths[i], &number)) {
        case Member::Absent: *coordinates[i] = 0; break;
        case Member::Present: *coordinates[i] = clamp_int16(number); break;
        case Member::Wrong: return false;
        }
    }

    Member member = string_member(object, "$.align", &text);
    // Index 0 stands for an absent member, -1 for an unknown name. The lookup has to run before
    // `text` is freed.
    int index = member == Member::Present ? index_of(kAlignNames, text) : 0;
    free(text);
    if(member == Member::Wrong || index < 0) return false;
    element->align = (Align)index;

    member = string_member(object, "$.display", &text);
    // Front is the default; a text other than "front" or "back" fails rather than falling back to
    // it.
    element->display = GuiDisplayIdFront;
    bool known = member == Member::Absent;
    if(member == Member::Present) {
        if(strcmp(text, "front") == 0) {
            known = true;
        } else if(strcmp(text, "back") == 0) {
            element->display = GuiDisplayIdBack, known = true;
        }
    }
    free(text);
    if(!known) return false;

    if(string_member(object, "$.type", &text) != Member::Present) return false;
    const ElementParser* parser = nullptr;
    for(const ElementParser& row : element_parsers) {
        if(strcmp(row.type, text) == 0) parser = &row;
    }
    free(text);
    if(!parser) return false;
    element->type = parser->value;
    switch(parser->value) {
    case CanvasElementTypeText: return parse_text(object, element);
    case CanvasElementTypeImage: return parse_image(object, app_id, element);
    case CanvasElementTypeCountdown: return parse_countdown(object, element);
    }
    return false;
}

// Drawing -----------------------------------------------------------------------------

// Waits, with a bound, for the canvas application to publish its record.
CanvasApp* wait_for_canvas() {
    // Milliseconds to ticks, multiplied first so that a tick frequency below 1000 Hz is not
    // rounded down to zero.
    const uint32_t ticks = kHttpApiCanvasStartWaitMs * zelk_kernel_get_tick_frequency() / 1000;
    const uint32_t start = zelk_get_tick();
    for(;;) {
        // Tried before the deadline test, so there is a last look after the final delay. Success
        // leaves the record open for the caller.
        if(void* canvas = zelk_record_try_open(RECORD_CANVAS)) return static_cast<CanvasApp*>(canvas);
        // The unsigned difference stays right when the tick counter wraps: from 4294967290 to 4 is
        // 10 ticks.
        if(zelk_get_tick() - start >= ticks) return nullptr;
        zelk_delay_tick(kCanvasPollMs);
    }
}

}  // namespace

// With Running, `*canvas` is an open record that the caller must close; with Busy or Failed it is
// null.
HttpCanvasStart http_api_canvas_open(CanvasApp** canvas) {
    *canvas = static_cast<CanvasApp*>(zelk_record_try_open(RECORD_CANVAS));
    if(*canvas) return HttpCanvasStart::Running;
    {
        Service<Loader> loader(RECORD_LOADER);
        if(!loader.get()) return HttpCanvasStart::Failed;
        ZelkString* name = zelk_string_alloc();
        const bool busy = loader_get_application_name(loader.get(), name) && zelk_string_equal_str(name, kBusyAppName);
        zelk_string_free(name);
        if(busy) return HttpCanvasStart::Busy;
    }
    {
        Service<Desktop> desktop(RECORD_DESKTOP);
        // Success here is not yet a running canvas: its record may appear later, hence the wait
        // below.
        if(!desktop.get() || !desktop_replace_current_app(desktop.get(), "canvas", "")) {
            ZELK_LOG_W(TAG, "The desktop did not take the canvas start");
            return HttpCanvasStart::Failed;
        }
    }
    *canvas = wait_for_canvas();
    if(*canvas) return HttpCanvasStart::Running;
    ZELK_LOG_W(TAG, "The canvas did not start within %lu ms", (unsigned long)kHttpApiCanvasStartWaitMs);
    return HttpCanvasStart::Failed;
}

namespace {

// Waits, with a bound, until an ending canvas has taken its record away.
void wait_for_canvas_end() {
    const uint32_t ticks = kHttpApiCanvasStartWaitMs * zelk_kernel_get_tick_frequency() / 1000;
    const uint32_t start = zelk_get_tick();
    while(zelk_record_exists(RECORD_CANVAS) && zelk_get_tick() - start < ticks) zelk_delay_tick(kCanvasPollMs);
}

// Parsing comes first, so a malformed body neither starts the canvas nor replaces the running
// application.
bool draw(struct mg_connection* connection, struct mg_http_message* message) {
    ZelkString* app_id = zelk_string_alloc();
    CanvasElementsArray_t elements;
    canvas_elements_init(&elements);
    if(!http_api_draw_parse(message->body.buf, message->body.len, app_id, &elements)) {
        canvas_elements_clear(&elements);
        zelk_string_free(app_id);
        return http_reply_bad_request(connection);
    }
    int status = 400;
    // A canvas that is ending refuses what it is sent; the request then
    // goes to the next one the desktop starts.
    for(int attempt = 0; attempt < 2; ++attempt) {
        CanvasApp* canvas = nullptr;
        const HttpCanvasStart start = http_api_canvas_open(&canvas);
        if(start == HttpCanvasStart::Busy) {
            status = 423;
            break;
        }
        if(start == HttpCanvasStart::Failed) {
            status = 503;
            break;
        }
        const bool shown = canvas_show_elements(canvas, zelk_string_get_cstr(app_id), elements);
        // Asked while the record is still open, as `canvas` must not be used after the close. A
        // refusal from a canvas that is not ending stays 400 and is not retried.
        const bool stopping = !shown && canvas_is_stopping(canvas);
        zelk_record_close(RECORD_CANVAS);
        status = shown ? 200 : 400;
        if(!stopping) break;
        ZELK_LOG_D(TAG, "The canvas was ending, drawing on a new one");
        // Stands if the second canvas is ending too. Waiting for the record to vanish keeps the
        // next attempt from opening the same canvas again.
        status = 503;
        wait_for_canvas_end();
    }
    canvas_elements_clear(&elements);
    zelk_string_free(app_id);
    switch(status) {
    case 200: http_reply_ok(connection); break;
    case 423: http_reply_error(connection, 423, "Loader is busy with another app"); break;
    case 503: http_reply_error(connection, 503, "Failed to load app"); break;
    default: http_reply_bad_request(connection); break;
    }
    return true;
}

// Replies OK whether or not there was something to clear: no running canvas and a refusal by the
// canvas both end in the same answer.
bool clear(struct mg_connection* connection, struct mg_http_message* message) {
    ZelkString* app_id = zelk_string_alloc();
    const bool has_app_id = http_api_query_get(message, "app_id", kDeleteAppIdMax, app_id);
    bool canvas_runs = false;
    {
        Service<Loader> loader(RECORD_LOADER);
        ZelkString* name = zelk_string_alloc();
        // A published record alone is not enough; the loader must also name the canvas as the
        // running application.
        canvas_runs = loader.get() && loader_get_application_name(loader.get(), name) &&
                      zelk_string_equal_str(name, kCanvasAppName);
        zelk_string_free(name);
    }
    if(canvas_runs) {
        if(auto* canvas = static_cast<CanvasApp*>(zelk_record_try_open(RECORD_CANVAS))) {
            // Null stands for a request with no usable app_id, which includes one over 63
            // characters.
            if(!canvas_delete_elements(canvas, has_app_id ? zelk_string_get_cstr(app_id) : nullptr)) {
                ZELK_LOG_W(TAG, "Clear refused: another client owns the canvas");
            }
            zelk_record_close(RECORD_CANVAS);
        }
    }
    zelk_string_free(app_id);
    http_reply_ok(connection);
    return true;
}

// Input -------------------------------------------------------------------------------

struct InputKeyState {
    // `pressed` records what has been sent to the input service through this state, not the
    // position of a physical key.
    struct {
        InputKey key;
        bool pressed;
    } keys[kHttpInputKeyCount];
};

// Valid on input sockets alone, where http_api_input_callback has stored this type as the context.
InputKeyState* state_of(struct mg_connection* connection) {
    return static_cast<InputKeyState*>(http_connection_context(connection)->context);
}

bool press_one(struct mg_connection* connection, struct mg_http_message* message) {
    ZelkString* name = zelk_string_alloc();
    const HttpInputKey* row = nullptr;
    if(http_api_query_get(message, "key", kInputKeyMax, name))
        row = http_api_input_key_find(zelk_string_get_cstr(name));
    zelk_string_free(name);
    if(!row) return http_reply_bad_request(connection);
    Service<Input> input(RECORD_INPUT);
    if(!input.get()) return http_reply_unavailable(connection);
    input_key_toggle(input.get(), row->key);
    http_reply_ok(connection);
    return true;
}

void socket_message(struct mg_connection* connection, struct mg_ws_message* message) {
    // Pings, pongs and the close are the library's own business.
    const uint8_t opcode = message->flags & 0x0F;
    if(opcode != WEBSOCKET_OP_TEXT && opcode != WEBSOCKET_OP_BINARY) return;
    int root_length = 0;
    if(mg_json_get(message->data, "$", &root_length) < 0 || root_length == 0) {
        ZELK_LOG_W(INPUT_TAG, "Frame is not JSON, closing");
        connection->is_draining = 1;
        return;
    }
    InputKeyState* state = state_of(connection);
    Service<Input> input(RECORD_INPUT);
    if(!input.get()) return;
    for(size_t i = 0; i < kHttpInputKeyCount; ++i) {
        char path[16];
        snprintf(path, sizeof(path), "$.%s", http_input_keys[i].name);
        // -1 stands for a missing key or a value that is no number, and leaves the key as it is.
        // With {"ok":1} sent twice, the first presses and the second does nothing; {"ok":0} then
        // releases it.
        const long value = mg_json_get_long(message->data, path, -1);
        if(value == 1 && !state->keys[i].pressed) {
            input_key_press(input.get(), state->keys[i].key);
            state->keys[i].pressed = true;
        } else if(value == 0 && state->keys[i].pressed) {
            input_key_release(input.get(), state->keys[i].key);
            state->keys[i].pressed = false;
        }
    }
}

void socket_close(struct mg_connection* connection) {
    ConnectionContext* context = http_connection_context(connection);
    InputKeyState* state = static_cast<InputKeyState*>(context->context);
    if(state) {
        // Keys still down would stay pressed with no socket left to release them, so they are let
        // go here. The flags are cleared even when the input service is missing.
        Service<Input> input(RECORD_INPUT);
        for(auto& key : state->keys) {
            if(key.pressed && input.get()) input_key_release(input.get(), key.key);
            key.pressed = false;
        }
    }
    *context = ConnectionContext{};
    ZELK_LOG_I(INPUT_TAG, "WS close");
}

}  // namespace

// `app_id` is filled before the whole body has been checked, so a false result can leave it set
// and `elements` partly filled.
bool http_api_draw_parse(const char* body, size_t length, ZelkString* app_id, CanvasElementsArray_t* elements) {
    const struct mg_str json = mg_str_n(body, length);
    char* id = nullptr;
    if(string_member(json, "$.app_id", &id) != Member::Present) return false;
    zelk_string_set_str(app_id, id);
    // The application's name names its asset folder: it stays a single
    // name, inside "/ext/assets".
    const bool safe_id = !http_api_path_has_parent_segment(id);
    free(id);
    if(!safe_id) return false;
    const struct mg_str array = mg_json_get_tok(json, "$.elements");
    if(array.len <= 1 || array.buf[0] != '[') return false;
    struct mg_str key, value;
    size_t offset = 0;
    // mg_json_next returns the offset of the following item and 0 at the end. The element is added
    // before it is parsed, so a failure leaves a part-filled last one for the caller to clear.
    while((offset = mg_json_next(array, offset, &key, &value)) != 0) {
        if(!parse_element(value, zelk_string_get_cstr(app_id), canvas_elements_push(elements))) return false;
    }
    // An empty list is refused, not taken as a request to clear.
    return elements->size != 0;
}

const HttpInputKey* http_api_input_key_find(const char* prefix) {
    const size_t length = strlen(prefix);
    if(length == 0) return nullptr;
    // Table order settles ambiguous prefixes: "o" gives ok, not off, and "s" gives start. Text
    // longer than a name fails at the name's terminator, as with "okay".
    for(const HttpInputKey& row : http_input_keys) {
        if(strncmp(row.name, prefix, length) == 0) return &row;
    }
    return nullptr;
}

bool http_api_draw_callback(ZelkString*, struct mg_connection* connection, struct mg_http_message* message, void*) {
    if(http_method_is(message, "POST")) return draw(connection, message);
    if(http_method_is(message, "DELETE")) return clear(connection, message);
    return false;
}

void* http_api_input_alloc(void) {
    auto* state = new InputKeyState{};
    // Follows the order of http_input_keys, since socket_message uses one index for both arrays.
    for(size_t i = 0; i < kHttpInputKeyCount; ++i) state->keys[i] = {http_input_keys[i].key, false};
    return state;
}

bool http_api_input_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                             void* context) {
    if(!zelk_string_empty(path)) return false;
    if(http_api_is_websocket_upgrade(message)) {
        ConnectionContext* connection_context = http_connection_context(connection);
        // Handlers and state are set before the upgrade, so they are in place for the first frame.
        // `context` must be an InputKeyState, as http_api_input_alloc makes it.
        connection_context->ws.on_message = socket_message;
        connection_context->on_close = socket_close;
        connection_context->context = context;
        mg_ws_upgrade(connection, message, nullptr);
        return true;
    }
    if(http_method_is(message, "POST")) return press_one(connection, message);
    http_reply_error(connection, 405, "Method Not Allowed");
    return true;
}
