// The log call: level table, flag text, line header and message, screen colours, the
// recent-message ring, the re-entrancy guard, the hook and the settings codes.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log2_internal.h"
#include "liblog/testing/log_test_util.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// A logger with the given header flags, screen off, sinks recording.
struct logger_fixture : ::testing::Test {
  log2_ctx* c = nullptr;
  void SetUp() override { c = fresh_logger(); }
  void TearDown() override { log2_fini(c); }
  void set_flags(uint32_t f) {
    int v = (int)f;
    ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SET_FLAGS, &v, sizeof v), 0);
  }
  int get_level() {
    int lv = -1;
    EXPECT_EQ(log2_ioctl(c, LOG2_IOC_GET_LEVEL, &lv, sizeof lv), 0);
    return lv;
  }
  std::string only_line() {
    auto s = sunk();
    EXPECT_EQ(s.size(), 1u);
    return s.empty() ? std::string() : s[0].line;
  }
};

}  // namespace

TEST(LogLevels, TableAndLookups) {
  struct row {
    int level;
    const char* name;
    const char* prefix;
    const char* syslog;
  };
  const row rows[] = {{2, "crit", "CRIT", "crit"},  {3, "err", "ERROR", "error"},
                      {4, "warn", "WARN", "warn"},  {5, "noti", "NOTI", "notice"},
                      {6, "info", "INFO", "info"},  {7, "dbg", "DEBUG", "debug"},
                      {8, "verb", "VERB", "debug"}};
  std::string joined;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(log2_level_str(r.level), r.name);
    EXPECT_STREQ(log2_level_prefix(r.level), r.prefix);
    EXPECT_STREQ(log2_level_syslog(r.level), r.syslog);
    EXPECT_EQ(log2_level_from_name(r.name), r.level);
    joined = std::string(r.name) + (joined.empty() ? "" : "|") + joined;
  }
  EXPECT_EQ(joined, LOG2_LEVEL_NAMES);
  // Exact, case-sensitive lookup; numbers without a name.
  for (const char* bad : {"DBG", "dbg ", "", "debug", "error"}) EXPECT_EQ(log2_level_from_name(bad), -1) << bad;
  EXPECT_EQ(log2_level_from_name(nullptr), -1);
  EXPECT_STREQ(log2_level_str(9), "unkown(9)");
  EXPECT_STREQ(log2_level_str(0), "unkown(0)");
  EXPECT_EQ(log2_level_prefix(1), nullptr);
}

