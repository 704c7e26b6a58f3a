// Time layouts, numeric thread ids and the process-wide map of thread display names.
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "liblog/log2.h"
#include "liblog/log2_internal.h"

// ---------------------------------------------------------------------------------------------
// Time layouts

int os_time_str_at(int type, int64_t sec, long nsec, char* buf, int size) {
  if (!buf || size <= 0) return -1;
  buf[0] = 0;
  time_t t = (time_t)sec;
  struct tm tm;
  // If the conversion fails, the zeroed fields still print, as "1900-01-00 00:00:00" in layout 0.
  if (!localtime_r(&t, &tm)) memset(&tm, 0, sizeof tm);
  int Y = tm.tm_year + 1900, M = tm.tm_mon + 1, D = tm.tm_mday, h = tm.tm_hour, m = tm.tm_min,
      s = tm.tm_sec;
  int n;
  switch (type) {
    case 0: n = snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", Y, M, D, h, m, s); break;
    // Fractions are cut, not rounded: 1999999 ns prints as ".001".
    case 1: n = snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", Y, M, D, h, m, s, (int)(nsec / 1000000)); break;
    case 2: n = snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%06d", Y, M, D, h, m, s, (int)(nsec / 1000)); break;
    case 3: n = snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%09d", Y, M, D, h, m, s, (int)nsec); break;
    case 4: n = snprintf(buf, size, "%02d:%02d:%02d", h, m, s); break;
    case 5: n = snprintf(buf, size, "%02d:%02d:%02d.%03d", h, m, s, (int)(nsec / 1000000)); break;
    case 6: n = snprintf(buf, size, "%04d%02d%02d%02d%02d%02d", Y, M, D, h, m, s); break;
    case 7: n = snprintf(buf, size, "%04d%02d%02d%02d%02d%02d%03d", Y, M, D, h, m, s, (int)(nsec / 1000000)); break;
    case 8: n = snprintf(buf, size, "%04d%02d%02d%02d%02d%02d%06d", Y, M, D, h, m, s, (int)(nsec / 1000)); break;
    default:
      LOG_ERR("tag", "invalid type=%d", type);
      buf[0] = 0;
      return -1;
  }
  // snprintf returns the length it wanted, so a cut text reports what is really in buf: layout 4
  // wants 8, and with size 5 the result is 4.
  return n < size ? n : size - 1;
}

int os_time_str(int type, char* buf, int size) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return os_time_str_at(type, ts.tv_sec, ts.tv_nsec, buf, size);
}

// ---------------------------------------------------------------------------------------------
// Thread ids and names

// Not cached per thread: a forked child's thread has a new id.
uint64_t log2_tid() {
#if defined(__FreeBSD__)
  return (uint64_t)pthread_getthreadid_np();
#else
  return (uint64_t)syscall(SYS_gettid);
#endif
}

namespace {

std::mutex& names_mu() {
  static std::mutex* m = new std::mutex;  // never freed: threads may name themselves at exit
  return *m;
}
// Guarded by names_mu(); null until the first thread is named and again after log2_names_release.
std::unordered_map<uint64_t, std::string>* g_names = nullptr;

// CRC-16/CCITT (polynomial 0x1021, initial value 0xFFFF): only keeps names of one kind apart.
uint16_t crc16_update(uint16_t crc, const void* data, size_t len) {
  const uint8_t* p = (const uint8_t*)data;
  for (size_t i = 0; i < len; i++) {
    crc ^= (uint16_t)(p[i] << 8);
    for (int b = 0; b < 8; b++) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
  }
  return crc;
}

}  // namespace

void os_thread_set_name(const char* name) {
  uint64_t tid = log2_tid();
  std::string stored;
  if (name) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t sec = ts.tv_sec;
    int64_t nsec = ts.tv_nsec;
    // Hashes the seconds, then the nanoseconds into the same running value, so threads given one
    // name at different moments usually get different suffixes.
    uint16_t crc = crc16_update(0xffff, &sec, sizeof sec);
    crc = crc16_update(crc, &nsec, sizeof nsec);
    char buf[300];
    // At most 255 characters, the underscore and four hex digits, 260 in all, so the suffix is
    // never cut off by buf.
    snprintf(buf, sizeof buf, "%.255s_%04x", name, crc);
    stored = buf;
    char kname[16];  // the kernel keeps 15 characters
    // Cut here because pthread_setname_np refuses a longer name instead of shortening it; the
    // kernel gets the name without the suffix.
    snprintf(kname, sizeof kname, "%s", name);
    pthread_setname_np(pthread_self(), kname);
  }
  bool failed = false;
  {
    std::lock_guard<std::mutex> lk(names_mu());
    if (!g_names) {
      // Clearing a name needs no map, so none is allocated just to erase from it.
      if (!name) return;
      g_names = new (std::nothrow) std::unordered_map<uint64_t, std::string>;
      failed = !g_names;
    }
    // A second name replaces the first. The system reuses thread ids, so a thread should clear its
    // name before it ends, as "bsvnet" does; otherwise a later thread with the same id would show
    // the old one.
    if (g_names) {
      if (name)
        (*g_names)[tid] = stored;
      else
        g_names->erase(tid);
    }
  }
  if (failed) LOG_ERR("pal", "pl_map_new filed\n");  // logged outside the map's mutex
}

int os_thread_get_name(char* buf, int size) {
  if (!buf || size <= 0) return -1;
  uint64_t tid = log2_tid();
  std::lock_guard<std::mutex> lk(names_mu());
  if (g_names) {
    auto it = g_names->find(tid);
    if (it != g_names->end()) {
      // Name, suffix and id are joined, such as "worker_1a2b_4711"; an unnamed thread shows just
      // "4711". A small buffer cuts the text, and the result is still 0.
      snprintf(buf, size, "%s_%llu", it->second.c_str(), (unsigned long long)tid);
      return 0;
    }
  }
  snprintf(buf, size, "%llu", (unsigned long long)tid);
  return 0;
}

void log2_names_release() {
  std::lock_guard<std::mutex> lk(names_mu());
  delete g_names;
  // Back to null so that a thread named later builds a new map instead of touching the freed one.
  g_names = nullptr;
}
