// TLS over net connections (zq_ssl.h): a BIO whose reads and writes are the network layer's
// plain transfers, the shared client configuration, client and server handshakes with their
// refusal texts, the read and write routines installed with net_update, close notify.
#include "libssl/zq_ssl.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <string>

#include "liblog/log2.h"
#include "libpal/os/os_thread.h"
#include "libzqcli/zqcli.h"

namespace {

// Records are gathered into sends of up to this many bytes (one system call per 16 records instead
// of one per record), and received into a read-ahead buffer of the same size, one receive of
// whatever has arrived instead of two receives (header, body) per record.
constexpr size_t kIoBuf = 256 * 1024;

struct tls_state {
  SSL* ssl = nullptr;
  bool eof = false;        // the peer closed the connection (a plain read met its end)
  bool io_failed = false;  // a plain transfer timed out, was cancelled or failed
  bool up = false;         // the handshake is done
  std::unique_ptr<uint8_t[]> wbuf;  // records not yet sent
  size_t wlen = 0;
  std::unique_ptr<uint8_t[]> rbuf;  // bytes received, not yet taken by the library
  size_t rpos = 0, rend = 0;
};

tls_state* state(net* n) { return static_cast<tls_state*>(n->tls); }

int bio_read(BIO* b, char* buf, int len) {
  net* n = static_cast<net*>(BIO_get_data(b));
  tls_state* t = state(n);
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (t->rpos == t->rend) {
    if (t->eof) return 0;
    if (t->io_failed) return -1;
    t->rpos = t->rend = 0;
    int r = net_raw_read_some(n, t->rbuf.get(), (uint32_t)kIoBuf);
    if (r == 0) {
      t->eof = true;
      return 0;
    }
    if (r < 0) {
      t->io_failed = true;
      return -1;
    }
    t->rend = (size_t)r;
  }
  size_t k = t->rend - t->rpos < (size_t)len ? t->rend - t->rpos : (size_t)len;
  memcpy(buf, t->rbuf.get() + t->rpos, k);
  t->rpos += k;
  return (int)k;
}

// Sends the gathered records. True when all went out.
bool flush_out(net* n, tls_state* t) {
  if (t->wlen == 0) return !t->io_failed;
  if (t->io_failed) return false;
  const int want = (int)t->wlen;
  int r = net_raw_write(n, t->wbuf.get(), (uint32_t)t->wlen);
  t->wlen = 0;
  if (r == want) return true;
  t->io_failed = true;
  return false;
}

int bio_write(BIO* b, const char* buf, int len) {
  net* n = static_cast<net*>(BIO_get_data(b));
  tls_state* t = state(n);
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (t->io_failed) return -1;
  if (t->wlen + (size_t)len > kIoBuf && !flush_out(n, t)) return -1;
  if ((size_t)len >= kIoBuf) {
    int r = net_raw_write(n, buf, (uint32_t)len);
    if (r == len) return r;
    t->io_failed = true;
    return -1;
  }
  memcpy(t->wbuf.get() + t->wlen, buf, (size_t)len);
  t->wlen += (size_t)len;
  return len;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: {
      net* n = static_cast<net*>(BIO_get_data(b));
      return n && state(n) && flush_out(n, state(n)) ? 1 : 0;
    }
    case BIO_CTRL_WPENDING: {
      net* n = static_cast<net*>(BIO_get_data(b));
      return n && state(n) ? (long)state(n)->wlen : 0;
    }
    default: return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* g_method = nullptr;
SSL_CTX* g_cli = nullptr;
std::string g_cli_err;
std::once_flag g_once;

SSL_CTX* cli_ctx_new(const char* ca_file, std::string* why) {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (!c) {
    *why = "SSL_CTX_new failed";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // AES-128-GCM first (every TLS 1.3 peer has it): about 1.6 times the speed of AES-256-GCM here.
  SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY);
  int ok = ca_file && *ca_file ? SSL_CTX_load_verify_locations(c, ca_file, nullptr)
                               : SSL_CTX_set_default_verify_paths(c);
  if (ok != 1) {
    unsigned long e = ERR_peek_last_error();
    const char* rs = ERR_reason_error_string(e);
    *why = ca_file && *ca_file ? "ssl_ca_file [" + std::string(ca_file) + "]: " + (rs ? rs : "cannot be loaded")
                               : std::string("system trust store: ") + (rs ? rs : "cannot be loaded");
    ERR_clear_error();
    SSL_CTX_free(c);
    return nullptr;
  }
  return c;
}

void init_once() {
  OPENSSL_init_ssl(0, nullptr);
  g_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zq net");
  if (g_method) {
    BIO_meth_set_read(g_method, bio_read);
    BIO_meth_set_write(g_method, bio_write);
    BIO_meth_set_ctrl(g_method, bio_ctrl);
    BIO_meth_set_create(g_method, bio_create);
  }
  std::string ca = zqcli_conf_value("conf", "ssl_ca_file");
  g_cli = cli_ctx_new(ca.c_str(), &g_cli_err);
}

void fail(net* n, errp* e, verrno no, const std::string& why) {
  ERRP_SET(&n->err, no, "ssl connection failed: %s", why.c_str());
  if (e) errp_copy(e, &n->err);
}

// Why the handshake failed: the verifier's text, the cause of an interrupted transfer, or the
// TLS library's reason.
std::string handshake_reason(net* n, tls_state* t, verrno* no) {
  *no = VERR_NET;
  long vr = SSL_get_verify_result(t->ssl);
  if (vr != X509_V_OK) return X509_verify_cert_error_string(vr);
  if (t->io_failed && n->err.no) {
    *no = n->err.no;
    return errp_text(&n->err);
  }
  unsigned long e = ERR_peek_last_error();
  if (e) {
    const char* rs = ERR_reason_error_string(e);
    if (rs) return rs;
  }
  if (t->eof) return "connection closed during the handshake";
  return "handshake failed";
}

void release(net* n) {
  tls_state* t = state(n);
  if (!t) return;
  SSL_free(t->ssl);  // frees the BIO too
  delete t;
  n->tls = nullptr;
  n->rd = n->wr = nullptr;
}

// Attaches a fresh TLS state of ctx to n. 0, or -1 with the reason in *why.
int attach(net* n, SSL_CTX* ctx, std::string* why) {
  auto* t = new (std::nothrow) tls_state;
  if (t) {
    t->wbuf.reset(new (std::nothrow) uint8_t[kIoBuf]);
    t->rbuf.reset(new (std::nothrow) uint8_t[kIoBuf]);
  }
  if (!t || !t->wbuf || !t->rbuf) {
    delete t;
    *why = "out of memory";
    return -1;
  }
  t->ssl = SSL_new(ctx);
  BIO* b = g_method ? BIO_new(g_method) : nullptr;
  if (!t->ssl || !b) {
    BIO_free(b);
    SSL_free(t->ssl);
    delete t;
    *why = "SSL_new failed";
    return -1;
  }
  BIO_set_data(b, n);
  SSL_set_bio(t->ssl, b, b);
  n->tls = t;
  return 0;
}

}  // namespace

int libssl_init(errp* e) {
  std::call_once(g_once, init_once);
  if (!g_method) {
    ERRP_SET(e, VERR_NO_MEMORY, "ssl: BIO_meth_new failed");
    return -1;
  }
  return 0;
}

int ssl_cli_connect2(net* n, const char* host, const char* ca_file, errp* e) {
  errp ie{};
  if (libssl_init(&ie) != 0) {
    fail(n, e, ie.no, errp_text(&ie));
    return -1;
  }
  SSL_CTX* ctx = g_cli;
  SSL_CTX* own = nullptr;
  std::string why;
  if (ca_file && *ca_file) {
    own = ctx = cli_ctx_new(ca_file, &why);
  } else if (!ctx) {
    why = g_cli_err;
  }
  if (!ctx) {
    fail(n, e, VERR_FILE_IO, why);
    return -1;
  }
  ERR_clear_error();
  int ar = attach(n, ctx, &why);
  SSL_CTX_free(own);  // the SSL keeps its own reference
  if (ar != 0) {
    fail(n, e, VERR_NO_MEMORY, why);
    return -1;
  }
  tls_state* t = state(n);
  // The host as the certificate names it: an IP address (brackets of IPv6 dropped) or a name.
  std::string h = host ? host : "";
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char ipbuf[16];
  bool is_ip = inet_pton(AF_INET, h.c_str(), ipbuf) == 1 || inet_pton(AF_INET6, h.c_str(), ipbuf) == 1;
  X509_VERIFY_PARAM* vp = SSL_get0_param(t->ssl);
  int pr = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(vp, h.c_str())
                 : (SSL_set_tlsext_host_name(t->ssl, h.c_str()) == 1 ? X509_VERIFY_PARAM_set1_host(vp, h.c_str(), 0) : 0);
  if (pr != 1) {
    release(n);
    fail(n, e, VERR_INVALID_PARAM, "bad host name [" + h + "]");
    return -1;
  }
  const int timeout = n->timeout_ms > 0 ? n->timeout_ms : 15000;
  n->io_deadline = os_mono_ms() + timeout;
  errp_clear(&n->err);
  int r = SSL_connect(t->ssl);
  if (r == 1 && !flush_out(n, t)) r = -1;
  n->io_deadline = 0;
  if (r != 1) {
    verrno no;
    std::string reason = handshake_reason(n, t, &no);
    const bool retry = t->eof && SSL_get_verify_result(t->ssl) == X509_V_OK;
    ERR_clear_error();
    release(n);
    fail(n, e, no, reason);
    LOG_DBG(SSL_TAG, "SSL_connect [%s] error: %s\n", h.c_str(), reason.c_str());
    return retry ? VERR_TRY_AGAIN : -1;
  }
  t->up = true;
  LOG_DBG(SSL_TAG, "SSL_connect [%s] ok: %s %s\n", h.c_str(), SSL_get_version(t->ssl),
          SSL_get_cipher_name(t->ssl));
  net_update(n, ssl_recv_proc, ssl_send_proc);
  return 0;
}

void* ssl_srv_ctx_new(const char* cert_file, const char* key_file, errp* e) {
  if (libssl_init(e) != 0) return nullptr;
  ERR_clear_error();
  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  if (!c) {
    ERRP_SET(e, VERR_NO_MEMORY, "SSL_CTX_new failed");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY);
  auto reason = []() {
    const char* rs = ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    return std::string(rs ? rs : "cannot be loaded");
  };
  if (SSL_CTX_use_certificate_chain_file(c, cert_file) != 1) {
    ERRP_SET(e, VERR_BAD_FILE_DATA, "cert [%s]: %s", cert_file, reason().c_str());
  } else if (SSL_CTX_use_PrivateKey_file(c, key_file, SSL_FILETYPE_PEM) != 1) {
    ERRP_SET(e, VERR_BAD_FILE_DATA, "key [%s]: %s", key_file, reason().c_str());
  } else if (SSL_CTX_check_private_key(c) != 1) {
    ERRP_SET(e, VERR_BAD_FILE_DATA, "key [%s] does not match cert [%s]", key_file, cert_file);
    ERR_clear_error();
  } else {
    return c;
  }
  SSL_CTX_free(c);
  return nullptr;
}

void ssl_srv_ctx_free(void* ctx) { SSL_CTX_free(static_cast<SSL_CTX*>(ctx)); }

int ssl_srv_accept(net* n, void* ctx, int timeout_ms) {
  std::string why;
  ERR_clear_error();
  if (attach(n, static_cast<SSL_CTX*>(ctx), &why) != 0) {
    ERRP_SET(&n->err, VERR_NO_MEMORY, "ssl handshake failed: %s", why.c_str());
    return -1;
  }
  tls_state* t = state(n);
  n->io_deadline = os_mono_ms() + (timeout_ms > 0 ? timeout_ms : 10000);
  errp_clear(&n->err);
  int r = SSL_accept(t->ssl);
  if (r == 1 && !flush_out(n, t)) r = -1;
  n->io_deadline = 0;
  if (r != 1) {
    verrno no;
    std::string reason = handshake_reason(n, t, &no);
    ERR_clear_error();
    release(n);
    ERRP_SET(&n->err, no, "ssl handshake failed: %s", reason.c_str());
    return -1;
  }
  t->up = true;
  net_update(n, ssl_recv_proc, ssl_send_proc);
  return 0;
}

int ssl_recv_proc(net* n, void* buf, uint32_t len) {
  tls_state* t = state(n);
  if (!t) return -1;
  ERR_clear_error();
  int r = SSL_read(t->ssl, buf, len > INT_MAX ? INT_MAX : (int)len);
  if (t->wlen) flush_out(n, t);  // what the library answered while reading (a key update)
  if (r > 0) return r;
  int se = SSL_get_error(t->ssl, r);
  if (se == SSL_ERROR_ZERO_RETURN || t->eof) return 0;  // close notify, or the end of the connection
  if (!t->io_failed || !n->err.no) {
    const char* rs = ERR_reason_error_string(ERR_peek_last_error());
    ERRP_SET(&n->err, VERR_NET, "ssl read failed: %s", rs ? rs : "error");
  }
  t->io_failed = true;
  ERR_clear_error();
  return -1;
}

int ssl_send_proc(net* n, void* buf, uint32_t len) {
  tls_state* t = state(n);
  if (!t) return -1;
  ERR_clear_error();
  int r = SSL_write(t->ssl, buf, len > INT_MAX ? INT_MAX : (int)len);
  if (r > 0 && flush_out(n, t)) return r;
  if (t->eof) return 0;
  if (!t->io_failed || !n->err.no) {
    const char* rs = ERR_reason_error_string(ERR_peek_last_error());
    ERRP_SET(&n->err, VERR_NET, "ssl write failed: %s", rs ? rs : "error");
  }
  t->io_failed = true;
  ERR_clear_error();
  return -1;
}

void ssl_close(net* n) {
  tls_state* t = state(n);
  if (!t) return;
  if (t->up && !t->eof && !t->io_failed && !n->closed && !n->abort && n->sock) {
    // Close notify, without waiting for the peer's.
    n->io_deadline = os_mono_ms() + 1000;
    ERR_clear_error();
    SSL_shutdown(t->ssl);
    flush_out(n, t);
    ERR_clear_error();
    n->io_deadline = 0;
  }
  release(n);
}
