// The daemon's server loop: one listener, one thread per connection. Every connection must log
// in first (challenge and derived key); before that only codes 1, 2, 90 and 91 are served.
// Every wait is bounded: the whole login, the rest of a started frame, the idle time between
// requests; a stop request ends all of them within a poll slice.
#include <openssl/rand.h>

#include <atomic>
#include <map>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libnet/net.h"
#include "libpack/zcomp.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_thread.h"
#include "libpwd/pwd.h"
#include "libssl/zq_ssl.h"
#include "libzqsd/zqsd_wire.h"
#include "zqsd_srv.h"
#include "zqsd_srv_int.h"

namespace {

// A user name from the wire, fit for a log line: printable ASCII only, at most 64 characters.
std::string printable(const char* s) {
  std::string o;
  // A space is replaced as well, so "a b" is logged as "a?b". on_open sends paths through here
  // too, which cuts them to 64 characters in the log.
  for (const char* p = s; *p && o.size() < 64; p++) o += (*p > ' ' && *p < 0x7f) ? *p : '?';
  return o;
}

// The result points into *s->users and on_login2 keeps it in c->u, so the list must not change
// while a connection lives.
const zqsd_user* find_user(const srv* s, const char* name) {
  for (const auto& u : *s->users)
    if (u.name == name) return &u;
  return nullptr;
}

}  // namespace

// ---- replies ----

zqsd_msg* reply(srv_conn* c, int32_t eno) {
  // Answers are built in the one c->tx, so starting a new one drops the old. do_read relies on
  // this: it begins a success reply, and a later send_error replaces it.
  zqsd_msg* m = &c->tx;
  zqsd_msg_start(m);
  zqsd_msg_add_i32(m, "errno", eno);
  zqsd_msg_add_str(m, "errno_str", eno == 0 ? "" : eno == 1 ? "login required" : verr2str(eno));
  return m;
}

// Returns -1 when the connection is of no further use; handlers turn that into CLOSE and answer
// KEEP otherwise, even after refusing a request.
int send_reply(srv_conn* c, uint8_t cmd) {
  c->n.timeout_ms = c->s->o->frame_timeout_s * 1000;  // a client that never reads is dropped
  if (zqsd_send_request(&c->n, &c->tx, ZQSD_PROTO_SERVER, cmd) != 0) {
    c->reason = "send failed";
    return -1;
  }
  c->bytes_out += 4 + c->tx.len;
  return 0;
}

// With eno 0 this is the plain success answer without further fields, as on_flush and on_set_size
// use it. The result tells whether sending failed, not whether eno was an error.
int send_error(srv_conn* c, uint8_t cmd, int32_t eno) {
  reply(c, eno);
  return send_reply(c, cmd);
}

