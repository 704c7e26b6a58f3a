// Failing sources and outputs in-process: media errors (zero fill, the damaged-sector walk with
// its pattern and retries), errors that end the job, the retry decision with reopening, stop
// requests and the cool-down pause.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dd_test_util.h"
#include "libblock/block.h"
#include "tst_drv.h"

namespace {

const int64_t kSector10 = 10 * 512;

tst_dev& fresh(const std::string& name, size_t size, uint32_t seed) {
  tst_dev& d = tst_get(name);
  d = tst_dev();
  d.data = pattern_bytes(size, seed);
  return d;
}

job_opts copy_opts(const std::string& in, const std::string& out, int bs) {
  job_opts jo;
  jo.bs(bs);
  jo.in = tst_url(in);
  jo.out = tst_url(out);
  return jo;
}

// A CRC-type media error on sector 10, read with bs=64k: the three ways of handling it.
TEST(DdRead, MediaErrorOnOneSector) {
  struct row {
    const char* name;
    uint32_t flags;
    const char* fill;
    int status;
    int64_t bad_bytes;
  };
  const row rows[] = {
      {"zeros", 0, "", 9, 65536},
      {"pattern", DD_F_BAD_READ, "0123456789abcdefghijklmnopqrstuv", 0, 512},
      {"pattern_ab", DD_F_BAD_READ, "AB", 0, 512},
      {"noerror", DD_F_NOERROR, "", 3, 0},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    tst_dev& in = fresh("m_in", 200000, 1);
    in.faults.push_back({kSector10, 512, VERR_DEV_IO, 0, 0});
    tst_dev& out = fresh("m_out", 0, 0);
    job_opts jo = copy_opts("m_in", "m_out", 65536);
    jo.o.flags |= w.flags;
    jo.o.bad_skip_sectors = 1;
    snprintf(jo.o.bad_fill_str, sizeof jo.o.bad_fill_str, "%s", w.fill);
    job_result r = run_job(jo);
    EXPECT_EQ(r.status, w.status) << r.err;
    EXPECT_EQ(r.bad_bytes, w.bad_bytes);
    EXPECT_NE(r.err.find("] offset=0 bs=65536 errno=-250 error: "), std::string::npos) << r.err;
    if (w.status == 3) {
      EXPECT_TRUE(out.data.empty());
      continue;
    }
    ASSERT_EQ(out.data.size(), in.data.size());
    std::vector<uint8_t> want = in.data;
    if (w.flags & DD_F_BAD_READ) {
      uint8_t unit[32] = {};
      memcpy(unit, w.fill, strlen(w.fill));
      for (int u = 0; u < 512; u += 32) memcpy(&want[kSector10 + u], unit, 32);
    } else {
      std::fill(want.begin(), want.begin() + 65536, 0);  // the whole block
    }
    EXPECT_EQ(out.data, want);
  }
}

// The last piece of a damaged-sector walk may be shorter than 32-byte units: 100 bytes failing
// get 96 pattern bytes and keep their last 4 as they were in the buffer.
TEST(DdRead, ShortLastPiece) {
  tst_dev& in = fresh("sp_in", 612, 2);
  in.sector_size = 512;
  in.faults.push_back({512, 100, VERR_DEV_IO, 0, 0});
  tst_dev& out = fresh("sp_out", 0, 0);
  job_opts jo = copy_opts("sp_in", "sp_out", 1024);
  jo.o.flags |= DD_F_BAD_READ;
  jo.o.bad_skip_sectors = 1;
  snprintf(jo.o.bad_fill_str, sizeof jo.o.bad_fill_str, "X");
  job_result r = run_job(jo);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(out.data.size(), 612u);
  EXPECT_TRUE(std::equal(in.data.begin(), in.data.begin() + 512, out.data.begin()));
  for (int i = 512; i < 608; i++) EXPECT_EQ(out.data[i], (i - 512) % 32 == 0 ? 'X' : 0) << i;
  EXPECT_EQ(r.bad_bytes, 100);
}

// bad_retry_count: a piece is read again before it is filled; one that reads on a retry is kept.
TEST(DdRead, BadRetryCount) {
  struct row { int retry_count; int fails; int64_t bad; };
  const row rows[] = {
      {0, 2, 0},    // 0 counts as 1 retry: the first (whole-block) read and the piece fail once each
      {3, 4, 0},    // block read + 3 piece reads fail, the last retry succeeds
      {2, 0, 512},  // keeps failing: filled
  };
  for (const row& w : rows) {
    SCOPED_TRACE(testing::Message() << "retry_count=" << w.retry_count << " fails=" << w.fails);
    tst_dev& in = fresh("br_in", 8192, 3);
    in.faults.push_back({kSector10, 512, VERR_DEV_IO, w.fails, 0});
    tst_dev& out = fresh("br_out", 0, 0);
    job_opts jo = copy_opts("br_in", "br_out", 8192);
    jo.o.flags |= DD_F_BAD_READ;
    jo.o.bad_skip_sectors = 1;
    jo.o.bad_retry_count = w.retry_count;
    job_result r = run_job(jo);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.bad_bytes, w.bad);
    if (w.bad == 0) {
      EXPECT_EQ(out.data, in.data);
    }
  }
}