TEST(LogFlags, FlagText) {
  struct row {
    const char* text;
    uint32_t flags;
    const char* complaint;  // expected on standard error, or null
  };
  const row rows[] = {
      {"time|tid|func", 0x27, nullptr},
      {"no_colour", 0x00, nullptr},
      {"time_ms", 0x60, nullptr},
      {"time|time_ms", 0x60, nullptr},
      {"file", 0x38, nullptr},
      {"tid_name|no_colour", 0x80, nullptr},
      {"time|bogus", 0x22, "Invalid tags: [bogus]\n"},
      {"Time", 0x20, "Invalid tags: [Time]\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    stderr_capture cap;
    EXPECT_EQ(log2_flags_from_text(r.text), r.flags);
    std::string err = cap.text();
    if (r.complaint)
      EXPECT_THAT(err, HasSubstr(r.complaint));
    else
      EXPECT_EQ(err.find("Invalid tags"), std::string::npos);
  }
}

TEST_F(logger_fixture, HeaderPieces) {
  os_thread_set_name(nullptr);
  const std::string tid = std::to_string(log2_tid());
  struct row {
    uint32_t flags;
    const char* file;
    const char* func;
    const char* fmt;
    std::string expect;  // regular expression of the whole line
  };
  const row rows[] = {
      {0x00, "/a/b/c.cpp", "fn", "hello", "hello\n"},
      {0x04, "/a/b/c.cpp", "fn", "hello", "fn\\(\\): hello\n"},
      {0x04, "/a/b/c.cpp", nullptr, "hello", "hello\n"},  // no function name: no piece
      {0x08, "/a/b/c.cpp", "fn", "hello", "\\[/a/b/c.cpp:42\\] hello\n"},
      {0x18, "/a/b/c.cpp", "fn", "hello", "\\[c.cpp:42\\] hello\n"},
      {0x18, "d:\\src\\w.c", "fn", "hello", "\\[w.c:42\\] hello\n"},
      {0x01, "f", "fn", "hello", "\\[" + tid + "\\] hello\n"},
      {0x80, "f", "fn", "hello", "\\[" + tid + "\\] hello\n"},  // unnamed: the id alone
      {0x02, "f", "fn", "hello", "[0-9]{2}:[0-9]{2}:[0-9]{2} hello\n"},
      {0x40, "f", "fn", "hello", "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} hello\n"},
      {0x42, "f", "fn", "hello", "[0-9]{2}:[0-9]{2}:[0-9]{2} hello\n"},  // time wins over time_ms
      {0x27, "f", "fn", "hello\n", "[0-9:]{8} \\[" + tid + "\\] fn\\(\\): hello\n"},  // one newline
      {0xff, "/x/y.c", "fn", "m", "[0-9:]{8} \\[" + tid + "\\] \\[" + tid + "\\] \\[y.c:42\\] fn\\(\\): m\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.expect);
    set_flags(r.flags);
    sunk_clear();
    EXPECT_EQ(log2_printf(c, LOG2_INFO, "t", r.file, 42, r.func, "%s", r.fmt), (int)strlen(r.fmt));
    std::string line = only_line();
    EXPECT_TRUE(std::regex_match(line, std::regex(r.expect))) << "line: [" << line << "]";
  }
}

TEST_F(logger_fixture, ThreadNameInHeader) {
  set_flags(LOG2_F_TID_NAME);
  os_thread_set_name("wk");
  log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "x");
  os_thread_set_name(nullptr);
  std::string expect = "\\[wk_[0-9a-f]{4}_" + std::to_string(log2_tid()) + "\\] x\n";
  std::string line = only_line();
  EXPECT_TRUE(std::regex_match(line, std::regex(expect))) << line;
}

TEST_F(logger_fixture, TagsAndLevelsReachTheSinks) {
  set_flags(0);
  log2_printf(c, LOG2_WARN, "", "f", 1, "fn", "a");
  log2_printf(c, LOG2_NOTI, nullptr, "f", 1, "fn", "b");
  log2_printf(c, LOG2_ERR, "dd_a", "f", 1, "fn", "c");
  auto s = sunk();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].tag, "tag");
  EXPECT_EQ(s[0].level, 4);
  EXPECT_EQ(s[1].tag, "tag");
  EXPECT_EQ(s[1].level, 5);
  EXPECT_EQ(s[2].tag, "dd_a");
}

TEST_F(logger_fixture, LevelFilter) {
  set_flags(0);
  int warn = LOG2_WARN;
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SET_LEVEL, &warn, sizeof warn), 0);
  EXPECT_EQ(log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "dropped"), 0);
  EXPECT_EQ(log2_printf(c, LOG2_DBG, "t", "f", 1, "fn", "dropped"), 0);
  EXPECT_EQ(log2_printf(c, LOG2_WARN, "t", "f", 1, "fn", "kept %d", 7), 6);
  EXPECT_EQ(log2_printf(c, LOG2_ERR, "t", "f", 1, "fn", "kept"), 4);
  auto s = sunk();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].line, "kept 7\n");
  EXPECT_EQ(std::string(log2_recent(c)), "kept 7\nkept\n");
}

TEST_F(logger_fixture, OsErrorOption) {
  set_flags(0);
  struct row {
    int err;
    std::string expect;
  };
  const row rows[] = {{ENOENT, std::string("open x: ") + strerror(ENOENT) + "\n"}, {0, "open x: ok\n"}};
  for (const row& r : rows) {
    sunk_clear();
    errno = r.err;
    int n = log2_printf(c, LOG2_ERR | LOG2_OS_ERR, "t", "f", 1, "fn", "open %s: ", "x");
    EXPECT_EQ(errno, r.err) << "the caller's errno is kept";
    EXPECT_EQ(only_line(), r.expect);
    EXPECT_EQ(n, (int)r.expect.size());
  }
  // Without the option the error text is not added, and errno survives a filtered call too.
  sunk_clear();
  errno = EACCES;
  log2_printf(c, LOG2_ERR, "t", "f", 1, "fn", "plain");
  EXPECT_EQ(errno, EACCES);
  log2_printf(c, LOG2_VERB, "t", "f", 1, "fn", "filtered");
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(only_line(), "plain\n");
}

