// A stop signal ends a copy that waits on an idle pipe, at once and with exit status 8.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "bg_util.h"
#include "e2e_util.h"

TEST(StopStreamE2E, StopWhileWaitingOnAnIdlePipe) {
  e2e::tmp_dir d;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int feed = -1;
    pid_t pid = bg::start_on_pipe({"of=" + d.file("out")}, "/dev/null", &feed);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(5, write(feed, "hello", 5));  // then the writer goes idle, keeping the pipe open
    // The copy has taken the bytes, so it runs (its stop handling in place) and waits on the pipe.
    EXPECT_TRUE(bg::wait_drained(feed, pid, 30000));
    auto t0 = std::chrono::steady_clock::now();
    kill(pid, sig);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(feed);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(8, WEXITSTATUS(st));
    EXPECT_LT(secs, 1.0);
  }
}
