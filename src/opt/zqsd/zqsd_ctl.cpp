// The daemon's control commands: per open file one hash context (file_hash) and one byte
// counter (file_bcount), made by their set-up commands and driven by the client's requests;
// the hash-algorithm query; chained reads and writes (file_chain's executors); fill writes
// (pwritex). These are the engines zqdd runs locally, so texts and digests are the same.
//
// Every argument is checked before anything is done: a text must end with its 0 and hold
// exactly its fields, numbers must parse whole and lie within the daemon's limits (zqsd_wire.h:
// block sizes, request lengths, answers and chains), the fd named in a text
// must be the request's own, and writes need a handle opened for writing. A refusal is a reply
// with a non-zero errno and a text saying why; the connection goes on.
//
// One hash pool and one count pool serve every connection. The engines expect a pool to be
// theirs alone during a call, so a call on a shared pool holds that pool's lock.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/hash/file_bcount.h"
#include "libpal/hash/file_hash.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/pwritex.h"
#include "libpal/tframe/thread_pool.h"
#include "zqsd_srv_int.h"

struct srv_ctl {
  errp herr{}, berr{}, ferr{};
  file_hash* hash = nullptr;
  uint32_t hash_bs = 0;
  bool hash_pool = false;    // the context's calls run on the shared hash pool
  file_bcount* bcount = nullptr;
  uint32_t chunk = 0;
  bool bcount_pool = false;
  pwritex pwx{};
  bool pwx_set = false;      // 10109 was made (10108 needs it)
};

namespace {

constexpr uint32_t kFillBufMax = 4u << 20;   // largest fill buffer (a larger block size is cut)
constexpr uint32_t kFillBufDef = 1u << 20;   // fill buffer of code 50 without a set-up
constexpr int kCtlPerConn = 16;              // files of one connection with a hash or count
constexpr uint32_t kTextArgMax = 16384;      // longest argument text (states are < 8 KiB)

// ---- shared pools ----

struct shared_pool {
  explicit shared_pool(const char* n) : name(n) {}
  const char* name;
  std::mutex make;     // guards pool
  std::mutex use;      // held for a whole call on the pool
  thread_pool* pool = nullptr;
};

shared_pool g_hash_pool{"phash_thread_pool"};
shared_pool g_count_pool{"bcount_thread_pool"};

thread_pool* pool_get(shared_pool& sp) {
  std::lock_guard<std::mutex> g(sp.make);
  if (!sp.pool) {
    thread_pool_param tp{0, sp.name};
    sp.pool = thread_pool_init(&tp);
    if (!sp.pool) LOG_ERR(ZQSD_TAG, "thread_pool_init failed\n");
  }
  return sp.pool;
}

void pool_stop(shared_pool& sp) {
  std::lock_guard<std::mutex> g(sp.make);
  thread_ctx_exit(sp.pool);
  sp.pool = nullptr;
}

// ---- replies ----

// A refusal with its own text (the errno's standard text when fmt is null).
int refuse(srv_conn* c, uint8_t cmd, int32_t eno, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int refuse(srv_conn* c, uint8_t cmd, int32_t eno, const char* fmt, ...) {
  char t[512];
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t, sizeof t, fmt, ap);
    va_end(ap);
  } else {
    snprintf(t, sizeof t, "%s", verr2str(eno));
  }
  LOG_INFO(ZQSD_TAG, "peer=%s code=%d refused: %s\n", c->peer, (int)cmd, t);
  zqsd_msg* m = &c->tx;
  zqsd_msg_start(m);
  zqsd_msg_add_i32(m, "errno", eno ? eno : VERR_GENERAL);
  zqsd_msg_add_str(m, "errno_str", t);
  return send_reply(c, cmd) ? CLOSE : KEEP;
}

// An engine's failure, with its recorded number and text.
int refuse_err(srv_conn* c, uint8_t cmd, const errp* e) {
  return refuse(c, cmd, e->no ? e->no : VERR_GENERAL, "%s", errp_text(e));
}

