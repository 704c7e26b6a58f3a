// Process endings: crit lines, the fatal-signal handler, assertions, shutdown of the logger, and
// the platform start (ZQ_LOG_LEVEL, the application frame). Each case runs in a child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "liblog/log2.h"
#include "libpal/utils/pl_assert.h"
#include "libapp/app.h"
#include "libpal/utils/pl_init.h"
#include "liblog/testing/log_test_util.h"

using ::testing::ExitedWithCode;

namespace {

// Plain lines on the screen at every level, in a child.
void plain_screen() {
  // With no flags a line has neither header nor colour, which lets the patterns below match whole
  // lines from ^ to $.
  int f = 0;
  log2_ioctl(nullptr, LOG2_IOC_SET_FLAGS, &f, sizeof f);
  log2_set_level(nullptr, "dbg");
}

// A real fault (not a raised signal): a store into a page without access.
void crash_segv() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *(volatile int*)page = 1;
}

}  // namespace

// The code runs in a child process. Falling through to _exit(0) would fail the status check, and
// the extra line would break the anchored pattern, so both show that LOG_CRIT does not return.
TEST(LogDeath, CritEndsTheProcessWithStatus1) {
  EXPECT_EXIT(
      {
        plain_screen();
        LOG_CRIT("tag", "fatal %d\n", 7);
        fprintf(stderr, "still running\n");
        _exit(0);
      },
      ExitedWithCode(1), "^fatal 7\n$");
}

// Status 5 means the call returned and the child went on, 1 that the logger ended it.
TEST(LogDeath, CritWordsAndTheExitMask) {
  // The test is (word & 0x2ff) == 2: 0x200 keeps the process, 0x100 and 0x400 do not matter.
  struct row {
    uint32_t word;
    int status;
  };
  // LOG2_CRIT with LOG2_NO_EXIT leaves 0x202 after the mask, which is not 2, so the child goes on.
  // LOG2_OS_ERR and LOG2_BSV fall outside the mask and leave 2.
  const row rows[] = {{LOG2_CRIT | LOG2_NO_EXIT, 5},
                      {LOG2_CRIT | LOG2_NO_EXIT | LOG2_OS_ERR, 5},
                      {LOG2_CRIT | LOG2_OS_ERR, 1},
                      {LOG2_CRIT | LOG2_BSV, 1},
                      {LOG2_ERR, 5}};
  // errno is cleared in the child so that rows with LOG2_OS_ERR end in the fixed text "ok" and not
  // in some earlier error.
  for (const row& r : rows) {
    EXPECT_EXIT(
        {
          plain_screen();
          errno = 0;
          log2_printf(nullptr, r.word, "tag", __FILE__, __LINE__, __func__, "line: ");
          _exit(5);
        },
        ExitedWithCode(r.status), (r.word & LOG2_OS_ERR) ? "^line: ok\n$" : "^line: \n$")
        << std::hex << r.word;
  }
}

// The pattern "^$" demands silence together with status 1: ending the process must not depend on
// the line being written.
TEST(LogDeath, CritEndsEvenWhenFilteredOrNested) {
  // Level set below crit: nothing is written, yet the caller does not go on.
  EXPECT_EXIT(
      {
        int zero = 0;
        log2_ioctl(nullptr, LOG2_IOC_SET_LEVEL, &zero, sizeof zero);
        LOG_CRIT("tag", "filtered");
        _exit(0);
      },
      ExitedWithCode(1), "^$");
  // After shutdown.
  EXPECT_EXIT(
      {
        log2_fini(nullptr);
        LOG_CRIT("tag", "after fini");
        _exit(0);
      },
      ExitedWithCode(1), "^$");
}

// The statuses tell the outcomes apart: 2 if the first line did not return its length ("before" is
// 6), 3 if both later calls return -1, 4 if either does not. Only "before" may reach the screen.
TEST(LogDeath, ShutdownMakesEveryCallReturnMinusOne) {
  EXPECT_EXIT(
      {
        plain_screen();
        if (LOG_ERR("tag", "before") != 6) _exit(2);
        log2_fini(nullptr);
        int r1 = LOG_ERR("tag", "after");
        int r2 = log2_puts(nullptr, LOG2_ERR, "tag", "f", 1, "fn", "after");
        char buf[64];
        os_thread_get_name(buf, sizeof buf);  // the name map may be used again
        _exit(r1 == -1 && r2 == -1 ? 3 : 4);
      },
      ExitedWithCode(3), "^before\n$");
}

