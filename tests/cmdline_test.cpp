// End-to-end tests of the zqdd command line: -v, usage errors, bad list words, size words and
// the offsets they give, as seen by running the built program.
#include <gtest/gtest.h>

#include "e2e_util.h"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using scratch_dir = e2e::tmp_dir;
using e2e::has;
inline std::string read_all(const std::string& p) { return e2e::slurp(p); }
inline void write_all(const std::string& p, const std::string& d) { e2e::spit(p, d); }
inline std::string random_bytes(size_t n, uint32_t seed) { return e2e::seeded(n, seed); }

struct run_result {
  int status = -1;
  std::string out, err;
};

// Runs zqdd with the words (each passed as one argument, no shell quoting issues), standard
// input from /dev/null, the streams captured in files of the scratch folder.
run_result zqdd(const scratch_dir& d, const std::vector<std::string>& words) {
  run_result r;
  std::string out = d.file(".out"), err = d.file(".err");
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "r", stdin);
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    std::vector<char*> argv;
    argv.push_back((char*)ZQDD_BIN);
    for (const std::string& w : words) argv.push_back((char*)w.c_str());
    argv.push_back(nullptr);
    execv(ZQDD_BIN, argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_all(out);
  r.err = read_all(err);
  return r;
}

const char* const k_banner = "zqdd v1.7.7.0 (2025-11-27) [little] - convert and copy a file [staic]\n";
const char* const k_usage_end = "\n\n\nmay be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";

// The usage text is on standard error, whole: banner first, both bounds filled in, the suffix
// line last.
void expect_usage(const run_result& r) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  size_t at = r.err.find(k_banner);
  ASSERT_NE(at, std::string::npos) << r.err;
  std::string usage = r.err.substr(at);
  EXPECT_TRUE(has(usage, "\n\tbs_count=[1-4096] The number of hash blocks is cal each time\n"));
  EXPECT_TRUE(has(usage, "\n\tdiff_max_count=[1-8192] Record the maximum number of different positions\n"));
  EXPECT_TRUE(has(usage, "\nusage: zqdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"));
  ASSERT_GE(usage.size(), strlen(k_usage_end));
  EXPECT_EQ(usage.substr(usage.size() - strlen(k_usage_end)), k_usage_end);
}

