// Helpers shared by the file system core and the formatter.
#pragma once

#include "diskio.h"
#include "ff.h"

namespace ff {

inline WORD ld16(const BYTE* p) { return WORD(p[0] | p[1] << 8); }
inline DWORD ld32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }
inline QWORD ld64(const BYTE* p) { return QWORD(ld32(p)) | QWORD(ld32(p + 4)) << 32; }
inline void st16(BYTE* p, WORD v) {
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
}
inline void st32(BYTE* p, DWORD v) {
  st16(p, WORD(v));
  st16(p + 2, WORD(v >> 16));
}
inline void st64(BYTE* p, QWORD v) {
  st32(p, DWORD(v));
  st32(p + 4, DWORD(v >> 32));
}

constexpr DWORD kNone = 0xFFFFFFFF;

// Upper case of a UTF-16 unit, as used for name comparison and the exFAT
// up-case table written by the formatter.
WCHAR wupper(WCHAR c);

// Rotating sums of the exFAT boot region and entry sets.
inline DWORD sum32(DWORD s, BYTE b) { return ((s & 1) ? 0x80000000u : 0u) + (s >> 1) + b; }
inline WORD sum16(WORD s, BYTE b) { return WORD(((s & 1) ? 0x8000u : 0u) + (s >> 1) + b); }

// Parses an optional "N:" drive prefix; returns the volume number (path
// advanced past the prefix) or -1 for an invalid drive.
int parse_drive(const TCHAR** path);

// Forgets the mounted state and cached sectors of a volume, or of every
// volume on a physical drive, without writing anything back.
void forget_volume(int vol);
void forget_drive(BYTE pdrv);

// Classification of a sector 0 of a volume or drive.
enum BootKind { BootFat, BootExfat, BootOther, BootInvalid };
BootKind boot_kind(const BYTE* b);

}  // namespace ff
