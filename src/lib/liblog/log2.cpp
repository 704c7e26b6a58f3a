// The logger core: level filter, re-entrancy guard, line format, dispatch to the screen, the
// line sinks and the recent-message ring; settings (log2_ioctl) and the level table.
#include "liblog/log2.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <time.h>

#include "liblog/log2_internal.h"

namespace {

// Turns one log call into a line of text and hands it to the outputs that are switched on. The log
// calls all go through log2_vprintf, which saves errno, runs log_core and, for a crit word, ends
// the process. Under the instance's mutex, log_core builds a full line for the screen, sinks,
// syslog and ring, and a short line, without time, thread or file, for the log file; records and
// dispatch then deliver the results. A null instance stands for the default one, made on first
// use.
constexpr size_t kLineMax = 8192;  // line buffer and message buffer, NUL included
constexpr size_t kRingMax = 1024;  // recent-message ring, text bytes

struct level_row {
  const char* name;
  const char* prefix;
  const char* syslog;
  const char* colour;  // after ESC; null: written plain
};

// Indexed by level number, so the order of the rows is fixed; a lower number is more severe. Rows
// 0 and 1 are empty, and level_row_of returns null for them.
const level_row kLevels[9] = {
    {nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
    {"crit", "CRIT", "crit", "[01;07;31m"},
    {"err", "ERROR", "error", "[01;31m"},
    {"warn", "WARN", "warn", "[01;33m"},
    {"noti", "NOTI", "notice", "[07;37m"},
    {"info", "INFO", "info", nullptr},
    {"dbg", "DEBUG", "debug", "[36m"},
    {"verb", "VERB", "debug", "[32m"},
};

const level_row* level_row_of(int level) {
  if (level < 2 || level > 8) return nullptr;
  return &kLevels[level];
}

std::atomic<bool> g_shutdown{false};
std::atomic<bool> g_default_explicit{false};

// Restores the caller's errno on every exit from a log call.
struct errno_keeper {
  int saved;
  errno_keeper() : saved(errno) {}
  ~errno_keeper() { errno = saved; }
};

// Appends text to a fixed buffer, cutting at cap-1 characters; n is the current length.
void buf_append(char* buf, size_t cap, size_t& n, const char* s, size_t len) {
  // The + 1 stands for the closing NUL. With cap 8 and n 5, room is 2, so "abcd" adds "ab" and n
  // becomes 7; further calls then change nothing.
  if (n + 1 >= cap) return;
  size_t room = cap - 1 - n;
  if (len > room) len = room;
  memcpy(buf + n, s, len);
  n += len;
  buf[n] = 0;
}

void buf_appendf(char* buf, size_t cap, size_t& n, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void buf_appendf(char* buf, size_t cap, size_t& n, const char* fmt, ...) {
  // One call adds at most 255 characters, whatever room buf has, so long text such as the message
  // goes through buf_append instead.
  char piece[256];
  va_list ap;
  va_start(ap, fmt);
  int k = vsnprintf(piece, sizeof piece, fmt, ap);
  va_end(ap);
  if (k < 0) return;
  size_t len = (size_t)k < sizeof piece ? (size_t)k : sizeof piece - 1;
  buf_append(buf, cap, n, piece, len);
}

const char* base_name(const char* path) {
  const char* b = path;
  for (const char* p = path; *p; p++)
    if (*p == '/' || *p == '\\') b = p + 1;
  return b;
}

// Text of an OS error number: "ok" for 0, trailing white space removed, a fallback when the
// system gives nothing.
void os_errno_text(int no, char* out, size_t size) {
  if (no == 0) {
    snprintf(out, size, "ok");
    return;
  }
  char tmp[256];
  const char* s = strerror_r(no, tmp, sizeof tmp);
  if (!s || !*s) {
    snprintf(out, size, "unkown os_errno=%u (0x%x)", (unsigned)no, (unsigned)no);
    return;
  }
  snprintf(out, size, "%s", s);
  size_t n = strlen(out);
  while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t' || out[n - 1] == '\n' || out[n - 1] == '\r'))
    out[--n] = 0;
  if (n == 0) snprintf(out, size, "unkown os_errno=%u (0x%x)", (unsigned)no, (unsigned)no);
}

// Keeps whole lines, dropping the oldest until the new one fits; a line longer than the ring is
// not kept.
void ring_append(log2_ctx* c, const char* line, size_t len) {
  if (len > kRingMax) return;
  while (c->ring_len + len > kRingMax) {
    char* nl = (char*)memchr(c->ring, '\n', c->ring_len);
    // Drops up to and including the first newline, so the ring still starts at the beginning of a
    // line. With 1000 bytes held and 100 to add, whole lines go until 924 or fewer remain. The
    // length test at the top makes sure the loop ends, since an emptied ring has room for the
    // line.
    size_t drop = nl ? (size_t)(nl - c->ring) + 1 : c->ring_len;
    memmove(c->ring, c->ring + drop, c->ring_len - drop);
    c->ring_len -= drop;
  }
  memcpy(c->ring + c->ring_len, line, len);
  c->ring_len += len;
  // The ring needs kRingMax + 1 bytes, as a full one still gets its NUL; log2_recent hands it out
  // as a C string.
  c->ring[c->ring_len] = 0;
}

void screen_write(log2_ctx* c, int level, const char* line, size_t len) {
  const level_row* row = level_row_of(level);
  const char* colour = row ? row->colour : nullptr;
  if ((c->flags.load(std::memory_order_relaxed) & LOG2_F_COLOUR) && colour) {
    // The 32 extra bytes hold the colour sequence, at most 11 characters with ESC, and the 4 of
    // the reset, so a full line is not cut.
    char out[kLineMax + 32];
    size_t n = 0;
    out[0] = 0;
    buf_appendf(out, sizeof out, n, "\033%s", colour);
    buf_append(out, sizeof out, n, line, len);
    buf_append(out, sizeof out, n, "\033[0m", 4);
    fwrite(out, 1, n, stderr);
  } else {
    fwrite(line, 1, len, stderr);
  }
  fflush(stderr);
}

// Runs with c->mu held by log_core, since the short line and the ring are shared by all threads. A
// sink that logs to the same instance has that call dropped by the busy test in log_core.
void dispatch(log2_ctx* c, int level, const char* tag, const char* line, size_t len) {
  if (level > c->level.load(std::memory_order_relaxed)) return;
  log2_sink_fn lo = c->sink_low.load(), hi = c->sink_high.load();
  // Sinks work only as a pair: with one of them null, neither is called. The low one gets the
  // levels numbered below LOG2_NOTI, which are the more severe ones.
  if (lo && hi) (level < (int)LOG2_NOTI ? lo : hi)(level, tag, line, (int)len);
  if (c->screen_on.load(std::memory_order_relaxed) && level <= c->screen_level.load(std::memory_order_relaxed))
    screen_write(c, level, line, len);
  if (c->file_on) log2_file_write(c, level, tag, c->short_line.data(), c->short_line.size());
  if (c->syslog_on) log2_syslog_write(c, level, tag, line, len);
  ring_append(c, line, len);
}

// The structured record of one call, for the pcap log file (every record) and bsvlog (level
// words with LOG2_BSV or LOG2_RECORD_ONLY). Calls of the tags "bsv" and "net" make none.
void records(log2_ctx* c, uint32_t word, const char* tag, const char* file, int line,
             const char* func, const char* msg, size_t msg_len) {
  bool to_pcap = c->file_on && c->file.pcap && c->file.f;
  bool to_bsv = (word & (LOG2_BSV | LOG2_RECORD_ONLY)) && (c->bsv.fd.load() >= 0 || c->bsv.opening.load());
  if (!to_pcap && !to_bsv) return;
  if (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char tname[320];
  os_thread_get_name(tname, sizeof tname);
  char rec[kRecMax];
  size_t n = log2_rec_build(rec, ts.tv_sec, ts.tv_nsec, (uint32_t)getpid(), (uint32_t)log2_tid(),
                            (uint8_t)(word & 0xff), tag, tname, file, line, func, msg, msg_len);
  if (to_pcap) log2_file_write_rec(c, rec, n, ts.tv_sec, ts.tv_nsec);
  if (to_bsv) log2_bsv_send(c, rec, n);
}

// Ends the process for a crit word: streams flushed, no destructors run while other threads
// may still be logging.
[[noreturn]] void crit_exit() {
  fflush(nullptr);
  _exit(1);
}

// Tests the low eight bits and bit 0x200 together: a crit word with bit 0x200 set does not end the
// process, while the other flag bits make no difference.
bool is_crit_exit(uint32_t word) { return (word & 0x2ff) == LOG2_CRIT; }

// Returns the uncut length of the message, including the errno text and its newline if asked for,
// but not the prefixes. The result is 0 when the line is filtered, hooked or re-entrant, and -1
// after shutdown.
int log_core(log2_ctx* c, uint32_t word, const char* tag, const char* file, int line,
             const char* func, const char* fmt, va_list ap, int saved_errno) {
  if (g_shutdown.load()) return -1;
  if (!tag || !*tag) tag = "tag";
  // A hook takes the call over completely. It runs before the level filter, so it also sees levels
  // that would be filtered, and nothing reaches the outputs.
  if (log2_hook_fn hook = c->hook.load()) {
    va_list cp;
    va_copy(cp, ap);
    hook(word, tag, file, line, func, saved_errno, fmt, cp);
    va_end(cp);
    return 0;
  }
  int level = (int)(word & LOG2_LEVEL_MASK);
  if (level > c->level.load(std::memory_order_relaxed)) return 0;

  uint64_t self = log2_tid();
  // A sink called further down may log again on this thread, and locking mu a second time could
  // hang, so the inner call is dropped. Another thread finds an owner that is not itself and waits
  // at the lock.
  if (c->busy.load() != 0 && c->owner.load() == self) return 0;
  std::lock_guard<std::mutex> lk(c->mu);
  c->busy.fetch_add(1);
  c->owner.store(self);
  c->short_line.clear();

  uint32_t flags = c->flags.load(std::memory_order_relaxed);
  char buf[kLineMax];
  size_t n = 0;
  buf[0] = 0;
  char piece[256];
  if (flags & LOG2_F_TIME) {
    os_time_str(4, piece, sizeof piece);
    buf_appendf(buf, sizeof buf, n, "%s ", piece);
  } else if (flags & LOG2_F_TIME_MS) {
    os_time_str(5, piece, sizeof piece);
    buf_appendf(buf, sizeof buf, n, "%s ", piece);
  }
  if (flags & LOG2_F_TID) buf_appendf(buf, sizeof buf, n, "[%u] ", (unsigned)self);
  if (flags & LOG2_F_TID_NAME) {
    os_thread_get_name(piece, sizeof piece);
    buf_appendf(buf, sizeof buf, n, "[%s] ", piece);
  }
  if ((flags & LOG2_F_FILE) && file)
    buf_appendf(buf, sizeof buf, n, "[%s:%d] ", (flags & LOG2_F_FILE_BASE) ? base_name(file) : file, line);
  if ((flags & LOG2_F_FUNC) && func) {
    size_t before = n;
    buf_appendf(buf, sizeof buf, n, "%s(): ", func);
    // The function name is the one prefix that the short line keeps.
    c->short_line.append(buf + before, n - before);
  }

  // The message: whole in the short line, cut to the buffers in the screen line.
  char* heap = nullptr;
  // A failed vasprintf leaves heap undefined, hence the reset to null below; a null fmt counts as
  // an empty message.
  int mlen = fmt ? vasprintf(&heap, fmt, ap) : -1;
  if (mlen < 0) heap = nullptr;
  const char* msg = heap ? heap : (fmt ? "!!! vasprintf faild not msg !!!" : "");
  size_t msg_len = heap ? (size_t)mlen : strlen(msg);
  char msgbuf[kLineMax];
  size_t mn = 0;
  msgbuf[0] = 0;
  buf_append(msgbuf, sizeof msgbuf, mn, msg, msg_len);
  // One byte stays free for the closing newline.
  buf_append(buf, sizeof buf - 1, n, msgbuf, mn);
  c->short_line.append(msg, msg_len);
  free(heap);
  size_t total_msg = msg_len;

  // The errno text joins the message with nothing between: "open: " and "No such file or
  // directory" return 6 + 25 + 1 = 32. The number was saved on entry, as the calls made since may
  // have changed errno.
  if (word & LOG2_OS_ERR) {
    char et[300];
    os_errno_text(saved_errno, et, sizeof et);
    size_t el = strlen(et);
    buf_append(buf, sizeof buf - 1, n, et, el);
    buf_append(buf, sizeof buf - 1, n, "\n", 1);
    buf_append(msgbuf, sizeof msgbuf, mn, et, el);
    buf_append(msgbuf, sizeof msgbuf, mn, "\n", 1);
    c->short_line.append(et, el);
    c->short_line.push_back('\n');
    total_msg += el + 1;
  }

  // Runs before a missing final newline is added, so the record does not get one. A word with
  // LOG2_RECORD_ONLY then skips dispatch altogether.
  records(c, word, tag, file, line, func, msgbuf, mn);

  if (!(word & LOG2_RECORD_ONLY)) {
    // A message that already ends in a newline gets no second one; the byte kept free above leaves
    // room for this one.
    if (n == 0 || buf[n - 1] != '\n') buf_append(buf, sizeof buf, n, "\n", 1);
    if (c->short_line.empty() || c->short_line.back() != '\n') c->short_line.push_back('\n');
    dispatch(c, level, tag, buf, n);
  }

  c->owner.store(0);
  c->busy.fetch_sub(1);
  return (int)total_msg;
}

bool ctx_is_busy_self(log2_ctx* c) { return c->busy.load() != 0 && c->owner.load() == log2_tid(); }

int set_level_by_name(log2_ctx* c, const char* name, bool screen) {
  int lv = log2_level_from_name(name);
  if (lv < 0) {
    fprintf(stderr, "error: invalid level [%s]\n", name ? name : "(null)");
    return -1;
  }
  if (screen)
    c->screen_level.store(lv);
  else
    c->level.store(lv);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Instances

log2_ctx* log2_default_ctx() {
  static log2_ctx* d = new log2_ctx(true);  // never freed: other threads may still log
  return d;
}

log2_ctx* log2_resolve(log2_ctx* ctx) { return ctx ? ctx : log2_default_ctx(); }

// The exchange is atomic: the first caller gets true and every later one false, even when threads
// race.
bool log2_claim_default() { return !g_default_explicit.exchange(true); }

// ---------------------------------------------------------------------------------------------
// Log calls

int log2_vprintf(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
                 const char* func, const char* fmt, va_list ap) {
  // Must come first: it takes the caller's errno before log2_resolve or log_core can change it,
  // and puts it back on return.
  errno_keeper keep;
  int r = log_core(log2_resolve(ctx), level, tag, file, line, func, fmt, ap, keep.saved);
  // A crit word ends the process even when the line itself was filtered or swallowed, so that
  // no caller goes on past a fatal condition.
  if (is_crit_exit(level)) crit_exit();
  return r;
}

int log2_printf(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
                const char* func, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = log2_vprintf(ctx, level, tag, file, line, func, fmt, ap);
  va_end(ap);
  return r;
}

int log2_puts(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
              const char* func, const char* msg) {
  // Passing msg as the argument of "%s" keeps percent signs in it literal.
  int r = log2_printf(ctx, level, tag, file, line, func, "%s", msg ? msg : "");
  return r < 0 ? -1 : 0;
}

int log2_plugin_log(uint32_t level, const char* tag, const char* file, int line, const char* func,
                    int os_errno, const char* fmt, va_list ap) {
  int saved = errno;
  // log2_vprintf takes the error number from errno, so the plugin's number is put there for the
  // call and the caller's own value is restored afterwards.
  if (level & LOG2_OS_ERR) errno = os_errno;
  int r = log2_vprintf(nullptr, level, tag, file, line, func, fmt, ap);
  errno = saved;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Settings

int log2_ioctl(log2_ctx* ctx, int code, void* value, int size) {
  log2_ctx* c = log2_resolve(ctx);
  auto num = [&](int& out) -> bool {
    if (!value) return false;
    out = *(const int*)value;
    return true;
  };
  int v = 0;
  switch (code) {
    case LOG2_IOC_SET_LEVEL:
      if (!num(v)) return -1;
      c->level.store(v);
      return 0;
    case LOG2_IOC_SET_FLAGS:
      if (!num(v)) return -1;
      c->flags.store((uint32_t)v);
      return 0;
    case LOG2_IOC_SET_LEVEL_NAME:
      return set_level_by_name(c, (const char*)value, false);
    case LOG2_IOC_SET_SCREEN_LEVEL:
      return set_level_by_name(c, (const char*)value, true);
    case LOG2_IOC_SET_FLAGS_TEXT:
      if (!value) return -1;
      // Replaces the whole flag set, so flags that the text does not name go back to their
      // defaults.
      c->flags.store(log2_flags_from_text((const char*)value));
      return 0;
    case LOG2_IOC_SINK_HIGH:
      // Null takes the sink out, which also silences the other one, as dispatch needs both.
      c->sink_high.store(reinterpret_cast<log2_sink_fn>(value));
      return 0;
    case LOG2_IOC_SINK_LOW:
      c->sink_low.store(reinterpret_cast<log2_sink_fn>(value));
      return 0;
    case LOG2_IOC_GET_LEVEL:
      if (!value || size < 4) return -1;
      *(int*)value = c->level.load();
      return 0;
    case LOG2_IOC_FILE_SIZE:
      if (!num(v)) return -1;
      // The floor is 1024: values such as 100, 0 or -1 are stored as 1024.
      c->file_size = v < 1024 ? 1024 : v;
      return 0;
    case LOG2_IOC_FILE_KEY:
      if (!value) return -1;
      snprintf(c->file_key, sizeof c->file_key, "%s", (const char*)value);
      // No encryption hook exists for log files: say so instead of pretending.
      if (c->file_key[0]) log2_out_error("log key set: log files are written in clear (no encryption is available)\n");
      return 0;
    case LOG2_IOC_FILE_OPEN: {
      if (!value) return -1;
      return log2_file_open(c, (const char*)value);
    }
    case LOG2_IOC_FILE_DIR: {
      if (!value) return -1;
      return log2_file_dir(c, (const char*)value);
    }
    case LOG2_IOC_FILE_PRUNE: {
      if (!num(v)) return -1;
      return log2_file_prune(c, v);
    }
    case LOG2_IOC_BSV_OPEN: {
      if (!value) return -1;
      return log2_bsv_open(c, (const char*)value);
    }
    case LOG2_IOC_SYSLOG_OPEN: {
      if (!value) return -1;
      return log2_syslog_open(c, (const char*)value);
    }
    case LOG2_IOC_SCREEN:
      if (!num(v)) return -1;
      c->screen_on.store(v != 0);
      return 0;
    case LOG2_IOC_FILE: {
      if (!num(v)) return -1;
      if (v != 0 && c->file.name.empty()) return -1;  // no file is open
      // Only flips the switch; the file is not closed here, so a later call can turn it on again.
      c->file_on = v != 0;
      return 0;
    }
    case LOG2_IOC_SYSLOG: {
      if (!num(v)) return -1;
      if (v != 0 && c->sys.state == 0) return -1;  // no syslog address is set
      c->syslog_on = v != 0;
      return 0;
    }
    default:
      fprintf(stderr, "Invalid command code=%d\n", code);
      return -1;
  }
}

int log2_set_level(log2_ctx* ctx, const char* name) {
  log2_ctx* c = log2_resolve(ctx);
  int lv = log2_level_from_name(name);
  if (lv < 0) {
    fprintf(stderr, "error: invalid level [%s]\n", name ? name : "(null)");
    return -1;
  }
  c->level.store(lv);
  // Sets both thresholds, while the ioctl codes set one each; a line must pass both to reach the
  // screen.
  c->screen_level.store(lv);
  return 0;
}

const char* log2_level_name(log2_ctx* ctx) { return log2_level_str(log2_resolve(ctx)->level.load()); }

// Points at the live ring, which later log calls rewrite; log2_recent_copy gives a stable copy.
const char* log2_recent(log2_ctx* ctx) { return log2_resolve(ctx)->ring; }

int log2_recent_copy(log2_ctx* ctx, char* buf, int size) {
  if (!buf || size <= 0) return -1;
  log2_ctx* c = log2_resolve(ctx);
  auto copy = [&]() {
    // The size counts the NUL: size 10 copies at most 9 bytes, starting with the oldest text, so a
    // small buffer misses the newest lines.
    size_t n = c->ring_len < (size_t)size - 1 ? c->ring_len : (size_t)size - 1;
    memcpy(buf, c->ring, n);
    buf[n] = 0;
    return (int)n;
  };
  // Inside a log call, as in a sink, this thread already holds mu and must not lock it again.
  if (ctx_is_busy_self(c)) return copy();
  std::lock_guard<std::mutex> lk(c->mu);
  return copy();
}

void log2_set_hook(log2_ctx* ctx, log2_hook_fn hook) { log2_resolve(ctx)->hook.store(hook); }

int log2_busy_self(log2_ctx* ctx) { return ctx_is_busy_self(log2_resolve(ctx)) ? 1 : 0; }

void log2_fini(log2_ctx* ctx) {
  if (!ctx || ctx == log2_default_ctx()) {
    log2_ctx* c = log2_default_ctx();
    {
      // log_core tests this flag for every instance and nothing clears it, so ending the default
      // instance stops the output of all of them for good.
      g_shutdown.store(true);
      c->file_on = false;
      c->syslog_on = false;
      log2_file_close(c);
      log2_syslog_close(c);
    }
    log2_bsv_close(c);
    log2_names_release();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(ctx->mu);  // let a call in progress finish
    log2_file_close(ctx);
    log2_syslog_close(ctx);
  }
  log2_bsv_close(ctx);
  // The block above has released mu, as it must before the delete destroys it. No other thread may
  // use ctx from here on.
  delete ctx;
}

// ---------------------------------------------------------------------------------------------
// Level table and flag text

int log2_level_from_name(const char* name) {
  if (!name) return -1;
  // An exact, case-sensitive match on the short names: "err" gives 3, "error" gives -1.
  for (int i = 2; i <= 8; i++)
    if (strcmp(kLevels[i].name, name) == 0) return i;
  return -1;
}

const char* log2_level_str(int level) {
  if (const level_row* r = level_row_of(level)) return r->name;
  // One buffer per thread, so the text for an unknown level lasts until the same thread asks for
  // another unknown level.
  static thread_local char buf[32];
  snprintf(buf, sizeof buf, "unkown(%d)", level);
  return buf;
}

const char* log2_level_prefix(int level) {
  const level_row* r = level_row_of(level);
  return r ? r->prefix : nullptr;
}

const char* log2_level_syslog(int level) {
  const level_row* r = level_row_of(level);
  return r ? r->syslog : nullptr;
}

// Order matters for the two time words: "time|time_ms" leaves only the LOG2_F_TIME_MS bit, while
// "time_ms|time" leaves both, and log_core then goes by LOG2_F_TIME.
uint32_t log2_flags_from_text(const char* text) {
  uint32_t f = LOG2_F_COLOUR;
  if (!text) return f;
  std::string s(text);
  size_t start = 0;
  for (;;) {
    size_t bar = s.find('|', start);
    // For "time|func", bar is 4 and tag is "time"; the next round starts at 5, takes "func" to the
    // end of the text and stops.
    std::string tag = s.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (tag == "no_colour")
      f &= ~LOG2_F_COLOUR;
    else if (tag == "time")
      f |= LOG2_F_TIME;
    else if (tag == "time_ms")
      f = (f & ~LOG2_F_TIME) | LOG2_F_TIME_MS;
    else if (tag == "func")
      f |= LOG2_F_FUNC;
    else if (tag == "tid")
      f |= LOG2_F_TID;
    else if (tag == "tid_name")
      f |= LOG2_F_TID_NAME;
    else if (tag == "file")
      f |= LOG2_F_FILE | LOG2_F_FILE_BASE;
    else
      fprintf(stderr, "Invalid tags: [%s]\n", tag.c_str());
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  log2_diag("log_flags_2_int=%s 0x%x\n", text, f);
  return f;
}
