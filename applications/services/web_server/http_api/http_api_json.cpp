#include "http_api_json.h"

#include <cstring>

namespace {

// Whether every string of the text is free of raw control characters
// (which JSON allows only escaped) and of U+0000 (which the library's
// strings, ended by a NUL, cannot hold: it would cut the string there), and
// nothing but JSON's white space lies outside the strings among the value's
// other bytes.
bool strings_carry_whole(const char* text, size_t length) {
    bool in_string = false;
    for(size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if(in_string) {
            if(c < 0x20) return false;
            if(c == '\\') {
                if(length - i >= 6 && memcmp(text + i, "\\u0000", 6) == 0) return false;
                ++i;  // the escaped byte, checked by the parser
            } else if(c == '"') {
                in_string = false;
            }
        } else if(c == '"') {
            in_string = true;
        } else if(c < 0x20 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

bool json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

cJSON* http_api_json_parse(const char* text, size_t length) {
    if(text == nullptr || !strings_carry_whole(text, length)) return nullptr;
    const char* end = nullptr;
    cJSON* value = cJSON_ParseWithLengthOpts(text, length, &end, false);
    if(value == nullptr) return nullptr;
    for(const char* p = end; p < text + length; ++p) {
        if(!json_white_space(*p)) {
            cJSON_Delete(value);
            return nullptr;
        }
    }
    return value;
}
