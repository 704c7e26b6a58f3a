// TLS for net connections (OpenSSL 3). The record layer reads and writes through the network
// layer's plain socket routines (net_raw_read / net_raw_write), so the connection's time-out, its
// cancel record and the abort flag hold during the handshake and every transfer. Once a
// handshake is done, ssl_recv_proc and ssl_send_proc are installed with net_update and the
// connection is used through net_read / net_write as before.
//
// Verification is always on: the peer's chain must verify against the trust anchors of the CA
// file given (an open string's "ssl_ca_file", else conf/ssl_ca_file of zq_client.ini), else the
// system's trust store; the host is matched against the certificate (a name against its DNS
// entries, and sent as SNI; an IP address against its IP entries). Refusals fill the error
// record with "ssl connection failed: " and the reason. Logs under the tag "ssl".
#pragma once
#include <cstdint>

#include "libnet/net.h"
#include "libpal/basic/errp.h"

#define SSL_TAG "ssl"

// Loads OpenSSL and makes the shared client configuration (system store or the configured
// CA file) once; safe when threads race. 0, or -1 with the reason in e.
int libssl_init(errp* e);

// Runs the client handshake on the connected n for host (a name or an IP address). ca_file: the
// trust anchors, null or "" for the shared configuration. 0: n reads and writes through TLS;
// VERR_TRY_AGAIN (-52): the peer closed during the handshake (the caller may reconnect once);
// -1: refused or failed. The reason is in n->err and in e (may be null).
int ssl_cli_connect2(net* n, const char* host, const char* ca_file, errp* e);

// Server side: a configuration from a certificate chain file and its key file. Null, with the
// reason in e, when either cannot be loaded or they do not match.
void* ssl_srv_ctx_new(const char* cert_file, const char* key_file, errp* e);
void ssl_srv_ctx_free(void* ctx);
// Runs the server handshake on the accepted n within timeout_ms. 0, or -1 with the reason in
// n->err.
int ssl_srv_accept(net* n, void* ctx, int timeout_ms);

// The connection's TLS read and write routines (for net_update): 0 < count, 0 at the end of the
// connection (close notify or EOF), -1 on error with the reason in n->err.
int ssl_recv_proc(net* n, void* buf, uint32_t len);
int ssl_send_proc(net* n, void* buf, uint32_t len);

// Sends close notify (best effort, bounded by the time-out) and frees the TLS state of n.
void ssl_close(net* n);
