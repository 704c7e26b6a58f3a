// Environment reads and variable expansion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "libpal/env/env.h"
#include "liblog/log2_capture.h"

namespace {

// Checks the typed environment reads, the setter and the expansion of $NAME and ${NAME}. The
// fixture writes known variables into the process environment before each test and removes them
// afterwards, so the expected values rest on SetUp, and ZQT_NONE has to stay unset for the default
// and failure cases. The expansion table ties the return value, the text and the log output of one
// input together.
struct env_fixture : ::testing::Test {
  void SetUp() override {
    setenv("ZQT_A", "alpha", 1);
    setenv("ZQT_NUM", " 42 ", 1);
    setenv("ZQT_BAD", "4x", 1);
    setenv("ZQT_SIZE", "256k", 1);
    setenv("ZQT_EMPTY", "", 1);
    unsetenv("ZQT_NONE");
  }
  void TearDown() override {
    // ZQT_SET is missing from SetUp: TypedReads creates it through env_set.
    for (const char* n : {"ZQT_A", "ZQT_NUM", "ZQT_BAD", "ZQT_SIZE", "ZQT_EMPTY", "ZQT_SET"}) unsetenv(n);
  }
};

TEST_F(env_fixture, TypedReads) {
  EXPECT_STREQ(env_get("ZQT_A", "d"), "alpha");
  EXPECT_STREQ(env_get("ZQT_NONE", "d"), "d");
  EXPECT_EQ(env_get("ZQT_NONE", nullptr), nullptr);
  EXPECT_EQ(env_get_int("ZQT_NUM", 1), 42);
  // Trailing junk rejects the whole value: 4x gives the default 1, not 4.
  EXPECT_EQ(env_get_int("ZQT_BAD", 1), 1);
  EXPECT_EQ(env_get_int("ZQT_NONE", 1), 1);
  EXPECT_EQ(env_get_int("ZQT_EMPTY", 3), 3);
  EXPECT_EQ(env_get_size("ZQT_SIZE", 1), 262144u);
  EXPECT_EQ(env_get_size("ZQT_EMPTY", 9), 9u);
  EXPECT_EQ(env_get_size("ZQT_NONE", 9), 9u);
  EXPECT_EQ(env_set("ZQT_SET", "v"), 0);
  EXPECT_STREQ(env_get("ZQT_SET", ""), "v");
  EXPECT_EQ(env_set("", "v"), -1);
}

TEST_F(env_fixture, ExpandTable) {
  struct row {
    const char* in;
    const char* replace;
    int ret;
    const char* want;
    const char* log;
  } rows[] = {
      {"zqdd_${ZQT_A}.log", nullptr, 0, "zqdd_alpha.log", nullptr},
      {"$ZQT_A/x", nullptr, 0, "alpha/x", nullptr},
      {"a$ZQT_A-b:$ZQT_A=c\\d", nullptr, 0, "aalpha-b:alpha=c\\d", nullptr},
      {"$ZQT_A$ZQT_A", nullptr, 0, "alphaalpha", nullptr},
      {"cost $5-$", nullptr, 1, "cost ${5}-$", "var=[5] get_failed"},
      {"x_${ZQT_NONE}.log", nullptr, 1, "x_${ZQT_NONE}.log", "[x_${ZQT_NONE}.log] var=[ZQT_NONE] get_failed"},
      {"x_${ZQT_A", nullptr, 1, "x_${ZQT_A", "[x_${ZQT_A] syntax error"},
      {"zqdd_${ZQT_A}_$ZQT_NONE.log", "?*", 0, "zqdd_?*_?*", nullptr},
      {"zqdd_${proc_start_time}.log", "?*", 0, "zqdd_?*.log", nullptr},
      {"plain", nullptr, 0, "plain", nullptr},
  };
  for (const row& r : rows) {
    log2_capture cap;
    char out[128];
    // An unbraced name runs on through a dot, so $ZQT_NONE.log turns into a single ?*, while
    // ${proc_start_time}.log keeps its .log.
    EXPECT_EQ(str_expand_vars_imp(r.in, out, sizeof out, r.replace), r.ret) << r.in;
    EXPECT_STREQ(out, r.want) << r.in;
    if (r.log)
      EXPECT_TRUE(cap.has(r.log, LOG2_ERR)) << cap.text();
    else
      EXPECT_EQ(cap.text(), "") << r.in;
  }
  char small[4];
  // Four bytes hold three characters and the terminator, so alpha is cut to alp.
  EXPECT_EQ(str_expand_vars_imp("${ZQT_A}", small, sizeof small, nullptr), -1);
  EXPECT_STREQ(small, "alp");
}

}  // namespace