namespace {

// Sleeps ms in slices, giving up early on a stop request.
void pause_ms(srv_conn* c, int ms) {
  // The flag is looked at before each 50 ms slice, so a long login delay holds up the final join
  // by about one slice.
  int64_t end = os_mono_ms() + ms;
  while (!c->s->stop.load() && os_mono_ms() < end) os_sleep_ms(50);
}

// ---- login ----

int login_failed(srv_conn* c, uint8_t cmd, const char* name, const char* why) {
  c->fails++;
  // A failed attempt also ends a login already in force: the connection drops back to the commands
  // served before login.
  c->logged_in = false;
  c->u = nullptr;
  LOG_WARN(ZQSD_TAG, "login refused peer=%s user=[%s]: %s (%d of %d)\n", c->peer,
           printable(name).c_str(), why, c->fails, kMaxFails);
  // The delay comes before the answer and holds just this connection's thread; the others are
  // served meanwhile.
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
  // This one form is answered without a delay and without counting as a failure. Any other user
  // and password pair goes to login_failed, even if the password is right.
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
  // Each byte gives two hex digits, high half first: 0xa7 becomes 'a' and '7'. chal therefore
  // needs 2 * kChallengeBytes characters plus the ending 0.
  for (int i = 0; i < kChallengeBytes; i++) {
    c->chal[2 * i] = hex[raw[i] >> 4];
    c->chal[2 * i + 1] = hex[raw[i] & 15];
  }
  c->chal[2 * kChallengeBytes] = 0;
  // The name is kept with the challenge because the key request carries none and arrives in the
  // same receive buffer. Asking again replaces both.
  c->chal_user = zqsd_val_str(&v[0]);
  c->have_chal = true;
  zqsd_msg* m = reply(c, 0);
  zqsd_msg_add_i32(m, "ver", 1);
  zqsd_msg_add_str(m, "cert", c->chal);
  return send_reply(c, ZQSD_CMD_LOGIN1) ? CLOSE : KEEP;
}

int on_login2(srv_conn* c, const zqsd_val* v) {
  if (!c->have_chal) return login_failed(c, ZQSD_CMD_LOGIN2, "", "key without a challenge");
  // Cleared before the key is checked, so a wrong key uses up the challenge too and the client
  // must ask for a new one.
  c->have_chal = false;  // one key per challenge
  const zqsd_user* u = find_user(c->s, c->chal_user.c_str());
  char want[LIBPWD_KEY_LEN + 1];
  // An unknown user costs the same work as a known one.
  libpwd_build_key(c->chal_user.c_str(), u ? u->password.c_str() : "\x01unknown", c->chal, want, sizeof want);
  // The comparison comes before the test of u, so an unknown name goes through it as well and is
  // refused afterwards whatever the key was.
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
  // len repeats the size of the data and must agree with it for every sub-command. A negative len
  // is caught before the cast would make it a large unsigned number.
  if (len < 0 || (uint32_t)len != d.n) {
    eno = VERR_INVALID_PARAM;
  } else if (cmd == ZQSD_IOC_PACK) {
    // The codec name with its terminating 0.
    const char* name = reinterpret_cast<const char*>(d.p);
    // "none" arrives as d.n = 5 with strlen 4. The last byte is tested before strlen runs, since
    // without a 0 there strlen could read past the data. The strlen test then refuses a 0 in the
    // middle.
    if (d.n < 2 || d.n > ZCOMP_NAME_MAX || name[d.n - 1] != 0 || strlen(name) != d.n - 1) {
      eno = VERR_INVALID_PARAM;
    } else {
      zcomp z{};
      snprintf(z.name, sizeof z.name, "%s", name);
      if (zcomp_open_ex(&z) != 0) {
        eno = VERR_NOT_SUPPORTED;
      } else {
        // The new codec is opened before the old one is closed, so a refused name leaves the
        // connection's codec as it was. The assignment hands the opened state over, so z is not
        // closed here.
        zcomp_close(&c->codec);
        c->codec = z;
      }
    }
  } else if (cmd == ZQSD_IOC_PROBE) {
    eno = 0;
  } else if (cmd == 10100 || cmd == 10105) {
    // Per-file read / write time-out in milliseconds, as a decimal text.
    srv_file* f = find_file(c, v[0]);
    const char* t = reinterpret_cast<const char*>(d.p);
    char* end = nullptr;
    // "5000" with its 0 has d.n = 5 and gives ms = 5000. Without the ending 0, strtol is not
    // called, end stays null and the request is refused. The upper limit is 24 hours, which also
    // catches the LONG_MAX that strtol returns on overflow and keeps the casts to int32_t exact.
    long ms = d.n >= 2 && t[d.n - 1] == 0 ? strtol(t, &end, 10) : -1;
    if (!f) {
      eno = VERR_INVALID_HANDLE;
    } else if (!end || *end || ms <= 0 || ms > 86400000L) {
      eno = VERR_INVALID_PARAM;
    } else if (cmd == 10100) {
      os_file_set_read_timeout(f->f, (int32_t)ms);
    } else {
      os_file_set_write_timeout(f->f, (int32_t)ms);
    }
  } else {
    eno = VERR_NOT_SUPPORTED;
  }
  return send_error(c, ZQSD_CMD_IOCTL, eno) ? CLOSE : KEEP;
}

// ---- files ----

// Open flags a client may give; 0x10000 and 0x20000 do nothing here, other bits are ignored.
constexpr int64_t kPathList = 0x80000;

}  // namespace

// Looks in this connection's map alone, so an fd opened by another connection is unknown here. The
// pointer is good until the entry is erased.
srv_file* find_file(srv_conn* c, const zqsd_val& fd) {
  auto it = c->files.find(zqsd_val_i64(&fd));
  return it == c->files.end() ? nullptr : &it->second;
}

