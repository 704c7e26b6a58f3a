// Fault shim: an LD_PRELOAD library that makes chosen reads of one chosen file fail with EIO, so
// that damaged media reach the real read paths of the program under test.
//
// Environment (read once, at the first intercepted call):
//   ZQ_FAULT_FILE    path of the file whose reads may fail. Matched by device and inode, so any
//                    name of the file (relative, through a symlink) counts. Unset: the shim does
//                    nothing. The file may be created after the process starts.
//   ZQ_FAULT_RANGES  comma list of byte ranges "OFFSET+LENGTH" (decimal or 0x hex), for example
//                    "5120+512,65536+4096". A read that touches any byte of a range fails.
//                    Unset or empty: every read of the file fails.
//   ZQ_FAULT_TIMES   each range fails only the first N reads that touch it; later reads of it
//                    succeed (so retries can get through). Unset or 0: it fails every time.
//   ZQ_FAULT_AFTER   no read fails until K reads of the file have succeeded (a failure in the
//                    middle of a copy). Unset: 0.
//   ZQ_FAULT_ERRNO   the error number to fail with (default EIO, 5).
//   ZQ_FAULT_EOF     positioned reads of the file end at this offset (the file seems to end there
//                    while its size says more: a medium that ends early). With ZQ_FAULT_EOF and
//                    no ZQ_FAULT_RANGES, no read fails.
//   ZQ_FAULT_DELAY_MS every positioned read of the file first waits this many milliseconds (a
//                    slow medium). With ZQ_FAULT_DELAY_MS and no ZQ_FAULT_RANGES, no read fails.
//   ZQ_FAULT_LOG     when set to a non-empty value other than "0", each injected failure is
//                    reported on standard error as "fault_shim: fd=%d off=%lld len=%zu errno=%d".
//   ZQ_FAULT_RATE    bytes per second: reads of ZQ_FAULT_FILE and writes of ZQ_FAULT_WFILE each
//                    take as long as a device of that speed needs for them (a slow disk read on
//                    one side and written on the other; reads and writes are paced apart, so a
//                    program that overlaps them runs at the slower side's speed). With
//                    ZQ_FAULT_RATE and no ZQ_FAULT_RANGES, no read fails.
//   ZQ_FAULT_WFILE   path of the file whose writes ZQ_FAULT_RATE paces (matched like
//                    ZQ_FAULT_FILE; it may be created after the process starts).
//
// Intercepted: read, pread, pread64 and their _FORTIFY_SOURCE variants (__read_chk,
// __pread_chk, __pread64_chk), which cover everything the platform file layer uses; write,
// pwrite and pwrite64 for the pacing; copy_file_range, which fails with EXDEV when either side
// is one of the two files, so that their data passes the intercepted reads and writes. A read at
// the descriptor's position takes its offset from lseek(fd, 0, SEEK_CUR); streams never match.
//
// In a sanitizer build the shim itself links the sanitizer runtime; run the program with
// ASAN_OPTIONS=verify_asan_link_order=0 so the runtime accepts being loaded after the shim.

// The interposed names must be the plain symbols, not their 64-bit-offset redirections.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*cfr_fn)(int, off64_t*, int, off64_t*, size_t, unsigned);

constexpr int kMaxRanges = 64;

struct fault_range {
  long long off;
  long long len;
  long long hits;  // reads failed so far in this range
};

