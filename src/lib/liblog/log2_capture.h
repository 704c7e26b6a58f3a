// Test helper: while alive, every call of the default logger is formatted and kept here
// (level filters do not apply) instead of reaching the screen. One capture at a time.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"

struct log2_capture {
  struct rec {
    int level;
    std::string tag;
    std::string text;
  };
  log2_capture() {
    std::lock_guard<std::mutex> lk(mu());
    recs().clear();
    log2_set_hook(nullptr, hook);
  }
  ~log2_capture() { log2_set_hook(nullptr, nullptr); }
  log2_capture(const log2_capture&) = delete;
  log2_capture& operator=(const log2_capture&) = delete;

  // All captured messages joined.
  std::string text() const {
    std::lock_guard<std::mutex> lk(mu());
    std::string t;
    for (const rec& r : recs()) t += r.text;
    return t;
  }
  // True when a message at this level (0: any) contains the text.
  bool has(const std::string& needle, int level = 0) const {
    std::lock_guard<std::mutex> lk(mu());
    for (const rec& r : recs())
      if ((level == 0 || r.level == level) && r.text.find(needle) != std::string::npos) return true;
    return false;
  }
  // True when a message at this level (0: any) begins with the text.
  bool has_prefix(const std::string& prefix, int level = 0) const {
    std::lock_guard<std::mutex> lk(mu());
    for (const rec& r : recs())
      if ((level == 0 || r.level == level) && r.text.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Level of the first message equal to text, or -1.
  int level_of(const std::string& text) const {
    std::lock_guard<std::mutex> lk(mu());
    for (const rec& r : recs())
      if (r.text == text) return r.level;
    return -1;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu());
    recs().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<rec>& recs() {
    static std::vector<rec> v;
    return v;
  }
  static void hook(uint32_t level, const char* tag, const char*, int, const char*, int,
                   const char* fmt, va_list ap) {
    char buf[16384];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> lk(mu());
    recs().push_back({(int)(level & 0xff), tag ? tag : "", buf});
  }
};
