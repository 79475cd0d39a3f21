/*
 * Reads and writes ustar archives through four stream callbacks, or through stdio once mtar_open
 * has installed its own. A Record carries one header between the stream and mtar_header_t. The
 * mtar_t holds the shared state: pos follows the stream, next_header and last_header mark headers,
 * and entry_size and remaining_data describe the current entry. To read, take a header, its data,
 * then mtar_next. To write, give a header, exactly as many bytes as it states, then the next
 * header, and call mtar_finalize at the end.
 */
#include "microtar.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr unsigned kRecord = 512;

// Byte offsets and sizes of the ustar header fields.
struct Field {
    unsigned offset;
    unsigned size;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr Field kType{156, 1};
constexpr Field kLinkname{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kDevMajor{329, 8};
constexpr Field kDevMinor{337, 8};
constexpr Field kPrefix{345, 155};

using Record = std::array<unsigned char, kRecord>;

constexpr std::array<unsigned char, kRecord> kZeros{};

// A field that is filled to its last byte has no NUL, so the search stops at f.size: a
// 100-character name comes back whole. The view points into r and must not outlive it.
std::string_view field_text(const Record& r, Field f) {
    const char* p = reinterpret_cast<const char*>(r.data() + f.offset);
    return std::string_view(p, strnlen(p, f.size));
}

// Octal, optionally space-padded and ended by NUL or space, as tar writers
// produce; or base-256 (high bit of the first byte set) as GNU tar writes
// numbers that do not fit. Anything else, or a value beyond 32 bits, fails.
bool parse_number(const Record& r, Field f, unsigned* out) {
    const unsigned char* p = r.data() + f.offset;
    uint64_t value = 0;
    if(p[0] & 0x80) {
        if(p[0] != 0x80) return false;  // negative or reserved
        for(unsigned i = 1; i < f.size; i++) {
            value = (value << 8) | p[i];
            if(value > UINT32_MAX) return false;
        }
        *out = static_cast<unsigned>(value);
        return true;
    }
    unsigned i = 0;
    while(i < f.size && p[i] == ' ') i++;
    for(; i < f.size && p[i] >= '0' && p[i] <= '7'; i++) {
        value = value * 8 + (p[i] - '0');
        if(value > UINT32_MAX) return false;
    }
    if(i < f.size && p[i] != ' ' && p[i] != '\0') return false;
    *out = static_cast<unsigned>(value);
    return true;
}

void put_octal(Record& r, Field f, unsigned value) {
    // f.size - 1 digits, zero-padded, then NUL.
    unsigned char* p = r.data() + f.offset;
    // Fills from the last digit back: 420 in an 8-byte field becomes "0000644". Digits that do not
    // fit are dropped without notice, so build_header() asks fits_octal() first for the short
    // fields it takes from the caller. The index is signed because the loop ends at -1.
    for(int i = static_cast<int>(f.size) - 2; i >= 0; i--) {
        p[i] = static_cast<unsigned char>('0' + (value & 7));
        value >>= 3;
    }
    p[f.size - 1] = '\0';
}

bool fits_octal(Field f, unsigned value) {
    unsigned digits = f.size - 1;
    // Eleven digits hold 33 bits, more than a 32-bit value needs, and a shift by 33 would be
    // undefined; the first test covers both. Seven digits hold 21 bits, so 2097151 is the largest
    // mode or owner.
    return digits >= 11 || value < (1u << (3 * digits));
}

void put_text(Record& r, Field f, std::string_view text) {
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes. No NUL
    // is added below: the record was zeroed before, and text as long as the field goes without
    // one.
    if(text.empty()) return;
    std::memcpy(r.data() + f.offset, text.data(), std::min<size_t>(text.size(), f.size));
}

// Unsigned sum with the checksum field counted as spaces; some old writers
// summed signed bytes, which tar readers accept too.
void checksums(const Record& r, unsigned* unsigned_sum, int* signed_sum) {
    unsigned u = 0;
    int s = 0;
    for(unsigned i = 0; i < kRecord; i++) {
        unsigned char c = (i >= kChecksum.offset && i < kChecksum.offset + kChecksum.size) ? ' ' : r[i];
        u += c;
        // The two sums differ only for bytes from 0x80 up: 0xE9 adds 233 to one and -23 to the
        // other.
        s += static_cast<signed char>(c);
    }
    *unsigned_sum = u;
    *signed_sum = s;
}

int parse_header(const Record& r, mtar_header_t* h) {
    // Tested before the checksum, which a zero record would fail: its stored value is 0, but the
    // eight spaces of 32 sum to 256.
    if(std::memcmp(r.data(), kZeros.data(), kRecord) == 0) return MTAR_ENULLRECORD;

    unsigned stored;
    if(!parse_number(r, kChecksum, &stored)) return MTAR_EBADCHKSUM;
    unsigned usum;
    int ssum;
    checksums(r, &usum, &ssum);
    if(stored != usum && static_cast<int>(stored) != ssum) return MTAR_EBADCHKSUM;

    // Filled aside and copied at the end, so a header that fails leaves the caller's *h as it was.
    mtar_header_t out{};
    if(!parse_number(r, kMode, &out.mode) || !parse_number(r, kUid, &out.owner) || !parse_number(r, kSize, &out.size) ||
       !parse_number(r, kMtime, &out.mtime))
        return MTAR_EBADHEADER;
    unsigned char type = r[kType.offset];
    // Old archives mark regular files with NUL.
    out.type = type == '\0' ? unsigned(MTAR_TREG) : unsigned(type);

    std::string_view name = field_text(r, kName);
    // Only POSIX ustar has a prefix field; GNU's "ustar  " keeps times there.
    bool posix = std::memcmp(r.data() + kMagic.offset, "ustar", 6) == 0;
    std::string_view prefix = posix ? field_text(r, kPrefix) : std::string_view();
    char* n = out.name;
    if(!prefix.empty()) {
        n = std::copy(prefix.begin(), prefix.end(), n);
        *n++ = '/';
    }
    n = std::copy(name.begin(), name.end(), n);
    *n = '\0';
    std::string_view link = field_text(r, kLinkname);
    *std::copy(link.begin(), link.end(), out.linkname) = '\0';

    if(h) *h = out;
    return MTAR_ESUCCESS;
}

// Splits `name` into the prefix and name fields; false when it cannot.
bool split_name(std::string_view name, std::string_view* prefix, std::string_view* rest) {
    if(name.size() <= kName.size) {
        *prefix = {};
        *rest = name;
        return true;
    }
    if(name.size() > MTAR_NAME_MAX) return false;
    // The first '/' that leaves at most 100 characters after it; the part
    // after it must not be empty and the part before must fit the prefix.
    for(size_t i = name.size() - kName.size - 1; i < name.size() - 1; i++) {
        // For 130 characters the search starts at index 29, which leaves 100 after the slash. It
        // ends before the last character, so a directory's closing slash is never the split.
        if(name[i] != '/') continue;
        // A slash at 0 would leave an empty prefix, and reading would lose the slash. Past 155 the
        // prefix is too long, and later slashes only make it longer.
        if(i == 0 || i > kPrefix.size) return false;
        *prefix = name.substr(0, i);
        *rest = name.substr(i + 1);
        return true;
    }
    return false;
}

int build_header(const mtar_header_t* h, Record& r) {
    r.fill(0);
    std::string_view prefix, rest;
    std::string_view name(h->name, strnlen(h->name, sizeof h->name));
    std::string_view link(h->linkname, strnlen(h->linkname, sizeof h->linkname));
    if(name.empty()) return MTAR_EFAILURE;
    if(name.size() == sizeof h->name || link.size() > kLinkname.size || !split_name(name, &prefix, &rest))
        return MTAR_ENAMETOOLONG;
    if(!fits_octal(kMode, h->mode) || !fits_octal(kUid, h->owner) || h->type > 0xFF) return MTAR_EFAILURE;

    put_text(r, kName, rest);
    put_octal(r, kMode, h->mode);
    put_octal(r, kUid, h->owner);
    put_octal(r, kGid, 0);
    put_octal(r, kSize, h->size);
    put_octal(r, kMtime, h->mtime);
    r[kType.offset] = static_cast<unsigned char>(h->type);
    put_text(r, kLinkname, link);
    put_text(r, kMagic, std::string_view("ustar", 6));
    put_text(r, kVersion, "00");
    put_octal(r, kDevMajor, 0);
    put_octal(r, kDevMinor, 0);
    put_text(r, kPrefix, prefix);

    // Summed once the other fields are in place, since each of them counts. The highest possible
    // sum, 512 * 255 = 130560, is within six octal digits.
    unsigned usum;
    int ssum;
    checksums(r, &usum, &ssum);
    // Six digits, NUL, space: the form every tar reader expects.
    put_octal(r, Field{kChecksum.offset, 7}, usum);
    r[kChecksum.offset + 7] = ' ';
    return MTAR_ESUCCESS;
}

int raw_read(mtar_t* tar, void* data, unsigned size) {
    // A hook reports failure by a negative return; any other result is taken as the full size, so
    // a hook must not return a short count. pos moves only on success.
    if(!tar->read || tar->read(tar, data, size) < 0) return MTAR_EREADFAIL;
    tar->pos += size;
    return MTAR_ESUCCESS;
}

int raw_write(mtar_t* tar, const void* data, unsigned size) {
    if(!tar->write || tar->write(tar, data, size) < 0) return MTAR_EWRITEFAIL;
    tar->pos += size;
    return MTAR_ESUCCESS;
}

// Seeks only when the stream is not already there, so a forward-only
// stream read in order never sees a seek it cannot do.
int move_to(mtar_t* tar, unsigned pos) {
    if(tar->pos == pos) return MTAR_ESUCCESS;
    if(!tar->seek || tar->seek(tar, pos) < 0) return MTAR_ESEEKFAIL;
    tar->pos = pos;
    return MTAR_ESUCCESS;
}

int write_zeros(mtar_t* tar, uint64_t count) {
    while(count > 0) {
        unsigned n = static_cast<unsigned>(std::min<uint64_t>(count, kRecord));
        if(int err = raw_write(tar, kZeros.data(), n)) return err;
        count -= n;
    }
    return MTAR_ESUCCESS;
}

// At pos 1000 this writes 24 zeros; at 1024 the outer remainder turns 512 into 0, so a full record
// gets no padding.
int pad_record(mtar_t* tar) { return write_zeros(tar, (kRecord - tar->pos % kRecord) % kRecord); }

void forget_entry(mtar_t* tar) {
    tar->have_entry = 0;
    tar->remaining_data = 0;
    tar->entry_size = 0;
}

// stdio hooks of mtar_open.
int file_read(mtar_t* tar, void* data, unsigned size) {
    return std::fread(data, 1, size, static_cast<FILE*>(tar->stream)) == size ? static_cast<int>(size) : MTAR_EREADFAIL;
}
int file_write(mtar_t* tar, const void* data, unsigned size) {
    return std::fwrite(data, 1, size, static_cast<FILE*>(tar->stream)) == size ? static_cast<int>(size)
                                                                               : MTAR_EWRITEFAIL;
}
int file_seek(mtar_t* tar, unsigned pos) {
    return std::fseek(static_cast<FILE*>(tar->stream), static_cast<long>(pos), SEEK_SET) == 0 ? MTAR_ESUCCESS
                                                                                              : MTAR_ESEEKFAIL;
}
int file_close(mtar_t* tar) {
    return std::fclose(static_cast<FILE*>(tar->stream)) == 0 ? MTAR_ESUCCESS : MTAR_EFAILURE;
}
constexpr mtar_ops kFileOps{file_read, file_write, file_seek, file_close};

}  // namespace

extern "C" {

const char* mtar_strerror(int err) {
    switch(err) {
    case MTAR_ESUCCESS: return "success";
    case MTAR_EFAILURE: return "failure";
    case MTAR_EOPENFAIL: return "could not open";
    case MTAR_EREADFAIL: return "could not read";
    case MTAR_EWRITEFAIL: return "could not write";
    case MTAR_ESEEKFAIL: return "could not seek";
    case MTAR_EBADCHKSUM: return "bad checksum";
    case MTAR_ENULLRECORD: return "null record";
    case MTAR_ENOTFOUND: return "file not found";
    case MTAR_ENAMETOOLONG: return "name too long";
    case MTAR_EBADHEADER: return "bad header field";
    default: return "unknown error";
    }
}

int mtar_init(mtar_t* tar, char access, const mtar_ops* ops, void* stream) {
    if(!tar || !ops) return MTAR_EFAILURE;
    // access serves only to check that the needed hook is there. Seek and close may be null:
    // move_to() fails only when it has to move, and mtar_close() skips a missing hook.
    if(!(access == 'r' && ops->read) && !(access == 'w' && ops->write)) return MTAR_EFAILURE;
    *tar = mtar_t{};
    tar->read = ops->read;
    tar->write = ops->write;
    tar->seek = ops->seek;
    tar->close = ops->close;
    tar->stream = stream;
    tar->is_open = 1;
    return MTAR_ESUCCESS;
}

int mtar_is_open(const mtar_t* tar) { return tar && tar->is_open; }

int mtar_open(mtar_t* tar, const char* filename, const char* mode) {
    if(!tar || !filename || !mode) return MTAR_EFAILURE;
    char access = 0;
    for(const char* m = mode; *m; m++) {
        if(*m == 'r' || *m == 'w' || *m == 'a') access = *m;
    }
    // Appending uses "r+b", as "ab" would force each write to the end of the file, behind the end
    // records it has to replace.
    const char* fmode = access == 'r' ? "rb" : access == 'w' ? "wb" : access == 'a' ? "r+b" : nullptr;
    if(!fmode) return MTAR_EFAILURE;
    FILE* file = std::fopen(filename, fmode);
    if(!file && access == 'a') file = std::fopen(filename, "w+b");
    if(!file) return MTAR_EOPENFAIL;
    mtar_init(tar, 'r', &kFileOps, file);

    if(access == 'r') {
        // Checks that the first record is a header. A null record is accepted as an archive with
        // no entries. next_header is still 0 afterwards, so the caller's first read begins there
        // again.
        int err = mtar_read_header(tar, nullptr);
        if(err != MTAR_ESUCCESS && err != MTAR_ENULLRECORD) {
            mtar_close(tar);
            return err;
        }
        forget_entry(tar);
    } else if(access == 'a') {
        // Walk to the end records; new entries are written over them.
        std::fseek(file, 0, SEEK_END);
        // These calls bypass tar->pos, so the file is put back to 0, where pos still says it is. A
        // size of 0 means a new or empty file, with no records to walk.
        long end = std::ftell(file);
        std::fseek(file, 0, SEEK_SET);
        int err = MTAR_ESUCCESS;
        while(end > 0 && (err = mtar_next(tar)) == MTAR_ESUCCESS) {
        }
        if(end > 0 && err != MTAR_ENULLRECORD) {
            mtar_close(tar);
            return err;
        }
        // The walk has read the null record, and this goes back to its start. Unlike move_to() it
        // seeks in any case, and stdio requires a seek between reading and writing the same file.
        if(int e = mtar_seek(tar, tar->next_header)) {
            mtar_close(tar);
            return e;
        }
    }
    return MTAR_ESUCCESS;
}

int mtar_close(mtar_t* tar) {
    if(!tar) return MTAR_EFAILURE;
    int err = tar->close ? tar->close(tar) : MTAR_ESUCCESS;
    tar->is_open = 0;
    return err < 0 ? err : MTAR_ESUCCESS;
}

int mtar_seek(mtar_t* tar, unsigned pos) {
    if(!tar->seek || tar->seek(tar, pos) < 0) return MTAR_ESEEKFAIL;
    tar->pos = pos;
    tar->next_header = pos;
    forget_entry(tar);
    return MTAR_ESUCCESS;
}

int mtar_rewind(mtar_t* tar) {
    tar->next_header = 0;
    tar->last_header = 0;
    forget_entry(tar);
    return move_to(tar, 0);
}

int mtar_read_header(mtar_t* tar, mtar_header_t* h) {
    forget_entry(tar);
    if(int err = move_to(tar, tar->next_header)) return err;
    Record r;
    if(int err = raw_read(tar, r.data(), kRecord)) return err;
    mtar_header_t parsed;
    if(int err = parse_header(r, &parsed)) return err;
    // The next header must still be addressable with 32-bit positions.
    uint64_t end = uint64_t(tar->next_header) + kRecord + (uint64_t(parsed.size) + kRecord - 1) / kRecord * kRecord;
    if(end > UINT32_MAX) return MTAR_EBADHEADER;
    tar->last_header = tar->next_header;
    tar->entry_size = parsed.size;
    tar->remaining_data = parsed.size;
    tar->have_entry = 1;
    if(h) *h = parsed;
    return MTAR_ESUCCESS;
}

int mtar_next(mtar_t* tar) {
    if(!tar->have_entry || tar->next_header != tar->last_header) {
        if(int err = mtar_read_header(tar, nullptr)) return err;
    }
    // The stream stays put here; the next read moves it. With a header at 0 and 1000 bytes of
    // data, next_header becomes 0 + 512 + 1024 = 1536. The sum needs entry_size, so forget_entry()
    // has to come after it.
    tar->next_header = tar->last_header + kRecord + (tar->entry_size + kRecord - 1) / kRecord * kRecord;
    forget_entry(tar);
    return MTAR_ESUCCESS;
}

int mtar_find(mtar_t* tar, const char* name, mtar_header_t* h) {
    if(int err = mtar_rewind(tar)) return err;
    mtar_header_t header;
    for(;;) {
        int err = mtar_read_header(tar, &header);
        if(err == MTAR_ENULLRECORD) return MTAR_ENOTFOUND;
        if(err) return err;
        // The first entry of that name wins. It stays current, so mtar_read_data() can follow
        // directly.
        if(std::strcmp(header.name, name) == 0) {
            if(h) *h = header;
            return MTAR_ESUCCESS;
        }
        if((err = mtar_next(tar))) return err;
    }
}

int mtar_read_data(mtar_t* tar, void* ptr, unsigned size) {
    if(!tar->have_entry) {
        if(int err = mtar_read_header(tar, nullptr)) return err;
    }
    if(size > tar->remaining_data) return MTAR_EFAILURE;
    // With the header at 0, 1000 bytes of data and 700 left, reading goes on at 0 + 512 + 300 =
    // 812. Reads in order are already there and need no seek.
    unsigned at = tar->last_header + kRecord + (tar->entry_size - tar->remaining_data);
    if(int err = move_to(tar, at)) return err;
    if(int err = raw_read(tar, ptr, size)) return err;
    tar->remaining_data -= size;
    return MTAR_ESUCCESS;
}

int mtar_foreach(mtar_t* tar, mtar_foreach_cb cb, void* context) {
    if(!cb) return MTAR_EFAILURE;
    tar->next_header = 0;
    forget_entry(tar);
    mtar_header_t header;
    for(;;) {
        int err = mtar_read_header(tar, &header);
        if(err == MTAR_ENULLRECORD) return MTAR_ESUCCESS;
        if(err) return err;
        // A nonzero result ends the walk and is returned as it is. The callback may leave data
        // unread, but must not call mtar_next() itself, or the call below would skip an entry.
        if(int r = cb(tar, &header, context)) return r;
        if((err = mtar_next(tar))) return err;
    }
}

int mtar_write_header(mtar_t* tar, const mtar_header_t* h) {
    if(!h) return MTAR_EFAILURE;
    // The previous entry must be complete, or every later one would be
    // read at the wrong place.
    if(tar->writing && tar->remaining_data > 0) return MTAR_EFAILURE;
    Record r;
    // Built before anything is written, so a bad name leaves the stream untouched. The padding
    // comes before pos is noted, as last_header has to be the header's true start.
    if(int err = build_header(h, r)) return err;
    if(int err = pad_record(tar)) return err;
    unsigned at = tar->pos;
    if(int err = raw_write(tar, r.data(), kRecord)) return err;
    tar->writing = 1;
    tar->have_entry = 1;
    tar->last_header = at;
    tar->entry_size = h->size;
    tar->remaining_data = h->size;
    return MTAR_ESUCCESS;
}

int mtar_write_file_header(mtar_t* tar, const char* name, unsigned size) {
    if(!name) return MTAR_EFAILURE;
    mtar_header_t h{};
    if(strnlen(name, sizeof h.name) == sizeof h.name) return MTAR_ENAMETOOLONG;
    std::strcpy(h.name, name);
    h.size = size;
    h.type = MTAR_TREG;
    h.mode = 0664;
    return mtar_write_header(tar, &h);
}

int mtar_write_dir_header(mtar_t* tar, const char* name) {
    if(!name) return MTAR_EFAILURE;
    mtar_header_t h{};
    if(strnlen(name, sizeof h.name) == sizeof h.name) return MTAR_ENAMETOOLONG;
    std::strcpy(h.name, name);
    h.type = MTAR_TDIR;
    h.mode = 0775;
    return mtar_write_header(tar, &h);
}

int mtar_write_data(mtar_t* tar, const void* data, unsigned size) {
    if(!tar->writing || size > tar->remaining_data) return MTAR_EFAILURE;
    if(size == 0) return MTAR_ESUCCESS;
    if(int err = raw_write(tar, data, size)) return err;
    tar->remaining_data -= size;
    // The last byte of an entry brings its padding with it: 1000 bytes are followed by 24 zeros.
    // An entry of size 0 needs none, as its header ends on a record boundary.
    return tar->remaining_data == 0 ? pad_record(tar) : MTAR_ESUCCESS;
}

int mtar_end_data(mtar_t* tar) {
    if(!tar->writing) {
        return tar->have_entry ? mtar_next(tar) : MTAR_ESUCCESS;
    }
    // A short entry is filled with zeros to its stated size so that later headers stay aligned,
    // and is still reported as a failure. The flag is taken first because remaining_data is
    // cleared before the return.
    bool short_entry = tar->remaining_data > 0;
    if(int err = write_zeros(tar, tar->remaining_data)) return err;
    tar->remaining_data = 0;
    if(int err = pad_record(tar)) return err;
    return short_entry ? MTAR_EFAILURE : MTAR_ESUCCESS;
}

int mtar_finalize(mtar_t* tar) {
    // Two zero records end an archive. An unfinished entry is refused, since a reader would take
    // them for its data.
    if(tar->remaining_data > 0) return MTAR_EFAILURE;
    if(int err = pad_record(tar)) return err;
    return write_zeros(tar, 2 * kRecord);
}

}  // extern "C"
