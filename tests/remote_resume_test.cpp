// Interrupted copies to zqsd: a relay in the test slows the stream so that kill -9 lands in the
// middle of a copy at a seeded point; the daemon restarted within zqdd's retry wait lets the run
// finish, and conv=resume finishes a run whose daemon or whose zqdd was killed. Each ends equal
// to the source.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "relay_util.h"
#include "zqsd_fixture.h"

namespace {

using clk = std::chrono::steady_clock;
using e2e::relay;

// Starts zqdd with the words; its pid.
pid_t start_zqdd(const std::string& dir, const std::string& words) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string cmd = std::string("exec '") + ZQDD_BIN + "' " + words + " >'" + dir + "/zqdd.out' 2>'" + dir + "/zqdd.err'";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    _exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid, int secs) {
  int st = 0;
  auto end = clk::now() + std::chrono::seconds(secs);
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (clk::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Waits until the remote file holds at least `bytes` bytes.
bool wait_size(const std::string& path, long bytes, int secs) {
  auto end = clk::now() + std::chrono::seconds(secs);
  struct stat st{};
  while (clk::now() < end) {
    if (stat(path.c_str(), &st) == 0 && st.st_size >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

constexpr size_t kSize = 6u << 20;
constexpr long kRate = 4L << 20;  // about 1.5 s for the whole copy

TEST(RemoteResumeE2E, DaemonKilledAndRestartedWithinTheRetryWait) {
  const uint32_t seed = 1231;
  std::mt19937 g(seed);
  SCOPED_TRACE(seed);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    e2e::zqsd_server s;
    ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
    relay r(s.port, kRate);
    e2e::tmp_dir t;
    const std::string src = t.file("src"), dst = s.root + "/dst";
    e2e::spit(src, e2e::seeded(kSize, 90 + (uint32_t)round));
    pid_t z = start_zqdd(t.path, "if='" + src + "' 'of=" + r.url("/dst") + "' bs=256k retry_open=5 retry_delay_seconds=2");
    const long at = (long)(kSize / 8 + g() % (kSize / 2));
    ASSERT_TRUE(wait_size(dst, at, 20));
    const int port = s.port;
    s.stop(SIGKILL);
    ASSERT_TRUE(s.start({"level=warn"}, port)) << s.ready;  // at once, within the retry wait
    EXPECT_EQ(0, wait_exit(z, 60)) << e2e::slurp(t.file("zqdd.err")) << s.log_text();
    EXPECT_TRUE(e2e::slurp(src) == e2e::slurp(dst)) << "killed at about " << at;
  }
}

TEST(RemoteResumeE2E, ResumeAfterKillingTheDaemonOrZqdd) {
  const uint32_t seed = 777;
  std::mt19937 g(seed);
  SCOPED_TRACE(seed);
  for (int victim = 0; victim < 2; victim++) {  // 0: the daemon, 1: zqdd
    SCOPED_TRACE(victim ? "zqdd killed" : "daemon killed");
    e2e::zqsd_server s;
    ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
    relay r(s.port, kRate);
    e2e::tmp_dir t;
    const std::string src = t.file("src"), dst = s.root + "/dst";
    e2e::spit(src, e2e::seeded(kSize, 120 + (uint32_t)victim));
    pid_t z = start_zqdd(t.path, "if='" + src + "' 'of=" + r.url("/dst") + "' bs=256k");
    const long at = (long)(kSize / 8 + g() % (kSize / 2));
    ASSERT_TRUE(wait_size(dst, at, 20));
    const int port = s.port;
    if (victim == 0) {
      s.stop(SIGKILL);
      // zqdd would wait and retry for minutes by default: this run is given up.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(z, SIGKILL);
      wait_exit(z, 10);
      ASSERT_TRUE(s.start({"level=warn"}, port)) << s.ready;
    } else {
      kill(z, SIGKILL);
      wait_exit(z, 10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the daemon ends its last write
    const std::string part = e2e::slurp(dst);
    EXPECT_LT(part.size(), kSize);  // interrupted for real
    // What is there is the source's beginning: a sound point to go on from.
    EXPECT_TRUE(e2e::slurp(src).compare(0, part.size(), part) == 0);
    auto t0 = clk::now();
    e2e::run_result res = e2e::run_sh(t.path, std::string("'") + ZQDD_BIN + "' if='" + src + "' 'of=" +
                                                  s.url("/dst") + "' bs=256k conv=resume");
    EXPECT_EQ(0, res.status) << res.err;
    EXPECT_LT(std::chrono::duration<double>(clk::now() - t0).count(), 10.0);
    EXPECT_TRUE(e2e::slurp(src) == e2e::slurp(dst));
  }
}

}  // namespace
