// The command's start-up order end to end: a small program with a zqdd.ini beside it, its
// screen lines and recent lines, crit, fatal and stop signals, the application's callback.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <regex>
#include <string>

#include "liblog/testing/log_test_util.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A copy of the helper program in a fresh folder, with or without a zqdd.ini beside it.
struct helper_dir {
  temp_dir dir;
  std::string exe;
  explicit helper_dir(const char* ini) {
    exe = dir.file("log_helper");
    std::filesystem::copy_file(LOG_HELPER_BIN, exe);
    if (ini) write_file(dir.file("zqdd.ini"), ini);
  }
  run_result run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.insert(env.begin(), {"-ZQ_SH_DBG", "-ZQ_LOG_DBG", "-ZQ_LOG_LEVEL"});
    return run_program(exe, args, env);
  }
};

std::string ring_of(const run_result& r) {
  std::smatch m;
  static const std::regex re("RING\\[([^]*)\\]\n");
  return std::regex_search(r.out, m, re) ? m[1].str() : std::string("<no ring>");
}

}  // namespace

TEST(LogHelper, DefaultsShowOnlyErrorsOnTheScreen) {
  helper_dir h(nullptr);
  run_result r = h.run({"ring"});
  EXPECT_EQ(r.status, 0);
  // time|tid|func with colour; only err and crit reach the terminal.
  // A missing zqdd.ini is not an error.
  std::regex line("\033\\[01;31m[0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9]+\\] main\\(\\): line err\n\033\\[0m");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  std::string ring = ring_of(r);
  for (const char* l : {"cmd=[", "line err", "line warn", "line info", "line dbg"}) EXPECT_THAT(ring, HasSubstr(l));
  EXPECT_THAT(ring, Not(HasSubstr("line verb")));
}

TEST(LogHelper, IniBesideTheProgramSetsLevelAndFlags) {
  struct row {
    const char* ini;
    std::vector<std::string> env;
    std::string screen;  // whole standard error
    std::vector<std::string> ring_has, ring_hasnt;
  };
  const row rows[] = {
      {"[log]\nlevel=warn\nflags=func|no_colour\n",
       {"ZQ_SH_DBG=1"},
       "main(): line err\nmain(): line warn\n",
       {"main(): line err\nmain(): line warn\n"},
       {"line info", "cmd="}},
      // ZQ_SH_DBG=0 behaves as unset: only errors on the screen, the level stays for the rest.
      {"[log]\nlevel=info\nflags=no_colour|file\n",
       {"ZQ_SH_DBG=0"},
       "[log_helper.cpp:N] line err\n",
       {"[log_helper.cpp:N] line info\n"},
       {"line dbg"}},
      {"; comment\n[log]\nflags=tid_name|no_colour\n",
       {"ZQ_SH_DBG=2"},
       "",  // checked by pattern below
       {"line dbg"},
       {"line verb"}},
      // An unknown level name prints its error and changes nothing.
      {"[log]\nlevel=bogus\nflags=no_colour\n",
       {"ZQ_SH_DBG=1"},
       "error: invalid level [bogus]\nline err\nline warn\nline info\nline dbg\n",
       {"line dbg"},
       {"line verb"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ini);
    helper_dir h(r.ini);
    run_result res = h.run({"ring"}, r.env);
    EXPECT_EQ(res.status, 0) << res.err;
    if (!r.screen.empty()) {
      // The cmd= and <== lines are at dbg as well; leave them out of the comparison.
      std::string err = std::regex_replace(res.err, std::regex("[^\n]*(cmd=\\[|<== ret=)[^\n]*\n"), "");
      err = std::regex_replace(err, std::regex(":[0-9]+\\]"), ":N]");  // source lines of the helper
      EXPECT_EQ(err, r.screen);
    } else {
      EXPECT_TRUE(std::regex_search(res.err, std::regex("(^|\n)\\[main_[0-9a-f]{4}_[0-9]+\\] line err\n"))) << res.err;
    }
    std::string ring = std::regex_replace(ring_of(res), std::regex(":[0-9]+\\]"), ":N]");
    for (const std::string& s : r.ring_has) EXPECT_THAT(ring, HasSubstr(s));
    for (const std::string& s : r.ring_hasnt) EXPECT_THAT(ring, Not(HasSubstr(s)));
  }
}

TEST(LogHelper, LevelWord) {
  helper_dir h("[log]\nflags=no_colour\n");
  // level=verb processes verb lines and sets the header flags to time|tid|func again.
  run_result r = h.run({"level=verb", "ring"});
  EXPECT_EQ(r.status, 0);
  std::string ring = ring_of(r);
  EXPECT_TRUE(std::regex_search(ring, std::regex("[0-9:]{8} \\[[0-9]+\\] main\\(\\): line verb\n"))) << ring;
  // An unknown name prints its error and the level stays dbg.
  r = h.run({"level=loud", "ring"});
  EXPECT_THAT(r.err, HasSubstr("error: invalid level [loud]\n"));
  ring = ring_of(r);
  EXPECT_THAT(ring, HasSubstr("line dbg"));
  EXPECT_THAT(ring, Not(HasSubstr("line verb")));
}

TEST(LogHelper, Diagnostics) {
  helper_dir h("[log]\nlevel=info\nflags=func\n");
  run_result r = h.run({}, {"ZQ_LOG_DBG=1"});
  EXPECT_THAT(r.err, HasSubstr("conf=[" + h.dir.file("zqdd.ini") + "]\n"));
  EXPECT_THAT(r.err, HasSubstr("log.level=info\n"));
  EXPECT_THAT(r.err, HasSubstr("log_flags_2_int=func 0x24\n"));
  r = h.run({});
  EXPECT_THAT(r.err, Not(HasSubstr("conf=[")));
}

TEST(LogHelper, Endings) {
  helper_dir h("[log]\nflags=no_colour\n");
  struct row {
    const char* word;
    int status;
    std::vector<std::string> err_has;
  };
  const row rows[] = {
      {"crit", 1, {"line err\ndd_open error\n"}},
      // The recent lines include those below the screen level.
      {"segv", 254, {"line info\n", "line dbg\n", "signo=11 [SIGSEGV]\n", "app_ver=1.7.7.0\n"}},
      {"term", 253, {}},
      {"usr1", 0, {"status report\n"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.word);
    run_result res = h.run({r.word});
    EXPECT_EQ(res.status, r.status) << res.err;
    for (const std::string& s : r.err_has) EXPECT_THAT(res.err, HasSubstr(s));
  }
  // The stop line is a warning: on the screen when the screen level allows it.
  run_result res = h.run({"term"}, {"ZQ_SH_DBG=1"});
  EXPECT_EQ(res.status, 253);
  EXPECT_THAT(res.err, HasSubstr("signo=15 [SIGTERM] now exit!!\n"));
}
