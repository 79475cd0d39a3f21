// The firmware's hooks of the HTTP library: time, random numbers, log lines
// and the file-system adapter over the storage client.
#pragma once

#include "mongoose.h"

static_assert(MG_ARCH == MG_ARCH_CUSTOM && MG_ENABLE_LWIP, "the HTTP library must be built over lwIP");

// Tag of the library's log lines.
#define MONGOOSE_LOG_TAG "Mongoose"

// The storage adapter (`mg_fs_varnock`): paths are storage paths ("/ext/...",
// "/data/..."); a file handle is a storage File. Every call is a blocking
// storage request, so not for the storage service's own thread.
struct mg_fs* http_fs_get(void);

// Whether lwIP may take the TCP connection's control block for a new
// connection when its pool is empty. It then resets, of the connections so
// marked, the one that has been silent longest (lwIP gives a newcomer the
// place of the oldest idle connection of a lower priority than its own), so
// that clients holding idle connections cannot lock every other one out.
// A connection that must stay (a WebSocket) is marked back. On the
// connection's manager thread.
void mg_glue_tcp_set_reclaimable(struct mg_connection* connection, bool reclaimable);

// The card's bundle of trusted authorities, which every TLS client of the
// device (downloads, the cloud link, the HTTPS test) reads.
#define MG_GLUE_CA_BUNDLE_PATH "/ext/apps_assets/ca/cacert.pem"

// Starts TLS on a client connection that trusts the authorities of the PEM
// bundle at `ca_path` (through http_fs_get) and checks the server's name
// against `host`. False, with nothing started, when the bundle is missing
// or empty. On the connection's manager thread.
bool mg_glue_tls_init_with_ca_bundle(struct mg_connection* connection, const char* ca_path, struct mg_str host);
