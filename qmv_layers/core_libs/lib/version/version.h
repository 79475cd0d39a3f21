// The build version record, filled in by the build.
#pragma once

#include <cstdint>

typedef struct Version Version;

// Bytes of the version text's section, its terminator included.
inline constexpr unsigned kVersionTextSize = 32;

const Version* version_get();
const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
const char* version_get_gitbranchnum(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
bool version_get_dirty_flag(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);
