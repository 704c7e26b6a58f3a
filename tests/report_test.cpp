// End-to-end tests of the progress line, the final report and the signals of a running zqdd:
// short and slow copies, status=none/noxfer, SIGUSR1 status reports and SIGTERM.
#include <gtest/gtest.h>

#include "e2e_util.h"
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using scratch_dir = e2e::tmp_dir;
using e2e::has;
inline std::string read_all(const std::string& p) { return e2e::slurp(p); }
inline void write_all(const std::string& p, const std::string& d) { e2e::spit(p, d); }
inline std::string random_bytes(size_t n, uint32_t seed) { return e2e::seeded(n, seed); }

size_t occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

struct run_result {
  int status = -1;
  std::string out, err;
  double seconds = 0;  // wall time of the run
};

// One zqdd process. With a feeder, standard input is a pipe that the feeder writes to (it gets
// the write end and the child's pid, and must return when done); otherwise /dev/null.
run_result zqdd(const scratch_dir& d, const std::vector<std::string>& words,
                const std::function<void(int fd, pid_t pid)>& feeder = nullptr,
                const std::vector<std::string>& env = {}) {
  run_result r;
  std::string out = d.file(".out"), err = d.file(".err");
  int p[2] = {-1, -1};
  if (feeder && pipe(p) != 0) return r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (feeder) {
      dup2(p[0], 0);
      close(p[0]);
      close(p[1]);
    } else {
      freopen("/dev/null", "r", stdin);
    }
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    for (const std::string& e : env) putenv((char*)e.c_str());
    std::vector<char*> argv;
    argv.push_back((char*)ZQDD_BIN);
    for (const std::string& w : words) argv.push_back((char*)w.c_str());
    argv.push_back(nullptr);
    execv(ZQDD_BIN, argv.data());
    _exit(127);
  }
  if (feeder) {
    close(p[0]);
    signal(SIGPIPE, SIG_IGN);
    feeder(p[1], pid);
    close(p[1]);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_all(out);
  r.err = read_all(err);
  return r;
}

// Writes data in pieces with a pause after each; at the given times (ms from the start) sends
// the signals. Stops early when the reader is gone.
std::function<void(int, pid_t)> slow_feed(const std::string& data, size_t piece, int pause_ms,
                                          std::vector<std::pair<int, int>> signals = {}) {
  return [=](int fd, pid_t pid) {
    auto t0 = std::chrono::steady_clock::now();
    size_t next_sig = 0;
    for (size_t off = 0; off < data.size(); off += piece) {
      size_t n = std::min(piece, data.size() - off);
      if (write(fd, data.data() + off, n) != (ssize_t)n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      int elapsed = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0).count();
      while (next_sig < signals.size() && elapsed >= signals[next_sig].first)
        kill(pid, signals[next_sig++].second);
    }
  };
}

// The bytes line of a copy: "N bytes (S) copied, [D], R".
const std::regex k_bytes_line(R"((\d+) bytes \(([0-9.]+[KMGTPEZY]?)\) copied, \[([^\]]+)\], ([0-9.]+(K|M|G)?B/S))");