// The screen level is raised to err after plain_screen, so the dbg and info lines are not shown
// when logged. They can appear only inside the brackets of the crash report, ahead of the signal
// and the program information.
TEST(LogDeath, SegvPrintsRecentLinesAndExits254) {
  EXPECT_EXIT(
      {
        pl_app_set_info("zqdd", "1.7.7.0", "2025-11-27", "t");
        pl_init();
        plain_screen();
        log2_ioctl(nullptr, LOG2_IOC_SET_SCREEN_LEVEL, (void*)"err", 0);
        LOG_DBG("dd_a", "recent one\n");
        LOG_INFO("dd_a", "recent two\n");
        crash_segv();
        _exit(0);
      },
      ExitedWithCode(254),
      "^\\[recent one\nrecent two\n\\]\nsigno=11 \\[SIGSEGV\\]\nInfo: os=[a-z]+ app_arch=[a-z0-9_]+ app_ver=1.7.7.0\n$");
}

// Each fatal signal must give the same status 254; only the reported number and name differ.
TEST(LogDeath, FatalSignalsTable) {
  for (int signo : {SIGILL, SIGABRT, SIGFPE, SIGBUS, SIGSEGV}) {
    std::string expect = "signo=" + std::to_string(signo) + " \\[" + pl_sig_name(signo) + "\\]";
    EXPECT_EXIT(
        {
          pl_init();
          plain_screen();
          raise(signo);
          _exit(0);
        },
        ExitedWithCode(254), expect)
        << signo;
  }
}

namespace {
// Atomic because the callback runs on the signal thread while the test body polls the value.
std::atomic<int> g_seen{0};
// Returning 0 claims the signal and -1 passes it back to the platform. Only SIGINT and SIGUSR1 are
// claimed, so SIGTERM serves as the declined case.
int app_cb(int signo) {
  g_seen = signo;
  return signo == SIGINT || signo == SIGUSR1 ? 0 : -1;
}
int g_panic_signo = 0;
// Writes to standard error because the process is about to end and its output is what the parent
// can check.
void panic_cb(int signo) {
  g_panic_signo = signo;
  fprintf(stderr, "panic hook %d\n", signo);
}
}  // namespace

TEST(LogDeath, StopSignalsWithoutTheApplicationExit253) {
  // The wait in the child lasts up to 5 seconds (100 times 50 ms). Reaching _exit(0) means that
  // nobody acted on the signal.
  for (int signo : {SIGINT, SIGQUIT, SIGTERM}) {
    EXPECT_EXIT(
        {
          pl_init();
          plain_screen();
          kill(getpid(), signo);  // the process, not this thread: the signal thread takes it
          for (int i = 0; i < 100; i++) usleep(50000);
          _exit(0);
        },
        ExitedWithCode(253), "signo=" + std::to_string(signo) + " \\[" + pl_sig_name(signo) + "\\] now exit!!\n")
        << signo;
  }
}

// In the first child SIGINT must not end the process, as it would without the callback (status
// 253), and nothing may be printed. Status 7 confirms that SIGUSR1 arrived as well.
TEST(LogDeath, ApplicationCallbackIsAskedFirst) {
  // Handled by the callback: the process goes on.
  EXPECT_EXIT(
      {
        pl_set_sig_hook(app_cb);
        pl_init();
        plain_screen();
        kill(getpid(), SIGINT);
        kill(getpid(), SIGUSR1);
        for (int i = 0; i < 100 && g_seen != SIGUSR1; i++) usleep(50000);
        _exit(g_seen == SIGUSR1 ? 7 : 8);
      },
      ExitedWithCode(7), "^$");
  // Declined by the callback: the platform's handling goes on.
  EXPECT_EXIT(
      {
        pl_set_sig_hook(app_cb);
        pl_init();
        plain_screen();
        kill(getpid(), SIGTERM);
        for (int i = 0; i < 100; i++) usleep(50000);
        _exit(0);
      },
      ExitedWithCode(253), "now exit!!");
  // SIGUSR1 without a callback is only logged.
  EXPECT_EXIT(
      {
        pl_init();
        plain_screen();
        kill(getpid(), SIGUSR1);
        // Taken by the signal thread once it is no longer pending; its line follows at once.
        sigset_t pending;
        for (int i = 0; i < 100; i++) {
          sigpending(&pending);
          // A signal sent to the process stays pending as long as every thread blocks it, so its
          // absence here means that it has been taken. The loop gives up after about 2 seconds;
          // the pause behind it leaves time for the line to be written.
          if (!sigismember(&pending, SIGUSR1)) break;
          usleep(20000);
        }
        usleep(200000);
        _exit(9);
      },
      ExitedWithCode(9), "signo=" + std::to_string(SIGUSR1) + " \\[SIGUSR1\\] unprocessed\n");
}

