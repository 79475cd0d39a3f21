#include "tar_unpack_i.h"

#include <cstring>
#include <string_view>

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#define TAG "TarArch"

namespace {

// Extension entries: they carry the name (and link target) of the entry
// that follows them, which its own header can hold only cut to 100
// characters. GNU tar writes 'L' and 'K', POSIX (pax) archives 'x' records;
// 'g' records apply to the whole archive and carry nothing we use.
constexpr unsigned kGnuLongName = 'L';
constexpr unsigned kGnuLongLink = 'K';
constexpr unsigned kPaxHeader = 'x';
constexpr unsigned kPaxGlobalHeader = 'g';

struct Walk {
    const TarUnpackTarget* target = nullptr;
    uint8_t* buffer = nullptr;
    size_t buffer_size = 0;
    // What the extension entries said about the next entry.
    bool has_name = false;
    bool has_link = false;
    bool has_size = false;
    std::string name;
    std::string link;
    uint64_t size = 0;
    // The name of the last entry handled, for the log of a failure after it.
    std::string last;
    // The failure that stopped the walk was logged with its entry.
    bool entry_failed = false;

    void clear_extensions() {
        has_name = has_link = has_size = false;
        name.clear();
        link.clear();
    }
    int fail() {
        entry_failed = true;
        return MTAR_EFAILURE;
    }
};

// The whole data of an extension entry into the walk's buffer, terminated.
int read_extension(mtar_t* tar, const mtar_header_t* header, Walk& walk) {
    if(header->size >= walk.buffer_size) {
        ZELK_LOG_E(TAG, "Cannot read the extended header \"%s\": %u bytes are more than %u", header->name, header->size,
                   unsigned(walk.buffer_size - 1));
        return walk.fail();
    }
    if(int err = mtar_read_data(tar, walk.buffer, header->size)) {
        ZELK_LOG_E(TAG, "Cannot read the extended header \"%s\": %s", header->name, mtar_strerror(err));
        return walk.fail();
    }
    walk.buffer[header->size] = 0;
    return MTAR_ESUCCESS;
}

bool parse_decimal(std::string_view text, uint64_t* out) {
    if(text.empty() || text.size() > 19) return false;
    uint64_t value = 0;
    for(char c : text) {
        if(c < '0' || c > '9') return false;
        value = value * 10 + uint64_t(c - '0');
    }
    *out = value;
    return true;
}

// pax records: "<length> <key>=<value>\n", the length counting the whole
// record. A record that does not hold together spoils the names that follow,
// so it fails the entry instead of being skipped.
bool parse_pax(std::string_view data, Walk& walk) {
    while(!data.empty()) {
        size_t space = data.find(' ');
        uint64_t length;
        if(space == std::string_view::npos || !parse_decimal(data.substr(0, space), &length) || length <= space + 1 ||
           length > data.size() || data[length - 1] != '\n') {
            return false;
        }
        std::string_view record = data.substr(space + 1, length - space - 2);
        data.remove_prefix(length);
        size_t equals = record.find('=');
        if(equals == std::string_view::npos) return false;
        std::string_view key = record.substr(0, equals);
        std::string_view value = record.substr(equals + 1);
        if(key == "path" || key == "linkpath") {
            // A name with a NUL in it would be cut wherever it is used.
            if(value.find('\0') != std::string_view::npos) return false;
            (key == "path" ? walk.name : walk.link).assign(value);
            (key == "path" ? walk.has_name : walk.has_link) = true;
        } else if(key == "size") {
            if(!parse_decimal(value, &walk.size)) return false;
            walk.has_size = true;
        }
    }
    return true;
}

int read_extension_entry(mtar_t* tar, const mtar_header_t* header, Walk& walk) {
    if(int err = read_extension(tar, header, walk)) return err;
    const char* text = reinterpret_cast<const char*>(walk.buffer);
    if(header->type == kGnuLongName || header->type == kGnuLongLink) {
        // The name ends at its terminator; GNU tar pads it with more.
        std::string& target = header->type == kGnuLongName ? walk.name : walk.link;
        target.assign(text, strnlen(text, header->size));
        (header->type == kGnuLongName ? walk.has_name : walk.has_link) = true;
        return MTAR_ESUCCESS;
    }
    if(!parse_pax(std::string_view(text, header->size), walk)) {
        ZELK_LOG_E(TAG, "Cannot read the extended header \"%s\": its records are malformed", header->name);
        return walk.fail();
    }
    return MTAR_ESUCCESS;
}

int refuse(const std::string& name, Walk& walk) {
    ZELK_LOG_E(TAG, "refusing entry \"%s\": it leads outside the destination", name.c_str());
    return walk.fail();
}

// `name` renamed (for files and links), then normalised; false when refused.
bool target_name(const Walk& walk, const std::string& name, bool rename, std::string* out) {
    std::string renamed = name;
    if(rename && walk.target->rename) walk.target->rename(walk.target->context, &renamed);
    return tar_entry_name_normalize(renamed.c_str(), out);
}

int copy_entry_data(mtar_t* tar, const mtar_header_t* header, const std::string& name, const char* path, Walk& walk) {
    const TarUnpackTarget* t = walk.target;
    if(!t->open_file(t->context, path)) return walk.fail();
    int result = MTAR_ESUCCESS;
    size_t left = header->size;
    while(left > 0) {
        size_t chunk = left < walk.buffer_size ? left : walk.buffer_size;
        if((result = mtar_read_data(tar, walk.buffer, unsigned(chunk))) != MTAR_ESUCCESS) {
            ZELK_LOG_E(TAG, "Cannot read the data of \"%s\": %s", name.c_str(), mtar_strerror(result));
            walk.entry_failed = true;
            break;
        }
        if(!t->write_file(t->context, walk.buffer, chunk)) {
            result = walk.fail();
            break;
        }
        left -= chunk;
    }
    t->close_file(t->context);
    return result;
}

int unpack_file(mtar_t* tar, const mtar_header_t* header, const std::string& name, Walk& walk) {
    std::string path;
    if(!target_name(walk, name, true, &path)) return refuse(name, walk);
    if(path.empty()) {
        ZELK_LOG_E(TAG, "refusing entry \"%s\": it names no file", name.c_str());
        return walk.fail();
    }
    ZELK_LOG_D(TAG, "Extracting %u bytes to '%s'", header->size, name.c_str());
    return copy_entry_data(tar, header, name, path.c_str(), walk);
}

int unpack_hard_link(const std::string& name, const std::string& link, Walk& walk) {
    std::string path, target;
    if(!target_name(walk, name, true, &path) || !target_name(walk, link, true, &target)) return refuse(name, walk);
    if(path.empty() || target.empty()) {
        ZELK_LOG_E(TAG, "refusing entry \"%s\": a hard link needs a name and a target", name.c_str());
        return walk.fail();
    }
    // GNU tar links a file that was added twice to its own first copy.
    if(path == target) return MTAR_ESUCCESS;
    ZELK_LOG_D(TAG, "Copying '%s' to '%s'", link.c_str(), name.c_str());
    return walk.target->copy_file(walk.target->context, path.c_str(), target.c_str()) ? MTAR_ESUCCESS : walk.fail();
}

int unpack_entry(mtar_t* tar, const mtar_header_t* header, void* context) {
    Walk& walk = *static_cast<Walk*>(context);
    const TarUnpackTarget* t = walk.target;

    switch(header->type) {
    case kGnuLongName:
    case kGnuLongLink:
    case kPaxHeader: return read_extension_entry(tar, header, walk);
    case kPaxGlobalHeader: return MTAR_ESUCCESS;
    default: break;
    }

    // Never the cut name of the header when a longer one came before it.
    const std::string name = walk.has_name ? walk.name : std::string(header->name);
    const std::string link = walk.has_link ? walk.link : std::string(header->linkname);
    const bool size_differs = walk.has_size && walk.size != header->size;
    walk.clear_extensions();
    walk.last = name;
    // Old archives mark folders by the name alone.
    const bool is_directory =
        header->type == MTAR_TDIR || (header->type == MTAR_TREG && !name.empty() && name.back() == '/');

    if(t->filter && !t->filter(t->context, name.c_str(), is_directory)) {
        ZELK_LOG_W(TAG, "filter: skipping entry \"%s\"", name.c_str());
        return MTAR_ESUCCESS;
    }
    if(is_directory) {
        std::string path;
        if(!tar_entry_name_normalize(name.c_str(), &path)) return refuse(name, walk);
        // "/" or "./": the destination itself.
        if(path.empty()) return MTAR_ESUCCESS;
        return t->make_dir(t->context, path.c_str()) ? MTAR_ESUCCESS : walk.fail();
    }
    if(header->type != MTAR_TREG && header->type != MTAR_TLNK) {
        ZELK_LOG_W(TAG, "not extracting unsupported type \"%s\"", name.c_str());
        return MTAR_ESUCCESS;
    }
    // A pax size beyond the header's: entries of 8 GiB and more, which
    // 32-bit positions cannot reach.
    if(size_differs) {
        ZELK_LOG_E(TAG, "refusing entry \"%s\": its size does not fit the archive reader", name.c_str());
        return walk.fail();
    }
    return header->type == MTAR_TREG ? unpack_file(tar, header, name, walk) : unpack_hard_link(name, link, walk);
}

}  // namespace

