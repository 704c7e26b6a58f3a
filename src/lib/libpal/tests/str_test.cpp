// Size texts, glob patterns, trimming and bounded copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>
#include <string>

#include "libpal/string/str.h"

namespace {

TEST(StrSize, SuffixTable) {
  struct row {
    std::string in;
    uint64_t want;
  } rows[] = {
      {"512", 512},
      {"1.5M", 1572864},
      {"1kk", 1048576},
      {"1b", 512},
      {"2w", 4},
      {"7c", 7},
      {"1kB", 1000},
      {"1KD", 1000},
      {"1kb", 1000},
      {"1k", 1024},
      {"1K", 1024},
      {"3MB", 3000000},
      {"1md", 1000000},
      {"1M", 1048576},
      {"1GB", 1000000000ULL},
      {"1G", 1073741824ULL},
      {"2TB", 2000000000000ULL},
      {"1T", 1099511627776ULL},
      {"1PB", 1000000000000000ULL},
      {"1P", 1125899906842624ULL},
      {"1bk", 512 * 1024},
      {"2.9c", 2},
      {"1e3", 1000},
      {"0x10", 16},
      {"", 0},
      {" 1", 0},
      {"\t1", 0},
      {"+1", 0},
      {"-1", 0},
      {"k", 0},
      {"kB", 0},
      {"1kkk", 0},
      {"1x", 0},
      {"1TD", 0},
      {"1.5.2", 0},
      {"1 k", 0},
      {"99999999P", 0},
      {std::string(257, '1'), 0},
      {"0", 0},
  };
  for (const row& r : rows) EXPECT_EQ(str_size_parse(r.in.c_str()), r.want) << "[" << r.in << "]";
  EXPECT_EQ(str_size_parse(nullptr), 0u);
  EXPECT_EQ(str_size_parse(std::string(255, '0').append("1").c_str()), 1u) << "256 characters are allowed";
}

TEST(StrGlob, MatchTable) {
  struct row {
    const char* pat;
    const char* name;
    bool nocase;
    bool want;
  } rows[] = {
      {"*.ini", "/opt/zq/zqdd.ini", false, true},
      {"*.ini", "ZQDD.INI", false, false},
      {"*.ini", "ZQDD.INI", true, true},
      {"*.ini", "zqdd.ini.bak", false, false},
      {"session/*", "session/lab", false, true},
      {"session/*", "Session/lab", false, false},
      {"a?c", "abc", false, true},
      {"a?c", "ac", false, false},
      {"[a-c]x", "bx", false, true},
      {"[!a-c]x", "bx", false, false},
      {"[^a-c]x", "dx", false, true},
      {"[A-C]x", "bx", true, true},
      {"[ab", "[ab", false, true},
      {"*", "", false, true},
      {"", "", false, true},
      {"", "a", false, false},
      {"**a**b", "xxaxxb", false, true},
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},
      {"*.e01", "disk.E01", true, true},
  };
  for (const row& r : rows) EXPECT_EQ(str_glob_match(r.pat, r.name, r.nocase), r.want) << r.pat << " ~ " << r.name;
  EXPECT_TRUE(str_glob_match_list("*.ini|*.zqi|*.inf|*.cfg|*.dat", "|", "a.CFG", true));
  EXPECT_FALSE(str_glob_match_list("*.ini|*.zqi|*.inf|*.cfg|*.dat", "|", "zqdd.conf", true));
  EXPECT_TRUE(str_glob_match_list("*.000;*.001;*.vmdk", ";", "/img/x.001", false));
  EXPECT_FALSE(str_glob_match_list("*.000;;*.001", ";", "x.002", false));
  EXPECT_FALSE(str_glob_match(nullptr, "a", false));
}

TEST(StrBasic, CopyAndTrim) {
  char b[6];
  EXPECT_EQ(str_copy(b, sizeof b, "abc"), 0);
  EXPECT_STREQ(b, "abc");
  EXPECT_EQ(str_copy(b, sizeof b, "abcdefgh"), -1);
  EXPECT_STREQ(b, "abcde");
  EXPECT_EQ(str_copy(b, sizeof b, nullptr), 0);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(str_copy(b, 0, "x"), -1);
  struct row {
    const char* in;
    const char* want;
  } rows[] = {{"  a b \t\n", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}};
  for (const row& r : rows) {
    char t[32];
    strcpy(t, r.in);
    EXPECT_STREQ(str_trim(t), r.want) << "[" << r.in << "]";
  }
}

}  // namespace

namespace {

TEST(StrPath, NormalizeTable) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const char* home_env = getenv("HOME");
  std::string saved_home = home_env ? home_env : "";
  setenv("HOME", "/home/zq", 1);
  struct row {
    const char* in;
    std::string want;
  } rows[] = {
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../../..", "/"},
      {"/../x", "/x"},
      {"/", "/"},
      {"~", "/home/zq"},
      {"~/logs/../z.log", "/home/zq/z.log"},
      {"~x/y", std::string(cwd) + "/~x/y"},
      {"rel/./f", std::string(cwd) + "/rel/f"},
  };
  for (const row& r : rows) {
    char out[4096];
    EXPECT_EQ(str_path_normalize(r.in, out, sizeof out), 0) << r.in;
    EXPECT_EQ(std::string(out), r.want) << r.in;
  }
  char tiny[4];
  EXPECT_EQ(str_path_normalize("/abcdef", tiny, sizeof tiny), -1);
  EXPECT_EQ(str_path_normalize("", tiny, sizeof tiny), -1);
  unsetenv("HOME");
  EXPECT_EQ(str_path_normalize("~/x", tiny, sizeof tiny), -1);
  if (home_env) setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
