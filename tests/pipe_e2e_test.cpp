// The copy that reads ahead and digests beside the write, through the built program: digests
// equal the peer tools' for files and streams around the ring's and the blocks' boundaries; a
// slow copy that takes status reports and then a stop leaves a prefix whose digest is the
// prefix's, and a resume completes it; the memory the copy takes does not grow with the input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "e2e_util.h"

namespace {

using e2e::has;

// Single-quoted for the shell.
std::string q(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

std::string peer(const std::string& tool, const std::string& file, const std::string& dir) {
  e2e::run_result r = e2e::run_sh(dir, tool + " " + q(file));
  return r.out.substr(0, r.out.find(' '));
}

// "LABEL: <hex>" of a report.
std::string reported(const std::string& text, const std::string& label) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(label + ": ([0-9a-f]+)"))) return m[1];
  return "";
}

// Blocks of 64 KiB: the ring has 32 of them.
TEST(PipeE2E, DigestsOfFilesAndStreamsEqualThePeerTools) {
  e2e::tmp_dir d;
  const size_t bs = 65536;
  const size_t sizes[] = {1, bs - 1, 32 * bs - 1, 32 * bs, 32 * bs + 1, 65 * bs + 3};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string in = d.file("in"), out = d.file("out");
    e2e::spit(in, e2e::seeded(n, (uint32_t)n));
    const std::string md5 = peer("md5sum", in, d.path), sha1 = peer("sha1sum", in, d.path),
                      sha256 = peer("sha256sum", in, d.path), sha512 = peer("sha512sum", in, d.path);
    for (bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "stream" : "file");
      unlink(out.c_str());
      std::string words = " of=" + q(out) + " bs=64k status=md5 hash_mode=sha1,sha256,sha512";
      e2e::run_result r = stream ? e2e::run_sh(d.path, "cat " + q(in) + " | " + q(ZQDD_BIN) + words)
                                 : e2e::run_sh(d.path, q(ZQDD_BIN) + " if=" + q(in) + words);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(e2e::slurp(out), e2e::slurp(in));
      EXPECT_EQ(reported(r.out, "MD5"), md5) << r.out;
      EXPECT_EQ(reported(r.out, "SHA1"), sha1) << r.out;
      EXPECT_EQ(reported(r.out, "SHA256"), sha256) << r.out;
      EXPECT_EQ(reported(r.out, "SHA512"), sha512) << r.out;
    }
  }
}

pid_t spawn(const std::vector<std::string>& env, const std::vector<std::string>& args, const std::string& out,
            const std::string& err) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
  if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
  std::vector<char*> argv{const_cast<char*>(ZQDD_BIN)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(ZQDD_BIN, argv.data());
  _exit(127);
}

// Exit status, or -1 when the process did not end within ms (it is killed then).
int wait_for(pid_t pid, int ms, rusage* ru = nullptr) {
  int st = 0;
  for (int waited = 0; waited < ms; waited += 20) {
    pid_t r = ru ? wait4(pid, &st, WNOHANG, ru) : waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -1;
}

#ifdef ZQ_FAULT_SHIM
// A source read at 8 MB/s: status reports while the copy runs, then a stop. The output holds
// exactly the bytes the report counts, as a prefix of the input, and the stopped job's MD5 is
// that prefix's; a resume completes the copy with the whole input's MD5.
TEST(PipeE2E, ReportsAndAStopInTheMiddleKeepDigestAndOutputTrue) {
  e2e::tmp_dir d;
  const std::string in = d.file("in"), out = d.file("out"), prefix = d.file("prefix");
  const std::string data = e2e::seeded(24 << 20, 77);
  e2e::spit(in, data);
  pid_t pid = spawn({"LD_PRELOAD=" ZQ_FAULT_SHIM, "ZQ_FAULT_FILE=" + in, "ZQ_FAULT_RATE=8000000",
                     "ASAN_OPTIONS=verify_asan_link_order=0"},
                    {"if=" + in, "of=" + out, "bs=64k", "status=md5"}, d.file("o"), d.file("e"));
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (int i = 0; i < 3; i++) {
    kill(pid, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  kill(pid, SIGTERM);
  ASSERT_EQ(wait_for(pid, 20000), 8) << e2e::slurp(d.file("e"));
  const std::string err = e2e::slurp(d.file("e")), rep = e2e::slurp(d.file("o"));
  // Three status reports and the final one.
  size_t reports = 0;
  for (size_t p = err.find("records out"); p != std::string::npos; p = err.find("records out", p + 1)) reports++;
  EXPECT_EQ(reports, 4u) << err;
  std::smatch m;
  std::string last = err.substr(err.rfind("records out"));
  ASSERT_TRUE(std::regex_search(last, m, std::regex("\n([0-9]+) bytes \\("))) << err;
  const size_t done = std::stoull(m[1]);
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, data.size());
  EXPECT_EQ(e2e::slurp(out), data.substr(0, done));
  e2e::spit(prefix, data.substr(0, done));
  EXPECT_EQ(reported(rep, "MD5"), peer("md5sum", prefix, d.path)) << rep;

  e2e::run_result r =
      e2e::run_sh(d.path, q(ZQDD_BIN) + " if=" + q(in) + " of=" + q(out) + " bs=64k conv=resume status=md5");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::slurp(out), data);
  EXPECT_EQ(reported(r.out, "MD5"), peer("md5sum", in, d.path)) << r.out;
}
#endif

// Peak memory of a copy of 4 GiB (a sparse file onto /dev/null, with a digest beside it) is that
// of a copy of 256 MiB: the ring is a few blocks whatever the input's size.
TEST(PipeE2E, PeakMemoryDoesNotGrowWithTheInput) {
  e2e::tmp_dir d;
  long peak[2] = {0, 0};
  const long long sizes[2] = {256LL << 20, 4LL << 30};
  for (int i = 0; i < 2; i++) {
    const std::string in = d.file("sparse" + std::to_string(i));
    ASSERT_EQ(truncate((e2e::spit(in, ""), in).c_str(), sizes[i]), 0);
    pid_t pid = spawn({}, {"if=" + in, "of=/dev/null", "hash_mode=xxh3"}, d.file("o"), d.file("e"));
    ASSERT_GT(pid, 0);
    rusage ru{};
    ASSERT_EQ(wait_for(pid, 120000, &ru), 0) << e2e::slurp(d.file("e"));
    EXPECT_TRUE(has(e2e::slurp(d.file("e")), std::to_string(sizes[i]) + " bytes")) << e2e::slurp(d.file("e"));
    peak[i] = ru.ru_maxrss;  // KiB
  }
  EXPECT_GT(peak[0], 0);
  EXPECT_LT(std::labs(peak[1] - peak[0]), 4096) << peak[0] << " KiB / " << peak[1] << " KiB";
}

}  // namespace