// The pattern ends with the hook's line, so the hook has to run after the signal report and before
// the process exits with 254.
TEST(LogDeath, PanicHookRunsBeforeTheEnd) {
  EXPECT_EXIT(
      {
        pl_set_panic_hook(panic_cb);
        pl_init();
        plain_screen();
        raise(SIGFPE);
        _exit(0);
      },
      ExitedWithCode(254), "signo=8 \\[SIGFPE\\]\n.*panic hook 8\n$");
}

// The line logged before log2_fini must still show up in the report: the recent lines have to stay
// readable for the handler after the logger is shut down.
TEST(LogDeath, CrashAfterShutdownStillReports) {
  EXPECT_EXIT(
      {
        pl_init();
        plain_screen();
        LOG_ERR("t", "last\n");
        log2_fini(nullptr);
        raise(SIGBUS);
        _exit(0);
      },
      ExitedWithCode(254), "\\[last\n\\]\nsigno=" + std::to_string(SIGBUS) + " \\[SIGBUS\\]\nInfo: os=");
}

TEST(LogDeath, CrashInsideAnOutputStillReports) {
  // The crash happens while this thread holds the logger: the report is written directly.
  static auto crashing_sink = [](int, const char*, const char*, int) { crash_segv(); };
  // "earlier" is logged before the sinks are installed, so it passes normally; "boom" then faults
  // in a sink. The expected report lists only "earlier". The unary plus turns the lambda into a
  // plain function pointer, which can be cast to void* where the lambda object cannot.
  EXPECT_EXIT(
      {
        pl_init();
        plain_screen();
        LOG_DBG("t", "earlier\n");
        log2_ioctl(nullptr, LOG2_IOC_SINK_LOW, (void*)+crashing_sink, 0);
        log2_ioctl(nullptr, LOG2_IOC_SINK_HIGH, (void*)+crashing_sink, 0);
        LOG_ERR("t", "boom");
        _exit(0);
      },
      ExitedWithCode(254), "\\[earlier\n\\]\nsigno=11 \\[SIGSEGV\\]\nInfo: ");
}

// ---------------------------------------------------------------------------------------------
// Assertions

namespace {
// When the condition fails, chk_assert returns its second argument from the enclosing function, so
// the dereference below is not reached with null.
int checked(int* p) {
  chk_assert(p != nullptr, -1);
  return *p;
}
const char* checked_ptr(const char* s) {
  chk_assert(s && *s, nullptr);
  return s;
}
int g_void_reached = 0;
// The empty second argument makes the macro return without a value, which is what a void function
// needs.
void checked_void(int v) {
  chk_assert(v > 0, );
  g_void_reached = v;
}
}  // namespace

// Runs in the test process itself, not in a child, so the flags cleared here have to be put back
// at the end for later tests.
TEST(LogAssert, ChkAssertReturnsTheErrorValue) {
  int f = 0;
  log2_ioctl(nullptr, LOG2_IOC_SET_FLAGS, &f, sizeof f);
  int one = 1;
  {
    stderr_capture cap;
    EXPECT_EQ(checked(&one), 1);
    EXPECT_STREQ(checked_ptr("x"), "x");
    checked_void(4);
    EXPECT_EQ(g_void_reached, 4);
    EXPECT_EQ(cap.text(), "");
  }
  struct row {
    std::function<bool()> call;
    const char* expr;
  };
  const row rows[] = {
      {[] { return checked(nullptr) == -1; }, "p != nullptr"},
      {[] { return checked_ptr("") == nullptr; }, "s && *s"},
      {[] {
         checked_void(-3);
         // 4 was stored by checked_void(4) above; still finding it shows that the call with -3
         // returned before its assignment.
         return g_void_reached == 4;
       },
       "v > 0"},
  };
  for (const row& r : rows) {
    stderr_capture cap;
    EXPECT_TRUE(r.call()) << r.expr;
    // The comparison is exact, so a failed check must print the expression as written in the
    // source and nothing beyond these two lines.
    EXPECT_EQ(cap.text(), std::string("expr[") + r.expr + "]: chk_assert failed\n[release no stack info]\n");
  }
  f = LOG2_F_DEFAULT;
  log2_ioctl(nullptr, LOG2_IOC_SET_FLAGS, &f, sizeof f);
}

