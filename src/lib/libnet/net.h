// Network layer: one connection object (net) opened from a URL, with exact-count reads and
// writes bounded by a time-out and cancellable from another thread. Every wait is a short poll
// slice (connect 200 ms, read 300 ms, write 500 ms) that looks at the abort flag and the cancel
// record, so a stop request ends any wait within a slice. Errors land in the connection's error
// record. Logs under the tag "net" ("pal" for var_int_check).
//
// Proxies: a "proxy_url" or "proxy" parameter, or http_proxy, tunnels the connection through an
// HTTP, SOCKS4 or SOCKS5 proxy. TLS schemes ("tcps", "zqps", "https") run the TLS handshake of
// libssl (zq_ssl.h) over the connection, verified against "ssl_ca_file" (the open string's,
// else conf/ssl_ca_file of zq_client.ini, else the system's store).
#pragma once
#include <cstdint>

#include "libpal/basic/errp.h"
#include "libpal/os/os_socket.h"

#define NET_TAG "net"

// Cancel record: a flag set from another thread, and an optional poll routine that answers
// non-zero to give up. The engine hands its own record of this layout to the block layer
// (dd_abort); the remote driver passes it here unchanged.
struct net_cancel {
  volatile int32_t cancel;                  // 1 = give up
  int (*poll)(void* user, int timeout_ms);  // may be null
  void* user;
};

// Connect options, filled by the caller or by net_open3 itself.
struct net_connect_opts {
  int32_t connect_timeout_ms;
  int32_t buf_size;       // socket buffer size for both directions; 0 = the system's
  uint8_t blocking;       // connect without time-out or cancel checks
  int32_t proxy_type;     // unused: the proxy comes from the URL's parameters or http_proxy
  net_cancel* cancel;     // may be null
};

struct net;
// Replacement read/write routines of a connection (a TLS layer installs its own).
typedef int (*net_io_fn)(net* n, void* buf, uint32_t len);

enum : int32_t { NET_KIND_TCP = 1, NET_KIND_TLS = 2 };

// The connection. Zero-fill it before the first net_open3 / net_listen.
struct net {
  int32_t kind;
  os_sock sock;
  void* tls;                   // TLS state (libssl), null for plain TCP
  int32_t timeout_ms;          // read (and write) time-out; 0 = not set yet
  errp err;
  volatile int32_t closed;     // the peer has closed: every later transfer fails with -452
  volatile int32_t abort;      // set from another thread: transfers fail with -70
  net_cancel* cancel;          // consulted while waiting (connect options' or own_cancel)
  net_cancel own_cancel;
  net_io_fn rd, wr;            // null = plain socket
  int32_t last_ready;          // mask reported by the last wait (closure detection)
  int64_t io_deadline;         // monotonic ms bounding the plain transfers of a TLS call; 0 = none
};

// Opens a connection to the URL ("tcp|zqp://host:port/..."). 0 or -1 with the reason in e (which
// must be given) and in n->err. opts null: built from "connect_timeout" (seconds, default 6).
int net_open3(net* n, const char* url, net_connect_opts* opts, errp* e);
struct proxy_opts;
// Connects to the proxy and asks it for a tunnel to host:port (n then reads and writes through
// the tunnel). 0, or -1 with the reason in n->err; the socket is closed on failure.
int proxy_tcp_connect(net* n, const char* host, uint16_t port, const net_connect_opts* opts,
                      const proxy_opts* px);
// Reads exactly len bytes unless the time-out (counted from the call's start), the peer's
// closure, cancellation or an error comes first. Returns the bytes read (maybe fewer) or -1.
int net_read(net* n, void* buf, uint32_t len);
// Writes all len bytes; returns len, a smaller count on time-out or closure, or -1. 0 for len 0.
int net_write(net* n, const void* buf, uint32_t len);
// The plain socket transfers under net_read / net_write (what a TLS layer reads and writes
// through): the same exact counts, time-out, closure and cancel rules, never the replacement
// routines. The time-out runs to n->io_deadline when it is set, else n->timeout_ms.
int net_raw_read(net* n, void* buf, uint32_t len);
int net_raw_write(net* n, const void* buf, uint32_t len);
// Reads what has arrived, at least one byte and at most len, under the same time-out, closure
// and cancel rules: the count; 0 when the peer has closed (n->closed set, -452 in n->err); -1 on
// time-out, cancellation or error (the reason in n->err).
int net_raw_read_some(net* n, void* buf, uint32_t len);
// Closes the socket (after close notify and releasing the TLS state), clears the flags. A second call does nothing.
void net_destroy(net* n);
// Clears the closed and abort flags.
void net_clear(net* n);
// Installs replacement read and write routines (null: the plain socket ones).
void net_update(net* n, net_io_fn rd, net_io_fn wr);
// Sets the abort flag (any thread).
void net_abort(net* n);

// Server side: listens on host:port (port 0 takes a free one). 0 or -1 with the reason in e.
int net_listen(net* n, const char* host, uint16_t port, int backlog, errp* e);
// Waits up to wait_ms for a connection. 1: *out is the new connection (zero-filled first, time-out
// copied from the listener), peer gets its address text; 0: none in time; -1: error (in lsn->err).
int net_accept(net* lsn, net* out, int wait_ms, char* peer, int peer_size);
// Port a listening or connected socket is bound to, 0 when unknown.
uint16_t net_local_port(const net* n);

// Runs probe(client) three times, timing each, 100 ms apart; a failing probe (non-zero) gives -1.
// Returns the block size for the mean time: below 2 ms 2 MiB, above 100 ms 16 KiB, else 64 KiB;
// *avg_ms gets the mean.
int net_measure_rtt_bs(int (*probe)(void* client), void* client, double* avg_ms);
// Block size for a mean round-trip time in milliseconds (the rule above).
int net_rtt_block_size(double avg_ms);

// value when min <= value and (max is 0 or value <= max); otherwise a warning (tag "pal")
// "[%s]=%d < min=%d fix=%d" or "[%s]=%d > max=%d fix=%d" and the fallback.
int var_int_check(int value, const char* name, int min, int max, int fallback);