std::string last_line(const std::string& s) {
  std::string t = s;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.find_last_of('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST(ReportE2E, ShortCopyHasNoProgressLineAndTheDdStyleReport) {
  scratch_dir d;
  const std::string in = random_bytes(1048576, 1);
  write_all(d.file("in"), in);
  run_result r = zqdd(d, {"bs=64k", "if=" + d.file("in"), "of=" + d.file("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_all(d.file("out")) == in);
  // A copy that took under a second (the usual case) printed no progress line and so no line
  // feed of one before the report.
  if (r.seconds < 1.0) {
    EXPECT_FALSE(has(r.err, "\r")) << r.err;
    EXPECT_FALSE(has(r.err, "\n\n16+0 records in")) << r.err;
  }
  EXPECT_TRUE(has(r.err, "16+0 records in\n16+0 records out\n")) << r.err;
  std::smatch m;
  std::string line = last_line(r.err);
  ASSERT_TRUE(std::regex_match(line, m, k_bytes_line)) << line;
  EXPECT_EQ(m[1], "1048576");
  EXPECT_EQ(m[2], "1.0M");
  EXPECT_TRUE(std::regex_match(m[3].str(), std::regex(R"([0-9]+\.[0-9]{3} seconds?)"))) << m[3];
}

TEST(ReportE2E, BadReadWithoutDamageShowsZeroAndIsNotColoured) {
  scratch_dir d;
  write_all(d.file("in"), random_bytes(5000, 2));
  run_result r = zqdd(d, {"bs=1k", "conv=bad_read", "if=" + d.file("in"), "of=" + d.file("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "5000 bytes (4.9K) copied, bad_bytes: 0 (0), [")) << r.err;
  EXPECT_FALSE(has(r.err, "\033[01;31m")) << r.err;
}

TEST(ReportE2E, StatusNoneAndNoxfer) {
  scratch_dir d;
  const std::string in = random_bytes(6 * 65536, 3);
  // status=none: no progress and no report, even for a copy that runs for seconds.
  run_result none = zqdd(d, {"bs=64k", "status=none", "of=" + d.file("out1")}, slow_feed(in, 65536, 400));
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(read_all(d.file("out1")) == in);
  EXPECT_FALSE(has(none.err, "\r"));
  EXPECT_FALSE(has(none.err, "records in"));
  EXPECT_FALSE(has(none.err, " copied, "));
  // status=noxfer: the report, no progress line.
  run_result noxfer = zqdd(d, {"bs=64k", "status=noxfer", "of=" + d.file("out2")}, slow_feed(in, 65536, 400));
  ASSERT_EQ(noxfer.status, 0) << noxfer.err;
  EXPECT_FALSE(has(noxfer.err, "\r"));
  EXPECT_TRUE(has(noxfer.err, "records in\n"));
  EXPECT_TRUE(std::regex_match(last_line(noxfer.err), k_bytes_line)) << noxfer.err;
}

// A copy fed slowly through a pipe: a progress line about once a second, rewritten in place,
// with time left and percentage because count= gives the total; then the report on a new line.
TEST(ReportE2E, SlowPipeShowsProgressWithPercentage) {
  scratch_dir d;
  const std::string in = random_bytes(12 * 65536, 4);
  run_result r = zqdd(d, {"bs=64k", "count=12", "of=" + d.file("out")}, slow_feed(in, 65536, 300));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_all(d.file("out")) == in);
  size_t lines = occurrences(r.err, "\r");
  EXPECT_GE(lines, 2u) << r.err;
  EXPECT_LE((double)lines, r.seconds + 1) << r.err;  // at most one line a second
  std::regex progress(R"(\r(\d+) bytes \([0-9.]+[KMG]?\), [0-9.]+(K|M|G)?B/S, [0-9a-z. ]+, (\d+)% *)");
  size_t at = r.err.find('\r');
  int last_pct = -1;
  while (at != std::string::npos) {
    size_t end = r.err.find_first_of("\r\n", at + 1);
    std::string line = r.err.substr(at, end - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, progress)) << "[" << line << "]";
    int pct = std::stoi(m[3]);
    EXPECT_GE(pct, last_pct);
    EXPECT_LE(pct, 100);
    last_pct = pct;
    at = r.err.find('\r', at + 1);
  }
  // The report begins on its own line after the last progress line.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(" *\n12\\+0 records in\n12\\+0 records out\n"))) << r.err;
}

// SIGUSR1: a status report, and the copy goes on to the end with the right data. With
// status=md5 the final digest still covers every byte.
TEST(ReportE2E, StatusSignalReportsAndTheCopyCompletes) {
  scratch_dir d;
  const std::string in = random_bytes(10 * 65536, 5);
  write_all(d.file("in"), in);
  run_result r = zqdd(d, {"bs=64k", "status=md5", "of=" + d.file("out")},
                      slow_feed(in, 65536, 250, {{1000, SIGUSR1}, {1600, SIGUSR1}}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_all(d.file("out")) == in);
  EXPECT_EQ(occurrences(r.err, "records in\n"), 3u) << r.err;
  EXPECT_EQ(occurrences(r.err, " copied, ["), 3u) << r.err;
  EXPECT_TRUE(has(r.err, "10+0 records in\n10+0 records out\n655360 bytes (640.0K) copied, ")) << r.err;

  {
    std::string cmd = "md5sum '" + d.file("in") + "' > '" + d.file("md5") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string want = read_all(d.file("md5")).substr(0, 32);
  EXPECT_EQ(occurrences(r.out, "MD5: "), 1u) << r.out;
  EXPECT_EQ(r.out, "\033[07;37mMD5: " + want + "\n\033[0m");
}

// status=md5 and status=sha1: the digests of the data written, checked against the peer tools,
// on standard output in reverse video, MD5 first.
TEST(ReportE2E, DigestsOfTheCopy) {
  scratch_dir d;
  write_all(d.file("in"), random_bytes(300000, 9));
  std::string cmd = "md5sum '" + d.file("in") + "' > '" + d.file("sums") + "' && sha1sum '" +
                    d.file("in") + "' >> '" + d.file("sums") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::istringstream sums(read_all(d.file("sums")));
  std::string md5, sha1, name;
  sums >> md5 >> name >> sha1 >> name;
  const struct {
    const char* status;
    std::string want;
  } rows[] = {
      {"status=md5", "\033[07;37mMD5: " + md5 + "\n\033[0m"},
      {"status=sha1", "\033[07;37mSHA1: " + sha1 + "\n\033[0m"},
      {"status=sha1,md5", "\033[07;37mMD5: " + md5 + "\n\033[0m\033[07;37mSHA1: " + sha1 + "\n\033[0m"},
  };
  for (const auto& row : rows) {
    run_result r = zqdd(d, {"bs=4k", row.status, "if=" + d.file("in"), "of=" + d.file("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.want) << row.status;
    EXPECT_TRUE(has(r.err, "300000 bytes (293.0K) copied, [")) << r.err;
  }
  // A copy to standard output keeps it for the data: the digest lines go to standard error.
  for (const char* of : {"", "of=/dev/stdout"}) {
    SCOPED_TRACE(of);
    std::vector<std::string> words = {"bs=4k", "status=md5,sha1", "if=" + d.file("in")};
    if (*of) words.push_back(of);
    run_result r = zqdd(d, words);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == read_all(d.file("in"))) << "standard output is not the copy";
    EXPECT_TRUE(has(r.err, rows[2].want)) << r.err;
  }
  // Only a copy writes data: the other modes print no status= digest (it would be that of
  // nothing, shown as if it were the data's).
  write_all(d.file("wipe"), random_bytes(5000, 2));
  const struct {
    std::vector<std::string> words;
    const char* absent;
  } others[] = {
      {{"hash_mode=sha1", "status=md5", "if=" + d.file("in")}, "MD5: "},
      {{"clear_mode=00", "status=sha1", "of=" + d.file("wipe")}, "SHA1: "},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.words[0]);
    run_result r = zqdd(d, o.words);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out + r.err, o.absent)) << r.out;
  }
}

// SIGINT, SIGQUIT and SIGTERM: the job stops at a block boundary with exit status 8; what the
// report says was written is in the output, and it is the start of the input.
TEST(ReportE2E, StopSignalsEndWithStatus8AndAConsistentOutput) {
  scratch_dir d;
  const std::string in = random_bytes(20 * 65536, 6);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    unlink(d.file("out").c_str());
    run_result r = zqdd(d, {"bs=64k", "of=" + d.file("out")}, slow_feed(in, 65536, 200, {{1200, sig}}));
    EXPECT_EQ(r.status, 8) << r.err;
    std::smatch m;
    std::string line = last_line(r.err);
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"((\d+) bytes \()"))) << r.err;
    size_t reported = std::stoull(m[1]);
    std::string out = read_all(d.file("out"));
    EXPECT_GT(reported, 0u);
    EXPECT_LT(reported, in.size());
    EXPECT_EQ(out.size(), reported);
    EXPECT_TRUE(out == in.substr(0, out.size()));
  }
}

// A job that fails before it moved a byte prints no report.
TEST(ReportE2E, FailureBeforeAnyByteHasNoReport) {
  scratch_dir d;
  run_result r = zqdd(d, {"if=" + d.file("missing"), "of=" + d.file("out")});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(has(r.err, "records in")) << r.err;
  EXPECT_FALSE(has(r.err, " copied, ")) << r.err;
}

// A damaged sector filled by conv=bad_read colours the report line and counts its bytes.
TEST(ReportE2E, BadBytesColourTheReportLine) {
#ifndef ZQ_FAULT_SHIM
  GTEST_SKIP() << "fault shim not built";
#else
  scratch_dir d;
  const std::string in = random_bytes(65536 * 2, 8);
  write_all(d.file("in"), in);
  run_result r = zqdd(d, {"bs=64k", "conv=bad_read", "bad_skip_sectors=1", "if=" + d.file("in"), "of=" + d.file("out")},
                      nullptr,
                      {std::string("LD_PRELOAD=") + ZQ_FAULT_SHIM, "ZQ_FAULT_FILE=" + d.file("in"),
                       "ZQ_FAULT_RANGES=5120+512", "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "\033[01;31m131072 bytes (128.0K) copied, bad_bytes: 512 (512), [")) << r.err;
#endif
}

}  // namespace