TEST_F(logger_fixture, RecordOnlyProducesNoLine) {
  set_flags(0);
  EXPECT_EQ(log2_printf(c, LOG2_ERR | LOG2_RECORD_ONLY, "t", "f", 1, "fn", "quiet"), 5);
  EXPECT_TRUE(sunk().empty());
  EXPECT_STREQ(log2_recent(c), "");
  // crit, no exit, record only: the word the fatal path uses for the recent lines.
  EXPECT_EQ(log2_printf(c, 0xA02, "t", "f", 1, "fn", "ring"), 4);
  EXPECT_TRUE(sunk().empty());
}

TEST_F(logger_fixture, LongMessageIsCutInTheLine) {
  set_flags(LOG2_F_FUNC);
  std::string big(10000, 'x');
  EXPECT_EQ(log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "%s", big.c_str()), 10000);
  std::string line = only_line();
  EXPECT_EQ(line.size(), 8191u);
  EXPECT_EQ(line.substr(0, 6), "fn(): ");
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find_first_not_of('x', 6), line.size() - 1);
  // The short line (for the log file) keeps the whole message.
  EXPECT_EQ(c->short_line, "fn(): " + big + "\n");
  // Too long for the ring: not kept, and the ring keeps what it had.
  EXPECT_STREQ(log2_recent(c), "");
}

TEST_F(logger_fixture, RecentRingKeepsWholeLatestLines) {
  set_flags(0);
  std::vector<std::string> lines;
  for (int i = 0; i < 200; i++) {
    lines.push_back("line " + std::to_string(i) + " " + std::string(i % 37, 'z') + "\n");
    log2_printf(c, LOG2_DBG, "t", "f", 1, "fn", "%s", lines.back().c_str());
  }
  std::string ring = log2_recent(c);
  ASSERT_LE(ring.size(), 1024u);
  // The ring is exactly the longest suffix of whole lines that fits.
  std::string expect;
  for (int i = (int)lines.size() - 1; i >= 0; i--) {
    if (expect.size() + lines[i].size() > 1024) break;
    expect = lines[i] + expect;
  }
  EXPECT_EQ(ring, expect);
  char small[16];
  EXPECT_EQ(log2_recent_copy(c, small, sizeof small), 15);
  EXPECT_EQ(std::string(small), expect.substr(0, 15));
  // A line of more than 1024 bytes is not kept; the older lines stay.
  log2_printf(c, LOG2_DBG, "t", "f", 1, "fn", "%s", std::string(1500, 'q').c_str());
  EXPECT_EQ(std::string(log2_recent(c)), expect);
  // A line of exactly 1024 bytes replaces everything.
  std::string exact = std::string(1023, 'e') + "\n";
  log2_printf(c, LOG2_DBG, "t", "f", 1, "fn", "%s", exact.c_str());
  EXPECT_EQ(std::string(log2_recent(c)), exact);
}