TEST(CmdlineE2E, VersionWord) {
  scratch_dir d;
  run_result r = zqdd(d, {"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.7.7.0\n");
  EXPECT_FALSE(has(r.err, "usage:"));
}

TEST(CmdlineE2E, UsageErrors) {
  scratch_dir d;
  const std::vector<std::string> cases[] = {
      {"-v", "x=1"},       {"bogus=1"},        {"noequals"},    {"BS=1"},
      {"cool_down=10"},    {"diff_mode=auto"}, {"hash_mode=MD5"}, {"retry=3"},
      {"bs=1k", "--", "if"},
  };
  for (const std::vector<std::string>& words : cases) {
    SCOPED_TRACE(words.back());
    expect_usage(zqdd(d, words));
  }
}

TEST(CmdlineE2E, InvalidListWordIsACriticalError) {
  scratch_dir d;
  const struct {
    const char* word;
    const char* line;
  } rows[] = {
      {"conv=notrunc,", "error: invalid arg [] in [conv]"},
      {"conv=nosuch", "error: invalid arg [nosuch] in [conv]"},
      {"iflag=direct,bogus", "error: invalid arg [bogus] in [iflag]"},
      {"status=noxfer,", "error: invalid arg [] in [status]"},
  };
  for (const auto& row : rows) {
    run_result r = zqdd(d, {row.word});
    EXPECT_EQ(r.status, 1) << row.word;
    EXPECT_TRUE(has(r.err, row.line)) << r.err;
    EXPECT_FALSE(has(r.err, "usage:")) << row.word;
  }
}

// Block sizes of 0 make the engine refuse the job; sizes that do not parse or do not fit are
// refused with the word named.
TEST(CmdlineE2E, BlockSizesOutOfRangeAreRefused) {
  scratch_dir d;
  write_all(d.file("in"), "data");
  const struct {
    std::vector<std::string> words;
    const char* line;
  } rows[] = {
      {{"bs=0"}, "ibs=0 error range: [1-2147483647]"},
      {{"obs=0"}, "ibs=0 error range: [1-2147483647]"},
      {{"bs=4G"}, "error: value out of range [4G] in [bs]"},
      {{"bs=10x"}, "error: invalid number [10x] in [bs]"},
      {{"bs=1KiB"}, "error: invalid number [1KiB] in [bs]"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> w = row.words;
    w.push_back("if=" + d.file("in"));
    w.push_back("of=" + d.file("out"));
    run_result r = zqdd(d, w);
    EXPECT_EQ(r.status, 1) << row.words[0];
    EXPECT_TRUE(has(r.err, row.line)) << row.words[0] << ": " << r.err;
  }
}

// Byte and block offsets, counts and suffixes, checked against the bytes that land in the output.
TEST(CmdlineE2E, OffsetsAndCountsMoveTheRightBytes) {
  scratch_dir d;
  const std::string in = random_bytes(10000, 7);
  write_all(d.file("in"), in);
  const struct {
    std::vector<std::string> words;
    std::string want;
  } rows[] = {
      {{"bs=512"}, in},
      {{"bs=1k", "count=2"}, in.substr(0, 2048)},
      {{"bs=0.5k", "count=1.5w"}, in.substr(0, 1536)},  // 1.5w = 3 blocks
      {{"bs=1b", "skip=2", "count=3"}, in.substr(1024, 1536)},
      {{"bs=512", "seek=1", "count=1"}, std::string(512, '\0') + in.substr(0, 512)},
      {{"offset=8"}, std::string(8, '\0') + in.substr(8)},
      {{"bs=512", "offset=8", "conv=off_blocks"}, std::string(4096, '\0') + in.substr(4096)},
      {{"bs=1000", "iflag=skip_bytes", "skip=10", "count=1"}, in.substr(10, 1000)},
      {{"--", "bs=2k", "--"}, in},
  };
  for (const auto& row : rows) {
    std::string words;
    for (const std::string& w : row.words) words += w + " ";
    SCOPED_TRACE(words);
    unlink(d.file("out").c_str());
    std::vector<std::string> w = row.words;
    w.push_back("if=" + d.file("in"));
    w.push_back("of=" + d.file("out"));
    run_result r = zqdd(d, w);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = read_all(d.file("out"));
    EXPECT_EQ(out.size(), row.want.size());
    EXPECT_TRUE(out == row.want);
  }
}

// level= takes a log level name; an unknown one is reported and the job still runs.
TEST(CmdlineE2E, LevelWord) {
  scratch_dir d;
  write_all(d.file("in"), "0123456789");
  run_result bad = zqdd(d, {"level=bogus", "if=" + d.file("in"), "of=" + d.file("out")});
  EXPECT_EQ(bad.status, 0) << bad.err;
  EXPECT_TRUE(has(bad.err, "error: invalid level [bogus]")) << bad.err;
  EXPECT_EQ(read_all(d.file("out")), "0123456789");
  run_result good = zqdd(d, {"level=err", "if=" + d.file("in"), "of=" + d.file("out2")});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_FALSE(has(good.err, "invalid level")) << good.err;
}

// iflag=file reads a name that looks like an image as a plain file.
TEST(CmdlineE2E, IflagFileReadsAnImageNameAsAPlainFile) {
  scratch_dir d;
  const std::string in = random_bytes(3000, 11);
  write_all(d.file("plain.zqz"), in);
  run_result r = zqdd(d, {"iflag=file", "bs=1k", "if=" + d.file("plain.zqz"), "of=" + d.file("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_all(d.file("out")) == in);
  EXPECT_TRUE(has(r.err, "3000 bytes (2.9K) copied")) << r.err;
}

}  // namespace
