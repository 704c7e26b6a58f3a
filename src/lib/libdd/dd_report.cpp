// Progress line, final report and status report of the transfer job, and the human-readable
// size, rate and duration texts.
//
// Writers: the worker (progress line, final report) and whatever thread receives the status
// signal (status report). All screen output of this file goes through one process-wide lock,
// taken with an atomic owner word rather than a mutex so that a signal callback that interrupts
// the lock holder on the same thread can see that and defer its report instead of deadlocking.
// Output is formatted into stack buffers and written with write(2), never through stdio, so
// that a report from a signal callback cannot hang on a stdio lock either.
#include "libdd/dd_report.h"
#include "libdd/dd_modes.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libdd/dd.h"
#include "libdd/dd_record.h"

namespace {

#define ESC_RED "\033[01;31m"
#define ESC_REV "\033[07;37m"
#define ESC_END "\033[0m"

// Length of the last progress line, so that a shorter one is padded with blanks.
int g_last_len = 0;
// The job whose progress line is on the screen without its line feed (its line_open is set),
// for writers that have no job at hand.
dd_ctx* g_line_ctx = nullptr;

// The report lock: 0 when free, else the kernel thread id of the holder.
std::atomic<long> g_owner{0};
// A status report asked for while its thread held the lock; written when the lock is released.
std::atomic<dd_ctx*> g_status_pending{nullptr};

long self_tid() { return (long)syscall(SYS_gettid); }

enum lock_state { LOCK_TAKEN, LOCK_NESTED };

lock_state report_lock() {
  long me = self_tid();
  if (g_owner.load(std::memory_order_acquire) == me) return LOCK_NESTED;
  long expected = 0;
  while (!g_owner.compare_exchange_weak(expected, me, std::memory_order_acquire)) {
    expected = 0;
    sched_yield();
  }
  return LOCK_TAKEN;
}

void status_impl(dd_ctx* c);

void report_unlock(lock_state st) {
  if (st != LOCK_TAKEN) return;
  g_owner.store(0, std::memory_order_release);
  // A status signal that arrived while this thread was writing.
  dd_ctx* pending = g_status_pending.exchange(nullptr);
  if (pending) status_impl(pending);
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= (size_t)w;
  }
}

void put(int fd, const char* text) { write_all(fd, text, strlen(text)); }

// Formats into a stack buffer and writes it with one call; color (optional) wraps the text.
void putf(int fd, const char* color, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void putf(int fd, const char* color, const char* fmt, ...) {
  char buf[4096];
  size_t n = 0;
  if (color) n = (size_t)snprintf(buf, sizeof buf, "%s", color);
  va_list ap;
  va_start(ap, fmt);
  int k = vsnprintf(buf + n, sizeof buf - n, fmt, ap);
  va_end(ap);
  if (k < 0) return;
  n += (size_t)k;
  if (n >= sizeof buf) n = sizeof buf - 1;
  if (color) {
    const size_t end_len = sizeof ESC_END - 1;
    // Keep room for the closing sequence even when the text was cut.
    if (n + end_len >= sizeof buf) n = sizeof buf - 1 - end_len;
    memcpy(buf + n, ESC_END, end_len);
    n += end_len;
  }
  write_all(fd, buf, n);
}

// Ends an open progress line with its line feed.
void close_line(dd_ctx* c) {
  if (!c) c = g_line_ctx;
  if (c && c->line_open) {
    put(2, "\n");
    c->line_open = 0;
    g_last_len = 0;
  }
  if (c == g_line_ctx) g_line_ctx = nullptr;
}

int64_t diff_count(const dd_ctx* c) { return c->diff_ctx ? dd_diff_report_count(c) : 0; }


// Standard output carries the copy itself (no of=, or of=/dev/stdout): report lines meant for
// standard output must not go into the data.
bool data_on_stdout(const dd_run_opts* c) {
  const char* n = c->out_name;
  return dd_md(c)->copies && n && (strcmp(n, "/dev/stdout") == 0 || strcmp(n, "/dev/fd/1") == 0);
}

}  // namespace

// The mode's part of the report: the difference report of diff (its verdict replaces a 0), the
// digests or counts of hash and bcount.
int dd_report_diff(dd_ctx* c, int result) {
  int r = c->diff_ctx ? dd_diff_report(c) : 0;
  return r != 0 && result == 0 ? r : result;
}

int dd_report_calc(dd_ctx* c, int result) {
  dd_mode_report(c, result);
  return result;
}

