// The card as the file system's block device: the disk driver table over
// the card host driver (zelk_hal_sdmmc.h). Both volumes of the card ("0:"
// and "1:") are partitions of physical drive 0, so every unit links drive 0.
//
// Threading: as the card host, one user at a time.
#pragma once

#include <cstddef>

#include <diskio.h>

extern const FfDiskDriver sd_fatfs_driver;

// Timeout of each block transfer of the disk driver.
inline constexpr size_t kSdFatfsTimeoutMs = 10000;

// Links the card's disk driver for the drive path ("0:/", "1:/") of
// `logical_unit_number`.
void fatfs_init(char* path, size_t logical_unit_number);
