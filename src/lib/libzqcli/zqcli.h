// Client configuration: the file "zq_client.ini" with saved connections (sections
// "session/NAME") and the conf defaults, the proxy file "zq_proxy.ini", and the turning of a
// saved-connection name ("///NAME/path") into a full device address. Logs under the tag "zqcli".
//
// The configuration is located once (zqcli_conf_locate, called by bd_init); every later lookup
// reads the file again, so a changed file is seen at the next open.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "libpal/basic/errp.h"

#define ZQCLI_LOG_TAG "zqcli"
#define ZQCLI_CONF_NAME "zq_client.ini"
#define ZQCLI_PROXY_NAME "zq_proxy.ini"

// Connection kinds of a saved connection.
enum : int {
  ZQCLI_CONN_LOC = 2,  // prot "loc": a local path
  ZQCLI_CONN_NET = 3,  // prot "net": "net://NAME"
  ZQCLI_CONN_ZQP = 4,  // prot "zqp": a remote server
};

// One saved connection. Every text is NUL-terminated.
struct zqcli_conn {
  int kind;            // ZQCLI_CONN_*
  char name[256];
  char host[256];      // "_" already stands for ":" here as in the file
  int use_ssl;         // 1: "zqps"
  char port[32];       // may be a placeholder ("ZQP_DEF_PORT", "ZQPS_DEF_PORT") or empty
  char user[256];
  char pwd[256];       // a secret: never logged
  char proxy[256];     // proxy entry name added as the parameter "proxy"
};

// Finds the configuration directory once: ZQ_ENV_CONF_DIR (when set and not empty), the current
// directory, the executable's directory; the first one holding a regular "zq_client.ini" is
// taken, ZQ_PROXY_FILE is set to its "zq_proxy.ini" and ZQ_CACHE to the cache directory (the
// variable when set, else the key conf/cache_dir) when that is not empty. 0, or -1 when no
// directory holds the file (later lookups then fail or use the defaults).
int zqcli_conf_locate();
// Forgets what zqcli_conf_locate found, so that the next call looks again (tests).
void zqcli_conf_reset();
// Path of the located client file, or "" when none was found.
const char* zqcli_conf_file();

// Value of a key of the located client file, "" when there is none (settings such as
// conf/ssl_ca_file).
std::string zqcli_conf_value(const char* sec, const char* key);

// Reads the saved connection NAME. 0, or -1 with the reason in e.
int conf_client_get_info(const char* name, zqcli_conn* out, errp* e);
// Address prefix for a saved connection ("loc://", "net://NAME", "zqp[s]://[user[:pw]@]host
// [:port][?proxy=P]"); user and password percent-escaped. An empty name gives "". 0 or -1.
int zqcli_conn_url(const char* name, char* out, size_t size, errp* e);
// Turns an open string into the address to open: "///NAME/rest" through the saved connection,
// anything else unchanged (trimmed, "\" -> "/"). 0, or -1 with the reason in e.
int zqcli_resolve(const char* s, char* out, size_t size, errp* e);
// Adds connect_timeout, read_timeout and write_timeout (section conf, else 6, 15 and 8) to an
// address buffer of `size` bytes, each only when the address does not carry it. 0, or -1 with
// the reason in e (the address cannot take them, or the file holds a value that is no number).
int zqcli_add_timeouts(char* url, size_t size, errp* e);

// ---- proxies ----

enum : int {
  PROXY_KIND_NONE = 0,
  PROXY_KIND_HTTP = 1,
  PROXY_KIND_SOCKS4 = 2,
  PROXY_KIND_SOCKS5 = 3,
};

// Proxy settings of one connection.
struct proxy_opts {
  int kind;             // PROXY_KIND_*
  char host[1024];
  uint16_t port;
  char user[4096];
  char pwd[4096];       // a secret: never logged
  uint32_t pwd_len;     // bytes of pwd (a decoded password may hold any byte but NUL)
};

// "http" 1, "socks4" (or "sock4") 2, "socks5" (or "sock5") 3; anything else records -2
// "proxy protocol [%s] Unsupported" and returns -1.
int conf_proxy_2_id(const char* text, errp* e);
// Reads the entry NAME of a proxy file, also as URL text (masked before any display). 0 or -1.
int conf_proxy_load(const char* file, const char* name, proxy_opts* out, char* url_out,
                    size_t url_size, errp* e);
// Chooses the proxy for a connection to target_host: a non-empty proxy_url first, then a
// non-empty proxy name (an entry of ZQ_PROXY_FILE), then the variable http_proxy unless
// no_proxy lists the target. 1 when no proxy applies (out->kind 0), 0 when out is filled, -1 on
// error (reason in e).
int conf_proxy_get(const char* proxy_url, const char* proxy_name, const char* target_host,
                   proxy_opts* out, errp* e);
// True when the no_proxy list (comma- or blank-separated host names, domain suffixes with or
// without a leading ".", or "*") names host.
bool proxy_no_proxy_match(const char* no_proxy, const char* host);

// ---- tunnelling through a proxy ----

// Exact-count I/O on a connection to the proxy, bounded by the connect time-out.
struct proxy_io {
  void* ctx;
  // Reads exactly len bytes: len, fewer when the peer ended or the time-out passed, or negative.
  int (*read)(void* ctx, void* buf, uint32_t len);
  // Writes len bytes: len or negative.
  int (*write)(void* ctx, const void* buf, uint32_t len);
};

// Asks the proxy connected through io for a tunnel to host:port (HTTP CONNECT, SOCKS4 with its
// SOCKS4a form, SOCKS5 with or without user name and password). 0, or -1 with the reason in e.
int proxy_handshake(const proxy_opts* p, const char* host, uint16_t port, const proxy_io* io,
                    errp* e);