int ok_empty(srv_conn* c, uint8_t cmd) {
  zqsd_msg* m = reply(c, 0);
  zqsd_msg_add_bytes(m, "data", nullptr, 0);
  return send_reply(c, cmd) ? CLOSE : KEEP;
}

// A text answer: built by fill(out, size) into the reply, sent with its 0. A text that does not
// fit olen (its 0 included) is refused, never cut.
template <typename F>
int text_answer(srv_conn* c, uint8_t cmd, uint32_t olen, F fill) {
  zqsd_msg* m = reply(c, 0);
  uint8_t* p = zqsd_msg_reserve(m, "data", olen + 1);
  if (!p) return refuse(c, cmd, VERR_NO_MEMORY, nullptr);
  char* t = reinterpret_cast<char*>(p);
  t[0] = 0;
  fill(t, (int)olen + 1);
  size_t n = strnlen(t, olen + 1);
  if (n + 1 > olen) return refuse(c, cmd, VERR_OVERFLOW, "answer of %zu bytes does not fit olen=%u", n + 1, olen);
  zqsd_msg_commit(m, (uint32_t)n + 1);
  return send_reply(c, cmd) ? CLOSE : KEEP;
}

// ---- argument texts ----

// The argument as a text: non-empty, its 0 at the end and nowhere before.
bool arg_text(const zqsd_val& d, std::string* out) {
  if (d.n == 0 || d.n > kTextArgMax || d.p[d.n - 1] != 0 || strlen(reinterpret_cast<const char*>(d.p)) != d.n - 1)
    return false;
  out->assign(reinterpret_cast<const char*>(d.p), d.n - 1);
  return true;
}

// Splits at tabs into exactly n fields; with rest, the last field is everything after the
// (n-1)-th tab (a state text).
bool split(const std::string& s, size_t n, bool rest, std::vector<std::string>* out) {
  out->clear();
  size_t pos = 0;
  while (out->size() + 1 < n) {
    size_t t = s.find('\t', pos);
    if (t == std::string::npos) return false;
    out->push_back(s.substr(pos, t - pos));
    pos = t + 1;
  }
  std::string last = s.substr(pos);
  if (!rest && last.find('\t') != std::string::npos) return false;
  out->push_back(last);
  return true;
}

// A whole number of the base, within [lo, hi].
bool num(const std::string& s, int base, long long lo, long long hi, long long* v) {
  if (s.empty() || s.size() > 20) return false;
  const char c0 = s[0];
  const bool digit0 = (c0 >= '0' && c0 <= '9') || (base == 16 && ((c0 >= 'a' && c0 <= 'f') || (c0 >= 'A' && c0 <= 'F')));
  if (!digit0 && !(c0 == '-' && base == 10 && s.size() > 1)) return false;
  char* end = nullptr;
  errno = 0;
  long long x;
  if (base == 16) {
    unsigned long long u = strtoull(s.c_str(), &end, 16);
    if (u > (unsigned long long)INT64_MAX) return false;
    x = (long long)u;
  } else {
    x = strtoll(s.c_str(), &end, 10);
  }
  if (errno || *end || x < lo || x > hi) return false;
  *v = x;
  return true;
}

}  // namespace