TEST(LogAssert, PlAssertEndsLikeAFatalSignal) {
  int two = 2;
  pl_assert(two == 2);  // holds: nothing happens
  // Both lines are expected twice: once on the screen as they are logged, and again between the
  // brackets as recent lines of the report. The ending is that of SIGABRT, signal 6, with status
  // 254.
  EXPECT_EXIT(
      {
        plain_screen();
        LOG_DBG("t", "before the assertion\n");
        pl_assert(two == 3);
        _exit(0);
      },
      ExitedWithCode(254),
      "^before the assertion\nexpr\\[two == 3\\]: assert failed\n\\[before the assertion\nexpr\\[two == 3\\]: assert failed\n\\]\n"
      "signo=6 \\[SIGABRT\\]\nInfo: ");
}

// ---------------------------------------------------------------------------------------------
// Platform start

TEST(LogStart, ZqLogLevelIsAppliedByPlInit) {
  struct row {
    const char* value;
    int level;
    const char* err;
  };
  // The child hands its level back as exit status. Names are case-sensitive: "Warn" prints an
  // error and the level stays at the default 7.
  const row rows[] = {{"warn", 4, "^$"}, {"verb", 8, "^$"}, {"Warn", 7, "^error: invalid level \\[Warn\\]\n$"}};
  for (const row& r : rows) {
    EXPECT_EXIT(
        {
          setenv("ZQ_LOG_LEVEL", r.value, 1);
          pl_init();
          int lv = 0;
          log2_ioctl(nullptr, LOG2_IOC_GET_LEVEL, &lv, sizeof lv);
          _exit(lv);
        },
        ExitedWithCode(r.level), r.err)
        << r.value;
  }
}

namespace {
// Runs the application frame and answers whether everything it promises is in place.
bool frame_ok() {
  // Writable arrays, because argv is an array of char*. The words with "=" go through
  // url_mask_word in app_opt_init and must come back unchanged, as they hold no secret.
  char a0[] = "zqdd", a1[] = "if=a", a2[] = "of=b";
  char* argv[] = {a0, a1, a2, nullptr};
  app_opt_init(3, argv);
  bool ok = std::string(app_opt_cmdline()) == "zqdd if=a of=b";
  const char* pid = getenv("pid");
  ok = ok && pid && atoi(pid) == (int)getpid();
  const char* t = getenv("proc_start_time");
  // Fourteen digits starting with 20, such as 20250131094500.
  ok = ok && t && std::regex_match(std::string(t), std::regex("20[0-9]{12}"));
  char name[128];
  os_thread_get_name(name, sizeof name);
  // The name set as "main" reads back with four hex digits and the thread id added, for example
  // main_01af_4242.
  ok = ok && std::regex_match(std::string(name), std::regex("main_[0-9a-f]{4}_" + std::to_string(log2_tid())));
  // Has to follow the checks above: it drops the kept command line, which then reads as "".
  app_opt_fini();
  return ok && std::string(app_opt_cmdline()).empty();
}
}  // namespace

// The frame changes the environment and the thread name and shuts the platform down, so it runs in
// a child and leaves the test process as it was.
TEST(LogStart, ApplicationFrame) { EXPECT_EXIT(_exit(frame_ok() ? 0 : 1), ExitedWithCode(0), ""); }

TEST(LogStart, ExeDirAndIdentity) {
  char dir[4096];
  int n = pl_exe_dir(dir, sizeof dir);
  ASSERT_GT(n, 0);
  EXPECT_EQ(dir[0], '/');
  // Finding the test program itself in the folder proves that it is the folder of the executable
  // and not the working directory.
  EXPECT_EQ(access((std::string(dir) + "/app_tests").c_str(), X_OK), 0) << dir;
  char tiny[4];
  // A buffer too small for the path gives -1, not a shortened path.
  EXPECT_EQ(pl_exe_dir(tiny, sizeof tiny), -1);
  EXPECT_STREQ(pl_sig_name(SIGSEGV), "SIGSEGV");
  // A signal without a name of its own falls back to "SIG" and its number.
  EXPECT_STREQ(pl_sig_name(64), "SIG64");
}