namespace {

// The report proper. status: a status report (no digests, no mode results, result 0).
int report_body(dd_ctx* c, int result, bool status) {
  // One snapshot of the counters the worker may be changing (a status report runs beside it).
  const int64_t done = dd_count_get(&c->done_bytes), bad_bytes = dd_count_get(&c->bad_bytes);
  const int64_t rin_full = dd_count_get(&c->records_in_full), rin_part = dd_count_get(&c->records_in_part);
  const int64_t rout_full = dd_count_get(&c->records_out_full), rout_part = dd_count_get(&c->records_out_part);
  const uint32_t flags = __atomic_load_n(&c->flags, __ATOMIC_RELAXED);
  if (result != 0 && result != DD_ERR_DIFF && result != DD_ERR_NODATA && done == 0)
    return result;
  close_line(c);

  char buf[160];
  if (!status) {
    const int fd = data_on_stdout(c) ? 2 : 1;
    if ((flags & DD_F_MD5) && dd_digest_hex(c, DD_F_MD5, buf, sizeof buf) >= 0)
      putf(fd, ESC_REV, "MD5: %s\n", buf);
    if ((flags & DD_F_SHA1) && dd_digest_hex(c, DD_F_SHA1, buf, sizeof buf) >= 0)
      putf(fd, ESC_REV, "SHA1: %s\n", buf);
    dd_rec_report(c, fd);
  }

  const dd_mode_desc* md = dd_md(c);
  if (md->copies)
    putf(2, nullptr, "%" PRId64 "+%" PRId64 " records in\n%" PRId64 "+%" PRId64 " records out\n",
         rin_full, rin_part, rout_full, rout_part);

  const char* name = md->done_word ? md->done_word : "copied";
  int64_t now = dd_now_ms();
  int64_t ms = c->start_ms ? now - c->start_ms : 0;
  double secs = ms > 0 ? (double)ms / 1000.0 : 0.001;
  char rate[DD_RATE_STR_MAX], dur[DD_DURATION_STR_MAX], size[DD_SIZE_STR_MAX];
  dd_rate_str((double)done / secs, rate, sizeof rate);
  dd_duration_str(secs, dur, sizeof dur);
  dd_size_str((uint64_t)done, size, sizeof size);

  char bad[96] = "";
  bool bad_read = (flags & DD_F_BAD_READ) != 0;
  // Filled input shows with or without the walk; in red whenever there is any.
  if (bad_read || bad_bytes != 0) {
    char bsize[DD_SIZE_STR_MAX];
    snprintf(bad, sizeof bad, "bad_bytes: %" PRId64 " (%s), ", bad_bytes,
             dd_size_str((uint64_t)bad_bytes, bsize, sizeof bsize));
  }

  if (!status && md->report) result = md->report(c, result);

  if (md->sync_report) {
    int64_t synced = diff_count(c);
    char ssize[DD_SIZE_STR_MAX];
    putf(2, nullptr, "Check %" PRIu64 " (%s) Sync %" PRIu64 " (%s) Bytes, %s[%s], %s\n",
         (uint64_t)done, size, (uint64_t)synced,
         dd_size_str((uint64_t)synced, ssize, sizeof ssize), bad, dur, rate);
    return result;
  }

  if (!status && md->copies && result == 0 && c->need_bytes >= 0 &&
      c->need_bytes != done)
    putf(2, ESC_RED, "need_bytes=%" PRIu64 " error: Unread completed\n",
         (uint64_t)c->need_bytes - (uint64_t)done);

  putf(2, bad_bytes != 0 ? ESC_RED : nullptr, "%" PRIu64 " bytes (%s) %s, %s[%s], %s\n",
       (uint64_t)done, size, name, bad, dur, rate);
  return result;
}

void status_impl(dd_ctx* c) {
  lock_state st = report_lock();
  if (st == LOCK_NESTED) {
    // This thread was interrupted while writing: report once that write is finished.
    g_status_pending.store(c);
    return;
  }
  // Once the worker is past its report it frees the mode records a status report reads.
  if (!c->report_ended) report_body(c, 0, true);
  report_unlock(st);
}

}  // namespace

char* dd_size_str(uint64_t value, char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  if (value == 0) {
    snprintf(buf, size, "0");
    return buf;
  }
  if (value < 1024) {
    snprintf(buf, size, "%lld", (long long)value);
    return buf;
  }
  static const char units[] = "KMGTPEZY";
  int unit = -1;
  unsigned tenth = 0;
  while ((value >= 1024 || value > 0xFFFFFFFFull) && unit < 7) {
    uint64_t rem = value % 1024;
    value /= 1024;
    tenth = (unsigned)((rem * 10 + 512) / 1024);
    unit++;
  }
  if (tenth == 10) {
    value += 1;
    tenth = 0;
  }
  snprintf(buf, size, "%llu.%u%c", (unsigned long long)value, tenth, units[unit]);
  return buf;
}

char* dd_rate_str(double r, char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  if (!(r == r)) r = 0;  // NaN
  if (r > 1073741824.0)
    snprintf(buf, size, "%0.3fGB/S", r / 1073741824.0);
  else if (r > 1048576.0)
    snprintf(buf, size, "%0.2fMB/S", r / 1048576.0);
  else if (r > 1024.0)
    snprintf(buf, size, "%0.1fKB/S", r / 1024.0);
  else
    snprintf(buf, size, "%0.0fB/S", r);
  return buf;
}