int zqsd_ctl_parse(int32_t op, int64_t fd, const uint8_t* data, uint32_t n, zqsd_ctl_arg* a, std::string* why) {
  *a = zqsd_ctl_arg{};
  auto bad = [&](int32_t eno, const std::string& w) {
    *why = w;
    return eno;
  };
  switch (op) {
    case ZQSD_IOC_HASH_INIT: case ZQSD_IOC_HASH_CAL: case ZQSD_IOC_HASH_GET: case ZQSD_IOC_HASH_BLOCKS:
    case ZQSD_IOC_BCOUNT_INIT: case ZQSD_IOC_BCOUNT_CAL: case ZQSD_IOC_PWRITEX_INIT: case ZQSD_IOC_PWRITEX:
    case ZQSD_IOC_HASH_ALGO: case ZQSD_IOC_CHAIN_READ: case ZQSD_IOC_CHAIN_WRITE:
      break;
    default:
      return bad(VERR_NOT_SUPPORTED, "Not supported.");
  }
  if (op == ZQSD_IOC_HASH_ALGO || op == ZQSD_IOC_HASH_BLOCKS) {
    if (n > 1 || (n == 1 && data[0] != 0)) return bad(VERR_INVALID_PARAM, "the command takes no argument");
    return 0;
  }
  if (op == ZQSD_IOC_CHAIN_READ || op == ZQSD_IOC_CHAIN_WRITE) {
    if (n > ZQSD_IO_MAX) return bad(VERR_INVALID_PARAM, "chain of " + std::to_string(n) + " bytes: at most " + std::to_string(ZQSD_IO_MAX));
    return 0;
  }
  std::string t;
  zqsd_val d{data, n, ZQSD_T_BYTES, 1};
  if (!arg_text(d, &t)) return bad(VERR_INVALID_PARAM, "the argument is not a text");
  std::vector<std::string> v;
  long long* f = a->f;
  switch (op) {
    case ZQSD_IOC_HASH_INIT:
    case ZQSD_IOC_BCOUNT_INIT: {
      const bool hash = op == ZQSD_IOC_HASH_INIT;
      if (!split(t, 5, true, &v) || !num(v[0], 16, 0, INT64_MAX, &f[0]) ||
          !num(v[1], 10, hash ? 0 : INT32_MIN, hash ? UINT32_MAX : INT32_MAX, &f[1]) ||
          !num(v[2], 10, 0, UINT32_MAX, &f[2]) || !num(v[3], 10, 0, 1, &f[3]))
        return bad(VERR_INVALID_PARAM, hash ? "hash set-up text does not parse" : "byte-count set-up text does not parse");
      if (f[0] != fd) return bad(VERR_INVALID_PARAM, "fd " + v[0] + " in the text is not the request's");
      if (hash && (f[1] == 0 || f[1] > FILE_HASH_ALL))
        return bad(f[1] ? VERR_NOT_SUPPORTED : VERR_INVALID_PARAM, "mode set " + v[1] + ": 1 to 4095");
      if (!hash && f[1] != 0) return bad(VERR_NOT_SUPPORTED, "counting mode " + v[1] + " (0: bytes)");
      if (f[2] == 0 || f[2] > ZQSD_CAL_MAX)
        return bad(VERR_INVALID_PARAM, std::string(hash ? "hash block size " : "chunk size ") + v[2] + ": 1 to " +
                                           std::to_string(ZQSD_CAL_MAX));
      uint64_t counts[256];
      if (!hash && !v[4].empty() && file_bcount_parse_state(v[4].c_str(), counts) != 0)
        return bad(VERR_INVALID_PARAM, "initial counts do not parse (256 hexadecimal numbers)");
      a->rest = v[4];
      return 0;
    }
    case ZQSD_IOC_PWRITEX_INIT:
      if (!split(t, 3, false, &v) || !num(v[0], 16, 0, INT64_MAX, &f[0]) || !num(v[1], 10, 0, UINT32_MAX, &f[1]) ||
          !num(v[2], 10, 0, UINT32_MAX, &f[2]))
        return bad(VERR_INVALID_PARAM, "fill set-up text does not parse");
      if (f[0] != fd) return bad(VERR_INVALID_PARAM, "fd " + v[0] + " in the text is not the request's");
      if (f[1] > PWRITEX_RANDOM) return bad(VERR_INVALID_PARAM, "fill value " + v[1] + ": 0 to 256");
      if (f[2] == 0 || f[2] > ZQSD_CAL_MAX)
        return bad(VERR_INVALID_PARAM, "fill block size " + v[2] + ": 1 to " + std::to_string(ZQSD_CAL_MAX));
      return 0;
    case ZQSD_IOC_HASH_CAL:
    case ZQSD_IOC_BCOUNT_CAL:
    case ZQSD_IOC_PWRITEX: {
      const long long least = op == ZQSD_IOC_PWRITEX ? 0 : 1;
      if (!split(t, 2, false, &v) || !num(v[0], 10, 0, INT64_MAX, &f[0]) ||
          !num(v[1], 10, least, ZQSD_CAL_LEN_MAX, &f[1]))
        return bad(VERR_INVALID_PARAM,
                   "offset and a length of " + std::to_string(least) + " to " + std::to_string(ZQSD_CAL_LEN_MAX));
      return 0;
    }
    case ZQSD_IOC_HASH_GET:
      if (!num(t, 10, 1, FILE_HASH_ALL, &f[0]) || (f[0] & (f[0] - 1))) return bad(VERR_INVALID_PARAM, "digest of one mode bit");
      return 0;
    default:
      return bad(VERR_NOT_SUPPORTED, "Not supported.");
  }
}

