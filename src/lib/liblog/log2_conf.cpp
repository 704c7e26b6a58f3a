// Logger settings from a settings source (the "log" section the application frame reads from
// its INI file), and the logger's own diagnostics (ZQ_LOG_DBG).
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_internal.h"

namespace {
std::atomic<bool> g_diag{false};
constexpr int kFileSizeMin = 2048;  // smallest "file_size" accepted from the INI file
}  // namespace

void log2_diag_enable(bool on) { g_diag.store(on); }
bool log2_diag_on() { return g_diag.load(); }

// The switch is tested before any formatting, so a disabled diagnostic costs one atomic load. The
// text goes straight to stderr and not through the logger, so code that is busy writing a log line
// can call this too.
void log2_diag(const char* fmt, ...) {
  if (!g_diag.load()) return;
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fputs(buf, stderr);
  fflush(stderr);
}

// Settings are applied in a fixed order because some depend on earlier ones: debug comes first so
// that the later keys are shown, and file_dir and file_mode come before file because
// log2_file_open reads both.
log2_ctx* log2_init_src(const char* source, const log2_conf_src* src, const char* name) {
  if (getenv("ZQ_LOG_DBG")) log2_diag_enable(true);
  log2_ctx* c = log2_claim_default() ? log2_default_ctx() : new log2_ctx(false);
  log2_diag("conf=[%s]\n", source ? source : "(null)");
  if (!source || !src) return c;
  // A failed load returns the logger without calling release; after a successful load, control
  // runs down to the release at the end.
  if (!src->load(src->user)) return c;
  std::string sec = name && *name ? std::string("log_") + name : std::string("log");
  // Returns a copy, so a value does not depend on the source's buffer while later keys are read. A
  // null answer becomes empty, and an empty value leaves that setting alone.
  auto get = [&](const char* key) -> std::string {
    const char* v = src->get(src->user, sec.c_str(), key);
    std::string s = v ? v : "";
    // Diagnostics never show the key or an address's password.
    std::string shown = strcmp(key, "key") == 0 && !s.empty() ? std::string("_")
                        : strcmp(key, "syslog") == 0 || strcmp(key, "bsvlog") == 0 ? log2_url_masked(s.c_str())
                                                                                   : s;
    log2_diag("%s.%s=%s\n", sec.c_str(), key, shown.c_str());
    return s;
  };

  std::string v = get("debug");
  // Just the exact text 1 counts, and no value here turns off what ZQ_LOG_DBG switched on.
  if (v == "1") log2_diag_enable(true);
  v = get("level");
  if (!v.empty()) log2_ioctl(c, LOG2_IOC_SET_LEVEL_NAME, (void*)v.c_str(), 0);
  v = get("flags");
  if (!v.empty()) log2_ioctl(c, LOG2_IOC_SET_FLAGS_TEXT, (void*)v.c_str(), 0);
  v = get("syslog");
  if (!v.empty() && log2_ioctl(c, LOG2_IOC_SYSLOG_OPEN, (void*)v.c_str(), 0) == 0) {
    int on = 1;
    log2_ioctl(c, LOG2_IOC_SYSLOG, &on, sizeof on);
  }
  v = get("bsvlog");
  if (!v.empty()) log2_ioctl(c, LOG2_IOC_BSV_OPEN, (void*)v.c_str(), 0);
  v = get("file_dir");
  if (!v.empty()) log2_ioctl(c, LOG2_IOC_FILE_DIR, (void*)v.c_str(), 0);
  v = get("file_mode");
  if (!v.empty()) {
    if (v == "w" || v == "a")
      c->file_mode = v[0];
    else
      log2_out_error("log.file_mode=[%s] is not w or a: %c is kept\n", v.c_str(), c->file_mode);
  }
  v = get("file");
  if (!v.empty() && log2_ioctl(c, LOG2_IOC_FILE_OPEN, (void*)v.c_str(), 0) == 0) {
    int on = 1;
    log2_ioctl(c, LOG2_IOC_FILE, &on, sizeof on);
  }
  v = get("max_num_file");
  if (!v.empty()) {
    char* end = nullptr;
    long keep = strtol(v.c_str(), &end, 10);
    // Text left after the digits shows up in *end: 5x is rejected, 5 is accepted.
    if (*end || keep < 0 || keep > 100000) {
      log2_out_error("log.max_num_file=[%s] is not a count: nothing is pruned\n", v.c_str());
    } else {
      int k = (int)keep;
      log2_ioctl(c, LOG2_IOC_FILE_PRUNE, &k, sizeof k);
    }
  }
  v = get("key");
  if (!v.empty()) log2_ioctl(c, LOG2_IOC_FILE_KEY, (void*)v.c_str(), 0);
  v = get("file_size");
  if (!v.empty()) {
    uint64_t sz = src->size_parse(v.c_str());
    // The setting travels as an int, so a huge size saturates at 2147483647 instead of wrapping
    // negative. The minimum is tested on the full 64-bit value.
    int isz = sz > 0x7fffffffu ? 0x7fffffff : (int)sz;
    if (sz < (uint64_t)kFileSizeMin) {
      log2_printf(c, LOG2_WARN, "tag", __FILE__, __LINE__, __func__,
                  "log2_ioctl log.file_size=%d (must>=%d error)\n", isz, kFileSizeMin);
    } else {
      log2_diag("log2_ioctl log.file_size=%d\n", isz);
      log2_ioctl(c, LOG2_IOC_FILE_SIZE, &isz, sizeof isz);
    }
  }
  src->release(src->user);
  return c;
}
