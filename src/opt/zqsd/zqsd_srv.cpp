// The daemon's server loop: one listener, one thread per connection. Every connection must log
// in first (challenge and derived key); before that only codes 1, 2, 90 and 91 are served.
// Every wait is bounded: the whole login, the rest of a started frame, the idle time between
// requests; a stop request ends all of them within a poll slice.
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libnet/net.h"
#include "libpack/zcomp.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_thread.h"
#include "libpwd/pwd.h"
#include "libzqsd/zqsd_wire.h"
#include "zqsd_srv.h"

namespace {

// Largest request frame: a write of 4 MiB in its worst packed form, and its fields.
constexpr uint32_t kIoMax = 4u << 20;
constexpr uint32_t kFrameMax = kIoMax + kIoMax / 255 + 4096;
constexpr int kMaxFails = 3;
constexpr int kChallengeBytes = 32;  // 256 bits

struct srv;

struct srv_conn {
  srv* s = nullptr;
  net n{};
  char peer[OS_SOCKADDR_TEXT_MAX] = {};
  std::string user;        // logged-in user (printable form for the log)
  const zqsd_user* u = nullptr;
  bool logged_in = false;
  int fails = 0;
  bool have_chal = false;
  std::string chal_user;
  char chal[2 * kChallengeBytes + 1] = {};
  zcomp codec{};
  zqsd_msg rx{}, tx{};
  uint64_t requests = 0, bytes_in = 0, bytes_out = 0;
  int64_t start_ms = 0;
  const char* reason = "closed by peer";
  os_thread* th = nullptr;
  std::atomic<bool> done{false};
};

struct srv {
  const zqsd_opts* o = nullptr;
  const std::vector<zqsd_user>* users = nullptr;
  std::atomic<int> stop{0};
  std::mutex mu;
  std::vector<srv_conn*> conns;
  std::string info;
};

// A user name from the wire, fit for a log line: printable ASCII only, at most 64 characters.
std::string printable(const char* s) {
  std::string o;
  for (const char* p = s; *p && o.size() < 64; p++) o += (*p > ' ' && *p < 0x7f) ? *p : '?';
  return o;
}

const zqsd_user* find_user(const srv* s, const char* name) {
  for (const auto& u : *s->users)
    if (u.name == name) return &u;
  return nullptr;
}

// ---- replies ----

// Starts a reply with errno and its text (the standard text of the number; errno 1 asks for a
// login).
zqsd_msg* reply(srv_conn* c, int32_t eno) {
  zqsd_msg* m = &c->tx;
  zqsd_msg_start(m);
  zqsd_msg_add_i32(m, "errno", eno);
  zqsd_msg_add_str(m, "errno_str", eno == 0 ? "" : eno == 1 ? "login required" : verr2str(eno));
  return m;
}

int send_reply(srv_conn* c, uint8_t cmd) {
  c->n.timeout_ms = c->s->o->frame_timeout_s * 1000;  // a client that never reads is dropped
  if (zqsd_send_request(&c->n, &c->tx, ZQSD_PROTO_SERVER, cmd) != 0) {
    c->reason = "send failed";
    return -1;
  }
  c->bytes_out += 4 + c->tx.len;
  return 0;
}

int send_error(srv_conn* c, uint8_t cmd, int32_t eno) {
  reply(c, eno);
  return send_reply(c, cmd);
}

// Sleeps ms in slices, giving up early on a stop request.
void pause_ms(srv_conn* c, int ms) {
  int64_t end = os_mono_ms() + ms;
  while (!c->s->stop.load() && os_mono_ms() < end) os_sleep_ms(50);
}

// ---- login ----

// Actions of a handler.
enum { KEEP = 0, CLOSE = 1 };

int login_failed(srv_conn* c, uint8_t cmd, const char* name, const char* why) {
  c->fails++;
  c->logged_in = false;
  c->u = nullptr;
  LOG_WARN(ZQSD_TAG, "login refused peer=%s user=[%s]: %s (%d of %d)\n", c->peer,
           printable(name).c_str(), why, c->fails, kMaxFails);
  pause_ms(c, c->s->o->login_delay_ms);
  if (send_error(c, cmd, VERR_ACCESS_DENIED) != 0) return CLOSE;
  if (c->fails >= kMaxFails) {
    c->reason = "too many failed logins";
    return CLOSE;
  }
  return KEEP;
}

int on_login(srv_conn* c, const zqsd_val* v) {
  const char* user = zqsd_val_str(&v[0]);
  const char* pw = zqsd_val_str(&v[1]);
  if (strcmp(user, ":") == 0 && pw[0] == 0) {
    // The probe: a login is always required.
    if (send_error(c, ZQSD_CMD_LOGIN, 1) != 0) return CLOSE;
    return KEEP;
  }
  // A password or its "{SHA}" form over the wire is a replayable secret: refused.
  return login_failed(c, ZQSD_CMD_LOGIN, user, "password login refused (challenge login only)");
}

int on_login1(srv_conn* c, const zqsd_val* v) {
  unsigned char raw[kChallengeBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    LOG_ERR(ZQSD_TAG, "no random bytes for a challenge\n");
    return send_error(c, ZQSD_CMD_LOGIN1, VERR_GENERAL) ? CLOSE : KEEP;
  }
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < kChallengeBytes; i++) {
    c->chal[2 * i] = hex[raw[i] >> 4];
    c->chal[2 * i + 1] = hex[raw[i] & 15];
  }
  c->chal[2 * kChallengeBytes] = 0;
  c->chal_user = zqsd_val_str(&v[0]);
  c->have_chal = true;
  zqsd_msg* m = reply(c, 0);
  zqsd_msg_add_i32(m, "ver", 1);
  zqsd_msg_add_str(m, "cert", c->chal);
  return send_reply(c, ZQSD_CMD_LOGIN1) ? CLOSE : KEEP;
}