// A file named by the environment, known by its identity once it exists.
struct watched_file {
  char path[4096] = {};
  bool have_id = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct shim_state {
  bool loaded = false;
  bool active = false;  // ZQ_FAULT_FILE set
  watched_file file;
  fault_range ranges[kMaxRanges] = {};
  int nranges = 0;
  bool all = false;  // no ranges given: every read fails
  long long times = 0;
  long long after = 0;
  long long ok_reads = 0;
  int err = EIO;
  long long eof = -1;  // ZQ_FAULT_EOF, -1 when unset
  long long delay_ms = 0;
  bool log = false;
  read_fn real_read = nullptr;
  pread_fn real_pread = nullptr;
  pread_fn real_pread64 = nullptr;
  write_fn real_write = nullptr;
  pwrite_fn real_pwrite = nullptr;
  pwrite_fn real_pwrite64 = nullptr;
  cfr_fn real_cfr = nullptr;
  long long rate = 0;  // ZQ_FAULT_RATE, 0: no pacing
  watched_file wfile;  // ZQ_FAULT_WFILE
};

// One paced side: the time its device is busy until.
struct pace {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  long long busy_until_ns = 0;
};
pace g_rpace, g_wpace;

shim_state g;
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

long long parse_num(const char* s, char** end) { return strtoll(s, end, 0); }

void load() {
  g.real_read = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
  g.real_pread = reinterpret_cast<pread_fn>(dlsym(RTLD_NEXT, "pread"));
  g.real_pread64 = reinterpret_cast<pread_fn>(dlsym(RTLD_NEXT, "pread64"));
  if (!g.real_pread64) g.real_pread64 = g.real_pread;
  if (!g.real_pread) g.real_pread = g.real_pread64;
  g.real_write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
  g.real_pwrite = reinterpret_cast<pwrite_fn>(dlsym(RTLD_NEXT, "pwrite"));
  g.real_pwrite64 = reinterpret_cast<pwrite_fn>(dlsym(RTLD_NEXT, "pwrite64"));
  if (!g.real_pwrite64) g.real_pwrite64 = g.real_pwrite;
  if (!g.real_pwrite) g.real_pwrite = g.real_pwrite64;
  g.real_cfr = reinterpret_cast<cfr_fn>(dlsym(RTLD_NEXT, "copy_file_range"));
  if (const char* rt = getenv("ZQ_FAULT_RATE")) g.rate = atoll(rt);
  if (const char* w = getenv("ZQ_FAULT_WFILE")) snprintf(g.wfile.path, sizeof g.wfile.path, "%s", w);
  const char* f = getenv("ZQ_FAULT_FILE");
  if (f && *f) {
    g.active = true;
    snprintf(g.file.path, sizeof g.file.path, "%s", f);
  }
  const char* r = getenv("ZQ_FAULT_RANGES");
  if (r && *r) {
    const char* p = r;
    while (*p && g.nranges < kMaxRanges) {
      char* end = nullptr;
      long long off = parse_num(p, &end);
      if (end == p || *end != '+') break;  // malformed: stop at the last good range
      p = end + 1;
      long long len = parse_num(p, &end);
      if (end == p || off < 0 || len <= 0) break;
      g.ranges[g.nranges++] = fault_range{off, len, 0};
      p = end;
      while (*p == ',' || *p == ' ') ++p;
    }
    if (g.nranges == 0) {
      fprintf(stderr, "fault_shim: ZQ_FAULT_RANGES=[%s] has no valid range; nothing fails\n", r);
      g.active = false;
    }
  } else {
    const char* eof = getenv("ZQ_FAULT_EOF");
    const char* delay = getenv("ZQ_FAULT_DELAY_MS");
    g.all = !(eof && *eof) && !(delay && *delay) && g.rate <= 0;
  }
  if (const char* e = getenv("ZQ_FAULT_EOF")) {
    if (*e) g.eof = atoll(e);
  }
  if (const char* t = getenv("ZQ_FAULT_TIMES")) g.times = atoll(t);
  if (const char* d = getenv("ZQ_FAULT_DELAY_MS")) g.delay_ms = atoll(d);
  if (const char* a = getenv("ZQ_FAULT_AFTER")) g.after = atoll(a);
  if (const char* e = getenv("ZQ_FAULT_ERRNO")) {
    int v = atoi(e);
    if (v > 0) g.err = v;
  }
  if (const char* l = getenv("ZQ_FAULT_LOG")) g.log = *l && strcmp(l, "0") != 0;
  g.loaded = true;
}

void ensure_loaded() { pthread_once(&g_once, load); }

// True when fd is the file w names (resolving the file's identity lazily).
bool fd_is(watched_file& w, int fd) {
  pthread_mutex_lock(&g_mu);
  if (!w.have_id) {
    struct stat st;
    if (stat(w.path, &st) == 0) {
      w.dev = st.st_dev;
      w.ino = st.st_ino;
      w.have_id = true;
    }
  }
  bool have = w.have_id;
  dev_t dev = w.dev;
  ino_t ino = w.ino;
  pthread_mutex_unlock(&g_mu);
  if (!have) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return st.st_dev == dev && st.st_ino == ino;
}

// True when fd is the watched file.
bool fd_matches(int fd) { return g.active && fd >= 0 && fd_is(g.file, fd); }

// True when fd is ZQ_FAULT_WFILE.
bool fd_is_wfile(int fd) { return g.wfile.path[0] && fd >= 0 && fd_is(g.wfile, fd); }

long long mono_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// n bytes went through a paced side in a call that started at t0 (mono_ns): waits until a
// device of ZQ_FAULT_RATE, busy with earlier calls until then, had moved them.
void pace_for(pace& p, ssize_t n, long long now) {
  if (g.rate <= 0 || n <= 0) return;
  pthread_mutex_lock(&p.mu);
  long long start = p.busy_until_ns > now ? p.busy_until_ns : now;
  p.busy_until_ns = start + (long long)((double)n * 1e9 / (double)g.rate);
  const long long until = p.busy_until_ns;
  pthread_mutex_unlock(&p.mu);
  timespec ts{(time_t)(until / 1000000000LL), (long)(until % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Decides whether a read of len bytes at off fails. Called with the mutex held.
bool should_fail(long long off, size_t len) {
  if (g.ok_reads < g.after) return false;
  if (len == 0) return false;
  if (g.all) return true;
  bool fail = false;
  long long end = off + (long long)len;
  for (int i = 0; i < g.nranges; ++i) {
    fault_range& r = g.ranges[i];
    if (off < r.off + r.len && r.off < end) {
      if (g.times > 0 && r.hits >= g.times) continue;
      ++r.hits;
      fail = true;
    }
  }
  return fail;
}

// Common path: returns true (and sets errno) when the read must fail.
bool inject(int fd, long long off, size_t len) {
  if (!fd_matches(fd)) return false;
  pthread_mutex_lock(&g_mu);
  bool fail = off >= 0 && should_fail(off, len);
  pthread_mutex_unlock(&g_mu);
  if (fail && g.log)
    fprintf(stderr, "fault_shim: fd=%d off=%lld len=%zu errno=%d\n", fd, off, len, g.err);
  return fail;
}

void count_ok(int fd, ssize_t n, long long t0) {
  if (n >= 0 && g.active && fd_matches(fd)) {
    pthread_mutex_lock(&g_mu);
    ++g.ok_reads;
    pthread_mutex_unlock(&g_mu);
    pace_for(g_rpace, n, t0);
  }
}

ssize_t do_pwrite(pwrite_fn real, int fd, const void* buf, size_t len, off_t off) {
  ensure_loaded();
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  const long long t0 = g.rate > 0 ? mono_ns() : 0;
  ssize_t n = real(fd, buf, len, off);
  int saved = errno;
  if (g.rate > 0 && fd_is_wfile(fd)) pace_for(g_wpace, n, t0);
  errno = saved;
  return n;
}

ssize_t do_pread(pread_fn real, int fd, void* buf, size_t len, off_t off) {
  ensure_loaded();
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (g.delay_ms > 0 && fd_matches(fd)) usleep((useconds_t)(g.delay_ms * 1000));
  if (inject(fd, (long long)off, len)) {
    errno = g.err;
    return -1;
  }
  if (g.eof >= 0 && fd_matches(fd)) {
    if ((long long)off >= g.eof) return 0;
    if ((long long)off + (long long)len > g.eof) len = (size_t)(g.eof - (long long)off);
  }
  const long long t0 = g.rate > 0 ? mono_ns() : 0;
  ssize_t n = real(fd, buf, len, off);
  int saved = errno;
  count_ok(fd, n, t0);
  errno = saved;
  return n;
}

ssize_t do_read(int fd, void* buf, size_t len) {
  ensure_loaded();
  if (!g.real_read) {
    errno = ENOSYS;
    return -1;
  }
  if (g.active && fd_matches(fd)) {
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && inject(fd, (long long)at, len)) {
      errno = g.err;
      return -1;
    }
  }
  const long long t0 = g.rate > 0 ? mono_ns() : 0;
  ssize_t n = g.real_read(fd, buf, len);
  int saved = errno;
  count_ok(fd, n, t0);
  errno = saved;
  return n;
}

ssize_t do_write(int fd, const void* buf, size_t len) {
  ensure_loaded();
  if (!g.real_write) {
    errno = ENOSYS;
    return -1;
  }
  const long long t0 = g.rate > 0 ? mono_ns() : 0;
  ssize_t n = g.real_write(fd, buf, len);
  int saved = errno;
  if (g.rate > 0 && fd_is_wfile(fd)) pace_for(g_wpace, n, t0);
  errno = saved;
  return n;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t len) {
  return do_write(fd, buf, len);
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) {
  ensure_loaded();
  return do_pwrite(g.real_pwrite, fd, buf, len, off);
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* buf, size_t len, off_t off) {
  ensure_loaded();
  return do_pwrite(g.real_pwrite64, fd, buf, len, off);
}

__attribute__((visibility("default"))) ssize_t copy_file_range(int fd_in, off64_t* off_in, int fd_out,
                                                               off64_t* off_out, size_t len, unsigned flags) {
  ensure_loaded();
  if (fd_matches(fd_in) || fd_matches(fd_out) || fd_is_wfile(fd_in) || fd_is_wfile(fd_out) || !g.real_cfr) {
    errno = EXDEV;
    return -1;
  }
  return g.real_cfr(fd_in, off_in, fd_out, off_out, len, flags);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buf, size_t len) {
  return do_read(fd, buf, len);
}

__attribute__((visibility("default"))) ssize_t pread(int fd, void* buf, size_t len, off_t off) {
  ensure_loaded();
  return do_pread(g.real_pread, fd, buf, len, off);
}

__attribute__((visibility("default"))) ssize_t pread64(int fd, void* buf, size_t len, off_t off) {
  ensure_loaded();
  return do_pread(g.real_pread64, fd, buf, len, off);
}

__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buf, size_t len, size_t) {
  return do_read(fd, buf, len);
}

__attribute__((visibility("default"))) ssize_t __pread_chk(int fd, void* buf, size_t len, off_t off,
                                                           size_t) {
  ensure_loaded();
  return do_pread(g.real_pread, fd, buf, len, off);
}

__attribute__((visibility("default"))) ssize_t __pread64_chk(int fd, void* buf, size_t len, off_t off,
                                                             size_t) {
  ensure_loaded();
  return do_pread(g.real_pread64, fd, buf, len, off);
}

}  // extern "C"