namespace {

srv_ctl* ctl_of(srv_file* f) {
  if (!f->ctl) f->ctl = new (std::nothrow) srv_ctl;
  return f->ctl;
}

int ctl_count(srv_conn* c) {
  int n = 0;
  for (auto& kv : c->files)
    if (kv.second.ctl && (kv.second.ctl->hash || kv.second.ctl->bcount)) n++;
  return n;
}

void hash_free(srv_ctl* x) {
  file_hash_close(x->hash);
  x->hash = nullptr;
}

void bcount_free(srv_ctl* x) {
  file_bcount_close(x->bcount);
  x->bcount = nullptr;
}

int chain_read_fn(void* dev, void* buf, int len, int64_t off) {
  return os_file_pread(static_cast<os_file*>(dev), buf, (uint32_t)len, off);
}
int chain_write_fn(void* dev, const void* buf, int len, int64_t off) {
  return os_file_pwrite(static_cast<os_file*>(dev), buf, (uint32_t)len, off);
}

// ---- the commands (arguments parsed and checked by zqsd_ctl_parse) ----

int hash_init(srv_conn* c, uint8_t cmd, srv_file* f, const zqsd_ctl_arg& a) {
  srv_ctl* x = ctl_of(f);
  if (!x) return refuse(c, cmd, VERR_NO_MEMORY, nullptr);
  if (!x->hash && !x->bcount && ctl_count(c) >= kCtlPerConn)
    return refuse(c, cmd, VERR_TOO_MANY_OPEN_FILES, "%d files of this connection hash or count already", kCtlPerConn);
  hash_free(x);
  const uint32_t modes = (uint32_t)a.f[1];
  file_hash_param hp{};
  hp.modes = modes;
  hp.src = f->f;  // the platform file layer's positioned read
  int64_t size = os_file_size(f->f);
  hp.src_size = size > 0 ? size : 0;
  hp.hash_bs = (uint32_t)a.f[2];
  hp.use_pool = (int)a.f[3];
  hp.init_state = a.rest.empty() ? nullptr : a.rest.c_str();
  hp.strict_state = 1;
  // Only parallel modes with the pool asked for run on it; any serial mode takes the serial path.
  x->hash_pool = a.f[3] && !(modes & FILE_HASH_SERIAL);
  if (x->hash_pool && !(hp.pool = pool_get(g_hash_pool))) return refuse(c, cmd, VERR_NO_MEMORY, nullptr);
  errp_clear(&x->herr);
  x->hash = file_hash_open(&hp, &x->herr);
  if (!x->hash) return refuse_err(c, cmd, &x->herr);
  x->hash_bs = hp.hash_bs;
  return ok_empty(c, cmd);
}

int hash_cal(srv_conn* c, uint8_t cmd, srv_file* f, const zqsd_ctl_arg& a, uint32_t olen) {
  srv_ctl* x = f->ctl;
  if (!x || !x->hash) return refuse(c, cmd, VERR_INVALID_PARAM, "no hash set-up (10103) on this handle");
  if ((a.f[1] + x->hash_bs - 1) / x->hash_bs > ZQSD_CAL_BLOCKS_MAX)
    return refuse(c, cmd, VERR_INVALID_PARAM, "%lld bytes are more than %u hash blocks of %u", a.f[1],
                  ZQSD_CAL_BLOCKS_MAX, x->hash_bs);
  int r;
  if (x->hash_pool) {
    std::lock_guard<std::mutex> g(g_hash_pool.use);
    r = file_hash_cal(x->hash, a.f[0], (uint32_t)a.f[1]);
  } else {
    r = file_hash_cal(x->hash, a.f[0], (uint32_t)a.f[1]);
  }
  if (r != 0) return refuse_err(c, cmd, &x->herr);
  return text_answer(c, cmd, olen, [&](char* t, int n) { file_hash_get_state(x->hash, t, n); });
}

int hash_get(srv_conn* c, uint8_t cmd, srv_file* f, const zqsd_ctl_arg& a, uint32_t olen) {
  srv_ctl* x = f->ctl;
  if (!x || !x->hash) return refuse(c, cmd, VERR_INVALID_PARAM, "no hash set-up (10103) on this handle");
  const uint32_t bit = (uint32_t)a.f[0];
  const int size = file_hash_digest_size(bit);
  if ((uint32_t)size > olen) return refuse(c, cmd, VERR_INVALID_PARAM, "olen=%u < digest size %d", olen, size);
  uint8_t d[FILE_HASH_DIGEST_MAX];
  if (file_hash_get_digest(x->hash, bit, d, sizeof d) != 0)
    return refuse(c, cmd, VERR_INVALID_PARAM, "mode 0x%x is not hashed on this handle", bit);
  zqsd_msg* m = reply(c, 0);
  zqsd_msg_add_bytes(m, "data", d, (uint32_t)size);
  return send_reply(c, cmd) ? CLOSE : KEEP;
}

int hash_blocks(srv_conn* c, uint8_t cmd, srv_file* f, uint32_t olen) {
  srv_ctl* x = f->ctl;
  if (!x || !x->hash) return refuse(c, cmd, VERR_INVALID_PARAM, "no hash set-up (10103) on this handle");
  return text_answer(c, cmd, olen, [&](char* t, int n) { file_hash_get_blocks(x->hash, t, n); });
}

int bcount_init(srv_conn* c, uint8_t cmd, srv_file* f, const zqsd_ctl_arg& a) {
  srv_ctl* x = ctl_of(f);
  if (!x) return refuse(c, cmd, VERR_NO_MEMORY, nullptr);
  if (!x->hash && !x->bcount && ctl_count(c) >= kCtlPerConn)
    return refuse(c, cmd, VERR_TOO_MANY_OPEN_FILES, "%d files of this connection hash or count already", kCtlPerConn);
  bcount_free(x);
  file_bcount_param bp{};
  bp.src = f->f;
  bp.chunk = (uint32_t)a.f[2];
  bp.parallel = (uint8_t)a.f[3];
  bp.init_counts = a.rest.empty() ? nullptr : a.rest.c_str();
  x->bcount_pool = a.f[3] != 0;
  if (x->bcount_pool && !(bp.pool = pool_get(g_count_pool))) return refuse(c, cmd, VERR_NO_MEMORY, nullptr);
  errp_clear(&x->berr);
  x->bcount = file_bcount_open(&bp, &x->berr);
  if (!x->bcount) return refuse_err(c, cmd, &x->berr);
  x->chunk = bp.chunk;
  return ok_empty(c, cmd);
}

int bcount_cal(srv_conn* c, uint8_t cmd, srv_file* f, const zqsd_ctl_arg& a, uint32_t olen) {
  srv_ctl* x = f->ctl;
  if (!x || !x->bcount) return refuse(c, cmd, VERR_INVALID_PARAM, "no byte-count set-up (10106) on this handle");
  // The counter's buffers are as large as its first call: a long request is counted in pieces
  // of whole chunks, at most ZQSD_CAL_MAX each (the counts add up the same).
  const int64_t piece = std::max<int64_t>(1, ZQSD_CAL_MAX / x->chunk) * x->chunk;
  std::unique_lock<std::mutex> g(g_count_pool.use, std::defer_lock);
  if (x->bcount_pool) g.lock();
  for (int64_t done = 0; done < a.f[1];) {
    const int64_t n = std::min<int64_t>(piece, a.f[1] - done);
    if (file_bcount_cal(x->bcount, a.f[0] + done, n) != 0) {
      if (done > 0 && x->berr.no == VERR_EOF) break;  // the source ended at a piece's start
      return refuse_err(c, cmd, &x->berr);
    }
    const int64_t got = file_bcount_last_len(x->bcount);
    done += got;
    if (got < n) break;
  }
  if (g.owns_lock()) g.unlock();
  return text_answer(c, cmd, olen, [&](char* t, int n) { file_bcount_get_state(x->bcount, t, n); });
}

// (Re)makes the fill writer for fill with a buffer of bs bytes (cut to kFillBufMax).
int fill_setup(srv_ctl* x, srv_file* f, uint32_t fill, uint32_t bs) {
  if (bs > kFillBufMax) bs = kFillBufMax;
  pwritex_free(&x->pwx);
  x->pwx = pwritex{};
  errp_clear(&x->ferr);
  x->pwx.dev = f->f;  // the platform's positioned file write
  x->pwx.err = &x->ferr;
  return pwritex_init(&x->pwx, f->f, (int32_t)fill, (int32_t)bs);
}

int fill_init(srv_conn* c, uint8_t cmd, srv_file* f, const zqsd_ctl_arg& a) {
  if (!f->wr) return refuse(c, cmd, VERR_ACCESS_DENIED, "handle opened for reading");
  srv_ctl* x = ctl_of(f);
  if (!x) return refuse(c, cmd, VERR_NO_MEMORY, nullptr);
  x->pwx_set = false;
  if (fill_setup(x, f, (uint32_t)a.f[1], (uint32_t)a.f[2]) != 0) return refuse_err(c, cmd, &x->ferr);
  x->pwx_set = true;
  return ok_empty(c, cmd);
}

int fill_exec(srv_conn* c, uint8_t cmd, srv_file* f, const zqsd_ctl_arg& a, uint32_t olen) {
  if (!f->wr) return refuse(c, cmd, VERR_ACCESS_DENIED, "handle opened for reading");
  srv_ctl* x = f->ctl;
  if (!x || !x->pwx_set) return refuse(c, cmd, VERR_INVALID_PARAM, "no fill set-up (10109) on this handle");
  int64_t n = a.f[1] ? pwritex_exec(&x->pwx, a.f[1], a.f[0]) : 0;
  if (n < 0) return refuse_err(c, cmd, &x->ferr);
  return text_answer(c, cmd, olen, [&](char* t, int sz) { snprintf(t, (size_t)sz, "%lld", (long long)n); });
}

int chain(srv_conn* c, uint8_t cmd, srv_file* f, const zqsd_val& d, uint32_t olen, bool write) {
  if (write && !f->wr) return refuse(c, cmd, VERR_ACCESS_DENIED, "handle opened for reading");
  zqsd_msg* m = reply(c, 0);
  uint8_t* ans = zqsd_msg_reserve(m, "data", olen ? olen : 1);
  if (!ans) return refuse(c, cmd, VERR_NO_MEMORY, nullptr);
  errp e{};
  int n = write ? file_chain_cpwrite_buf(f->f, chain_write_fn, os_file_err_copy, d.p, (int)d.n, ans, (int)olen, &e)
                : file_chain_cpread_buf(f->f, chain_read_fn, os_file_err_copy, d.p, (int)d.n, ans, (int)olen, &e);
  if (n < 0) return refuse_err(c, cmd, &e);
  zqsd_msg_commit(m, (uint32_t)n);
  return send_reply(c, cmd) ? CLOSE : KEEP;
}

}  // namespace