// On false the error is already sent and *act holds CLOSE or KEEP: the handler must return it and
// send nothing more. On true *act is not set.
bool need_file(srv_conn* c, uint8_t cmd, const zqsd_val& fd, srv_file** out, int* act) {
  *out = find_file(c, fd);
  if (*out) return true;
  *act = send_error(c, cmd, VERR_INVALID_HANDLE) ? CLOSE : KEEP;
  return false;
}

int reply_os(srv_conn* c, uint8_t cmd, const srv_file* f) {
  const errp* e = os_file_errp(f->f);
  // A failure without a recorded number is sent as VERR_FILE_IO, because errno 0 would tell the
  // client that it succeeded.
  return send_error(c, cmd, e->no ? e->no : VERR_FILE_IO) ? CLOSE : KEEP;
}

namespace {

int on_open(srv_conn* c, const zqsd_val* v) {
  const char* path = zqsd_val_str(&v[0]);
  int64_t mode = zqsd_val_i64(&v[1]);
  int32_t eno = 0;
  // Creating and truncating count as writing, so a read-only user is refused those too. The
  // outcome is kept in sf.wr, which do_write and on_set_size test.
  const bool wr = mode & (OS_FILE_WRITE | OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
  if (mode & kPathList || mode < 0) {
    eno = VERR_NOT_SUPPORTED;
  } else if (wr && !c->u->rw) {
    eno = VERR_ACCESS_DENIED;
  } else if (c->files.size() >= kMaxFiles) {
    eno = VERR_TOO_MANY_OPEN_FILES;
  }
  srv_file sf;
  if (!eno) {
    errp e{};
    // The client's own lock bit is dropped, and the bit is set again for write opens, so locking
    // depends on the kind of access and not on the request.
    uint32_t fl = (uint32_t)mode & ~(uint32_t)OS_FILE_LOCK;
    if (wr) fl |= OS_FILE_LOCK;
    sf.f = os_file_open_beneath(c->s->root, path, fl, &e);
    if (!sf.f) eno = e.no ? e.no : VERR_FILE_IO;
    sf.wr = wr;
  }
  LOG_INFO(ZQSD_TAG, "open peer=%s user=[%s] path=[%s] mode=0x%llx: %s\n", c->peer, c->user.c_str(),
           printable(path).c_str(), (unsigned long long)mode, eno ? verr2str(eno) : "ok");
  if (eno) return send_error(c, ZQSD_CMD_OPEN, eno) ? CLOSE : KEEP;
  // The counter is shared by all connections, so their numbers differ. fetch_add returns the old
  // value, and the + 1 makes it the new one.
  int64_t fd = c->s->next_fd.fetch_add(1) + 1;
  c->files[fd] = sf;
  zqsd_msg* m = reply(c, 0);
  zqsd_msg_add_i64(m, "fd", fd);
  return send_reply(c, ZQSD_CMD_OPEN) ? CLOSE : KEEP;
}

int on_close(srv_conn* c, const zqsd_val* v) {
  srv_file* f;
  int act;
  if (!need_file(c, ZQSD_CMD_CLOSE, v[0], &f, &act)) return act;
  // The control state goes first, while the file is still open, and the map entry last, because f
  // points into it. The entry goes even when the close fails, so the fd is gone whatever the
  // answer says.
  zqsd_ctl_free(f);
  int r = os_file_close(f->f);
  c->files.erase(zqsd_val_i64(&v[0]));
  return send_error(c, ZQSD_CMD_CLOSE, r < 0 ? r : 0) ? CLOSE : KEEP;
}

int on_flush(srv_conn* c, const zqsd_val* v) {
  srv_file* f;
  int act;
  if (!need_file(c, ZQSD_CMD_FLUSH, v[0], &f, &act)) return act;
  if (os_file_flush(f->f) < 0) return reply_os(c, ZQSD_CMD_FLUSH, f);
  return send_error(c, ZQSD_CMD_FLUSH, 0) ? CLOSE : KEEP;
}

int on_seek(srv_conn* c, const zqsd_val* v) {
  srv_file* f;
  int act;
  if (!need_file(c, ZQSD_CMD_SEEK, v[0], &f, &act)) return act;
  const int64_t off = zqsd_val_i64(&v[1]), whence = zqsd_val_i64(&v[2]);
  int64_t base = 0;
  if (whence == 1) {
    base = f->pos;
  } else if (whence == 2) {
    base = os_file_size(f->f);
    if (base < 0) return reply_os(c, ZQSD_CMD_SEEK, f);
  } else if (whence != 0) {
    return send_error(c, ZQSD_CMD_SEEK, VERR_INVALID_PARAM) ? CLOSE : KEEP;
  }
  // Overflow is tested before adding: with base = INT64_MAX - 5 and off = 10, base is above
  // INT64_MAX - 10 and the request is refused. Base 100 with off -200 gives -100 and is refused
  // too. A position past the end is accepted, and a refusal leaves f->pos alone.
  if ((off > 0 && base > INT64_MAX - off) || base + off < 0)
    return send_error(c, ZQSD_CMD_SEEK, VERR_INVALID_PARAM) ? CLOSE : KEEP;
  f->pos = base + off;
  zqsd_msg* m = reply(c, 0);
  zqsd_msg_add_i64(m, "offset", f->pos);
  return send_reply(c, ZQSD_CMD_SEEK) ? CLOSE : KEEP;
}

int on_set_size(srv_conn* c, const zqsd_val* v) {
  srv_file* f;
  int act;
  if (!need_file(c, ZQSD_CMD_SET_SIZE, v[0], &f, &act)) return act;
  const int64_t len = zqsd_val_i64(&v[1]);
  if (len < 0) return send_error(c, ZQSD_CMD_SET_SIZE, VERR_INVALID_PARAM) ? CLOSE : KEEP;
  if (!f->wr) return send_error(c, ZQSD_CMD_SET_SIZE, VERR_ACCESS_DENIED) ? CLOSE : KEEP;
  // f->pos is not moved, even if it now lies beyond the new end.
  if (os_file_truncate(f->f, len) < 0) return reply_os(c, ZQSD_CMD_SET_SIZE, f);
  return send_error(c, ZQSD_CMD_SET_SIZE, 0) ? CLOSE : KEEP;
}

int on_dev_info(srv_conn* c, const zqsd_val* v) {
  srv_file* f;
  int act;
  if (!need_file(c, ZQSD_CMD_DEV_INFO, v[0], &f, &act)) return act;
  os_file_info fi{};
  if (os_file_get_info(f->f, &fi) < 0) return reply_os(c, ZQSD_CMD_DEV_INFO, f);
  zqsd_msg* m = reply(c, 0);
  zqsd_msg_add_i32(m, "type", fi.kind == OS_FILE_KIND_BDEV ? 5 : 2);
  zqsd_msg_add_i64(m, "len", fi.size);
  zqsd_msg_add_i64(m, "offset", f->pos);
  // A file that reports no sector size is answered with 512, so the client does not get a 0.
  zqsd_msg_add_i32(m, "sector_bytes", fi.sector_size ? (int32_t)fi.sector_size : 512);
  zqsd_msg_add_str(m, "info", fi.desc);
  return send_reply(c, ZQSD_CMD_DEV_INFO) ? CLOSE : KEEP;
}

// ---- dispatch ----

constexpr zqsd_pol kPolLogin[] = {{"user", ZQSD_T_STRING}, {"passwd", ZQSD_T_STRING}};
constexpr zqsd_pol kPolInfo[] = {{"param", ZQSD_T_STRING}};
constexpr zqsd_pol kPolIoctl[] = {
    {"fd", ZQSD_T_INT64}, {"cmd", ZQSD_T_INT32}, {"len", ZQSD_T_INT32}, {"data", ZQSD_T_BYTES}};
constexpr zqsd_pol kPolLogin1[] = {{"user", ZQSD_T_STRING}, {"ver", ZQSD_T_INT32}};
constexpr zqsd_pol kPolLogin2[] = {{"lkey", ZQSD_T_STRING}};
constexpr zqsd_pol kPolOpen[] = {{"path", ZQSD_T_STRING}, {"mode", ZQSD_T_INT64}};
constexpr zqsd_pol kPolFd[] = {{"fd", ZQSD_T_INT64}};
constexpr zqsd_pol kPolRead[] = {{"fd", ZQSD_T_INT64}, {"len", ZQSD_T_INT32}};
constexpr zqsd_pol kPolPread[] = {{"fd", ZQSD_T_INT64}, {"len", ZQSD_T_INT32}, {"offset", ZQSD_T_INT64}};
constexpr zqsd_pol kPolWrite[] = {
    {"fd", ZQSD_T_INT64}, {"flags", ZQSD_T_INT32}, {"len", ZQSD_T_INT32}, {"data", ZQSD_T_BYTES}};
// The order here is the order of v[] in the handler. The offset sits before the data, which is why
// do_write takes the data from v[4] for this command and from v[3] for the plain write.
constexpr zqsd_pol kPolPwrite[] = {{"fd", ZQSD_T_INT64}, {"flags", ZQSD_T_INT32}, {"len", ZQSD_T_INT32},
                                   {"offset", ZQSD_T_INT64}, {"data", ZQSD_T_BYTES}};
constexpr zqsd_pol kPolSeek[] = {{"fd", ZQSD_T_INT64}, {"offset", ZQSD_T_INT64}, {"mode", ZQSD_T_INT64}};
constexpr zqsd_pol kPolSetSize[] = {{"fd", ZQSD_T_INT64}, {"len", ZQSD_T_INT64}};
constexpr zqsd_pol kPolIoctlOut[] = {
    {"fd", ZQSD_T_INT64}, {"cmd", ZQSD_T_INT32}, {"data", ZQSD_T_BYTES}, {"olen", ZQSD_T_INT32}};
constexpr zqsd_pol kPolPfill[] = {
    {"fd", ZQSD_T_INT64}, {"mode", ZQSD_T_INT32}, {"len", ZQSD_T_INT32}, {"offset", ZQSD_T_INT64}};

struct handler {
  int32_t cmd;
  bool before_login;  // served before the login
  const zqsd_pol* pol;
  // Must match the length of pol and stay within the 8 values dispatch sets aside; the longest
  // list here has 5.
  int npol;
  // Gets its values in the order of pol, sends its own answer and returns CLOSE or KEEP.
  int (*fn)(srv_conn* c, const zqsd_val* v);
};

const handler kHandlers[] = {
    {ZQSD_CMD_LOGIN, true, kPolLogin, 2, on_login},
    {ZQSD_CMD_INFO, false, kPolInfo, 1, on_info},
    {ZQSD_CMD_IOCTL, false, kPolIoctl, 4, on_ioctl},
    {ZQSD_CMD_LOGIN1, true, kPolLogin1, 2, on_login1},
    {ZQSD_CMD_LOGIN2, true, kPolLogin2, 1, on_login2},
    {ZQSD_CMD_OPEN, false, kPolOpen, 2, on_open},
    {ZQSD_CMD_CLOSE, false, kPolFd, 1, on_close},
    {ZQSD_CMD_READ, false, kPolRead, 2, on_read},
    {ZQSD_CMD_WRITE, false, kPolWrite, 4, on_write},
    {ZQSD_CMD_FLUSH, false, kPolFd, 1, on_flush},
    {ZQSD_CMD_SEEK, false, kPolSeek, 3, on_seek},
    {ZQSD_CMD_SET_SIZE, false, kPolSetSize, 2, on_set_size},
    {ZQSD_CMD_DEV_INFO, false, kPolFd, 1, on_dev_info},
    {ZQSD_CMD_PREAD, false, kPolPread, 3, on_pread},
    {ZQSD_CMD_PWRITE, false, kPolPwrite, 5, on_pwrite},
    {ZQSD_CMD_IOCTL_OUT, false, kPolIoctlOut, 4, zqsd_ctl_on_ioctl_out},
    {ZQSD_CMD_PFILL, false, kPolPfill, 4, zqsd_ctl_on_pfill},
};

int dispatch(srv_conn* c, uint8_t cmd) {
  // Tested before the login check, and the connection ends without an answer.
  if (cmd == ZQSD_CMD_EXIT) {
    c->reason = "exit request";
    return CLOSE;
  }
  const handler* h = nullptr;
  for (const auto& x : kHandlers)
    if (x.cmd == cmd) h = &x;
  // Before the login an unknown code gets the same refusal as a known one. on_open depends on this
  // check, as it reads c->u, which a good login sets.
  if (!c->logged_in && !(h && h->before_login)) return send_error(c, cmd, VERR_ACCESS_DENIED) ? CLOSE : KEEP;
  if (!h) return send_error(c, cmd, VERR_NOT_SUPPORTED) ? CLOSE : KEEP;
  zqsd_val v[8];
  int filled = zqsd_parse(h->pol, h->npol, zqsd_msg_body(&c->rx), c->rx.len, v);
  if (filled != h->npol) {
    LOG_INFO(ZQSD_TAG, "peer=%s code=%d: malformed request (%d of %d fields)\n", c->peer, (int)cmd,
             filled, h->npol);
    // The connection can go on, because the whole frame has been read and the next one starts at
    // the right byte.
    return send_error(c, cmd, VERR_INVALID_PARAM) ? CLOSE : KEEP;
  }
  return h->fn(c, v);
}

// Reads n bytes into p within the deadline. 0, or -1 with c->reason set.
int read_until(srv_conn* c, uint8_t* p, uint32_t n, int64_t deadline, const char* late) {
  // The deadline is a fixed point in time, so several reads can share one and time already spent
  // counts.
  int64_t left = deadline - os_mono_ms();
  if (left <= 0) {
    // The reason is kept as a pointer, so late must be a string that outlives the connection, such
    // as a literal.
    c->reason = late;
    return -1;
  }
  c->n.timeout_ms = (int32_t)(left > INT32_MAX ? INT32_MAX : left);
  int r = net_read(&c->n, p, n);
  if (r == (int)n) return 0;
  // The stop flag comes first, because a read broken off by net_abort may look like one of the
  // other cases. Further down, a close is an orderly one just when no byte of a new frame had
  // come: r is 0 and p is the start of the buffer.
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
  snprintf(c->codec.name, sizeof c->codec.name, "none");  // until the client picks one
  zcomp_open_ex(&c->codec);
  // Counted from the accept, so the TLS handshake and failed logins use up the same time: of 30
  // seconds allowed, a handshake of 12 leaves 18.
  const int64_t login_deadline = c->start_ms + (int64_t)o.login_timeout_s * 1000;
  zqsd_msg_grow(&c->rx, 256);
  while (!c->s->stop.load()) {
    // The first byte of a request: idle time once logged in, else what is left of the login time.
    int64_t first = c->logged_in ? os_mono_ms() + (int64_t)o.idle_timeout_s * 1000 : login_deadline;
    // The first byte is read alone, so that waiting for a request falls under the idle time and
    // finishing one under the frame time.
    if (read_until(c, c->rx.buf, 1, first, c->logged_in ? "idle time-out" : "login time-out") != 0) break;
    // Set once per frame and shared by head and body, so a client sending a byte now and then
    // gains no time.
    int64_t fend = os_mono_ms() + (int64_t)o.frame_timeout_s * 1000;
    if (!c->logged_in && fend > login_deadline) fend = login_deadline;
    const char* late = c->logged_in ? "frame time-out" : "login time-out";
    if (read_until(c, c->rx.buf + 1, ZQSD_HEAD_LEN - 1, fend, late) != 0) break;
    uint32_t padded = 0;
    if (zqsd_head_check(c->rx.buf, &padded) != ZQSD_ST_OK || padded > kFrameMax) {
      LOG_INFO(ZQSD_TAG, "peer=%s bad frame head %02x %02x root %02x len=%u\n", c->peer, c->rx.buf[0],
               c->rx.buf[1], c->rx.buf[4], zqsd_be24(c->rx.buf + 5));
      // After a bad head the start of the next frame is unknown, so this answer is the last one
      // before the close.
      send_error(c, c->rx.buf[3], VERR_PROTOCOL);
      c->reason = "bad frame";
      break;
    }
    const uint8_t cmd = c->rx.buf[3];
    // padded counts from byte 4 of the frame, so padded = 20 means 24 bytes in all. The cast keeps
    // the + 4 from wrapping in 32 bits. Growing may move the buffer, so c->rx.buf is read afresh
    // below.
    if (zqsd_msg_grow(&c->rx, (uint64_t)padded + 4) != 0) {
      send_error(c, cmd, VERR_NO_MEMORY);
      c->reason = "out of memory";
      break;
    }
    // Four of the padded bytes came with the head: for padded = 20 there are 16 left to read, for
    // 4 none.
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
  if (c->tls) {
    // The handshake counts against the login time: a silent client is dropped by then.
    int64_t left = c->start_ms + (int64_t)c->s->o->login_timeout_s * 1000 - os_mono_ms();
    // A used-up deadline is passed as 1 ms, so the time-out is not zero or negative.
    if (ssl_srv_accept(&c->n, c->s->tls_ctx, (int)(left > 0 ? left : 1)) != 0) {
      LOG_INFO(ZQSD_TAG, "peer=%s %s\n", c->peer, errp_text(&c->n.err));
      c->reason = c->n.err.no == VERR_TIMEOUT ? "handshake time-out" : "handshake failed";
    } else {
      serve_conn(c);
    }
  } else {
    serve_conn(c);
  }
  LOG_NOTI(ZQSD_TAG, "disconnect peer=%s user=[%s] requests=%llu in=%llu out=%llu: %s\n", c->peer,
           c->user.c_str(), (unsigned long long)c->requests, (unsigned long long)c->bytes_in,
           (unsigned long long)c->bytes_out, c->reason);
  // Files the client left open are closed by the connection's own thread, in the same order as in
  // on_close.
  for (auto& kv : c->files) {
    zqsd_ctl_free(&kv.second);
    os_file_close(kv.second.f);
  }
  c->files.clear();
  net_destroy(&c->n);
  // This must stay the last use of c: reap takes it as the sign that the thread can be joined and
  // c deleted.
  c->done.store(true);
  return 0;
}

// Call this after the thread is joined, since the thread uses the codec and both buffers until it
// ends.
void conn_free(srv_conn* c) {
  zcomp_close(&c->codec);
  // The login key came in through this buffer, so it is wiped before the memory is given back.
  if (c->rx.buf) libpwd_wipe(c->rx.buf, c->rx.cap);
  zqsd_msg_free(&c->rx);
  zqsd_msg_free(&c->tx);
  libpwd_wipe(c->chal, sizeof c->chal);
  delete c;
}

// Joins and frees the connections that have ended (all of them when wait_all is set).
void reap(srv* s, bool wait_all) {
  // The lock is held during the joins, so a connection thread must not wait for s->mu, or both
  // would hang.
  std::lock_guard<std::mutex> g(s->mu);
  for (size_t i = 0; i < s->conns.size();) {
    srv_conn* c = s->conns[i];
    if (wait_all || c->done.load()) {
      os_thread_wait(c->th, -1, nullptr);
      os_thread_release(c->th);
      conn_free(c);
      // i stays, because the next entry slides into this place: from A (ended), B, C (ended) the
      // loop removes A at 0, passes B at 0 and removes C at 1.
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

// Blocks until a stop is asked for, then returns 0; -1 means the start failed and *why says how. s
// lives on this stack and holds the addresses of o and users, so every connection thread must be
// joined before the return.
int zqsd_serve(const zqsd_opts& o, const std::vector<zqsd_user>& users, int (*stop_poll)(),
               std::string* why) {
  errp e{};
  os_path_info ri{};
  if (os_path_stat(o.root.c_str(), &ri, &e) != 0 || ri.kind != OS_PATH_KIND_DIR) {
    *why = "root [" + o.root + "] is not a folder" + (e.no ? std::string(": ") + verr2str(e.no) : "");
    return -1;
  }
  srv s;
  s.root = os_dir_open(o.root.c_str(), &e);
  if (!s.root) {
    *why = "root [" + o.root + "]: " + errp_text(&e);
    return -1;
  }
  // Closes the folder on each way out. At a normal end this runs after the last reap, when no
  // connection thread can still open files beneath the root.
  struct dir_owner {
    os_dir* d;
    ~dir_owner() { os_dir_close(d); }
  } root_owner{s.root};
  {
    unsigned char r[3] = {};
    RAND_bytes(r, sizeof r);
    // The random bytes sit above 8 zero bits: 1, 2, 3 give 0x01020300, and the first fd is then
    // 0x01020301.
    s.next_fd.store(((int64_t)r[0] << 16 | (int64_t)r[1] << 8 | r[2]) << 8);
  }
  s.o = &o;
  s.users = &users;
  s.info = info_text(o);
  const bool with_tls = !o.cert.empty() && !o.key.empty();
  struct ctx_owner {
    // A reference, because the context is made further down: the destructor frees whatever tls_ctx
    // holds on the way out.
    void*& c;
    ~ctx_owner() { ssl_srv_ctx_free(c); }
  } tls_owner{s.tls_ctx};
  if (with_tls) {
    if (zqsd_key_check(o.key.c_str(), why) != 0) return -1;
    s.tls_ctx = ssl_srv_ctx_new(o.cert.c_str(), o.key.c_str(), &e);
    if (!s.tls_ctx) {
      *why = errp_text(&e);
      return -1;
    }
  } else if (!o.cert.empty() || !o.key.empty() || o.tls_port_set) {
    *why = "TLS needs both cert= and key= (there is no built-in certificate or key)";
    return -1;
  }
  net lsn{}, tlsn{};
  if (net_listen(&lsn, o.addr.c_str(), (uint16_t)o.port, 128, &e) != 0) {
    *why = "cannot listen on " + o.addr + ":" + std::to_string(o.port) + ": " + errp_text(&e);
    return -1;
  }
  if (with_tls && net_listen(&tlsn, o.addr.c_str(), (uint16_t)o.tls_port, 128, &e) != 0) {
    *why = "cannot listen on " + o.addr + ":" + std::to_string(o.tls_port) + ": " + errp_text(&e);
    // The listeners have no owner object, so the first one has to be closed by hand here.
    net_destroy(&lsn);
    return -1;
  }
  // Asked back from the socket, because with port 0 the system picks the number.
  const uint16_t port = net_local_port(&lsn);
  printf("zqsd listening on %s:%u\n", o.addr.c_str(), port);
  if (with_tls) printf("zqsd listening on %s:%u tls\n", o.addr.c_str(), net_local_port(&tlsn));
  // A piped stdout is buffered in full, so without this a program waiting for the line would not
  // see it.
  fflush(stdout);
  LOG_NOTI(ZQSD_TAG, "listening on %s:%u root=[%s] users=%zu ver=%s\n", o.addr.c_str(), port,
           o.root.c_str(), users.size(), o.report_ver.c_str());
  if (with_tls) LOG_NOTI(ZQSD_TAG, "listening on %s:%u tls\n", o.addr.c_str(), net_local_port(&tlsn));
  lsn.timeout_ms = 1000;
  tlsn.timeout_ms = 1000;
  int turn = 0;
  while (!s.stop.load()) {
    if (stop_poll && stop_poll()) {
      // Setting s.stop is what reaches the connection threads; stop_poll is asked in this loop
      // alone and may be null.
      s.stop.store(1);
      break;
    }
    reap(&s, false);
    // Made before the accept, which fills in its socket and peer text. A round without a client
    // deletes it again.
    auto* c = new (std::nothrow) srv_conn;
    if (!c) {
      os_sleep_ms(200);
      continue;
    }
    // With two ports each gets its own slice in turn.
    net* from = with_tls && (turn++ & 1) ? &tlsn : &lsn;
    int r = net_accept(from, &c->n, with_tls ? 100 : 200, c->peer, sizeof c->peer);
    c->tls = from == &tlsn;
    if (r <= 0) {
      if (r < 0) {
        LOG_WARN(ZQSD_TAG, "accept: %s\n", errp_text(&from->err));
        os_sleep_ms(100);  // out of descriptors: let connections end
      }
      delete c;
      continue;
    }
    size_t live;
    {
      std::lock_guard<std::mutex> g(s.mu);
      // Connections that ended since the reap above still count, so a client may be refused
      // although a place has just become free.
      live = s.conns.size();
    }
    if ((int)live >= o.max_conn) {
      LOG_WARN(ZQSD_TAG, "refused peer=%s: %d connections already\n", c->peer, (int)live);
      net_destroy(&c->n);
      delete c;
      continue;
    }
    // s and start_ms must be set before the thread starts, as conn_main reads both at once.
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
    // The thread may have ended already. That does no harm, as reap runs in this same loop and
    // finds done set in the next round.
    s.conns.push_back(c);
  }
  LOG_NOTI(ZQSD_TAG, "stopping\n");
  {
    std::lock_guard<std::mutex> g(s.mu);
    // s.stop is set by now, so a thread woken from a socket wait sees it and leaves instead of
    // reading on.
    for (srv_conn* c : s.conns) net_abort(&c->n);
  }
  // From here no connection thread is left, so the shared control state and the listeners can go.
  reap(&s, true);
  zqsd_ctl_exit();
  net_destroy(&lsn);
  net_destroy(&tlsn);
  LOG_NOTI(ZQSD_TAG, "stopped\n");
  return 0;
}
