/* FAT12/16/32 and exFAT file system: the public interface.
 *
 * Volumes are addressed by a drive prefix "N:" (N < FF_VOLUMES); a path
 * without one means volume 0. Names are UTF-8 in this interface and UTF-16
 * on the disk; lookups ignore letter case, created names keep it. */
#ifndef FF_H
#define FF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FF_VOLUMES 2   /* logical volumes ("0:", "1:") */
#define FF_MAX_SS 512  /* the only sector size supported */
#define FF_LFN_BUF 255 /* bytes of a name in FILINFO, without terminator */
#define FF_SFN_BUF 12
#define FF_CACHE_SLOTS 16 /* metadata sectors cached per volume */

typedef unsigned int UINT;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef WORD WCHAR;
typedef char TCHAR;
typedef QWORD FSIZE_t;
typedef DWORD LBA_t;

/* Volume to partition map: volume i lives on physical drive pd, partition
 * pt (1-4 of the MBR; 0 = whole drive or first partition found). */
typedef struct {
  BYTE pd;
  BYTE pt;
} PARTITION;
extern PARTITION VolToPart[FF_VOLUMES];

/* File system types (FATFS.fs_type). */
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3
#define FS_EXFAT 4

typedef struct {
  BYTE fs_type; /* 0: not mounted */
  BYTE pdrv;    /* physical drive */
  BYTE ldrv;    /* logical volume number */
  BYTE n_fats;
  BYTE fsi_flag;  /* FSInfo needs writing */
  BYTE fsi_state; /* FAT32 FSInfo on the card: 0 none kept, 1 unknown count, 2 a count */
  BYTE csize_shift;
  WORD id;        /* mount id: objects of an older mount are invalid */
  WORD csize;     /* sectors per cluster */
  WORD n_rootdir; /* FAT12/16 root entries */
  DWORD n_fatent; /* clusters + 2 */
  DWORD fsize;    /* sectors per FAT */
  DWORD last_clst;
  DWORD free_clst;   /* 0xFFFFFFFF: unknown */
  DWORD bitmap_clst; /* exFAT allocation bitmap */
  LBA_t volbase;
  LBA_t fatbase;
  LBA_t dirbase; /* FAT12/16: root sector; FAT32/exFAT: root cluster */
  LBA_t database;
  LBA_t bitbase; /* exFAT: first sector of the bitmap */
  DWORD* upcase; /* exFAT: the volume's up-case table, as sorted pairs
                      (letter << 16 | upper) of the letters it changes;
                      NULL: the built-in map (FAT, or no usable table) */
  UINT n_upcase;
  /* metadata cache */
  DWORD c_tick;
  LBA_t c_sect[FF_CACHE_SLOTS];
  DWORD c_used[FF_CACHE_SLOTS];
  BYTE c_state[FF_CACHE_SLOTS];
  BYTE c_buf[FF_CACHE_SLOTS][FF_MAX_SS];
} FATFS;

/* Identity of a file or directory and of the entry that describes it. */
typedef struct {
  FATFS* fs;
  WORD id;
  BYTE attr;
  BYTE stat; /* bit 1: exFAT contiguous, no FAT chain */
  DWORD sclust;
  FSIZE_t objsize;
  FSIZE_t vdl; /* exFAT valid data length */
  DWORD c_scl; /* containing directory */
  BYTE c_stat;
  FSIZE_t c_size;
  DWORD c_ofs; /* index of the entry in it (0xFFFFFFFF: root) */
} FFOBJID;

typedef struct {
  FFOBJID obj;
  BYTE flag;
  BYTE err;
  FSIZE_t fptr;
  DWORD clust; /* cluster number of cluster index cidx */
  DWORD cidx;
  LBA_t sect; /* sector held in buf, 0: none */
  BYTE buf[FF_MAX_SS];
} FIL;

typedef struct {
  FFOBJID obj;
  DWORD dptr; /* entry index of the next read */
  DWORD clust;
  DWORD cidx;
  DWORD mark; /* for finding a chain that loops */
} DIR;