bool tar_entry_name_normalize(const char* name, std::string* out) {
    zelk_check(name && out);
    out->clear();
    std::string_view rest(name);
    for(;;) {
        const size_t separator = rest.find_first_of("/\\");
        const std::string_view segment = rest.substr(0, separator);
        if(segment == "..") return false;
        if(!segment.empty() && segment != ".") {
            if(!out->empty()) out->push_back('/');
            out->append(segment);
        }
        if(separator == std::string_view::npos) return true;
        rest.remove_prefix(separator + 1);
    }
}

bool tar_unpack_entries(mtar_t* tar, const TarUnpackTarget* target, uint8_t* buffer, size_t buffer_size) {
    zelk_check(tar && target && buffer && buffer_size > 0);
    Walk walk;
    walk.target = target;
    walk.buffer = buffer;
    walk.buffer_size = buffer_size;
    const int result = mtar_foreach(tar, unpack_entry, &walk);
    if(result == MTAR_ESUCCESS) return true;
    if(!walk.entry_failed) {
        // A header that cannot be read, or data that cannot be skipped: the
        // archive is damaged or cut short there.
        if(walk.last.empty()) {
            ZELK_LOG_E(TAG, "Cannot read the first entry: %s", mtar_strerror(result));
        } else {
            ZELK_LOG_E(TAG, "Cannot read the entry after \"%s\": %s", walk.last.c_str(), mtar_strerror(result));
        }
    }
    return false;
}
