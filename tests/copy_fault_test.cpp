// The built zqdd on damaged sources: the fault shim (LD_PRELOAD) makes chosen reads of the input
// file fail inside the real file layer, so the engine's real read, fill and retry paths run.
#include <gtest/gtest.h>

#include <chrono>

#include "copy_test_util.h"

namespace {

using namespace copyt;

#ifdef ZQ_FAULT_SHIM

std::string shim_env(const std::string& file, const std::string& extra) {
  return "LD_PRELOAD='" ZQ_FAULT_SHIM "' ASAN_OPTIONS=verify_asan_link_order=0 ZQ_FAULT_FILE='" +
         file + "' " + extra + " ";
}

int count_of(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

// A read error before any byte was written: no retry, no report, exit status 3.
TEST(CopyFault, ErrorBeforeAnyByte) {
  tmp_dir t;
  std::string in = t.file("in");
  spit(in, seeded(100000, 1));
  run_result r = run_sh(t, shim_env(in, "ZQ_FAULT_ERRNO=110 ZQ_FAULT_LOG=1") + zqdd() + " if='" + in +
                               "' of='" + t.file("out") + "' bs=64k retry_open=3 retry_delay_seconds=1");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(count_of(r.err, "fault_shim:"), 1) << r.err;
  EXPECT_NE(r.err.find("read [" + in + "] offset=0 bs=65536 errno="), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("records in"), std::string::npos) << r.err;
}

// retry_open=2 with a source that keeps failing after progress: three reopens one
// retry_delay_seconds apart, then the job ends with the read error (exit status 3).
TEST(CopyFault, RetryOpenReopensThreeTimes) {
  tmp_dir t;
  std::string in = t.file("in"), out = t.file("out");
  std::string src = seeded(8 * 4096, 2);
  spit(in, src);
  auto t0 = std::chrono::steady_clock::now();
  run_result r = run_sh(t, shim_env(in, "ZQ_FAULT_ERRNO=110 ZQ_FAULT_AFTER=2 ZQ_FAULT_LOG=1") + zqdd() +
                               " if='" + in + "' of='" + out +
                               "' bs=4096 retry_open=2 retry_delay_seconds=1");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(count_of(r.err, "fault_shim:"), 4) << r.err;  // the first run and three reopens
  EXPECT_GE(secs, 2.9);
  EXPECT_EQ(slurp(out), src.substr(0, 8192));             // what was read stays written
}

// A failure that goes away: the reopen continues where the copy stopped and completes it.
TEST(CopyFault, TransientFailureIsRetried) {
  tmp_dir t;
  std::string in = t.file("in"), out = t.file("out");
  std::string src = seeded(64 * 1024, 3);
  spit(in, src);
  run_result r = run_sh(t, shim_env(in, "ZQ_FAULT_ERRNO=110 ZQ_FAULT_RANGES=20480+10 ZQ_FAULT_TIMES=1") +
                               zqdd() + " if='" + in + "' of='" + out +
                               "' bs=4096 seek=1 retry_open=1 retry_delay_seconds=1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(out), std::string(4096, '\0') + src);
}

// Sector 10 fails with a media error (EIO), bs=64k: the three ways of handling it.
TEST(CopyFault, MediaErrorOnSector10) {
  tmp_dir t;
  std::string in = t.file("in"), out = t.file("out");
  std::string src = seeded(200000, 4);
  spit(in, src);
  const std::string env = shim_env(in, "ZQ_FAULT_RANGES=5120+512");
  struct row { const char* words; int status; };
  const row rows[] = {
      {"conv=bad_read bad_skip_sectors=1 bad_fill_str=AB", 0},
      {"", 9},
      {"conv=noerror", 3},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.words);
    unlink(out.c_str());
    run_result r = run_sh(t, env + zqdd() + " if='" + in + "' of='" + out + "' bs=64k " + w.words);
    EXPECT_EQ(r.status, w.status) << r.err;
    EXPECT_NE(r.err.find("read [" + in + "] offset=0 bs=65536 errno=-250 error: "), std::string::npos)
        << r.err;
    std::string got = slurp(out);
    if (w.status == 3) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    std::string want = src;
    if (std::string(w.words).find("bad_read") != std::string::npos) {
      std::string unit = std::string("AB") + std::string(30, '\0');
      for (int u = 0; u < 16; u++) want.replace(5120 + 32 * u, 32, unit);
      EXPECT_NE(r.err.find("bad_bytes: 512 (512)"), std::string::npos) << r.err;
    } else {
      // The filled block counts as unread input, in red.
      want.replace(0, 65536, std::string(65536, '\0'));
      EXPECT_NE(r.err.find("\033[01;31m200000 bytes (195.3K) copied, bad_bytes: 65536 (64.0K), "),
                std::string::npos) << r.err;
      EXPECT_NE(r.err.find("65536 bytes of the input could not be read and were filled with zeros"),
                std::string::npos) << r.err;
    }
    EXPECT_EQ(got, want);
  }
}

#else
TEST(CopyFault, NeedsTheFaultShim) { GTEST_SKIP() << "the fault shim was not built"; }
#endif

}  // namespace