TEST_F(logger_fixture, NullFormat) {
  set_flags(0);
  EXPECT_EQ(log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", nullptr), 0);
  EXPECT_EQ(only_line(), "\n");
  sunk_clear();
  EXPECT_EQ(log2_puts(c, LOG2_INFO, "t", "f", 1, "fn", "50% done"), 0);
  EXPECT_EQ(only_line(), "50% done\n");
}

// ---------------------------------------------------------------------------------------------
// Screen output

TEST(LogScreen, ColoursByLevel) {
  log2_ctx* c = fresh_logger(true);
  int f = 0x20;
  log2_ioctl(c, LOG2_IOC_SET_FLAGS, &f, sizeof f);
  log2_ioctl(c, LOG2_IOC_SET_SCREEN_LEVEL, (void*)"verb", 0);
  int verb = 8;
  log2_ioctl(c, LOG2_IOC_SET_LEVEL, &verb, sizeof verb);
  struct row {
    uint32_t word;
    std::string expect;
  };
  const row rows[] = {
      {LOG2_CRIT | LOG2_NO_EXIT, "\033[01;07;31mm\n\033[0m"},
      {LOG2_ERR, "\033[01;31mm\n\033[0m"},
      {LOG2_WARN, "\033[01;33mm\n\033[0m"},
      {LOG2_NOTI, "\033[07;37mm\n\033[0m"},
      {LOG2_INFO, "m\n"},
      {LOG2_DBG, "\033[36mm\n\033[0m"},
      {LOG2_VERB, "\033[32mm\n\033[0m"},
  };
  for (const row& r : rows) {
    stderr_capture cap;
    log2_printf(c, r.word, "t", "f", 1, "fn", "m");
    EXPECT_EQ(cap.text(), r.expect) << "word " << r.word;
  }
  // no_colour: plain lines.
  f = 0;
  log2_ioctl(c, LOG2_IOC_SET_FLAGS, &f, sizeof f);
  {
    stderr_capture cap;
    log2_printf(c, LOG2_ERR, "t", "f", 1, "fn", "m");
    EXPECT_EQ(cap.text(), "m\n");
  }
  log2_fini(c);
}

TEST(LogScreen, ScreenLevelAndSwitch) {
  log2_ctx* c = fresh_logger(true);
  int f = 0;
  log2_ioctl(c, LOG2_IOC_SET_FLAGS, &f, sizeof f);
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SET_SCREEN_LEVEL, (void*)"err", 0), 0);
  {
    stderr_capture cap;
    log2_printf(c, LOG2_DBG, "t", "f", 1, "fn", "below");
    log2_printf(c, LOG2_ERR, "t", "f", 1, "fn", "shown");
    EXPECT_EQ(cap.text(), "shown\n");
  }
  // Lines below the screen level still reach the other outputs and the ring.
  EXPECT_EQ(std::string(log2_recent(c)), "below\nshown\n");
  EXPECT_EQ(sunk().size(), 2u);
  int off = 0;
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SCREEN, &off, sizeof off), 0);
  {
    stderr_capture cap;
    log2_printf(c, LOG2_ERR, "t", "f", 1, "fn", "hidden");
    EXPECT_EQ(cap.text(), "");
  }
  log2_fini(c);
}

TEST(LogScreen, SinksOnlyWhenBothInstalled) {
  log2_ctx* c = fresh_logger();
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SINK_LOW, nullptr, 0), 0);
  log2_printf(c, LOG2_ERR, "t", "f", 1, "fn", "one sink");
  log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "one sink");
  EXPECT_TRUE(sunk().empty());
  log2_fini(c);
}

// ---------------------------------------------------------------------------------------------
// Re-entrancy, threads, the hook

namespace {
log2_ctx* g_nested_ctx;
int g_nested_result = 12345;
void nested_sink(int, const char*, const char*, int) {
  // An output that logs: same thread, same logger.
  g_nested_result = log2_printf(g_nested_ctx, LOG2_ERR, "net", "f", 1, "fn", "from inside");
}
}  // namespace

TEST(LogGuard, NestedCallFromAnOutputIsANoOp) {
  log2_ctx* c = fresh_logger();
  g_nested_ctx = c;
  log2_ioctl(c, LOG2_IOC_SINK_LOW, (void*)&nested_sink, 0);
  log2_ioctl(c, LOG2_IOC_SINK_HIGH, (void*)&nested_sink, 0);
  int f = 0;
  log2_ioctl(c, LOG2_IOC_SET_FLAGS, &f, sizeof f);
  EXPECT_EQ(log2_busy_self(c), 0);
  EXPECT_EQ(log2_printf(c, LOG2_ERR, "t", "f", 1, "fn", "outer"), 5);  // returns: no deadlock
  EXPECT_EQ(g_nested_result, 0);
  EXPECT_EQ(std::string(log2_recent(c)), "outer\n");
  EXPECT_EQ(log2_busy_self(c), 0);
  // The logger is free again for the next call.
  g_nested_result = 12345;
  EXPECT_EQ(log2_printf(c, LOG2_ERR, "t", "f", 1, "fn", "again"), 5);
  EXPECT_EQ(g_nested_result, 0);
  EXPECT_EQ(std::string(log2_recent(c)), "outer\nagain\n");
  log2_fini(c);
}

