// Minimal logger: level filter and plain lines on standard error; crit ends the process.
#include "liblog/log2.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
std::mutex g_mu;
int g_level = 7;
thread_local char t_name[64];
}

int log2_vprintf(log2_ctx*, uint32_t level, const char* tag, const char*, int, const char* func,
                 const char* fmt, va_list ap) {
  int saved = errno;
  uint32_t lv = level & 0xff;
  if ((int)lv > g_level) return 0;
  char msg[8192];
  int n = vsnprintf(msg, sizeof msg, fmt, ap);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    fprintf(stderr, "%s(): %s", func ? func : "", msg);
    if (n <= 0 || msg[strlen(msg) - 1] != '\n') fputc('\n', stderr);
    fflush(stderr);
  }
  (void)tag;
  errno = saved;
  if ((level & 0x2ff) == 2) exit(1);
  return n;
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
  log2_printf(ctx, level, tag, file, line, func, "%s", msg);
  return 0;
}

int log2_ioctl(log2_ctx*, int code, void* value, int) {
  if (code == 1 && value) { g_level = *(int*)value; return 0; }
  fprintf(stderr, "Invalid command code=%d\n", code);
  return -1;
}

int log2_set_level(log2_ctx*, const char* name) {
  static const char* names[] = {"", "", "crit", "err", "warn", "noti", "info", "dbg", "verb"};
  if (!name) return -1;
  for (int i = 2; i <= 8; i++)
    if (strcmp(names[i], name) == 0) { g_level = i; return 0; }
  return -1;
}

void log2_fini(log2_ctx*) {}

void os_thread_set_name(const char* name) {
  if (!name) { t_name[0] = 0; return; }
  snprintf(t_name, sizeof t_name, "%s", name);
}

int os_thread_get_name(char* buf, int size) {
  if (!buf || size <= 0) return -1;
  snprintf(buf, size, "%s", t_name);
  return 0;
}
