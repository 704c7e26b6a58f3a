// Platform start-up: the application identity, the process-wide signal handler with its fatal
// path and the executable's directory.
#include "libpal/utils/pl_init.h"

#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "liblog/log2.h"

namespace {

std::string g_app_name, g_app_ver, g_app_date, g_app_desc;
pl_app_info g_app_info = {"", "", "", ""};

std::atomic<pl_sig_cb> g_sig_cb{nullptr};
std::atomic<pl_panic_cb> g_panic_cb{nullptr};
std::atomic<bool> g_inited{false};
std::atomic<unsigned> g_std_closed{0};

// Fatal signals keep a handler (the fatal report); the stop signals and SIGUSR1 are blocked in
// every thread and taken by the signal thread.
const int kFatal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
const int kWaited[] = {SIGTERM, SIGQUIT, SIGINT, SIGUSR1};

pthread_t g_sig_thread;
std::atomic<bool> g_sig_thread_on{false};
std::atomic<bool> g_sig_thread_quit{false};

sigset_t waited_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kWaited) sigaddset(&set, signo);
  return set;
}

#if defined(__FreeBSD__)
const char* kOsName = "freebsd";
#elif defined(__linux__)
const char* kOsName = "linux";
#else
const char* kOsName = "unknown";
#endif
#if defined(__i386__)
const char* kArchName = "x86";
#elif defined(__x86_64__)
const char* kArchName = "x86_64";
#elif defined(__aarch64__)
const char* kArchName = "arm64";
#else
const char* kArchName = "unknown";
#endif

// Room for the fatal path when the stack itself overflowed (main thread).
alignas(16) char g_alt_stack[128 * 1024];

void raw_write(const char* s, size_t n) {
  while (n > 0) {
    ssize_t k = write(2, s, n);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return;
    }
    s += k;
    n -= (size_t)k;
  }
}