char* dd_duration_str(double x, char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  // Clock steps or nonsense input must not overflow the whole-second conversion.
  if (!(x >= 0)) x = 0;
  if (x > 1e12) x = 1e12;
  int64_t rest = (int64_t)x;
  double frac = x - (double)rest;
  size_t n = 0;
  buf[0] = 0;
  auto add = [&](const char* fmt, auto v, const char* plural) {
    if (n < size) {
      int k = snprintf(buf + n, size - n, fmt, v, plural);
      if (k > 0) n += (size_t)k;
    }
  };
  if (rest >= 86400) {
    int d = (int)(rest / 86400);
    add("%d day%s ", d, d > 1 ? "s" : "");
    rest %= 86400;
  }
  if (rest >= 3600) {
    int h = (int)(rest / 3600);
    add("%d hour%s ", h, h > 1 ? "s" : "");
    rest %= 3600;
  }
  if (rest >= 60) {
    int m = (int)(rest / 60);
    add("%d minute%s", m, m > 1 ? "s" : "");
  } else {
    double s = (double)rest + frac;
    add("%0.3f second%s", s, s > 1 ? "s" : "");
  }
  return buf;
}

void dd_show_progress(dd_ctx* c, int64_t total_blocks, int64_t bad_off, int countdown) {
  if (!c || (c->flags & (DD_F_NOXFER | DD_F_STATUS_NONE))) return;
  int64_t now = dd_now_ms();
  if (c->last_ms == 0) {
    c->last_ms = now;
    c->last_bytes = c->done_bytes;
    return;
  }
  if (now - c->last_ms < 1000) return;
  int64_t interval = now - c->last_ms;
  int64_t delta = c->done_bytes - c->last_bytes;
  c->last_ms = now;
  c->last_bytes = c->done_bytes;

  char size[DD_SIZE_STR_MAX], rate[DD_RATE_STR_MAX];
  dd_size_str((uint64_t)c->done_bytes, size, sizeof size);
  double bps = (double)delta * 1000.0 / (double)interval;
  dd_rate_str(bps, rate, sizeof rate);

  char line[128];
  int len;
  if (countdown >= 0) {
    len = snprintf(line, sizeof line, "%s%" PRId64 " bytes (%s), SLEEP %dS", "\r", c->done_bytes,
                   size, countdown);
  } else if (bad_off != -1) {
    len = snprintf(line, sizeof line, "%s%" PRId64 " bytes (%s), bad_sector_offset=%" PRId64, "\r",
                   c->done_bytes, size, bad_off);
  } else if (total_blocks == -1) {
    len = snprintf(line, sizeof line, "%s%" PRId64 " bytes (%s), %s", "\r", c->done_bytes, size,
                   rate);
  } else {
    int64_t records = c->records_in_full + c->records_in_part;
    double left = bps > 0 ? (double)(total_blocks - records) * (double)c->ibs / bps : 0;
    char dur[DD_DURATION_STR_MAX];
    dd_duration_str(left, dur, sizeof dur);
    int64_t done = records, total = total_blocks;
    if (c->flags & DD_F_RESUME) {
      done += c->off_count;
      total = c->all_count;
    }
    int pct = total > 0 ? (int)((double)done / (double)total * 100.0) : 0;
    len = snprintf(line, sizeof line, "%s%" PRId64 " bytes (%s), %s, %s, %d%%", "\r",
                   c->done_bytes, size, rate, dur, pct);
    const char* extra = dd_md(c)->progress_count;
    if (len > 0 && len < (int)sizeof line && extra) {
      int64_t n = diff_count(c);
      char nsize[DD_SIZE_STR_MAX];
      int k = snprintf(line + len, sizeof line - (size_t)len, " %s=%" PRId64 " (%s)",
                       extra, n,
                       dd_size_str((uint64_t)n, nsize, sizeof nsize));
      if (k > 0) len += k;
    }
  }
  if (len < 0) return;
  if (len >= (int)sizeof line) len = (int)sizeof line - 1;

  lock_state st = report_lock();
  // Pad with blanks over the rest of a longer previous line; one write for the whole line.
  char out[256];
  memcpy(out, line, (size_t)len);
  int n = len;
  while (n < g_last_len && n < (int)sizeof out) out[n++] = ' ';
  write_all(2, out, (size_t)n);
  g_last_len = len;
  c->line_open = 1;
  g_line_ctx = c;
  report_unlock(st);
}

int dd_show_report(dd_ctx* c, int result) {
  if (!c) return result;
  lock_state st = report_lock();
  int r = report_body(c, result, false);
  report_unlock(st);
  return r;
}

void dd_show_status(dd_ctx* c) {
  // The worker changes the flags word atomically while this runs on the signal thread.
  if (c && !(__atomic_load_n(&c->flags, __ATOMIC_RELAXED) & DD_F_STATUS_NONE)) status_impl(c);
}

void dd_report_end(dd_ctx* c) {
  if (!c) return;
  lock_state st = report_lock();
  c->report_ended = 1;
  report_unlock(st);
}

void dd_report_puts(int fd, const char* text) {
  if (!text) return;
  lock_state st = report_lock();
  close_line(nullptr);
  put(fd == 1 ? 1 : 2, text);
  report_unlock(st);
}

void dd_report_reset() {
  lock_state st = report_lock();
  g_last_len = 0;
  g_line_ctx = nullptr;
  report_unlock(st);
}
