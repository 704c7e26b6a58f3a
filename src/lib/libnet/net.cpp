// Connections with time-outs (net.h): open from a URL, non-blocking connect in slices, exact
// reads and writes in poll slices that see the abort flag and the cancel record.
#include "libnet/net.h"
#include "libzqcli/zqcli.h"
#include "libssl/zq_ssl.h"

#include <cerrno>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/url.h"

namespace {

constexpr int kConnectSliceMs = 200;
constexpr int kReadSliceMs = 300;
constexpr int kWriteSliceMs = 500;

void set_os(net* n, int sys_errno) {
  errno = sys_errno;
  ERRP_SET_OS(&n->err);
  if (!n->err.no) n->err.no = VERR_NET;
}

bool cancelled(net* n) {
  if (__atomic_load_n(&n->abort, __ATOMIC_RELAXED)) return true;
  net_cancel* c = n->cancel;
  if (!c) return false;
  if (__atomic_load_n(&c->cancel, __ATOMIC_RELAXED)) return true;
  return c->poll && c->poll(c->user, 0) != 0;
}

// Connects n->sock to the address within the options' time-out. 0 or -1 (n->err filled).
int sock_connect_imp(net* n, const os_sockaddr* a, const net_connect_opts* o) {
  char at[OS_SOCKADDR_TEXT_MAX];
  os_sockaddr_text(a, at, sizeof at);
  const int64_t start = os_mono_ms();
  errno = 0;
  int r = os_socket_connect(n->sock, a);
  if (r > 0) return 0;
  if (r < 0) {
    int se = errno;
    LOG_DBG_OS(NET_TAG, "os_socket_connect %s error: ", at);
    set_os(n, se);
    if (n->err.no == VERR_CONN_REFUSED) ERRP_SET(&n->err, VERR_CONN_REFUSED, "connection refused");
    return -1;
  }
  const int timeout = o->connect_timeout_ms > 0 ? o->connect_timeout_ms : 6000;
  for (;;) {
    int64_t left = timeout - (os_mono_ms() - start);
    if (left <= 0) {
      ERRP_SET(&n->err, VERR_TIMEOUT, "connection timeout");
      return -1;
    }
    if (o->cancel && (__atomic_load_n(&o->cancel->cancel, __ATOMIC_RELAXED) ||
                      (o->cancel->poll && o->cancel->poll(o->cancel->user, 0)))) {
      ERRP_SET(&n->err, VERR_ABORTED, "connection aborted");
      return -1;
    }
    if (__atomic_load_n(&n->abort, __ATOMIC_RELAXED)) {
      ERRP_SET(&n->err, VERR_ABORTED, "connection aborted");
      return -1;
    }
    int w = os_socket_wait(n->sock, OS_SOCK_WRITE, (int)(left < kConnectSliceMs ? left : kConnectSliceMs));
    if (w < 0) {
      int se = errno;
      LOG_DBG_OS(NET_TAG, "os_socket_wait %s error: ", at);
      set_os(n, se);
      return -1;
    }
    if (w & OS_SOCK_WRITE) {
      int se = os_socket_connect_error(n->sock);
      if (se == 0) return 0;
      errno = se;
      if (os_verr_get(se) == VERR_CONN_REFUSED) {
        ERRP_SET(&n->err, VERR_CONN_REFUSED, "connection refused");
      } else {
        LOG_DBG_OS(NET_TAG, "os_socket_wait %s error: ", at);
        set_os(n, se);
      }
      return -1;
    }
  }
}

int sock_tcp_connect(net* n, const char* host, uint16_t port, const net_connect_opts* o) {
  os_sockaddr a;
  if (os_socket_resolve(host, port, &a, &n->err) != 0) return -1;
  n->sock = os_socket_init(a.ss.ss_family);
  if (!n->sock) {
    int se = errno;
    LOG_DBG_OS(NET_TAG, "os_socket_init failed: ");
    set_os(n, se);
    return -1;
  }
  if (o->buf_size > 0) {
    if (os_socket_ctrl(n->sock, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, o->buf_size) != 0)
      LOG_WARN(NET_TAG, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", (int)o->buf_size);
    if (os_socket_ctrl(n->sock, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, o->buf_size) != 0)
      LOG_WARN(NET_TAG, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", (int)o->buf_size);
  }
  if (os_socket_ctrl(n->sock, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1) != 0)
    LOG_WARN(NET_TAG, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
  int r;
  if (o->blocking) {
    r = os_socket_connect_blocking(n->sock, &a);
    if (r != 0) set_os(n, errno);
  } else {
    r = sock_connect_imp(n, &a, o);
  }
  if (r != 0) {
    os_socket_close(n->sock);
    n->sock = 0;
    return -1;
  }
  return 0;
}

int plain_read(net* n, void* buf, uint32_t len) { return os_socket_recv(n->sock, buf, len); }
int plain_write(net* n, void* buf, uint32_t len) { return os_socket_send(n->sock, buf, len); }

}  // namespace

int var_int_check(int value, const char* name, int min, int max, int fallback) {
  if (value < min) {
    LOG_WARN("pal", "[%s]=%d < min=%d fix=%d", name, value, min, fallback);
    return fallback;
  }
  if (max != 0 && value > max) {
    LOG_WARN("pal", "[%s]=%d > max=%d fix=%d", name, value, max, fallback);
    return fallback;
  }
  return value;
}

int net_open3(net* n, const char* url, net_connect_opts* opts, errp* e) {
  if (!e) LOG_CRIT(NET_TAG, "expr[%s]: assert failed\n", "errp!=NULL");
  errp_clear(&n->err);
  auto fail = [&]() {
    errp_copy(e, &n->err);
    return -1;
  };
  url_rec* u = new (std::nothrow) url_rec;
  if (!u) {
    ERRP_SET0(&n->err, VERR_NO_MEMORY);
    return fail();
  }
  struct del {
    url_rec* p;
    ~del() { delete p; }
  } guard{u};
  if (!url || url_parser_imp(url, u) != 0) {
    LOG_ERR(NET_TAG, "url [%s] syntax error\n", url_masked(url ? url : "").c_str());
    ERRP_SET(&n->err, VERR_INVALID_PARAM, "url syntax error");
    return fail();
  }
  if (n->timeout_ms <= 0)
    n->timeout_ms = var_int_check(url_get_param_int(url, "read_timeout", 15), "read_timeout", 1, 600, 15) * 1000;
  if (!url_scheme_is_net(u->protocol)) {
    LOG_ERR(NET_TAG, "unkouwn protocol [%s]\n", u->protocol);
    ERRP_SET(&n->err, VERR_NOT_SUPPORTED, "unkouwn protocol");
    return fail();
  }
  net_connect_opts own{};
  if (!opts) {
    own.connect_timeout_ms =
        var_int_check(url_get_param_int(url, "connect_timeout", 6), "connect_timeout", 1, 600, 6) * 1000;
    own.cancel = &n->own_cancel;
    opts = &own;
  }
  // The proxy: proxy_url, else a proxy entry named by "proxy", else http_proxy (no_proxy aside).
  proxy_opts px;
  memset(&px, 0, sizeof px);
  {
    std::string purl(URL_MAX, '\0'), pname(URL_MAX, '\0');
    url_get_param(url, "proxy_url", "", purl.data(), purl.size());
    url_get_param(url, "proxy", "", pname.data(), pname.size());
    int pr = conf_proxy_get(purl.c_str(), pname.c_str(), u->host, &px, &n->err);
    explicit_bzero(purl.data(), purl.size());
    if (pr < 0) {
      LOG_ERR(NET_TAG, "conf_proxy_get [%s] error: %s\n", url_masked(url).c_str(), errp_text(&n->err));
      return fail();
    }
  }
  uint16_t port = u->port ? u->port : (uint16_t)url_scheme_default_port(u->protocol);
  if (!port) {
    LOG_ERR(NET_TAG, "needs to specify the port");
    ERRP_SET(&n->err, VERR_INVALID_PARAM, "needs to specify the port");
    return fail();
  }
  const bool tls = url_scheme_is_tls(u->protocol);
  std::string ca_file;
  if (tls) {
    std::string v(URL_MAX, '\0');
    if (url_get_param(url, "ssl_ca_file", "", v.data(), v.size()) == 0) ca_file = v.c_str();
  }
  n->kind = NET_KIND_TCP;
  n->cancel = opts->cancel;
  n->closed = 0;
  n->abort = 0;
  // A peer that closes during the first handshake gets one more connection.
  for (int attempt = 0;; attempt++) {
    if (px.kind != PROXY_KIND_NONE) {
      if (proxy_tcp_connect(n, u->host, port, opts, &px) != 0) {
        explicit_bzero(&px, sizeof px);
        return fail();
      }
    } else if (sock_tcp_connect(n, u->host, port, opts) != 0) {
      LOG_DBG(NET_TAG, "tcp_connect %s error: %s\n", url_masked(url).c_str(), errp_text(&n->err));
      return fail();
    }
    if (!tls) break;
    int r = ssl_cli_connect2(n, u->host, ca_file.c_str(), nullptr);
    if (r == 0) {
      n->kind = NET_KIND_TLS;
      break;
    }
    os_socket_close(n->sock);
    n->sock = 0;
    n->closed = 0;
    if (r == VERR_TRY_AGAIN && attempt == 0) {
      LOG_DBG(NET_TAG, "[%s] closed during the handshake: connecting again\n", url_masked(url).c_str());
      continue;
    }
    explicit_bzero(&px, sizeof px);
    LOG_ERR(NET_TAG, "[%s] %s\n", url_masked(url).c_str(), errp_text(&n->err));
    return fail();
  }
  explicit_bzero(&px, sizeof px);
  return 0;
}

int proxy_tcp_connect(net* n, const char* host, uint16_t port, const net_connect_opts* opts,
                      const proxy_opts* px) {
  LOG_VERB(NET_TAG, "==>\n");
  if (sock_tcp_connect(n, px->host, px->port, opts) != 0) {
    LOG_DBG(NET_TAG, "connect proxy server %s:%d failed\n", px->host, px->port);
    return -1;
  }
  LOG_DBG(NET_TAG, "connect proxy ip=%s port=%d ok!\n", px->host, px->port);
  // The hand-shake's reads are bounded by the connect time-out.
  int32_t saved = n->timeout_ms;
  n->timeout_ms = opts->connect_timeout_ms > 0 ? opts->connect_timeout_ms : 6000;
  proxy_io io{n, [](void* c, void* b, uint32_t l) { return net_read(static_cast<net*>(c), b, l); },
              [](void* c, const void* b, uint32_t l) { return net_write(static_cast<net*>(c), b, l); }};
  errp he;
  errp_clear(&he);
  int r = proxy_handshake(px, host, port, &io, &he);
  n->timeout_ms = saved;
  if (r != 0) {
    errp_copy(&n->err, &he);
    os_socket_close(n->sock);
    n->sock = 0;
    return -1;
  }
  return 0;
}

namespace {

// Time-out of a plain transfer: to the TLS call's deadline when one is set.
int raw_timeout(const net* n) {
  if (n->io_deadline > 0) {
    int64_t left = n->io_deadline - os_mono_ms();
    return left <= 0 ? 1 : left > INT32_MAX ? INT32_MAX : (int)left;
  }
  return n->timeout_ms > 0 ? n->timeout_ms : 15000;
}

// A transfer through the replacement routines (TLS): they wait themselves (through the raw
// transfers), so a 0 is the end of the connection and returns at once with what was read.
int io_loop(net* n, uint8_t* p, uint32_t len, bool rd) {
  const int timeout = n->timeout_ms > 0 ? n->timeout_ms : 15000;
  n->io_deadline = os_mono_ms() + timeout;
  uint32_t done = 0;
  while (done < len) {
    errp_clear(&n->err);
    int r = rd ? n->rd(n, p + done, len - done) : n->wr(n, p + done, len - done);
    if (r > 0) {
      done += (uint32_t)r;
      continue;
    }
    if (r == 0) {
      __atomic_store_n(&n->closed, 1, __ATOMIC_RELAXED);
      ERRP_SET0(&n->err, VERR_NET_RESET);
      break;
    }
    if (!n->err.no) ERRP_SET0(&n->err, VERR_NET);
    // A time-out ends the call with what was moved, as a plain transfer does.
    if (done > 0 || n->err.no == VERR_TIMEOUT) break;
    n->io_deadline = 0;
    return -1;
  }
  n->io_deadline = 0;
  return (int)done;
}

}  // namespace

int net_read(net* n, void* buf, uint32_t len) {
  if (n->rd) {
    if (__atomic_load_n(&n->closed, __ATOMIC_RELAXED)) {
      ERRP_SET0(&n->err, VERR_NET_RESET);
      return -1;
    }
    return io_loop(n, static_cast<uint8_t*>(buf), len, true);
  }
  return net_raw_read(n, buf, len);
}

int net_write(net* n, const void* buf, uint32_t len) {
  if (n->wr && len) {
    if (__atomic_load_n(&n->closed, __ATOMIC_RELAXED)) {
      ERRP_SET0(&n->err, VERR_NET_RESET);
      return -1;
    }
    return io_loop(n, static_cast<uint8_t*>(const_cast<void*>(buf)), len, false);
  }
  return net_raw_write(n, buf, len);
}

int net_raw_read(net* n, void* buf, uint32_t len) {
  const int64_t start = os_mono_ms();
  if (__atomic_load_n(&n->closed, __ATOMIC_RELAXED)) {
    ERRP_SET0(&n->err, VERR_NET_RESET);
    return -1;
  }
  const int timeout = raw_timeout(n);
  auto* p = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  bool ready = false;
  while (done < len) {
    errno = 0;
    int r = plain_read(n, p + done, len - done);
    if (r > 0) {
      done += (uint32_t)r;
      ready = false;
      continue;
    }
    if (r < 0) {
      int se = errno;
      LOG_VERB(NET_TAG, "socket_recv error [%d] [%s]\n", se, strerror(se));
      set_os(n, se);
      return -1;
    }
    if (ready && errno == 0) {
      __atomic_store_n(&n->closed, 1, __ATOMIC_RELAXED);
      ERRP_SET0(&n->err, VERR_NET_RESET);
      return (int)done;
    }
    if (cancelled(n)) {
      ERRP_SET0(&n->err, VERR_CANCELLED);
      return -1;
    }
    int64_t left = timeout - (os_mono_ms() - start);
    int w = os_socket_wait(n->sock, OS_SOCK_READ, (int)(left <= 0 ? 0 : left < kReadSliceMs ? left : kReadSliceMs));
    if (w < 0) {
      int se = errno;
      LOG_VERB(NET_TAG, "socket_wait error [%d] [%s]\n", se, strerror(se));
      set_os(n, se);
      return (int)done;
    }
    ready = (w & OS_SOCK_READ) != 0;
    if (!ready && os_mono_ms() - start >= timeout) {
      ERRP_SET0(&n->err, VERR_TIMEOUT);
      return (int)done;
    }
  }
  return (int)done;
}

int net_raw_read_some(net* n, void* buf, uint32_t len) {
  if (len == 0) return 0;
  const int64_t start = os_mono_ms();
  if (__atomic_load_n(&n->closed, __ATOMIC_RELAXED)) {
    ERRP_SET0(&n->err, VERR_NET_RESET);
    return 0;
  }
  const int timeout = raw_timeout(n);
  bool ready = false;
  for (;;) {
    errno = 0;
    int r = plain_read(n, buf, len);
    if (r > 0) return r;
    if (r < 0) {
      int se = errno;
      LOG_VERB(NET_TAG, "socket_recv error [%d] [%s]\n", se, strerror(se));
      set_os(n, se);
      return -1;
    }
    if (ready && errno == 0) {
      __atomic_store_n(&n->closed, 1, __ATOMIC_RELAXED);
      ERRP_SET0(&n->err, VERR_NET_RESET);
      return 0;
    }
    if (cancelled(n)) {
      ERRP_SET0(&n->err, VERR_CANCELLED);
      return -1;
    }
    int64_t left = timeout - (os_mono_ms() - start);
    int w = os_socket_wait(n->sock, OS_SOCK_READ, (int)(left <= 0 ? 0 : left < kReadSliceMs ? left : kReadSliceMs));
    if (w < 0) {
      int se = errno;
      LOG_VERB(NET_TAG, "socket_wait error [%d] [%s]\n", se, strerror(se));
      set_os(n, se);
      return -1;
    }
    ready = (w & OS_SOCK_READ) != 0;
    if (!ready && os_mono_ms() - start >= timeout) {
      ERRP_SET0(&n->err, VERR_TIMEOUT);
      return -1;
    }
  }
}

int net_raw_write(net* n, const void* buf, uint32_t len) {
  if (len == 0) return 0;
  const int64_t start = os_mono_ms();
  if (__atomic_load_n(&n->closed, __ATOMIC_RELAXED)) {
    ERRP_SET0(&n->err, VERR_NET_RESET);
    return -1;
  }
  const int timeout = raw_timeout(n);
  auto* p = static_cast<uint8_t*>(const_cast<void*>(buf));
  uint32_t done = 0;
  bool ready = false;
  while (done < len) {
    errno = 0;
    int r = plain_write(n, p + done, len - done);
    if (r > 0) {
      done += (uint32_t)r;
      ready = false;
      continue;
    }
    if (r < 0) {
      int se = errno;
      LOG_VERB(NET_TAG, "socket_send error [%d] [%s]\n", se, strerror(se));
      set_os(n, se);
      if (se == EPIPE || se == ECONNRESET) __atomic_store_n(&n->closed, 1, __ATOMIC_RELAXED);
      return -1;
    }
    if (ready && errno == 0) {
      __atomic_store_n(&n->closed, 1, __ATOMIC_RELAXED);
      ERRP_SET0(&n->err, VERR_NET_RESET);
      return (int)done;
    }
    if (cancelled(n)) {
      ERRP_SET0(&n->err, VERR_CANCELLED);
      return -1;
    }
    int64_t left = timeout - (os_mono_ms() - start);
    int w = os_socket_wait(n->sock, OS_SOCK_WRITE, (int)(left <= 0 ? 0 : left < kWriteSliceMs ? left : kWriteSliceMs));
    if (w < 0) {
      int se = errno;
      LOG_VERB(NET_TAG, "socket_wait error [%d] [%s]\n", se, strerror(se));
      set_os(n, se);
      return -1;
    }
    ready = (w & OS_SOCK_WRITE) != 0;
    if (!ready && os_mono_ms() - start >= timeout) {
      ERRP_SET0(&n->err, VERR_TIMEOUT);
      return (int)done;
    }
  }
  return (int)done;
}

void net_destroy(net* n) {
  if (!n) return;
  if (n->tls) ssl_close(n);
  if (n->sock) os_socket_close(n->sock);
  n->sock = 0;
  n->closed = 0;
  n->abort = 0;
  n->rd = n->wr = nullptr;
}

void net_clear(net* n) {
  __atomic_store_n(&n->closed, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&n->abort, 0, __ATOMIC_RELAXED);
}

void net_update(net* n, net_io_fn rd, net_io_fn wr) {
  n->rd = rd;
  n->wr = wr;
}

void net_abort(net* n) { __atomic_store_n(&n->abort, 1, __ATOMIC_RELAXED); }

int net_listen(net* n, const char* host, uint16_t port, int backlog, errp* e) {
  errp_clear(&n->err);
  os_sockaddr a;
  if (os_socket_resolve(host, port, &a, &n->err) != 0) {
    errp_copy(e, &n->err);
    return -1;
  }
  n->sock = os_socket_init(a.ss.ss_family);
  if (!n->sock || os_socket_listen(n->sock, &a, backlog) != 0) {
    int se = errno;
    char at[OS_SOCKADDR_TEXT_MAX];
    errno = se;
    ERRP_SET(&n->err, os_verr_get(se), "listen %s: %s", os_sockaddr_text(&a, at, sizeof at), os_err_text());
    if (!n->err.no) n->err.no = VERR_NET;
    os_socket_close(n->sock);
    n->sock = 0;
    errp_copy(e, &n->err);
    return -1;
  }
  n->kind = NET_KIND_TCP;
  return 0;
}

int net_accept(net* lsn, net* out, int wait_ms, char* peer, int peer_size) {
  int w = os_socket_wait(lsn->sock, OS_SOCK_READ, wait_ms);
  if (w < 0) {
    set_os(lsn, errno);
    return -1;
  }
  if (!(w & OS_SOCK_READ)) return 0;
  os_sockaddr pa{};
  os_sock s = os_socket_accept(lsn->sock, &pa);
  if (s < 0) {
    set_os(lsn, errno);
    return -1;
  }
  if (s == 0) return 0;
  memset(out, 0, sizeof *out);
  out->kind = NET_KIND_TCP;
  out->sock = s;
  out->timeout_ms = lsn->timeout_ms;
  os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1);
  if (peer && peer_size > 0) os_sockaddr_text(&pa, peer, (size_t)peer_size);
  return 1;
}

uint16_t net_local_port(const net* n) {
  os_sockaddr a{};
  if (!n->sock || os_socket_local(n->sock, &a) != 0) return 0;
  return os_sockaddr_port(&a);
}

int net_rtt_block_size(double avg_ms) {
  if (avg_ms < 2.0) return 2097152;
  if (avg_ms > 100.0) return 16384;
  return 65536;
}

int net_measure_rtt_bs(int (*probe)(void* client), void* client, double* avg_ms) {
  double total = 0;
  for (int i = 0; i < 3; i++) {
    int64_t t0 = os_mono_ms();
    if (probe(client) != 0) return -1;
    total += (double)(os_mono_ms() - t0);
    if (i < 2) os_sleep_ms(100);
  }
  double avg = total / 3.0;
  if (avg_ms) *avg_ms = avg;
  return net_rtt_block_size(avg);
}
