/* Mongoose options of the firmware: the only place where the library is
 * configured. It runs over lwIP's socket interface; time, random numbers
 * and logging come from our hooks (mongoose_glue.cpp), files from the
 * storage adapter (mg_fs_varnock.cpp), TLS from mbedTLS. The build defines
 * MG_ARCH=MG_ARCH_CUSTOM, which makes the library read this file. */
#ifndef KIVO_MONGOOSE_CONFIG_H
#define KIVO_MONGOOSE_CONFIG_H

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MG_ENABLE_LWIP 1
/* TLS through the library's mbedTLS backend (targets/m47/mbedtls); a
 * connection whose set-up is ours (the cloud client's, with its key on the
 * co-processor) fills the same TLS record. */
#define MG_TLS MG_TLS_MBED
#define MG_ENABLE_SOCKET 1
#define MG_ENABLE_IPV6 0
/* No host file system: the web server gives the storage adapter. */
#define MG_ENABLE_POSIX_FS 0
/* A static folder without an index page answers with a listing. */
#define MG_ENABLE_DIRLIST 1
#define MG_PATH_MAX 256
#define MG_ENABLE_CUSTOM_MILLIS 1
#define MG_ENABLE_CUSTOM_RANDOM 1
#define MG_ENABLE_CUSTOM_LOG 1
#define MG_IO_SIZE 2048
/* Connections that may wait to be accepted: a burst of clients (a page
 * and its assets, several tools at once) is queued, not reset. No more
 * than lwIP's accept mailbox holds, or the handshakes beyond it are reset;
 * expanded where the library listens, with lwIP's options in scope. */
#define MG_SOCK_LISTEN_BACKLOG_SIZE DEFAULT_ACCEPTMBOX_SIZE
/* The most one connection may buffer (a request head and a whole body; the
 * uploads empty theirs after every read). The library's 3 MiB would let a
 * single request exhaust the firmware heap. */
#define MG_MAX_RECV_SIZE (16 * 1024)
/* The web server's connection context (five pointers, 20 bytes on the chip)
 * and its connection watch (12 bytes) lie in this user data, in front of the
 * library's own last word; 64-bit pointers need more than the chip's 32
 * bytes. */
#define MG_DATA_SIZE 64
/* TLS for client connections (the HTTPS test) over mbedTLS, configured in
 * targets/m47/mbedtls/kivo_mbedtls_config.h; no connection of the web
 * server uses it. */
#define MG_TLS MG_TLS_MBED

#endif /* KIVO_MONGOOSE_CONFIG_H */
