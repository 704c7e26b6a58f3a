// Start-up of the built zqdd in unusual surroundings: a zqdd.ini that is not a regular file, a
// thread stack size below what the threads need.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "bg_util.h"
#include "copy_test_util.h"

namespace {

using namespace copyt;

std::string q(const std::string& s) { return "'" + s + "'"; }

// zqdd.ini beside the executable is read only when it is a regular file: a FIFO (no writer) or
// a device there must not hold the start.
TEST(StartupE2E, IniThatIsNotARegularFileIsSkipped) {
  tmp_dir t;
  std::string exe = t.file("zqdd");
  ASSERT_EQ(std::system(("cp " + q(ZQDD_BIN) + " " + q(exe)).c_str()), 0);
  std::string in = t.file("in"), out = t.file("out");
  spit(in, seeded(5000, 1));
  for (const char* kind : {"fifo", "/dev/zero"}) {
    SCOPED_TRACE(kind);
    std::string ini = t.file("zqdd.ini");
    unlink(ini.c_str());
    if (std::string(kind) == "fifo")
      ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
    else
      ASSERT_EQ(symlink(kind, ini.c_str()), 0);
    auto t0 = std::chrono::steady_clock::now();
    run_result r = run_sh(t, "timeout -s KILL 20 " + q(exe) + " if=" + q(in) + " of=" + q(out));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(secs, 10.0);
    EXPECT_EQ(slurp(out), slurp(in));
  }
}

// ZQ_THREAD_STACK_SIZE below the working minimum: the threads get the minimum, the job runs.
TEST(StartupE2E, SmallThreadStackSizesAreRaised) {
  tmp_dir t;
  std::string in = t.file("in"), out = t.file("out");
  spit(in, seeded(3 << 20, 2));
  run_result m = run_sh(t, "md5sum " + q(in));
  for (const char* size : {"16k", "32k", "48k"}) {
    SCOPED_TRACE(size);
    run_result r = run_sh(t, std::string("ZQ_THREAD_STACK_SIZE=") + size + " " + zqdd() + " if=" + q(in) +
                                 " of=" + q(out) + " bs=64k status=md5");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out), slurp(in));
    r = run_sh(t, std::string("ZQ_THREAD_STACK_SIZE=") + size + " " + zqdd() + " if=" + q(in) +
                      " hash_mode=pmd5,sha256 bs=64k");
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// A copy that opens no URL and no image of the image libraries loads neither libcurl (nor the
// libraries it needs) nor those image libraries: they are loaded at their first open (the image
// and URL tests open them).
TEST(StartupE2E, UrlAndImageLibrariesAreNotLoadedForAPlainCopy) {
  tmp_dir t;
  int feed = -1;
  pid_t pid = bg::start_on_pipe({"of=" + t.file("out")}, "/dev/null", &feed);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(5, write(feed, "hello", 5));
  EXPECT_TRUE(bg::wait_drained(feed, pid, 30000));  // the copy has started and waits on the pipe
  const std::string maps = slurp("/proc/" + std::to_string(pid) + "/maps");
  kill(pid, SIGTERM);
  int st = 0;
  ASSERT_EQ(pid, waitpid(pid, &st, 0));
  close(feed);
  ASSERT_FALSE(maps.empty());
  EXPECT_NE(maps.find("libc.so"), std::string::npos) << maps;
  for (const char* lib : {"libcurl", "libgnutls", "libssh2", "libewf", "libvmdk", "libvhdi", "libsmraw", "libqcow"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
}

}  // namespace
