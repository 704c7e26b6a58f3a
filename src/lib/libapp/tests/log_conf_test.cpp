// Logger configuration from INI text and files (section "log" and "log_<name>").
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

#include "libapp/app.h"
#include "liblog/log2.h"
#include "liblog/log2_internal.h"
#include "liblog/testing/log_test_util.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The logger fields that the INI keys can change, gathered so that a row can state a complete
// expected outcome and not just the key it sets.
struct settings {
  int level;
  uint32_t flags;
  char mode;
  int file_size;
  std::string key;
};

// Reads the fields straight from the context, whose layout comes from the internal header.
settings read_settings(log2_ctx* c) {
  return {c->level.load(), c->flags.load(), c->file_mode, c->file_size, c->file_key};
}

// What a logger holds when the INI text changes nothing; rows whose value is refused expect
// exactly this. 2097152 is 2 MiB.
const settings kDefaults = {7, 0x27, 'w', 2097152, ""};

// Diagnostics are process-wide; each case starts with them off.
struct diag_off {
  diag_off() { log2_diag_enable(false); }
  // Switching off here as well covers a test left early by a failed ASSERT.
  ~diag_off() { log2_diag_enable(false); }
};

}  // namespace

// Makes a logger from each text and compares all settings, so a key that disturbs another one is
// caught too. A refused value leaves only its own key at the default: with level=bogus and
// flags=time the level stays 7 while the flags change.
TEST(LogConf, KeysOfTheLogSection) {
  struct row {
    const char* ini;
    settings expect;
    const char* err_has;      // expected on standard error (may be null)
    const char* err_hasnt;    // must not be on standard error (may be null)
  };
  // A flags list replaces the default instead of adding to it: "time" turns 0x27 into 0x22, where
  // 0x20 is the colour bit that no_colour clears. For file_size, 4k is 4096 and is taken, 1k is
  // 1024 and falls below the minimum of 2048, and "lots" parses to 0 and is refused the same way.
  const row rows[] = {
      {"[log]\nlevel=warn\nflags=func|no_colour\n", {4, 0x04, 'w', 2097152, ""}, nullptr, "error"},
      {"[log]\nlevel = verb ; comment\n", {8, 0x27, 'w', 2097152, ""}, nullptr, nullptr},
      {"[log]\nlevel=bogus\nflags=time\n", {7, 0x22, 'w', 2097152, ""}, "error: invalid level [bogus]\n", nullptr},
      {"[log]\nflags=time|bogus\n", {7, 0x22, 'w', 2097152, ""}, "Invalid tags: [bogus]\n", nullptr},
      {"[log]\nfile_mode=a\n", {7, 0x27, 'a', 2097152, ""}, nullptr, nullptr},
      {"[log]\nfile_mode=x\n", kDefaults, "log.file_mode=[x] is not w or a", nullptr},
      {"[log]\nfile_size=4k\n", {7, 0x27, 'w', 4096, ""}, nullptr, nullptr},
      {"[log]\nfile_size=2048\n", {7, 0x27, 'w', 2048, ""}, nullptr, nullptr},
      {"[log]\nfile_size=1k\n", kDefaults, "log2_ioctl log.file_size=1024 (must>=2048 error)\n", nullptr},
      {"[log]\nfile_size=lots\n", kDefaults, "log2_ioctl log.file_size=0 (must>=2048 error)\n", nullptr},
      {"[log]\nkey=secret\n", {7, 0x27, 'w', 2097152, "secret"}, nullptr, nullptr},
      {"[log]\nlevel=\nflags=\n", kDefaults, nullptr, nullptr},  // empty values change nothing
      {"[Log]\nlevel=err\n", kDefaults, nullptr, nullptr},       // section names keep their case
      {"[other]\nlevel=err\n", kDefaults, nullptr, nullptr},
      {"[log]\nLevel=err\n", kDefaults, nullptr, nullptr},
      // Outputs that cannot be opened say so on standard error; the rest goes on.
      {"[log]\nfile=/nonexistent_zq_dir/zqdd.log\n", kDefaults, "log file [/nonexistent_zq_dir/zqdd.log] cannot be opened", nullptr},
      {"[log]\nsyslog=not a url\n", kDefaults, "syslog [not a url]: the address does not parse", nullptr},
      {"[log]\nbsvlog=udps://127.0.0.1\n", kDefaults, "\"udps\"", nullptr},
      {"[log]\nmax_num_file=three\n", kDefaults, "log.max_num_file=[three] is not a count", nullptr},
      {"not an ini line\n[log]\nlevel=info\n", {6, 0x27, 'w', 2097152, ""}, nullptr, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ini);
    diag_off d;
    // Capture starts before the logger is made, since refusals are printed while the settings are
    // being read.
    stderr_capture cap;
    log2_ctx* c = log2_init_imp(r.ini, "ini_str", nullptr);
    std::string err = cap.text();
    ASSERT_NE(c, nullptr);
    settings s = read_settings(c);
    EXPECT_EQ(s.level, r.expect.level);
    EXPECT_EQ(s.flags, r.expect.flags);
    EXPECT_EQ(s.mode, r.expect.mode);
    EXPECT_EQ(s.file_size, r.expect.file_size);
    EXPECT_EQ(s.key, r.expect.key);
    // Holds for every row: the ones that name a file or a syslog address fail to open it, and the
    // output must then stay off.
    EXPECT_EQ(c->file_on, false);
    EXPECT_EQ(c->syslog_on, false);
    if (r.err_has) {
      EXPECT_THAT(err, HasSubstr(r.err_has));
    }
    if (r.err_hasnt) {
      EXPECT_THAT(err, Not(HasSubstr(r.err_hasnt)));
    }
    log2_fini(c);
  }
}

