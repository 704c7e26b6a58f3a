// A stop signal ends a copy that waits on an idle pipe, at once and with exit status 8.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e_util.h"

TEST(StopStreamE2E, StopWhileWaitingOnAnIdlePipe) {
  e2e::tmp_dir d;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(p[0], 0);
      close(p[0]);
      close(p[1]);
      int fd = open("/dev/null", O_WRONLY);
      dup2(fd, 2);
      std::string of = "of=" + d.file("out");
      execl(ZQDD_BIN, "zqdd", of.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(p[0]);
    ASSERT_EQ(5, write(p[1], "hello", 5));  // then the writer goes idle, keeping the pipe open
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = std::chrono::steady_clock::now();
    kill(pid, sig);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(p[1]);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(8, WEXITSTATUS(st));
    EXPECT_LT(secs, 1.0);
  }
}