int on_login2(srv_conn* c, const zqsd_val* v) {
  if (!c->have_chal) return login_failed(c, ZQSD_CMD_LOGIN2, "", "key without a challenge");
  c->have_chal = false;  // one key per challenge
  const zqsd_user* u = find_user(c->s, c->chal_user.c_str());
  char want[LIBPWD_KEY_LEN + 1];
  // An unknown user costs the same work as a known one.
  libpwd_build_key(c->chal_user.c_str(), u ? u->password.c_str() : "\x01unknown", c->chal, want, sizeof want);
  bool ok = libpwd_key_equal(want, zqsd_val_str(&v[0])) && u;
  libpwd_wipe(want, sizeof want);
  libpwd_wipe(c->chal, sizeof c->chal);
  if (!ok) return login_failed(c, ZQSD_CMD_LOGIN2, c->chal_user.c_str(), u ? "wrong key" : "unknown user");
  c->logged_in = true;
  c->u = u;
  c->user = printable(u->name.c_str());
  c->fails = 0;
  LOG_NOTI(ZQSD_TAG, "login peer=%s user=[%s] access=%s\n", c->peer, c->user.c_str(), u->rw ? "rw" : "ro");
  reply(c, 0);
  return send_reply(c, ZQSD_CMD_LOGIN2) ? CLOSE : KEEP;
}

// ---- connection-level commands ----

int on_info(srv_conn* c, const zqsd_val*) {
  zqsd_msg* m = reply(c, 0);
  zqsd_msg_add_str(m, "info", c->s->info.c_str());
  return send_reply(c, ZQSD_CMD_INFO) ? CLOSE : KEEP;
}

