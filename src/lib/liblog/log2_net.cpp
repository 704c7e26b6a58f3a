// Network outputs of the logger: syslog over datagrams or a "tcp" stream (connect within 2 s,
// sends that never block: a line that cannot go is dropped, told once), and bsvlog, which sends
// structured records as datagrams once its "bsvnet" thread has opened the socket.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "liblog/log2.h"
#include "liblog/log2_internal.h"
#include "liblog/log2_out.h"

namespace {

// Turns an output URL into a socket and sends log lines or records through it without blocking on
// the send. Opening syslog only stores the parsed address; the first write connects, on the
// logging thread, and a failed connect turns the output off until it is opened again. Opening
// bsvlog starts a detached thread that resolves and connects, while one early record waits for the
// socket. The syslog fields are plain and rely on the logger's mutex, whereas the bsvlog
// descriptor, flag and waiting record are atomics because that thread shares them with the
// senders.
struct url_parts {
  std::string scheme, host, port;
};

// scheme://[user[:password]@]host[:port][/...]; an IPv6 host in brackets.
bool parse_url(const char* url, url_parts* out) {
  std::string s = url ? url : "";
  size_t sep = s.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  out->scheme = s.substr(0, sep);
  size_t a = sep + 3;
  size_t end = s.find_first_of("/?#", a);
  std::string auth = s.substr(a, end == std::string::npos ? std::string::npos : end - a);
  // Cuts at the last '@', so a password that holds one is still dropped whole: "u:p@x@host:514"
  // leaves "host:514".
  size_t at = auth.rfind('@');
  if (at != std::string::npos) auth.erase(0, at + 1);
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:514" the bracket closes at index 4, so the host is "::1" and the port starts at
    // index 6.
    out->host = auth.substr(1, close - 1);
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return false;
      out->port = auth.substr(close + 2);
    }
  } else {
    size_t colon = auth.find(':');
    out->host = auth.substr(0, colon);
    if (colon != std::string::npos) out->port = auth.substr(colon + 1);
  }
  // Only digits pass, so a service name is refused; an empty port passes and leaves the default to
  // the caller.
  for (char ch : out->port)
    if (ch < '0' || ch > '9') return false;
  return !out->host.empty();
}

// Connects a socket of the given type to host:service; a stream connect waits at most ms.
int connect_to(const std::string& host, const char* service, bool stream, int ms, bool quiet) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  if (getaddrinfo(host.c_str(), service, &hints, &res) != 0 || !res) {
    if (!quiet) log2_out_error("failed to resolve name %s port %s\n", host.c_str(), service);
    return -1;
  }
  int fd = -1;
  // Tries the resolved addresses in order until one connects; each stream attempt has its own wait
  // of ms.
  for (addrinfo* r = res; r && fd < 0; r = r->ai_next) {
    fd = socket(r->ai_family, r->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, r->ai_protocol);
    if (fd < 0) continue;
    // A datagram connect only sets the peer and does not wait, which is why bsvlog can pass 0 for
    // ms.
    if (connect(fd, r->ai_addr, r->ai_addrlen) != 0) {
      bool ok = false;
      if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int e = 0;
        socklen_t el = sizeof e;
        // A refused connect also ends the poll, so SO_ERROR must be read: only 0 there means
        // connected.
        ok = poll(&p, 1, ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &el) == 0 && e == 0;
      }
      if (!ok) {
        close(fd);
        fd = -1;
      }
    }
  }
  freeaddrinfo(res);
  if (fd < 0 && !quiet) log2_out_error("failed to connect to %s port %s\n", host.c_str(), service);
  return fd;
}

const char* host_name() {
  static char name[129] = {0};
  if (!name[0]) {
    if (gethostname(name, sizeof name - 1) != 0 || !name[0] || strcmp(name, "(none)") == 0)
      strcpy(name, "unknown");
  }
  return name;
}