int zqsd_ctl_on_ioctl_out(srv_conn* c, const zqsd_val* v) {
  const uint8_t cmd = ZQSD_CMD_IOCTL_OUT;
  const int32_t op = zqsd_val_i32(&v[1]);
  const zqsd_val& d = v[2];
  const int32_t olen = zqsd_val_i32(&v[3]);
  const int64_t fd = zqsd_val_i64(&v[0]);
  zqsd_ctl_arg a;
  std::string why;
  int32_t eno = zqsd_ctl_parse(op, fd, d.p, d.n, &a, &why);
  if (eno == VERR_NOT_SUPPORTED && why == "Not supported.") return refuse(c, cmd, eno, nullptr);
  if (olen < 0 || (uint32_t)olen > ZQSD_IO_MAX)
    return refuse(c, cmd, VERR_INVALID_PARAM, "olen=%d: 0 to %u", (int)olen, ZQSD_IO_MAX);
  if (eno) return refuse(c, cmd, eno, "command %d: %s", (int)op, why.c_str());
  srv_file* f = find_file(c, v[0]);
  // The algorithms offered: all twelve (on a file or on the connection, fd 0).
  if (op == ZQSD_IOC_HASH_ALGO && (f || fd == 0))
    return text_answer(c, cmd, (uint32_t)olen, [](char* t, int n) { snprintf(t, (size_t)n, "%x", FILE_HASH_ALL); });
  if (!f) return refuse(c, cmd, VERR_INVALID_HANDLE, nullptr);
  switch (op) {
    case ZQSD_IOC_HASH_INIT: return hash_init(c, cmd, f, a);
    case ZQSD_IOC_HASH_CAL: return hash_cal(c, cmd, f, a, (uint32_t)olen);
    case ZQSD_IOC_HASH_GET: return hash_get(c, cmd, f, a, (uint32_t)olen);
    case ZQSD_IOC_HASH_BLOCKS: return hash_blocks(c, cmd, f, (uint32_t)olen);
    case ZQSD_IOC_BCOUNT_INIT: return bcount_init(c, cmd, f, a);
    case ZQSD_IOC_BCOUNT_CAL: return bcount_cal(c, cmd, f, a, (uint32_t)olen);
    case ZQSD_IOC_PWRITEX_INIT: return fill_init(c, cmd, f, a);
    case ZQSD_IOC_PWRITEX: return fill_exec(c, cmd, f, a, (uint32_t)olen);
    case ZQSD_IOC_CHAIN_READ:
    case ZQSD_IOC_CHAIN_WRITE: return chain(c, cmd, f, d, (uint32_t)olen, op == ZQSD_IOC_CHAIN_WRITE);
    default: return refuse(c, cmd, VERR_NOT_SUPPORTED, nullptr);
  }
}