int on_ioctl(srv_conn* c, const zqsd_val* v) {
  int32_t cmd = zqsd_val_i32(&v[1]);
  int32_t len = zqsd_val_i32(&v[2]);
  const zqsd_val& d = v[3];
  int32_t eno = 0;
  if (len < 0 || (uint32_t)len != d.n) {
    eno = VERR_INVALID_PARAM;
  } else if (cmd == ZQSD_IOC_PACK) {
    // The codec name with its terminating 0.
    const char* name = reinterpret_cast<const char*>(d.p);
    if (d.n < 2 || d.n > ZCOMP_NAME_MAX || name[d.n - 1] != 0 || strlen(name) != d.n - 1) {
      eno = VERR_INVALID_PARAM;
    } else {
      zcomp z{};
      snprintf(z.name, sizeof z.name, "%s", name);
      if (zcomp_open_ex(&z) != 0) {
        eno = VERR_NOT_SUPPORTED;
      } else {
        zcomp_close(&c->codec);
        c->codec = z;
      }
    }
  } else if (cmd == ZQSD_IOC_PROBE) {
    eno = 0;
  } else {
    eno = VERR_NOT_SUPPORTED;
  }
  return send_error(c, ZQSD_CMD_IOCTL, eno) ? CLOSE : KEEP;
}

// ---- dispatch ----

constexpr zqsd_pol kPolLogin[] = {{"user", ZQSD_T_STRING}, {"passwd", ZQSD_T_STRING}};
constexpr zqsd_pol kPolInfo[] = {{"param", ZQSD_T_STRING}};
constexpr zqsd_pol kPolIoctl[] = {
    {"fd", ZQSD_T_INT64}, {"cmd", ZQSD_T_INT32}, {"len", ZQSD_T_INT32}, {"data", ZQSD_T_BYTES}};
constexpr zqsd_pol kPolLogin1[] = {{"user", ZQSD_T_STRING}, {"ver", ZQSD_T_INT32}};
constexpr zqsd_pol kPolLogin2[] = {{"lkey", ZQSD_T_STRING}};

struct handler {
  int32_t cmd;
  bool before_login;  // served before the login
  const zqsd_pol* pol;
  int npol;
  int (*fn)(srv_conn* c, const zqsd_val* v);
};

const handler kHandlers[] = {
    {ZQSD_CMD_LOGIN, true, kPolLogin, 2, on_login},
    {ZQSD_CMD_INFO, false, kPolInfo, 1, on_info},
    {ZQSD_CMD_IOCTL, false, kPolIoctl, 4, on_ioctl},
    {ZQSD_CMD_LOGIN1, true, kPolLogin1, 2, on_login1},
    {ZQSD_CMD_LOGIN2, true, kPolLogin2, 1, on_login2},
};

int dispatch(srv_conn* c, uint8_t cmd) {
  if (cmd == ZQSD_CMD_EXIT) {
    c->reason = "exit request";
    return CLOSE;
  }
  const handler* h = nullptr;
  for (const auto& x : kHandlers)
    if (x.cmd == cmd) h = &x;
  if (!c->logged_in && !(h && h->before_login)) return send_error(c, cmd, VERR_ACCESS_DENIED) ? CLOSE : KEEP;
  if (!h) return send_error(c, cmd, VERR_NOT_SUPPORTED) ? CLOSE : KEEP;
  zqsd_val v[8];
  int filled = zqsd_parse(h->pol, h->npol, zqsd_msg_body(&c->rx), c->rx.len, v);
  if (filled != h->npol) {
    LOG_INFO(ZQSD_TAG, "peer=%s code=%d: malformed request (%d of %d fields)\n", c->peer, (int)cmd,
             filled, h->npol);
    return send_error(c, cmd, VERR_INVALID_PARAM) ? CLOSE : KEEP;
  }
  return h->fn(c, v);
}

