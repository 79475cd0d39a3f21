#include "http_api_paths.h"

#include <storage.h>
#include <toolbox/settings_file.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Files whose content is a secret, as their owners' "/data" and "/assets"
// resolve on the card.
// clang-format off
constexpr const char* kSecretFiles[] = {
    "/ext/apps_data/web_server/access.json",  // the API access key
    "/ext/apps_data/wifi/settings.json",      // the Wi-Fi passphrase
    "/ext/apps_data/mqtt_client/session.json",  // the cloud link token
    "/ext/apps_assets/mqtt_client/device.key",  // the TLS private key
};
// clang-format on

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string_view> segments_of(std::string_view path) {
    std::vector<std::string_view> segments;
    size_t i = 0;
    while(i < path.size()) {
        while(i < path.size() && is_separator(path[i])) ++i;
        const size_t start = i;
        while(i < path.size() && !is_separator(path[i])) ++i;
        if(i > start) segments.push_back(path.substr(start, i - start));
    }
    return segments;
}

// A name as the card compares it: without trailing dots and spaces, in
// lower case.
std::string folded(std::string_view name) {
    while(!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    std::string out(name);
    for(char& c : out) {
        if(c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

void split_extension(std::string_view name, std::string_view* body, std::string_view* extension) {
    const size_t dot = name.rfind('.');
    if(dot == std::string_view::npos || dot == 0) {
        *body = name, *extension = {};
    } else {
        *body = name.substr(0, dot), *extension = name.substr(dot + 1);
    }
}

// A generated short name ("ACCESS~1.JSO", "AC1F2B~1"): a body of at most
// eight characters that ends in "~" and digits, an extension of at most
// three. It may stand for any long name whose extension begins with its
// own, so that is all that is compared.
bool may_be_short_alias_of(std::string_view request, std::string_view name) {
    std::string_view body, extension, name_body, name_extension;
    split_extension(request, &body, &extension);
    split_extension(name, &name_body, &name_extension);
    const size_t tilde = body.rfind('~');
    if(body.size() > 8 || extension.size() > 3 || tilde == std::string_view::npos || tilde + 1 == body.size()) {
        return false;
    }
    for(size_t i = tilde + 1; i < body.size(); ++i) {
        if(body[i] < '0' || body[i] > '9') return false;
    }
    return extension == name_extension.substr(0, 3);
}

bool segment_matches(std::string_view request, std::string_view name) {
    const std::string request_folded = folded(request), name_folded = folded(name);
    return request_folded == name_folded || may_be_short_alias_of(request_folded, name_folded);
}

bool names_same_file(const char* path, const std::string& secret) {
    std::vector<std::string_view> request = segments_of(path);
    std::erase(request, std::string_view("."));
    const std::vector<std::string_view> target = segments_of(secret);
    if(request.size() != target.size()) return false;
    for(size_t i = 0; i < request.size(); ++i) {
        if(!segment_matches(request[i], target[i])) return false;
    }
    return true;
}

}  // namespace

bool http_api_query_get(const struct mg_http_message* message, const char* name, size_t max, ZelkString* value) {
    char buffer[kHttpApiStoragePathMax + 1];
    if(max >= sizeof(buffer)) max = sizeof(buffer) - 1;
    const int length = mg_http_get_var(&message->query, name, buffer, max + 1);
    if(length < 0 || strlen(buffer) != (size_t)length) return false;
    zelk_string_set_str(value, buffer);
    return true;
}

bool http_api_path_has_parent_segment(const char* path) {
    for(std::string_view segment : segments_of(path)) {
        if(segment.starts_with("..")) return true;
    }
    return false;
}

bool http_api_storage_path_get(const struct mg_http_message* message, ZelkString* path) {
    if(!http_api_query_get(message, "path", kHttpApiStoragePathMax, path)) return false;
    if(zelk_string_end_with_str(path, "/")) zelk_string_left(path, zelk_string_size(path) - 1);
    if(!zelk_string_equal_str(path, "/ext") && !zelk_string_start_with_str(path, "/ext/")) return false;
    // A name the card refuses is the client's error, told apart here from a
    // failure of the card before any route opens or writes anything.
    return !http_api_path_has_parent_segment(zelk_string_get_cstr(path)) &&
           storage_path_names_valid(zelk_string_get_cstr(path));
}

bool http_api_path_is_secret(const char* path) {
    for(const char* secret : kSecretFiles) {
        if(names_same_file(path, secret) || names_same_file(path, settings_file::temp_path(secret))) return true;
    }
    return false;
}