void raw_puts(const char* s) { raw_write(s, strlen(s)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identity and hooks

void pl_app_set_info(const char* name, const char* ver, const char* date, const char* desc) {
  g_app_name = name ? name : "";
  g_app_ver = ver ? ver : "";
  g_app_date = date ? date : "";
  g_app_desc = desc ? desc : "";
  g_app_info = {g_app_name.c_str(), g_app_ver.c_str(), g_app_date.c_str(), g_app_desc.c_str()};
}

const pl_app_info* pl_app_get_info() { return &g_app_info; }

void pl_set_sig_hook(pl_sig_cb cb) { g_sig_cb.store(cb); }
void pl_set_panic_hook(pl_panic_cb cb) { g_panic_cb.store(cb); }

const char* pl_sig_name(int signo) {
  switch (signo) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    default: {
      static thread_local char buf[24];
      snprintf(buf, sizeof buf, "SIG%d", signo);
      return buf;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Fatal path and the signal handler

void pl_panic(int signo) {
  // The ring is copied without the logger's mutex: another thread may hold it forever.
  char ring[1100];
  snprintf(ring, sizeof ring, "%s", log2_recent(nullptr));
  const char* name = pl_sig_name(signo);
  const char* ver = pl_app_get_info()->ver;
  // The recent lines: as a structured record for the record outputs, and on the screen, where
  // the lines below the screen level were not shown.
  char text[1200];
  snprintf(text, sizeof text, "[%s]", ring);
  log2_panic_record("pal", text);
  raw_puts("[");
  raw_puts(ring);
  raw_puts("]\n");
  // A line the logger did not write (crash inside the logger, logger shut down) is written
  // directly.
  char line[256];
  snprintf(line, sizeof line, "signo=%d [%s]\n", signo, name);
  if (log2_printf(nullptr, LOG2_CRIT | LOG2_NO_EXIT | LOG2_BSV, "pal", __FILE__, __LINE__, __func__, "%s",
                  line) <= 0)
    raw_puts(line);
  snprintf(line, sizeof line, "Info: os=%s app_arch=%s app_ver=%s\n", kOsName, kArchName, ver);
  if (log2_printf(nullptr, LOG2_CRIT | LOG2_NO_EXIT, "pal", __FILE__, __LINE__, __func__, "%s", line) <= 0)
    raw_puts(line);
  if (pl_panic_cb cb = g_panic_cb.load()) cb(signo);
  _exit(254);
}

namespace {

// Async-signal-safe text: appends to a fixed buffer, numbers without stdio.
struct safe_line {
  char b[320];
  size_t n = 0;
  void add(const char* t) {
    while (t && *t && n < sizeof b) b[n++] = *t++;
  }
  void add_num(long v) {
    char d[24];
    int k = 0;
    bool neg = v < 0;
    unsigned long u = neg ? 0UL - (unsigned long)v : (unsigned long)v;
    do {
      d[k++] = (char)('0' + u % 10);
      u /= 10;
    } while (u && k < (int)sizeof d);
    if (neg) add("-");
    while (k > 0 && n < sizeof b) b[n++] = d[--k];
  }
};

// The fatal report from a signal handler: the same lines as pl_panic, written with write(2)
// only (no logger, no stdio, no allocation), since the crash may have happened inside any of
// them.
[[noreturn]] void panic_in_handler(int signo) {
  // The ring is read without the logger's mutex: the crashed thread may hold it.
  const char* ring = log2_recent(nullptr);
  size_t ring_len = strnlen(ring, 1100);
  // The recent lines also go to the record outputs (bsvlog, a pcap log file) as one record.
  char rec[1104];
  rec[0] = '[';
  memcpy(rec + 1, ring, ring_len);
  rec[ring_len + 1] = ']';
  rec[ring_len + 2] = 0;
  log2_panic_record("pal", rec);
  raw_puts("[");
  raw_write(ring, ring_len);
  raw_puts("]\n");
  safe_line l;
  l.add("signo=");
  l.add_num(signo);
  l.add(" [");
  l.add(pl_sig_name(signo));  // a fatal signal always has its name: no formatting
  l.add("]\n");
  l.add("Info: os=");
  l.add(kOsName);
  l.add(" app_arch=");
  l.add(kArchName);
  l.add(" app_ver=");
  l.add(pl_app_get_info()->ver);
  l.add("\n");
  raw_write(l.b, l.n);
  if (pl_panic_cb cb = g_panic_cb.load()) cb(signo);
  _exit(254);
}

}  // namespace

void sig_panic_handler(int signo) {
  int saved = errno;
  if (pl_sig_cb cb = g_sig_cb.load()) {
    if (cb(signo) == 0) {
      errno = saved;
      return;
    }
  }
  switch (signo) {
    case SIGILL:
    case SIGABRT:
    case SIGFPE:
    case SIGBUS:
    case SIGSEGV:
      signal(signo, SIG_DFL);
      panic_in_handler(signo);
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
      LOG_WARN("pal", "signo=%d [%s] now exit!!", signo, pl_sig_name(signo));
      _exit(253);
    case SIGCHLD: {
      int reaped = 0, st;
      while (waitpid(-1, &st, WNOHANG) > 0) reaped++;
      if (!reaped) LOG_DBG("pal", "signo=%d [%s]\n", signo, pl_sig_name(signo));
      break;
    }
    default:
      LOG_WARN("pal", "signo=%d [%s] unprocessed\n", signo, pl_sig_name(signo));
      break;
  }
  errno = saved;
}

namespace {

// The signal thread: takes the waited signals one by one and handles them in thread context
// (the application's callback may log, allocate and take locks). pl_fini wakes it to end it;
// it also looks for its end every 200 ms.
void* sig_thread_main(void*) {
  os_thread_set_name("sig");
  const sigset_t set = waited_set();
  const timespec slice{0, 200 * 1000 * 1000};
  while (!g_sig_thread_quit.load()) {
    int signo = sigtimedwait(&set, nullptr, &slice);
    // The end's own wake-up (pl_fini) is not a status request.
    if (signo > 0 && !g_sig_thread_quit.load()) sig_panic_handler(signo);
  }
  return nullptr;
}

// A forked child has no signal thread: it gets the signals back unblocked, and its own pl_init
// starts a thread again.
void after_fork_child() {
  sigset_t set = waited_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  g_sig_thread_on.store(false);
  g_inited.store(false);
}

}  // namespace

unsigned pl_guard_std_fds() {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself; anything else would be a descriptor we must not keep.
    int n = open("/dev/null", O_RDWR);
    if (n >= 0 && n != fd) {
      dup2(n, fd);
      close(n);
    }
    closed |= 1u << fd;
  }
  g_std_closed.fetch_or(closed);
  return closed;
}

bool pl_std_fd_closed(int fd) {
  return fd >= 0 && fd <= 2 && (g_std_closed.load() & (1u << fd)) != 0;
}

int pl_init() {
  if (g_inited.exchange(true)) return 0;
  pl_guard_std_fds();
  // A file-size limit (ulimit -f) must fail the write, not kill the process without a report.
  signal(SIGXFSZ, SIG_IGN);
  if (const char* lv = getenv("ZQ_LOG_LEVEL")) log2_set_level(nullptr, lv);

  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  sigaltstack(&ss, nullptr);

  for (int signo : kFatal) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_panic_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;
    sigaction(signo, &sa, nullptr);
  }
  // The stop signals and SIGUSR1: blocked here, so in every thread made from now on, and taken
  // by the signal thread. No handler runs for them: a report or a stop never interrupts a thread
  // that holds a lock or is inside malloc.
  static std::once_flag atfork;
  std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, after_fork_child); });
  sigset_t set = waited_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_sig_thread_quit.store(false);
  if (pthread_create(&g_sig_thread, nullptr, sig_thread_main, nullptr) == 0)
    g_sig_thread_on.store(true);
  else
    LOG_ERR("pal", "signal thread: %s\n", strerror(errno));
  return 0;
}

void pl_fini() {
  if (!g_inited.exchange(false)) return;
  if (g_sig_thread_on.exchange(false)) {
    g_sig_thread_quit.store(true);
    pthread_kill(g_sig_thread, SIGUSR1);  // ends its wait now rather than at the end of a slice
    pthread_join(g_sig_thread, nullptr);
  }
  // The waited signals stay blocked: one that arrives now waits for the process's end (or for
  // a later pl_init) instead of killing it in the middle of its shutdown.
  for (int signo : kFatal) signal(signo, SIG_DFL);
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Executable directory

int pl_exe_dir(char* buf, int size) {
  if (!buf || size <= 0) return -1;
  char path[PATH_MAX + 1];
  ssize_t n = -1;
#if defined(__FreeBSD__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  size_t len = sizeof path - 1;
  if (sysctl(mib, 4, path, &len, nullptr, 0) == 0) n = (ssize_t)strnlen(path, len);
#else
  n = readlink("/proc/self/exe", path, sizeof path - 1);
#endif
  if (n <= 0) return -1;
  path[n] = 0;
  char* slash = strrchr(path, '/');
  if (!slash) return -1;
  if (slash == path)
    slash[1] = 0;  // the root directory
  else
    *slash = 0;
  int len2 = (int)strlen(path);
  if (len2 >= size) return -1;
  memcpy(buf, path, (size_t)len2 + 1);
  return len2;
}