namespace {
std::atomic<int> g_other_result{-100};
std::atomic<bool> g_other_started{false};
log2_ctx* g_slow_ctx;
std::thread* g_other;
void slow_sink(int, const char*, const char* line, int) {
  if (strncmp(line, "first", 5) != 0) return;
  // Another thread logs while this one is inside the logger: it waits, it is not dropped.
  g_other = new std::thread([] {
    g_other_started = true;
    g_other_result = log2_printf(g_slow_ctx, LOG2_INFO, "t", "f", 1, "fn", "second");
  });
  while (!g_other_started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
}  // namespace

TEST(LogGuard, OtherThreadsWaitInsteadOfBeingDropped) {
  log2_ctx* c = fresh_logger();
  g_slow_ctx = c;
  int f = 0;
  log2_ioctl(c, LOG2_IOC_SET_FLAGS, &f, sizeof f);
  log2_ioctl(c, LOG2_IOC_SINK_LOW, (void*)&slow_sink, 0);
  log2_ioctl(c, LOG2_IOC_SINK_HIGH, (void*)&slow_sink, 0);
  EXPECT_EQ(log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "first"), 5);
  g_other->join();
  delete g_other;
  EXPECT_EQ(g_other_result.load(), 6);
  EXPECT_EQ(std::string(log2_recent(c)), "first\nsecond\n");
  log2_fini(c);
}

TEST(LogGuard, ConcurrentCallsKeepLinesWhole) {
  log2_ctx* c = fresh_logger();
  int f = LOG2_F_TID;
  log2_ioctl(c, LOG2_IOC_SET_FLAGS, &f, sizeof f);
  const int kThreads = 4, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([c, t] {
      for (int i = 0; i < kLines; i++) log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "T%d-%d-end", t, i);
    });
  for (auto& t : ts) t.join();
  auto s = sunk();
  ASSERT_EQ(s.size(), (size_t)(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  std::regex re("\\[[0-9]+\\] T([0-9])-([0-9]+)-end\n");
  for (const auto& l : s) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l.line, m, re)) << l.line;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]++) << "lines of one thread stay in order";
  }
  log2_fini(c);
}

namespace {
struct hook_seen {
  uint32_t level = 0;
  std::string tag, file, func, msg;
  int line = 0, os_errno = 0, calls = 0;
} g_hook;
void hook(uint32_t level, const char* tag, const char* file, int line, const char* func, int os_errno,
          const char* fmt, va_list ap) {
  char buf[256];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_hook = {level, tag, file, func, buf, line, os_errno, g_hook.calls + 1};
}
}  // namespace

TEST(LogHook, ReceivesRawArgumentsInsteadOfTheLogger) {
  log2_ctx* c = fresh_logger();
  g_hook = {};
  log2_set_hook(c, &hook);
  errno = EPERM;
  EXPECT_EQ(log2_printf(c, LOG2_VERB | LOG2_OS_ERR, "", "src/x.c", 7, "fx", "v=%d", 5), 0);
  EXPECT_EQ(g_hook.calls, 1);
  EXPECT_EQ(g_hook.level, (uint32_t)(LOG2_VERB | LOG2_OS_ERR));  // even above the level
  EXPECT_EQ(g_hook.tag, "tag");
  EXPECT_EQ(g_hook.file, "src/x.c");
  EXPECT_EQ(g_hook.line, 7);
  EXPECT_EQ(g_hook.func, "fx");
  EXPECT_EQ(g_hook.os_errno, EPERM);
  EXPECT_EQ(g_hook.msg, "v=5");
  EXPECT_TRUE(sunk().empty());
  log2_set_hook(c, nullptr);
  log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "back");
  EXPECT_EQ(g_hook.calls, 1);
  EXPECT_EQ(sunk().size(), 1u);
  log2_fini(c);
}

namespace {
int call_plugin_log(uint32_t level, int os_errno, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = log2_plugin_log(level, "plug", "p.c", 3, "pf", os_errno, fmt, ap);
  va_end(ap);
  return r;
}
}  // namespace