// Reads n bytes into p within the deadline. 0, or -1 with c->reason set.
int read_until(srv_conn* c, uint8_t* p, uint32_t n, int64_t deadline, const char* late) {
  int64_t left = deadline - os_mono_ms();
  if (left <= 0) {
    c->reason = late;
    return -1;
  }
  c->n.timeout_ms = (int32_t)(left > INT32_MAX ? INT32_MAX : left);
  int r = net_read(&c->n, p, n);
  if (r == (int)n) return 0;
  if (c->s->stop.load())
    c->reason = "server stopping";
  else if (r < 0 && c->n.err.no == VERR_CANCELLED)
    c->reason = "server stopping";
  else if (r >= 0 && c->n.err.no == VERR_TIMEOUT)
    c->reason = late;
  else if (r >= 0 && c->n.closed)
    c->reason = r == 0 && p == c->rx.buf ? "closed by peer" : "closed by peer mid-frame";
  else
    c->reason = "network error";
  return -1;
}

void serve_conn(srv_conn* c) {
  const zqsd_opts& o = *c->s->o;
  const int64_t login_deadline = c->start_ms + (int64_t)o.login_timeout_s * 1000;
  zqsd_msg_grow(&c->rx, 256);
  while (!c->s->stop.load()) {
    // The first byte of a request: idle time once logged in, else what is left of the login time.
    int64_t first = c->logged_in ? os_mono_ms() + (int64_t)o.idle_timeout_s * 1000 : login_deadline;
    if (read_until(c, c->rx.buf, 1, first, c->logged_in ? "idle time-out" : "login time-out") != 0) break;
    int64_t fend = os_mono_ms() + (int64_t)o.frame_timeout_s * 1000;
    if (!c->logged_in && fend > login_deadline) fend = login_deadline;
    const char* late = c->logged_in ? "frame time-out" : "login time-out";
    if (read_until(c, c->rx.buf + 1, ZQSD_HEAD_LEN - 1, fend, late) != 0) break;
    uint32_t padded = 0;
    if (zqsd_head_check(c->rx.buf, &padded) != ZQSD_ST_OK || padded > kFrameMax) {
      LOG_INFO(ZQSD_TAG, "peer=%s bad frame head %02x %02x root %02x len=%u\n", c->peer, c->rx.buf[0],
               c->rx.buf[1], c->rx.buf[4], zqsd_be24(c->rx.buf + 5));
      send_error(c, c->rx.buf[3], VERR_PROTOCOL);
      c->reason = "bad frame";
      break;
    }
    const uint8_t cmd = c->rx.buf[3];
    if (zqsd_msg_grow(&c->rx, (uint64_t)padded + 4) != 0) {
      send_error(c, cmd, VERR_NO_MEMORY);
      c->reason = "out of memory";
      break;
    }
    if (padded > 4 && read_until(c, c->rx.buf + ZQSD_HEAD_LEN, padded - 4, fend, late) != 0) break;
    c->rx.len = padded;
    c->requests++;
    c->bytes_in += 4 + padded;
    if (dispatch(c, cmd) == CLOSE) break;
  }
  if (c->s->stop.load() && strcmp(c->reason, "closed by peer") == 0) c->reason = "server stopping";
}

int conn_main(void* arg) {
  auto* c = static_cast<srv_conn*>(arg);
  serve_conn(c);
  LOG_NOTI(ZQSD_TAG, "disconnect peer=%s user=[%s] requests=%llu in=%llu out=%llu: %s\n", c->peer,
           c->user.c_str(), (unsigned long long)c->requests, (unsigned long long)c->bytes_in,
           (unsigned long long)c->bytes_out, c->reason);
  net_destroy(&c->n);
  c->done.store(true);
  return 0;
}

void conn_free(srv_conn* c) {
  zcomp_close(&c->codec);
  if (c->rx.buf) libpwd_wipe(c->rx.buf, c->rx.cap);
  zqsd_msg_free(&c->rx);
  zqsd_msg_free(&c->tx);
  libpwd_wipe(c->chal, sizeof c->chal);
  delete c;
}

// Joins and frees the connections that have ended (all of them when wait_all is set).
void reap(srv* s, bool wait_all) {
  std::lock_guard<std::mutex> g(s->mu);
  for (size_t i = 0; i < s->conns.size();) {
    srv_conn* c = s->conns[i];
    if (wait_all || c->done.load()) {
      os_thread_wait(c->th, -1, nullptr);
      os_thread_release(c->th);
      conn_free(c);
      s->conns.erase(s->conns.begin() + (long)i);
    } else {
      i++;
    }
  }
}

