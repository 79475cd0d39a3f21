/*
 * microtar: a small reader and writer of ustar archives over any stream.
 *
 * The archive is reached only through four hooks (read, write, seek, close)
 * and an opaque `stream` pointer, so it can sit on a storage file, a
 * decompressing stream or memory. mtar_open puts it over a C stdio file.
 *
 * Filling an mtar_t by hand: set the hooks the access needs (reading: read,
 * seek, close; writing: write, close) and `stream`, zero every other field,
 * or call mtar_init with an mtar_ops table. Hooks return a negative value on
 * failure and zero or a positive value (for read and write, the byte count)
 * when the whole request was carried out; a short transfer is a failure.
 *
 * Forward-only streams: reading entry by entry with mtar_foreach (or
 * mtar_read_header once per entry, mtar_read_data, mtar_next) only ever
 * seeks forward, except the seek to 0 that starts a pass over an archive
 * whose stream has moved. Skipping data is a forward seek, so a stream may
 * implement it by reading and discarding.
 *
 * Names: ustar keeps up to 100 characters in the name field and 155 more in
 * the prefix field, joined by a '/'; longer names, or names that cannot be
 * split at a '/' into those two fields, are refused with MTAR_ENAMETOOLONG.
 * Sizes and positions are 32-bit: archives and entries up to 4 GiB - 1.
 *
 * One thread at a time per mtar_t; the functions do not allocate.
 */
#ifndef MICROTAR_H
#define MICROTAR_H

#ifdef __cplusplus
extern "C" {
#endif

#define MTAR_VERSION "0.1.0"

enum {
    MTAR_ESUCCESS = 0,
    MTAR_EFAILURE = -1,
    MTAR_EOPENFAIL = -2,
    MTAR_EREADFAIL = -3,
    MTAR_EWRITEFAIL = -4,
    MTAR_ESEEKFAIL = -5,
    MTAR_EBADCHKSUM = -6,
    MTAR_ENULLRECORD = -7,
    MTAR_ENOTFOUND = -8,
    /* A name or link name that does not fit the ustar fields. */
    MTAR_ENAMETOOLONG = -9,
    /* A header whose checksum holds but whose numbers cannot be read. */
    MTAR_EBADHEADER = -10,
};

enum {
    MTAR_TREG = '0',
    MTAR_TLNK = '1',
    MTAR_TSYM = '2',
    MTAR_TCHR = '3',
    MTAR_TBLK = '4',
    MTAR_TDIR = '5',
    MTAR_TFIFO = '6',
};

/* Longest entry name: 155 prefix characters, '/', 100 name characters. */
#define MTAR_NAME_MAX 256
#define MTAR_LINKNAME_MAX 100

typedef struct {
    unsigned mode;
    unsigned owner;
    unsigned size;
    unsigned mtime;
    unsigned type;
    char name[MTAR_NAME_MAX + 1];
    char linkname[MTAR_LINKNAME_MAX + 1];
} mtar_header_t;

typedef struct mtar_t mtar_t;

typedef struct {
    int (*read)(mtar_t* tar, void* data, unsigned size);
    int (*write)(mtar_t* tar, const void* data, unsigned size);
    int (*seek)(mtar_t* tar, unsigned pos);
    int (*close)(mtar_t* tar);
} mtar_ops;

struct mtar_t {
    int (*read)(mtar_t* tar, void* data, unsigned size);
    int (*write)(mtar_t* tar, const void* data, unsigned size);
    int (*seek)(mtar_t* tar, unsigned pos);
    int (*close)(mtar_t* tar);
    void* stream;
    /* Position of the stream after the last hook call. */
    unsigned pos;
    /* Data bytes of the current entry not yet read or written. */
    unsigned remaining_data;
    /* Position of the current entry's header. */
    unsigned last_header;
    /* Bookkeeping of the library; zero when filling the struct by hand. */
    unsigned next_header; /* where mtar_read_header reads */
    unsigned entry_size;
    unsigned char have_entry;
    unsigned char writing;
    unsigned char is_open;
};

/* Text of an error code; never NULL. */
const char* mtar_strerror(int err);

/* Opens `filename` with stdio. Modes: "r" read, "w" write (truncates), "a"
 * append (new entries replace the end-of-archive records). A "b" is allowed.
 * "r" fails unless the archive starts with a valid header or its end. */
int mtar_open(mtar_t* tar, const char* filename, const char* mode);
/* Puts the archive over `stream` with the hooks of `ops` (copied). `access`
 * is 'r' or 'w'. */
int mtar_init(mtar_t* tar, char access, const mtar_ops* ops, void* stream);
/* True between a successful mtar_open / mtar_init and mtar_close. */
int mtar_is_open(const mtar_t* tar);
/* Calls the close hook; does not write the end of the archive. */
int mtar_close(mtar_t* tar);

int mtar_seek(mtar_t* tar, unsigned pos);
int mtar_rewind(mtar_t* tar);
/* Moves to the header after the current entry. */
int mtar_next(mtar_t* tar);
/* From the start, the first entry named `name`; `h` (may be NULL) gets its
 * header and mtar_read_data reads its data. */
int mtar_find(mtar_t* tar, const char* name, mtar_header_t* h);
/* Reads the header at the current position without moving past it, so a
 * second call gives the same header. MTAR_ENULLRECORD at the end. */
int mtar_read_header(mtar_t* tar, mtar_header_t* h);
/* Reads the next `size` bytes of the current entry's data; asking for more
 * than is left is MTAR_EFAILURE and reads nothing. */
int mtar_read_data(mtar_t* tar, void* ptr, unsigned size);

/* Calls `cb` for each entry from the start of the archive until its end
 * records. Inside `cb`, mtar_read_data reads that entry's data; whatever is
 * left unread is skipped. A non-zero result of `cb` stops the walk and is
 * returned. */
typedef int (*mtar_foreach_cb)(mtar_t* tar, const mtar_header_t* header, void* context);
int mtar_foreach(mtar_t* tar, mtar_foreach_cb cb, void* context);

int mtar_write_header(mtar_t* tar, const mtar_header_t* h);
/* Regular file, mode 0664. */
int mtar_write_file_header(mtar_t* tar, const char* name, unsigned size);
/* Directory, mode 0775, no data. */
int mtar_write_dir_header(mtar_t* tar, const char* name);
/* Writes data of the current entry; more than the header's size is
 * MTAR_EFAILURE and writes nothing. The record is padded once the last
 * byte is written. */
int mtar_write_data(mtar_t* tar, const void* data, unsigned size);
/* Ends the current entry's data. When fewer bytes were written than its
 * header promised, the rest is filled with zeros, so the archive stays
 * readable, and MTAR_EFAILURE reports the short entry. Reading, it skips
 * what is left of the current entry (as mtar_next). */
int mtar_end_data(mtar_t* tar);
/* Writes the two zero records that end an archive. */
int mtar_finalize(mtar_t* tar);

#ifdef __cplusplus
}
#endif

#endif
