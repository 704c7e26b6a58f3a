// Time layouts and thread display names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "liblog/log2.h"
#include "liblog/testing/log_test_util.h"

namespace {
// Runs the body with TZ=UTC and restores the zone afterwards.
struct utc_zone {
  std::string old;
  bool had;
  utc_zone() {
    const char* o = getenv("TZ");
    had = o != nullptr;
    if (had) old = o;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~utc_zone() {
    if (had)
      setenv("TZ", old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
};
}  // namespace

TEST(LogTime, Layouts) {
  utc_zone z;
  const int64_t sec = 1764238502;  // 2025-11-27 10:15:02 UTC
  const long nsec = 123456789;
  const char* expect[9] = {
      "2025-11-27 10:15:02",           "2025-11-27 10:15:02.123",
      "2025-11-27 10:15:02.123456",    "2025-11-27 10:15:02.123456789",
      "10:15:02",                      "10:15:02.123",
      "20251127101502",                "20251127101502123",
      "20251127101502123456",
  };
  for (int type = 0; type < 9; type++) {
    char buf[64];
    int n = os_time_str_at(type, sec, nsec, buf, sizeof buf);
    EXPECT_STREQ(buf, expect[type]) << "type " << type;
    EXPECT_EQ(n, (int)strlen(expect[type]));
  }
  // Milliseconds are truncated, not rounded; leading zeros are kept.
  char buf[64];
  os_time_str_at(5, sec, 9999999, buf, sizeof buf);
  EXPECT_STREQ(buf, "10:15:02.009");
  // A small buffer is cut, never overrun.
  char small[6];
  EXPECT_EQ(os_time_str_at(0, sec, 0, small, sizeof small), 5);
  EXPECT_STREQ(small, "2025-");
}

TEST(LogTime, InvalidTypeGivesEmptyText) {
  for (int type : {-1, 9, 100}) {
    char buf[32] = "junk";
    stderr_capture cap;
    EXPECT_EQ(os_time_str(type, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_NE(cap.text().find("invalid type=" + std::to_string(type)), std::string::npos);
  }
}

TEST(LogTime, CurrentClock) {
  char buf[64];
  ASSERT_GT(os_time_str(6, buf, sizeof buf), 0);
  EXPECT_TRUE(std::regex_match(std::string(buf), std::regex("20[0-9]{12}"))) << buf;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char year[16];
  snprintf(year, sizeof year, "%04d", tm.tm_year + 1900);
  EXPECT_EQ(std::string(buf).substr(0, 4), year);
}

TEST(LogThreadNames, SetGetRemove) {
  const std::string tid = std::to_string(log2_tid());
  char buf[512];
  os_thread_set_name(nullptr);
  ASSERT_EQ(os_thread_get_name(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), tid);
  os_thread_set_name("dd_work");
  os_thread_get_name(buf, sizeof buf);
  EXPECT_TRUE(std::regex_match(std::string(buf), std::regex("dd_work_[0-9a-f]{4}_" + tid))) << buf;
  // Long names keep 255 characters before the suffix.
  std::string longname(300, 'n');
  os_thread_set_name(longname.c_str());
  os_thread_get_name(buf, sizeof buf);
  EXPECT_TRUE(std::regex_match(std::string(buf), std::regex("n{255}_[0-9a-f]{4}_" + tid))) << buf;
  os_thread_set_name(nullptr);
  os_thread_get_name(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), tid);
  // Bad buffers; a small one is cut.
  EXPECT_EQ(os_thread_get_name(nullptr, 10), -1);
  EXPECT_EQ(os_thread_get_name(buf, 0), -1);
  char two[2];
  EXPECT_EQ(os_thread_get_name(two, sizeof two), 0);
  EXPECT_EQ(std::string(two), tid.substr(0, 1));
}

TEST(LogThreadNames, EachThreadHasItsOwnEntry) {
  const int kThreads = 8;
  std::string names[kThreads];
  uint64_t tids[kThreads];
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++)
    ts.emplace_back([&, i] {
      os_thread_set_name("phash_thread_pool");
      char buf[300];
      os_thread_get_name(buf, sizeof buf);
      names[i] = buf;
      tids[i] = log2_tid();
      os_thread_set_name(nullptr);
    });
  for (auto& t : ts) t.join();
  std::set<std::string> distinct;
  for (int i = 0; i < kThreads; i++) {
    EXPECT_TRUE(std::regex_match(names[i], std::regex("phash_thread_pool_[0-9a-f]{4}_" + std::to_string(tids[i]))))
        << names[i];
    distinct.insert(names[i]);
  }
  EXPECT_EQ(distinct.size(), (size_t)kThreads);
  // The main thread is unaffected by the others.
  char buf[64];
  os_thread_get_name(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), std::to_string(log2_tid()));
}