TEST(LogHook, PluginEntryInstallsTheGivenErrno) {
  // The plug-in entry logs to the default logger: watch it through a hook.
  log2_set_hook(nullptr, &hook);
  errno = 0;
  call_plugin_log(LOG2_ERR | LOG2_OS_ERR, EIO, "read: %s", "x");
  EXPECT_EQ(g_hook.os_errno, EIO);
  EXPECT_EQ(g_hook.msg, "read: x");
  EXPECT_EQ(errno, 0);
  call_plugin_log(LOG2_ERR, EIO, "plain");
  EXPECT_EQ(g_hook.os_errno, 0) << "without the option the given number is not installed";
  log2_set_hook(nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST_F(logger_fixture, IoctlLevelsAndReads) {
  EXPECT_EQ(get_level(), 7);
  EXPECT_STREQ(log2_level_name(c), "dbg");
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SET_LEVEL_NAME, (void*)"verb", 0), 0);
  EXPECT_EQ(get_level(), 8);
  int lv = 0;
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_GET_LEVEL, &lv, 2), -1) << "a 2-byte output is refused";
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_GET_LEVEL, nullptr, 4), -1);
  for (int code : {LOG2_IOC_SET_LEVEL, LOG2_IOC_SET_FLAGS, LOG2_IOC_SCREEN, LOG2_IOC_FILE_SIZE})
    EXPECT_EQ(log2_ioctl(c, code, nullptr, 0), -1) << code;
  // Unknown names change nothing, and say so.
  for (int code : {LOG2_IOC_SET_LEVEL_NAME, LOG2_IOC_SET_SCREEN_LEVEL}) {
    stderr_capture cap;
    EXPECT_EQ(log2_ioctl(c, code, (void*)"Debug", 0), -1);
    EXPECT_EQ(cap.text(), "error: invalid level [Debug]\n");
  }
  EXPECT_EQ(get_level(), 8);
  EXPECT_EQ(c->screen_level.load(), 7);
  // log2_set_level sets both, or neither.
  ASSERT_EQ(log2_set_level(c, "warn"), 0);
  EXPECT_EQ(get_level(), 4);
  EXPECT_EQ(c->screen_level.load(), 4);
  EXPECT_STREQ(log2_level_name(c), "warn");
  {
    stderr_capture cap;
    EXPECT_EQ(log2_set_level(c, "bogus"), -1);
    EXPECT_EQ(log2_set_level(c, nullptr), -1);
  }
  EXPECT_EQ(get_level(), 4);
  EXPECT_EQ(c->screen_level.load(), 4);
  // Flag text through the code.
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SET_FLAGS_TEXT, (void*)"func|no_colour", 0), 0);
  EXPECT_EQ(c->flags.load(), 0x04u);
}

TEST_F(logger_fixture, IoctlFileSettingsAndOutputSwitches) {
  int sz = 100;
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_SIZE, &sz, sizeof sz), 0);
  EXPECT_EQ(c->file_size, 1024);
  sz = 5000;
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_SIZE, &sz, sizeof sz), 0);
  EXPECT_EQ(c->file_size, 5000);
  std::string longkey(200, 'k');
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_KEY, (void*)longkey.c_str(), 0), 0);
  EXPECT_EQ(std::string(c->file_key), longkey.substr(0, 127));

  // The file and syslog outputs switch on only once their file or address is set.
  int on = 1;
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FILE, &on, 4), -1);
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_SYSLOG, &on, 4), -1);
  int off = 0;
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FILE, &off, 4), 0);
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_SYSLOG, &off, 4), 0);
  for (int code : {0, 9, 25, 41, 44, -1}) {
    stderr_capture cap;
    EXPECT_EQ(log2_ioctl(c, code, &on, 4), -1);
    EXPECT_EQ(cap.text(), "Invalid command code=" + std::to_string(code) + "\n");
  }
}

TEST(LogHook, MacrosPassTheSourcePathInsideTheTree) {
  log2_set_hook(nullptr, &hook);
  LOG_WARN("zqz", "w%d", 1);
  int line = __LINE__ - 1;
  log2_set_hook(nullptr, nullptr);
  EXPECT_EQ(g_hook.file, "src/lib/liblog/tests/log_format_test.cpp");
  EXPECT_EQ(g_hook.line, line);
  EXPECT_EQ(g_hook.func, "TestBody");
  EXPECT_EQ(g_hook.tag, "zqz");
  EXPECT_EQ(g_hook.msg, "w1");
  static_assert(log2_src_off("/a/src/b/src/c.cpp") == 9);
  static_assert(log2_src_off("c.cpp") == 0);
}
