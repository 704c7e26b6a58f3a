// A storm of status signals during a status=md5 copy: the reports are printed by the signal
// thread, never inside a handler, so the copy neither hangs nor loses a byte, and the digest
// stays the peer's. Run it under the sanitizer build as well (malloc in a handler shows there).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e_util.h"

namespace {

TEST(SignalStorm, ThousandStatusSignalsDuringAnMd5Copy) {
  e2e::tmp_dir d;
  const std::string data = e2e::seeded(8 << 20, 21);
  e2e::spit(d.file("in"), data);
  ASSERT_EQ(std::system(("md5sum '" + d.file("in") + "' > '" + d.file("md5") + "'").c_str()), 0);
  const std::string want = e2e::slurp(d.file("md5")).substr(0, 32);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::string out = d.file("out"), o = d.file(".out"), e = d.file(".err");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[0], 0);
    close(p[0]);
    close(p[1]);
    if (!freopen(o.c_str(), "w", stdout) || !freopen(e.c_str(), "w", stderr)) _exit(126);
    std::string of = "of=" + out;
    execl(ZQDD_BIN, ZQDD_BIN, "bs=64k", "status=md5", of.c_str(), (char*)nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(p[0]);
  // The input arrives in pieces while the signals come, so the copy is running for all of them.
  signal(SIGPIPE, SIG_IGN);
  std::thread feeder([&] {
    for (size_t off = 0; off < data.size(); off += 65536) {
      if (write(p[1], data.data() + off, 65536) != 65536) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(p[1]);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the start-up
  for (int i = 0; i < 1000; i++) {
    kill(pid, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  feeder.join();
  // Bounded wait: a hang fails the test instead of the suite.
  int st = 0;
  bool ended = false;
  for (int i = 0; i < 1200 && !ended; i++) {
    ended = waitpid(pid, &st, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  ASSERT_TRUE(ended) << "zqdd did not end within 60 s of the signals";
  const std::string err = e2e::slurp(e);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << err.substr(0, 2000);
  EXPECT_TRUE(e2e::slurp(out) == data);
  EXPECT_EQ(e2e::slurp(o), "\033[07;37mMD5: " + want + "\n\033[0m");
  // Reports were printed (signals that arrive together are taken as one), then the final one.
  size_t reports = 0;
  for (size_t at = err.find("records in\n"); at != std::string::npos; at = err.find("records in\n", at + 1))
    reports++;
  EXPECT_GE(reports, 3u) << err.substr(0, 2000);
  EXPECT_TRUE(e2e::has(err, "128+0 records in\n128+0 records out\n8388608 bytes (8.0M) copied, ")) << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
}

}  // namespace