// Errors that are not media errors: which end the job at once, and with what exit status.
TEST(DdRead, ErrorMapping) {
  struct row { verrno no; uint32_t flags; int status; };
  const row rows[] = {
      {VERR_FILE_NOT_FOUND, 0, 1},
      {VERR_DEV_NXIO, 0, 1},
      {VERR_NOT_IMPLEMENTED, 0, 3},
      {VERR_NOT_IMPLEMENTED, DD_F_NOERROR, 1},
      {VERR_TIMEOUT, 0, 3},
      {VERR_TIMEOUT, DD_F_NOERROR, 3},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(testing::Message() << "no=" << w.no << " flags=" << w.flags);
    tst_dev& in = fresh("em_in", 4096, 4);
    in.faults.push_back({0, 512, w.no, 0, 0});
    fresh("em_out", 0, 0);
    job_opts jo = copy_opts("em_in", "em_out", 1024);
    jo.o.flags |= w.flags;
    job_result r = run_job(jo);
    // Nothing was written before the failure: never retried, whatever the retry settings.
    EXPECT_EQ(r.status, w.status) << r.err;
    EXPECT_EQ(r.done_bytes, 0);
  }
}

// retry_open=2 with a source that keeps failing after progress: three reopens, then the error.
TEST(DdRead, RetryOpenCount) {
  tst_dev& in = fresh("ro_in", 8192, 5);
  in.faults.push_back({4096, 4096, VERR_TIMEOUT, 0, 0});
  tst_dev& out = fresh("ro_out", 0, 0);
  job_opts jo = copy_opts("ro_in", "ro_out", 1024);
  jo.o.retry_kind = 2;
  jo.o.retry_open = 2;
  jo.o.retry_delay_seconds = 1;
  auto t0 = std::chrono::steady_clock::now();
  job_result r = run_job(jo);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(in.opens, 4);
  EXPECT_EQ(out.opens, 4);
  EXPECT_GE(secs, 2.9);  // three waits of retry_delay_seconds
  EXPECT_EQ(r.done_bytes, 4096);
  EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), in.data.begin()));
}

// A failure in the middle that goes away: the reopen continues at the offsets reached, does not
// empty or cut the output again, and the copy completes.
TEST(DdRead, ReopenKeepsOffsets) {
  tmp_dir t;
  auto src = pattern_bytes(10240, 6);
  tst_dev& in = fresh("rk_in", 0, 0);
  in.data = src;
  in.faults.push_back({6144, 1024, VERR_TIMEOUT, 1, 0});
  auto old = pattern_bytes(3000, 8);
  write_file(t.file("out"), old);
  job_opts jo;
  jo.bs(1024);
  jo.o.seek = 1;  // cut at 1024 on the first run only
  jo.in = tst_url("rk_in");
  jo.out = t.file("out");
  jo.o.retry_kind = 2;
  jo.o.retry_open = 1;
  jo.o.retry_delay_seconds = 1;
  job_result r = run_job(jo);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(in.opens, 2);
  auto out = read_file(t.file("out"));
  std::vector<uint8_t> want(old.begin(), old.begin() + 1024);
  want.insert(want.end(), src.begin(), src.end());
  EXPECT_EQ(out, want);
  EXPECT_EQ(r.done_bytes, 10240);
}

