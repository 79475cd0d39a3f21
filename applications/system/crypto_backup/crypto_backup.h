// The co-processor's user-data backup: copies the co-processor's 20,480-byte
// user-data area (it holds the device's TLS identity) into
// "/bkp/crypto_backup.bin", writes it back, compares the two and removes the
// file. A command-line tool only: the command "crypto_backup" runs each
// operation on its command thread over the link channel CryptoBackup.
//
// Threading: one operation at a time for the whole device; a second shell
// that asks while one runs is refused. The link's receive thread only
// stores what arrives into the running session (none: dropped).
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint32_t {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4,
    CryptoBackupCmdAsk = 5,
    CryptoBackupCmdNack = 6,
    CryptoBackupCmdError = 0xFFFFFFFF,
} CryptoBackupCmd;

inline constexpr size_t kCryptoBackupDataMax = 512;
inline constexpr size_t kCryptoBackupAreaSize = 20480;
#define CRYPTO_BACKUP_FILE_PATH "/bkp/crypto_backup.bin"

// One message of the channel, both directions: 524 bytes, little-endian.
typedef struct __attribute__((packed)) {
    uint32_t cmd;        // CryptoBackupCmd
    uint32_t address;    // byte offset in the user-data area (Write)
    uint32_t data_size;  // valid bytes in data
    uint8_t data[kCryptoBackupDataMax];
} CryptoBackupEvent;
static_assert(sizeof(CryptoBackupEvent) == 524, "a backup message is 524 bytes on the link");

typedef struct PipeSide PipeSide;
typedef struct ZelkString ZelkString;

void crypto_backup_client_command(PipeSide* pipe, ZelkString* args, void* context);