int syslog_priority(int level) {
  switch (level) {
    case LOG2_CRIT: return 2;
    case LOG2_ERR: return 3;
    case LOG2_WARN: return 4;
    case LOG2_NOTI: return 5;
    case LOG2_INFO: return 6;
    default: return 7;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Syslog

int log2_syslog_open(log2_ctx* c, const char* url) {
  log2_sys_out& o = c->sys;
  std::string shown = log2_url_masked(url);
  log2_diag("log_net_open [%s]\n", shown.c_str());
  url_parts u;
  if (!parse_url(url, &u)) {
    log2_diag("url_parser %s failed\n", shown.c_str());
    log2_out_error("syslog [%s]: the address does not parse\n", shown.c_str());
    return -1;
  }
  // Closed only once the new address has parsed, so a bad URL leaves the current output running.
  log2_syslog_close(c);
  o.tcp = u.scheme == "tcp";
  o.host = u.host;
  o.port = u.port;
  o.shown = shown;
  o.state = 1;
  o.drop_told = false;
  return 0;
}

static int syslog_connect(log2_sys_out& o) {
  const char* service = !o.port.empty() ? o.port.c_str() : o.tcp ? "syslog-conn" : "syslog";
  log2_diag("syslog_open [%s:%s]==>\n", o.host.c_str(), service);
  int fd = connect_to(o.host, service, o.tcp, 2000, false);
  // A stream gets one more try; it is quiet so that a lasting failure is told once.
  if (fd < 0 && o.tcp) fd = connect_to(o.host, service, o.tcp, 2000, true);
  return fd;
}

void log2_syslog_write(log2_ctx* c, int level, const char* tag, const char* line, size_t len) {
  log2_sys_out& o = c->sys;
  if (o.state == 0) return;
  if (o.state == 1) {
    o.fd = syslog_connect(o);
    if (o.fd < 0) {
      o.state = 0;  // told once; the output stays off
      return;
    }
    o.state = 2;
  }
  uint32_t flags = c->flags.load(std::memory_order_relaxed);
  // The time prefix is dropped because the message carries its own: "12:34:56 " is 9 characters,
  // "12:34:56.789 " is 13.
  size_t skip = (flags & LOG2_F_TIME) ? 9 : (flags & LOG2_F_TIME_MS) ? 13 : 0;
  if (skip > len) skip = len;
  std::string text(line + skip, len - skip);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  time_t now = time(nullptr);
  char ct[32];
  // From "Thu Jan  1 00:00:00 1970" the format below takes 15 characters at offset 4: "Jan  1
  // 00:00:00".
  ctime_r(&now, ct);
  char msg[1536];
  // Facility 1 (user) times 8 plus the severity: LOG2_ERR gives 8 | 3 = 11, sent as "<11>".
  int pri = 8 | (syslog_priority(level) & 7);
  int n = snprintf(msg, sizeof msg, "<%d>%.15s %.32s %.64s[%d]: %.800s", pri, ct + 4, host_name(),
                   tag && *tag ? tag : "<someone>", (int)getpid(), text.c_str());
  if (n < 0) return;
  size_t mlen = (size_t)(n < (int)sizeof msg ? n : (int)sizeof msg - 1) + 1;  // with its NUL
  for (int attempt = 0; attempt < 2; attempt++) {
    ssize_t s = send(o.fd, msg, mlen, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A short send on a stream is not continued: it falls through to the reconnect, and the line
    // is sent again whole.
    if (s == (ssize_t)mlen) return;
    if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!o.drop_told) log2_out_error("syslog [%s]: the receiver does not keep up, lines are dropped\n", o.shown.c_str());
      o.drop_told = true;
      return;
    }
    // A second failure loses this line but leaves state at 2, so the next write tries again.
    if (attempt == 1) break;
    close(o.fd);
    o.fd = syslog_connect(o);
    if (o.fd < 0) {
      o.state = 0;
      return;
    }
  }
  log2_out_error("syslog_write %s err\n", o.shown.c_str());
}

void log2_syslog_close(log2_ctx* c) {
  log2_sys_out& o = c->sys;
  if (o.fd >= 0) close(o.fd);
  o.fd = -1;
  o.state = 0;
}

// ---------------------------------------------------------------------------------------------
// bsvlog

int log2_bsv_open(log2_ctx* c, const char* url) {
  log2_bsv_out& o = c->bsv;
  std::string shown = log2_url_masked(url);
  url_parts u;
  if (!parse_url(url, &u)) {
    log2_diag("url_parser%s failed\n", shown.c_str());
    log2_out_error("bsvlog [%s]: the address does not parse\n", shown.c_str());
    return -1;
  }
  if (u.scheme == "udps") {
    log2_out_error("bsvlog [%s]: \"udps\" (protected frames) is not available in this build; nothing is sent\n",
                   shown.c_str());
    return -1;
  }
  if (o.opening.load() || o.fd.load() >= 0) log2_bsv_close(c);
  o.host = u.host;
  o.port = u.port.empty() ? "514" : u.port;
  o.shown = shown;
  // Set before the thread starts, so that a record sent right after this call is kept and
  // log2_bsv_close knows to wait.
  o.opening.store(true);
  // The thread works on the logger's own fields through this pointer, so the logger must outlive
  // it.
  log2_bsv_out* op = &o;
  std::thread([op] {
    os_thread_set_name("bsvnet");
    int fd = connect_to(op->host, op->port.c_str(), false, 0, false);
    if (fd >= 0) op->fd.store(fd);
    // The exchange takes ownership, so the record is deleted once, either here or in
    // log2_bsv_close.
    if (std::string* rec = op->kept.exchange(nullptr)) {
      if (fd >= 0) send(fd, rec->data(), rec->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      delete rec;
    }
    op->opening.store(false);
    os_thread_set_name(nullptr);
  }).detach();
  return 0;
}

void log2_bsv_send(log2_ctx* c, const char* rec, size_t len) {
  log2_bsv_out& o = c->bsv;
  int fd = o.fd.load();
  if (fd >= 0) {
    send(fd, rec, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  if (!o.opening.load()) return;
  // While the socket is being opened the first record is kept for it, whole, once.
  auto* keep = new (std::nothrow) std::string(rec, len);
  std::string* none = nullptr;
  // Succeeds only while the slot is empty; later records are deleted here and lost.
  if (keep && !o.kept.compare_exchange_strong(none, keep)) delete keep;
}

void log2_bsv_close(log2_ctx* c) {
  log2_bsv_out& o = c->bsv;
  // Waits for the opening thread in steps of 10 ms, at most 300 of them, about 3 s.
  for (int i = 0; i < 300 && o.opening.load(); i++) {
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  int fd = o.fd.exchange(-1);
  if (fd >= 0) close(fd);
  delete o.kept.exchange(nullptr);
}