// A re-blocked write that fails goes out again after the reopen: nothing lost, nothing twice.
TEST(DdRead, ReblockedWriteRetried) {
  tst_dev& in = fresh("rw_in", 10000, 7);
  tst_dev& out = fresh("rw_out", 0, 0);
  out.write_fail = VERR_TIMEOUT;
  out.write_fail_after = 2;
  job_opts jo = copy_opts("rw_in", "rw_out", 512);
  jo.o.obs = 1536;
  jo.o.retry_kind = 2;
  jo.o.retry_open = 1;
  jo.o.retry_delay_seconds = 1;
  std::thread heal([&] {
    // Once the two good writes are out the third fails at once; the output comes back during
    // the retry wait (however slow the build, the failure is seen first).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (__atomic_load_n(&out.writes_ok, __ATOMIC_ACQUIRE) < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    __atomic_store_n(&out.write_fail, 0, __ATOMIC_RELEASE);
  });
  job_result r = run_job(jo);
  heal.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(out.data, in.data);
  EXPECT_EQ(r.done_bytes, 10000);
  EXPECT_NE(r.err.find("rw_out/' offset=3072 len=1536 eno=-40 error: "), std::string::npos)
      << r.err;
}

// Write errors: disk full is final (exit 1), others may be retried (exit 4 when they persist).
TEST(DdRead, WriteErrorMapping) {
  struct row { verrno no; int status; int opens; };
  // Errors that a retry cannot change end the job at once: a full disk as a write error (4),
  // the others as failures (1). The rest are retried (reopened here) and end as write errors.
  const row rows[] = {
      {VERR_DISK_FULL, 4, 1}, {VERR_WRITE_PROTECT, 1, 1}, {VERR_INVALID_PARAM, 1, 1}, {VERR_TIMEOUT, 4, 3}};
  for (const row& w : rows) {
    SCOPED_TRACE(w.no);
    fresh("we_in", 4096, 8);
    tst_dev& out = fresh("we_out", 0, 0);
    out.write_fail = w.no;
    out.write_fail_after = 1;
    job_opts jo = copy_opts("we_in", "we_out", 1024);
    jo.o.retry_kind = 2;
    jo.o.retry_open = 1;
    jo.o.retry_delay_seconds = 1;
    job_result r = run_job(jo);
    EXPECT_EQ(r.status, w.status) << r.err;
    EXPECT_EQ(r.done_bytes, 1024);
    EXPECT_EQ(out.opens, w.opens);
  }
}

// A stop request ends a running copy at the next block with exit status 8, devices closed.
TEST(DdRead, StopRequest) {
  tst_dev& in = fresh("st_in", 1 << 20, 9);
  in.read_delay_ms = 20;
  tst_dev& out = fresh("st_out", 0, 0);
  job_opts jo = copy_opts("st_in", "st_out", 4096);
  auto t0 = std::chrono::steady_clock::now();
  job_result r = run_job_during(jo, [](dd_ctx* ctx) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dd_stop(ctx);
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 8);
  EXPECT_LT(secs, 5.0);
  EXPECT_GT(r.done_bytes, 0);
  EXPECT_LT(r.done_bytes, 1 << 20);
  EXPECT_EQ((int64_t)out.data.size(), r.done_bytes);
  EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), in.data.begin()));
}

// A stop request that comes while dd_work is still setting the job up is not lost: the job
// copies nothing and ends as stopped.
TEST(DdRead, StopBeforeTheWorkerStarts) {
  fresh("s0_in", 65536, 15);
  tst_dev& out = fresh("s0_out", 0, 0);
  job_opts jo = copy_opts("s0_in", "s0_out", 4096);
  jo.o.if_name = (char*)jo.in.c_str();
  jo.o.of_name = (char*)jo.out.c_str();
  dd_ctx* ctx = dd_ctx_alloc();
  ASSERT_NE(ctx, nullptr);
  dd_stop(ctx);
  ASSERT_EQ(dd_work(ctx, &jo.o), 0);
  EXPECT_EQ(dd_wait_stop(ctx), 8);
  EXPECT_EQ(ctx->done_bytes, 0);
  dd_close(ctx);
  EXPECT_TRUE(out.data.empty());
}