typedef struct {
  FSIZE_t fsize;
  WORD fdate;
  WORD ftime;
  BYTE fattrib;
  TCHAR altname[FF_SFN_BUF + 1];
  TCHAR fname[FF_LFN_BUF + 1];
} FILINFO;

typedef struct {
  BYTE fmt;      /* FM_* */
  BYTE n_fat;    /* 1 or 2 (default 1) */
  UINT align;    /* data area alignment in sectors (0: from the disk) */
  UINT n_root;   /* FAT12/16 root entries (0: 512) */
  DWORD au_size; /* cluster size in bytes (0: by volume size) */
} MKFS_PARM;

typedef enum {
  FR_OK = 0,
  FR_DISK_ERR,
  FR_INT_ERR,
  FR_NOT_READY,
  FR_NO_FILE,
  FR_NO_PATH,
  FR_INVALID_NAME,
  FR_DENIED,
  FR_EXIST,
  FR_INVALID_OBJECT,
  FR_WRITE_PROTECTED,
  FR_INVALID_DRIVE,
  FR_NOT_ENABLED,
  FR_NO_FILESYSTEM,
  FR_MKFS_ABORTED,
  FR_TIMEOUT,
  FR_LOCKED,
  FR_NOT_ENOUGH_CORE,
  FR_TOO_MANY_OPEN_FILES,
  FR_INVALID_PARAMETER
} FRESULT;

/* Open modes. */
#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA_OPEN_APPEND 0x30

/* mkfs formats. */
#define FM_FAT 0x01
#define FM_FAT32 0x02
#define FM_EXFAT 0x04
#define FM_ANY 0x07
#define FM_SFD 0x08

/* Attributes. */
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_DIR 0x10
#define AM_ARC 0x20

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
FRESULT f_truncate(FIL* fp);
FRESULT f_sync(FIL* fp);
FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_closedir(DIR* dp);
FRESULT f_readdir(DIR* dp, FILINFO* fno);
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
FRESULT f_unlink(const TCHAR* path);
FRESULT f_mkdir(const TCHAR* path);
FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new);
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn);
FRESULT f_setlabel(const TCHAR* label);
FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len);
FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work);

/* The form under which the volume of path knows that path: "N:" and "/NAME"
 * per segment, each name as the volume compares names (its letters in upper
 * case by the volume's rule, trailing dots and spaces dropped), with '\'
 * and repeated separators read as one '/'. Two spellings that the volume
 * takes for one name give one form. The volume is mounted if it is not.
 * FR_INVALID_NAME for a name the volume refuses, FR_NOT_ENOUGH_CORE when
 * the form does not fit in len bytes with its terminator. */
FRESULT f_canonical(const TCHAR* path, TCHAR* out, UINT len);

/* Whether every name of path (a path within a volume, without its drive:
 * "/a/b.txt") is one a volume takes: FR_OK, or FR_INVALID_NAME for a name
 * that is empty once its trailing dots and spaces are dropped (".", "..")
 * or holds a character no volume allows (control characters and
 * " * : < > ? |), is not well-formed UTF-8, or is longer than 255 UTF-16
 * units. '\' and repeated separators are read as one '/'. The same rule by
 * which every call that takes a path reads its names; needs no volume. */
FRESULT f_checkpath(const TCHAR* path);

#define f_unmount(path) f_mount(0, path, 0)
#define f_tell(fp) ((fp)->fptr)
#define f_size(fp) ((fp)->obj.objsize)
#define f_eof(fp) ((int)((fp)->fptr == (fp)->obj.objsize))
#define f_error(fp) ((fp)->err)
#define f_rewind(fp) f_lseek((fp), 0)
#define f_rewinddir(dp) f_readdir((dp), 0)

/* Current time for time stamps, packed as the FAT date and time:
 * bits 31-25 year from 1980, 24-21 month, 20-16 day, 15-11 hour,
 * 10-5 minute, 4-0 second / 2. The library's own definition is weak and
 * gives a fixed date; the platform supplies the clock. */
DWORD get_fattime(void);

#ifdef __cplusplus
}
#endif

#endif