// The name "net" selects section "log_net" (verb, 8), while a null and an empty name both read
// "log" (err, 3).
TEST(LogConf, NamedSection) {
  const char* ini = "[log]\nlevel=err\n[log_net]\nlevel=verb\n";
  log2_ctx* a = log2_init_imp(ini, "ini_str", "net");
  log2_ctx* b = log2_init_imp(ini, "ini_str", nullptr);
  log2_ctx* e = log2_init_imp(ini, "ini_str", "");
  EXPECT_EQ(a->level.load(), 8);
  EXPECT_EQ(b->level.load(), 3);
  EXPECT_EQ(e->level.load(), 3);
  EXPECT_NE(a, b);
  log2_fini(a);
  log2_fini(b);
  log2_fini(e);
}

TEST(LogConf, DiagnosticsWithZqLogDbgOrDebugKey) {
  diag_off d;
  {
    // "debug=1" turns them on for the keys that follow.
    stderr_capture cap;
    // The level key is absent, yet "log.level=" is expected below with an empty value: ini_get
    // answers "" for a missing key, and the diagnostics show it. The line also proves that debug
    // takes effect before level is read.
    log2_ctx* c = log2_init_imp("[log]\ndebug=1\nfile_mode=x\nfile_size=8k\n", "ini_str", nullptr);
    std::string err = cap.text();
    EXPECT_THAT(err, HasSubstr("log.level=\n"));
    EXPECT_THAT(err, HasSubstr("log.file_mode=[x] is not w or a"));
    EXPECT_THAT(err, HasSubstr("log.file_size=8k\n"));
    EXPECT_THAT(err, HasSubstr("log2_ioctl log.file_size=8192\n"));
    EXPECT_EQ(c->file_mode, 'w');
    log2_fini(c);
  }
  // debug=1 left the process-wide switch on; it is cleared so that the next block shows the effect
  // of the environment alone.
  log2_diag_enable(false);
  {
    // An empty value is enough: it is the presence of the variable that counts.
    setenv("ZQ_LOG_DBG", "", 1);
    stderr_capture cap;
    log2_ctx* c = log2_init_imp("[log]\nflags=time|tid|func\n", "ini_str", nullptr);
    // Removed before any check runs, so later tests do not inherit it.
    unsetenv("ZQ_LOG_DBG");
    std::string err = cap.text();
    EXPECT_THAT(err, HasSubstr("conf=[[log]\nflags=time|tid|func\n]\n"));
    EXPECT_THAT(err, HasSubstr("log.flags=time|tid|func\n"));
    EXPECT_THAT(err, HasSubstr("log_flags_2_int=time|tid|func 0x27\n"));
    log2_fini(c);
  }
}

TEST(LogConf, SourcesAndKinds) {
  diag_off d;
  temp_dir dir;
  std::string path = dir.file("zqdd.ini");
  write_file(path, "; logger\n[log]\nlevel=noti\nflags=tid_name\n");
  log2_ctx* c = log2_init_imp(path.c_str(), "ini_file", nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->level.load(), 5);
  // 0xA0 is 0x80 for tid_name plus the colour bit 0x20; the default time, tid and func bits are
  // gone.
  EXPECT_EQ(c->flags.load(), 0xA0u);
  log2_fini(c);

  // A missing file or bad text keeps the defaults (the failure is a diagnostic only).
  log2_diag_enable(true);
  {
    stderr_capture cap;
    std::string missing = dir.file("none.ini");
    c = log2_init_imp(missing.c_str(), "ini_file", nullptr);
    std::string err = cap.text();
    // This text comes from ini_load. The path fails its regular-file test first, so the loader,
    // which would print its own "cannot open", is not called.
    EXPECT_THAT(err, HasSubstr("conf_load [" + missing + "] failed\n"));
    EXPECT_THAT(err, Not(HasSubstr("cannot open"))) << "a missing file is not an error";
    EXPECT_EQ(c->level.load(), 7);
    log2_fini(c);
  }
  {
    // An existing file that does not load.
    std::string bad = dir.file("bad.ini");
    // The overlong value makes the whole file fail to load, so even the valid level=err before it
    // is not applied and the level stays 7.
    write_file(bad, "[log]\nlevel=err\nflags=" + std::string(1100, 'y') + "\n");
    stderr_capture cap;
    c = log2_init_imp(bad.c_str(), "ini_file", nullptr);
    EXPECT_THAT(cap.text(), HasSubstr("conf_load [" + bad + "] failed\n"));
    EXPECT_EQ(c->level.load(), 7);
    EXPECT_EQ(c->flags.load(), 0x27u);
    log2_fini(c);
  }
  {
    stderr_capture cap;
    std::string longline = "[log]\nlevel=" + std::string(1100, 'x') + "\n";
    c = log2_init_imp(longline.c_str(), "ini_str", nullptr);
    EXPECT_THAT(cap.text(), HasSubstr("conf_load_str ["));
    EXPECT_EQ(c->level.load(), 7);
    log2_fini(c);
  }
  log2_diag_enable(false);
  // A null source only makes the logger.
  c = log2_init_imp(nullptr, "ini_file", nullptr);
  // The kind is valid, so a null source gets past the check in log2_init_imp and still yields a
  // logger.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->level.load(), 7);
  log2_fini(c);
  // An unknown kind says so and makes nothing.
  for (const char* kind : {"xml", "INI_STR", ""}) {
    stderr_capture cap;
    // Kinds are compared exactly: capitals do not match, and an empty kind is refused like any
    // unknown one.
    EXPECT_EQ(log2_init_imp("[log]\nlevel=err\n", kind, nullptr), nullptr);
    EXPECT_EQ(cap.text(), std::string("type [") + kind + "] error\n");
  }
}