// The stop request also cuts a retry wait short, and the job ends as stopped.
TEST(DdRead, StopDuringRetryWait) {
  tst_dev& in = fresh("sw_in", 8192, 10);
  in.faults.push_back({4096, 4096, VERR_TIMEOUT, 0, 0});
  fresh("sw_out", 0, 0);
  job_opts jo = copy_opts("sw_in", "sw_out", 1024);
  jo.o.retry_kind = 2;
  jo.o.retry_open = 5;
  jo.o.retry_delay_seconds = 30;
  auto t0 = std::chrono::steady_clock::now();
  job_result r = run_job_during(jo, [](dd_ctx* ctx) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dd_stop(ctx);
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(secs, 3.0);
  EXPECT_EQ(r.status, 8);  // a stop during the retry wait ends the job as a stop
}

// Cool-down: after the work period the job rests, then continues to the end.
TEST(DdRead, CoolDownPause) {
  tst_dev& in = fresh("cd_in", 32 * 1024, 11);
  in.read_delay_ms = 10;
  tst_dev& out = fresh("cd_out", 0, 0);
  job_opts jo = copy_opts("cd_in", "cd_out", 4096);
  jo.o.cool_down_work_ms = 50;
  jo.o.cool_down_rest_ms = 1500;
  auto t0 = std::chrono::steady_clock::now();
  job_result r = run_job(jo);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(out.data, in.data);
  EXPECT_GE(secs, 1.4);
  EXPECT_NE(r.err.find(", SLEEP 1S"), std::string::npos) << r.err;  // the countdown
}

// A stop request in the middle of a damaged-sector walk ends the job as a stop (exit status 8).
TEST(DdRead, StopDuringDamagedSectorWalk) {
  const int bs = 256 * 1024;
  tst_dev& in = fresh("sb_in", 1 << 20, 14);
  in.read_delay_ms = 10;
  in.faults.push_back({bs + 512, 512, VERR_DEV_IO, 0, 0});
  tst_dev& out = fresh("sb_out", 0, 0);
  job_opts jo = copy_opts("sb_in", "sb_out", bs);
  jo.o.flags |= DD_F_BAD_READ;
  jo.o.bad_skip_sectors = 1;  // 512 pieces of 10 ms each: a walk of five seconds
  int reads_at_stop = 0;
  std::chrono::steady_clock::time_point stopped_at;
  job_result r = run_job_during(jo, [&](dd_ctx* ctx) {
    // The stop comes once the first block is written and the walk of the second is under way
    // (the whole-block read and a piece have failed), however slowly the job got there.
    for (int i = 0; i < 20000; i++) {
      if (__atomic_load_n(&out.writes_ok, __ATOMIC_ACQUIRE) >= 1 &&
          __atomic_load_n(&in.faults[0].hits, __ATOMIC_ACQUIRE) >= 2)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    dd_stop(ctx);
    stopped_at = std::chrono::steady_clock::now();
    reads_at_stop = __atomic_load_n(&in.reads_ok, __ATOMIC_ACQUIRE);
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_GE(in.faults[0].hits, 2) << "the walk never started";
  // The piece under way when the stop came may end; no further piece is read.
  EXPECT_LE(in.reads_ok - reads_at_stop, 1);
  EXPECT_LT(secs, 4.0);
  EXPECT_EQ(r.done_bytes, bs);
}

// A stop request during the rest ends the job within a second as a stop (exit status 8).
TEST(DdRead, StopDuringCoolDown) {
  tst_dev& in = fresh("cs_in", 32 * 1024, 13);
  in.read_delay_ms = 10;
  fresh("cs_out", 0, 0);
  job_opts jo = copy_opts("cs_in", "cs_out", 4096);
  jo.o.cool_down_work_ms = 20;
  jo.o.cool_down_rest_ms = 60000;
  auto t0 = std::chrono::steady_clock::now();
  job_result r = run_job_during(jo, [](dd_ctx* ctx) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    dd_stop(ctx);
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_LT(secs, 3.0);
  EXPECT_GT(r.done_bytes, 0);
  EXPECT_LT(r.done_bytes, 32 * 1024);
}

}  // namespace

namespace {

// Retries limited by time (the default kind): failures after progress are retried, one
// retry_delay_seconds apart, until the source reads again.
TEST(DdRead, RetryByTimeRecovers) {
  tst_dev& in = fresh("rt_in", 8192, 12);
  in.faults.push_back({4096, 1024, VERR_TIMEOUT, 2, 0});
  tst_dev& out = fresh("rt_out", 0, 0);
  job_opts jo = copy_opts("rt_in", "rt_out", 1024);
  jo.o.retry_kind = 1;
  jo.o.retry_timeout_minutes = 1;
  jo.o.retry_delay_seconds = 1;
  job_result r = run_job(jo);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(in.opens, 3);
  EXPECT_EQ(out.data, in.data);
}

}  // namespace