std::string info_text(const zqsd_opts& o) {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__i386__)
  const char* arch = "x86";
#else
  const char* arch = "unknown";
#endif
  const char* order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "little" : "big";
  return "ver=[" + o.report_ver + "]\nplat=[linux]\narch=[" + arch + "]\nbit=[" +
         std::to_string(sizeof(void*) * 8) + "]\norder=[" + order + "]\nis_root=[" +
         (os_euid() == 0 ? "yes" : "no") + "]\nlog_file=[]\n";
}

}  // namespace

int zqsd_serve(const zqsd_opts& o, const std::vector<zqsd_user>& users, int (*stop_poll)(),
               std::string* why) {
  errp e{};
  os_path_info ri{};
  if (os_path_stat(o.root.c_str(), &ri, &e) != 0 || ri.kind != OS_PATH_KIND_DIR) {
    *why = "root [" + o.root + "] is not a folder" + (e.no ? std::string(": ") + verr2str(e.no) : "");
    return -1;
  }
  srv s;
  s.o = &o;
  s.users = &users;
  s.info = info_text(o);
  net lsn{};
  if (net_listen(&lsn, o.addr.c_str(), (uint16_t)o.port, 128, &e) != 0) {
    *why = "cannot listen on " + o.addr + ":" + std::to_string(o.port) + ": " + errp_text(&e);
    return -1;
  }
  const uint16_t port = net_local_port(&lsn);
  printf("zqsd listening on %s:%u\n", o.addr.c_str(), port);
  fflush(stdout);
  LOG_NOTI(ZQSD_TAG, "listening on %s:%u root=[%s] users=%zu ver=%s\n", o.addr.c_str(), port,
           o.root.c_str(), users.size(), o.report_ver.c_str());
  lsn.timeout_ms = 1000;
  while (!s.stop.load()) {
    if (stop_poll && stop_poll()) {
      s.stop.store(1);
      break;
    }
    reap(&s, false);
    auto* c = new (std::nothrow) srv_conn;
    if (!c) {
      os_sleep_ms(200);
      continue;
    }
    int r = net_accept(&lsn, &c->n, 200, c->peer, sizeof c->peer);
    if (r <= 0) {
      if (r < 0) {
        LOG_WARN(ZQSD_TAG, "accept: %s\n", errp_text(&lsn.err));
        os_sleep_ms(100);  // out of descriptors: let connections end
      }
      delete c;
      continue;
    }
    size_t live;
    {
      std::lock_guard<std::mutex> g(s.mu);
      live = s.conns.size();
    }
    if ((int)live >= o.max_conn) {
      LOG_WARN(ZQSD_TAG, "refused peer=%s: %d connections already\n", c->peer, (int)live);
      net_destroy(&c->n);
      delete c;
      continue;
    }
    c->s = &s;
    c->start_ms = os_mono_ms();
    LOG_INFO(ZQSD_TAG, "connect peer=%s\n", c->peer);
    c->th = os_thread_init2("zqsd_conn", conn_main, c, 0, nullptr);
    if (!c->th) {
      LOG_WARN(ZQSD_TAG, "refused peer=%s: no thread\n", c->peer);
      net_destroy(&c->n);
      delete c;
      continue;
    }
    std::lock_guard<std::mutex> g(s.mu);
    s.conns.push_back(c);
  }
  LOG_NOTI(ZQSD_TAG, "stopping\n");
  {
    std::lock_guard<std::mutex> g(s.mu);
    for (srv_conn* c : s.conns) net_abort(&c->n);
  }
  reap(&s, true);
  net_destroy(&lsn);
  LOG_NOTI(ZQSD_TAG, "stopped\n");
  return 0;
}