int zqsd_ctl_on_pfill(srv_conn* c, const zqsd_val* v) {
  const uint8_t cmd = ZQSD_CMD_PFILL;
  srv_file* f;
  int act;
  if (!need_file(c, cmd, v[0], &f, &act)) return act;
  const int32_t fill = zqsd_val_i32(&v[1]), len = zqsd_val_i32(&v[2]);
  const int64_t off = zqsd_val_i64(&v[3]);
  if (!f->wr) return refuse(c, cmd, VERR_ACCESS_DENIED, "handle opened for reading");
  if (fill < 0 || fill > PWRITEX_RANDOM || len < 0 || (uint32_t)len > ZQSD_CAL_LEN_MAX || off < 0)
    return refuse(c, cmd, VERR_INVALID_PARAM, "fill=%d len=%d offset=%lld", (int)fill, (int)len, (long long)off);
  srv_ctl* x = ctl_of(f);
  if (!x) return refuse(c, cmd, VERR_NO_MEMORY, nullptr);
  if (!x->pwx.buf || x->pwx.mode != fill) {
    x->pwx_set = false;
    if (fill_setup(x, f, (uint32_t)fill, x->pwx.bs > 0 ? (uint32_t)x->pwx.bs : kFillBufDef) != 0)
      return refuse_err(c, cmd, &x->ferr);
  }
  int64_t n = len ? pwritex_exec(&x->pwx, len, off) : 0;
  if (n < 0) return refuse_err(c, cmd, &x->ferr);
  zqsd_msg* m = reply(c, 0);
  zqsd_msg_add_i32(m, "len", (int32_t)n);
  return send_reply(c, cmd) ? CLOSE : KEEP;
}

void zqsd_ctl_free(srv_file* f) {
  if (!f || !f->ctl) return;
  srv_ctl* x = f->ctl;
  hash_free(x);
  bcount_free(x);
  pwritex_free(&x->pwx);
  delete x;
  f->ctl = nullptr;
}

void zqsd_ctl_exit() {
  pool_stop(g_hash_pool);
  pool_stop(g_count_pool);
}
