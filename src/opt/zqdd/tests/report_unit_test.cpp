// Progress line, final report and status report on hand-made jobs, and the number formats.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "libdd/dd.h"
#include "libdd/dd_report.h"

namespace {

// Each unit starts at an exact power of 1024, and the unit is picked before rounding. So 1048575,
// one below 1M, is still shown in K: 1048575 / 1024 = 1023.999, printed as 1024.0K. Values below
// 1024 have no decimal and no letter. The largest input, 2^64 - 1, divided by 2^60 rounds to
// 16.0E, so E must be handled.
TEST(ReportFormat, Sizes) {
  const struct {
    uint64_t v;
    const char* want;
  } rows[] = {
      {0, "0"},
      {1, "1"},
      {1023, "1023"},
      {1024, "1.0K"},
      {1536, "1.5K"},
      {1000000, "976.6K"},
      {1048575, "1024.0K"},  // tenth rounds to 10: carried into the value
      {1048576, "1.0M"},
      {1073741824ull, "1.0G"},
      {2748779069440ull, "2.5T"},
      {UINT64_MAX, "16.0E"},
  };
  for (const auto& r : rows) {
    char buf[DD_SIZE_STR_MAX];
    EXPECT_STREQ(dd_size_str(r.v, buf, sizeof buf), r.want) << r.v;
  }
}

// Unlike sizes, a rate moves to the next unit only when it is above 1024 of the current one: 1024
// stays 1024B/S and 1025 becomes 1.0KB/S. The number of decimals grows with the unit, from none
// for B to three for GB.
TEST(ReportFormat, Rates) {
  const struct {
    double r;
    const char* want;
  } rows[] = {
      {0, "0B/S"},
      {1024, "1024B/S"},
      {1025, "1.0KB/S"},
      {1048576, "1024.0KB/S"},
      {1572864, "1.50MB/S"},
      {1073741824.0, "1024.00MB/S"},
      {2147483648.0, "2.000GB/S"},
  };
  for (const auto& r : rows) {
    char buf[DD_RATE_STR_MAX];
    EXPECT_STREQ(dd_rate_str(r.r, buf, sizeof buf), r.want) << r.r;
  }
}

// Seconds are printed only when the minutes part is zero: 75 loses its 15 seconds, while 7200
// keeps "0.000 second". 90061 is 86400 + 3600 + 60 + 1, and the last second is dropped. Seconds
// take the plural above 1, and 59.9996 rounds to 60.000 seconds without turning into a minute.
// Negative input counts as zero.
TEST(ReportFormat, Durations) {
  const struct {
    double s;
    const char* want;
  } rows[] = {
      {0.5, "0.500 second"},
      {1.0, "1.000 second"},
      {1.5, "1.500 seconds"},
      {59.9996, "60.000 seconds"},
      {75, "1 minute"},
      {120, "2 minutes"},
      {3725.2, "1 hour 2 minutes"},
      {7200, "2 hours 0.000 second"},
      {90061, "1 day 1 hour 1 minute"},
      {180120, "2 days 2 hours 2 minutes"},
      {-3, "0.000 second"},
  };
  for (const auto& r : rows) {
    char buf[DD_DURATION_STR_MAX];
    EXPECT_STREQ(dd_duration_str(r.s, buf, sizeof buf), r.want) << r.s;
  }
}

// The size argument includes the terminating zero, so size 3 leaves room for two characters of
// "1.5K". The buffer is filled with X first, so the byte just past the given size shows whether
// the function wrote beyond it.
TEST(ReportFormat, ShortBuffersAreCutNotOverrun) {
  char buf[8];
  memset(buf, 'X', sizeof buf);
  dd_size_str(1536, buf, 3);
  EXPECT_STREQ(buf, "1.");
  EXPECT_EQ(buf[3], 'X');
  memset(buf, 'X', sizeof buf);
  dd_duration_str(90061, buf, 5);
  EXPECT_STREQ(buf, "1 da");
  EXPECT_EQ(buf[5], 'X');
  memset(buf, 'X', sizeof buf);
  dd_rate_str(2147483648.0, buf, 4);
  EXPECT_STREQ(buf, "2.0");
  EXPECT_EQ(buf[4], 'X');
}

// A zero-filled job as the engine would have it after some blocks.
struct job_fixture : testing::Test {
  dd_ctx* c = nullptr;
  void SetUp() override {
    c = (dd_ctx*)calloc(1, sizeof(dd_ctx));
    ASSERT_NE(c, nullptr);
    c->mode = DD_MODE_COPY;
    c->ibs = c->obs = 512;
    c->count = -1;
    c->need_bytes = -1;
    // A start two seconds back gives the final report a known elapsed time. The patterns below
    // rely on it: they expect the plural "seconds" and rates in KB/S, such as 1048576 bytes in 2
    // s, about 512.0KB/S.
    c->start_ms = dd_now_ms() - 2000;
    dd_report_reset();
  }
  void TearDown() override {
    // The reset comes before the free because the report code can reach the job without being
    // handed it: dd_report_puts takes no job, yet it clears c->line_open.
    dd_report_reset();
    free(c);
  }
  // Passing -1 for total, bad_off or countdown leaves that part out of the line. Only what this
  // one call writes to stderr is returned, including the leading carriage return and any padding.
  std::string progress(int64_t total, int64_t bad_off = -1, int countdown = -1) {
    testing::internal::CaptureStderr();
    dd_show_progress(c, total, bad_off, countdown);
    return testing::internal::GetCapturedStderr();
  }
  // Makes the next progress call due, as if the last line was written 2 s ago.
  void age() { c->last_ms = dd_now_ms() - 2000; }
  // The two streams are kept apart because the MD5 line goes to stdout and the rest of the report
  // to stderr. The stdout text is handed back only when out is given.
  std::string report(int result, std::string* out = nullptr) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    dd_show_report(c, result);
    std::string o = testing::internal::GetCapturedStdout();
    if (out) *out = o;
    return testing::internal::GetCapturedStderr();
  }
};

using ReportProgress = job_fixture;

// The first call only records the time and the byte count as the base for the next rate. A call
// too soon after it must not move that base, so last_bytes stays at 4096 although done_bytes is
// already 8192.
TEST_F(ReportProgress, FirstCallAndCallsWithinASecondPrintNothing) {
  c->done_bytes = 4096;
  EXPECT_EQ(progress(-1), "");
  EXPECT_NE(c->last_ms, 0);
  EXPECT_EQ(c->last_bytes, 4096);
  c->done_bytes = 8192;
  EXPECT_EQ(progress(-1), "");
  EXPECT_EQ(c->last_bytes, 4096);
  EXPECT_EQ(c->line_open, 0);
}

TEST_F(ReportProgress, FourForms) {
  c->last_ms = 1;  // not the first call
  // One full block of a total of 4 gives the 25% in the last row.
  c->records_in_full = 1;
  c->done_bytes = 2097152;
  const struct {
    int64_t total, bad_off;
    int countdown;
    const char* pattern;
  } rows[] = {
      {-1, -1, -1, R"(\r2097152 bytes \(2\.0M\), [0-9.]+(K|M|G)?B/S)"},
      {-1, -1, 30, R"(\r2097152 bytes \(2\.0M\), SLEEP 30S)"},
      {-1, 4096, -1, R"(\r2097152 bytes \(2\.0M\), bad_sector_offset=4096)"},
      {4, -1, -1, R"(\r2097152 bytes \(2\.0M\), [0-9.]+(K|M|G)?B/S, [0-9a-z. ]+, 25%)"},
  };
  for (const auto& r : rows) {
    // Without the reset, the SLEEP row would be padded with spaces to the length of the row before
    // it, and regex_match, which must match the whole line, would fail.
    dd_report_reset();
    age();
    // The row before left last_bytes at 2097152. Setting it back gives the rate some bytes to
    // count and lets the check below prove that every form of the line updates it.
    c->last_bytes = 0;
    std::string line = progress(r.total, r.bad_off, r.countdown);
    EXPECT_TRUE(std::regex_match(line, std::regex(r.pattern))) << "[" << line << "]";
    EXPECT_EQ(c->last_bytes, 2097152);
    EXPECT_EQ(c->line_open, 1);
  }
}

TEST_F(ReportProgress, CompareModesAppendTheirCounter) {
  const struct {
    int32_t mode;
    const char* tail;  // regex of the line's end
  } rows[] = {
      {DD_MODE_SYNC, ", 50% sync_bytes=0 \\(0\\)$"},
      {DD_MODE_DIFF_HASH, ", 50% diff_count=0 \\(0\\)$"},
      {DD_MODE_COPY, ", 50%$"},
      {DD_MODE_HASH, ", 50%$"},
  };
  // Partial records count as whole blocks in the percentage: 2 of 4 is 50%.
  c->records_in_part = 2;
  c->done_bytes = 131072;
  for (const auto& r : rows) {
    dd_report_reset();
    c->mode = r.mode;
    age();
    std::string line = progress(4);
    EXPECT_TRUE(std::regex_search(line, std::regex(r.tail))) << line;
  }
}

// With resume, the blocks skipped at the start count as done, and all_count replaces the total
// passed in: (2 + 2) / 8 = 50%. Using only this run's figures, 2 / 6 would show 33%.
TEST_F(ReportProgress, PercentageWithResumeCountsBlocksAlreadyThere) {
  c->flags = DD_F_RESUME;
  c->records_in_full = 2;
  c->off_count = 2;
  c->all_count = 8;
  c->done_bytes = 1024;
  age();
  std::string line = progress(6);
  EXPECT_TRUE(std::regex_search(line, std::regex(", 50%$"))) << line;
}

// A carriage return moves the cursor back but erases nothing, so the tail of a longer line would
// stay on screen. Here the first line has 57 characters and the second 22, so 35 spaces must
// follow.
TEST_F(ReportProgress, ShorterLineIsPaddedOverTheLongerOne) {
  age();
  c->done_bytes = 123456789;
  std::string first = progress(-1, 123456789012LL);
  age();
  c->done_bytes = 5;
  std::string second = progress(-1, -1, 7);
  ASSERT_LT(std::string("\r5 bytes (5), SLEEP 7S").size(), first.size());
  EXPECT_EQ(second.size(), first.size());
  EXPECT_EQ(second.rfind("\r5 bytes (5), SLEEP 7S", 0), 0u) << second;
  EXPECT_EQ(second.find_first_not_of(' ', strlen("\r5 bytes (5), SLEEP 7S")), std::string::npos);
}

TEST_F(ReportProgress, NoxferAndNonePrintNothing) {
  for (uint32_t f : {DD_F_NOXFER, DD_F_STATUS_NONE}) {
    c->flags = f;
    // The call is made due, so the silence comes from the flag and not from the one-second limit.
    age();
    c->done_bytes += 1000;
    EXPECT_EQ(progress(-1), "");
  }
}

TEST_F(ReportProgress, OtherLinesEndAnOpenProgressLineFirst) {
  age();
  c->done_bytes = 100;
  ASSERT_NE(progress(-1), "");
  ASSERT_EQ(c->line_open, 1);
  testing::internal::CaptureStderr();
  dd_report_puts(2, "reading error\n");
  dd_report_puts(2, "second\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nreading error\nsecond\n");
  EXPECT_EQ(c->line_open, 0);
  // The next progress line starts fresh: nothing to pad over.
  age();
  EXPECT_EQ(progress(-1, 7), "\r100 bytes (100), bad_sector_offset=7");
}

using ReportFinal = job_fixture;

TEST_F(ReportFinal, CopyLines) {
  c->records_in_full = 2;
  c->records_in_part = 1;
  c->records_out_full = 3;
  c->records_out_part = 0;
  c->done_bytes = 1048576;
  std::string err = report(0);
  std::regex want(
      "2\\+1 records in\n3\\+0 records out\n"
      "1048576 bytes \\(1\\.0M\\) copied, \\[[0-9]\\.[0-9]{3} seconds\\], [0-9.]+KB/S\n");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
}

TEST_F(ReportFinal, OpenProgressLineGetsItsLineFeedFirst) {
  c->done_bytes = 10;
  c->line_open = 1;
  std::string err = report(0);
  EXPECT_EQ(err.rfind("\n0+0 records in\n", 0), 0u) << err;
  EXPECT_EQ(c->line_open, 0);
}

// Results -2 and -3 are silent only while done_bytes is 0. Success, DD_ERR_DIFF and DD_ERR_NODATA
// report even then, and a single byte is enough to make -3 report as well.
TEST_F(ReportFinal, NothingForAFailureBeforeAnyByte) {
  EXPECT_EQ(report(-2), "");
  EXPECT_EQ(report(-3), "");
  EXPECT_NE(report(0), "");
  EXPECT_NE(report(DD_ERR_DIFF), "");
  EXPECT_NE(report(DD_ERR_NODATA), "");
  c->done_bytes = 1;
  EXPECT_NE(report(-3), "");
}

// An elapsed time that is not positive is taken as 1 ms, which avoids a division by zero or a
// negative rate: 1000 bytes / 0.001 s = 1000000 B/S, or 976.6KB/S.
TEST_F(ReportFinal, ZeroElapsedGivesRateOfBytesTimesThousand) {
  c->start_ms = dd_now_ms() + 60000;  // the clock has not moved past the start
  c->done_bytes = 1000;
  std::string err = report(0);
  EXPECT_NE(err.find("1000 bytes (1000) copied, [0.001 second], 976.6KB/S\n"), std::string::npos) << err;
}

// The flag alone adds the bad_bytes text, even at 0. The red colour needs a count above 0, and its
// reset sequence comes after the line feed, so it forms the last characters of the report.
TEST_F(ReportFinal, BadReadText) {
  c->flags = DD_F_BAD_READ;
  c->done_bytes = 2048;
  std::string err = report(0);
  EXPECT_NE(err.find("2048 bytes (2.0K) copied, bad_bytes: 0 (0), ["), std::string::npos) << err;
  EXPECT_EQ(err.find("\033["), std::string::npos) << err;
  c->bad_bytes = 512;
  err = report(0);
  EXPECT_NE(err.find("\033[01;31m2048 bytes (2.0K) copied, bad_bytes: 512 (512), ["), std::string::npos) << err;
  EXPECT_EQ(err.substr(err.size() - 5), "\n\033[0m");
}

// The shortfall is need_bytes - done_bytes, here 1024 - 1000 = 24. It is reported only for a
// successful result: a failed job is expected to be short.
TEST_F(ReportFinal, UnreadBytesAreReported) {
  c->done_bytes = 1000;
  c->need_bytes = 1024;
  std::string err = report(0);
  EXPECT_NE(err.find("\033[01;31mneed_bytes=24 error: Unread completed\n\033[0m"), std::string::npos) << err;
  c->need_bytes = 1000;
  EXPECT_EQ(report(0).find("need_bytes"), std::string::npos);
  c->need_bytes = 1024;
  EXPECT_EQ(report(-3).find("need_bytes"), std::string::npos);
}

TEST_F(ReportFinal, ModeNamesAndNoRecordLinesOutsideCopy) {
  const struct {
    int32_t mode;
    const char* name;
  } rows[] = {{DD_MODE_CLEAR, "clear"}, {DD_MODE_HASH, "hash"}, {DD_MODE_BCOUNT, "bcount"},
              {DD_MODE_DIFF_HASH, "diff_hash"}, {DD_MODE_DIFF_BIN, "diff_bin"}};
  c->done_bytes = 4096;
  for (const auto& r : rows) {
    c->mode = r.mode;
    std::string err = report(-3);  // a failed job: no mode results, still the bytes line
    EXPECT_EQ(err.find("records"), std::string::npos) << r.name;
    EXPECT_NE(err.find(std::string("4096 bytes (4.0K) ") + r.name + ", ["), std::string::npos) << err;
  }
}

TEST_F(ReportFinal, SyncLine) {
  c->mode = DD_MODE_SYNC;
  c->done_bytes = 65536;
  std::string err = report(-3);
  // The raw string runs over a line break, which matches the line feed at the end of the report.
  // Indenting its closing line would add spaces to the pattern and break the match.
  std::regex want(R"(Check 65536 \(64\.0K\) Sync [0-9]+ \([0-9.A-Z]+\) Bytes, \[[0-9.]+ seconds\], [0-9.]+KB/S
)");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
}

// status=md5: the final report prints the digest of everything fed; a status report in between
// prints none and leaves the running digest alone.
TEST_F(ReportFinal, StatusReportLeavesTheDigestAlone) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_NE(md, nullptr);
  ASSERT_EQ(EVP_DigestInit_ex(md, EVP_md5(), nullptr), 1);
  c->md5 = (evp_md_ctx_st*)md;
  c->flags = DD_F_MD5;
  c->done_bytes = 3;
  EVP_DigestUpdate(md, "ab", 2);

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  dd_show_status(c);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("0+0 records in\n0+0 records out\n3 bytes (3) copied, ["), std::string::npos) << err;

  // The digest below is that of "abc", so it comes out right only if the status report did not
  // finish or change the running context after "ab".
  EVP_DigestUpdate(md, "c", 1);
  report(0, &out);
  EXPECT_EQ(out, "\033[07;37mMD5: 900150983cd24fb0d6963f7d28e17f72\n\033[0m");
  c->md5 = nullptr;
  EVP_MD_CTX_free(md);
}

// A status report from another thread never lands inside the worker's output: each report's
// lines stay together and every progress line is whole.
TEST_F(ReportFinal, StatusReportsAndProgressLinesDoNotInterleave) {
  c->done_bytes = 1;
  std::atomic<bool> stop{false};
  testing::internal::CaptureStderr();
  std::thread worker([&] {
    for (int i = 0; i < 3000; i++) {
      // Backdating last_ms makes each call due, so 3000 calls must give exactly 3000 lines.
      c->last_ms = dd_now_ms() - 2000;
      dd_count_add(&c->done_bytes, 1);  // as the worker counts
      dd_show_progress(c, -1, -1, -1);
    }
    stop = true;
  });
  int reports = 0;
  while (!stop) {
    dd_show_status(c);
    reports++;
  }
  worker.join();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_GT(reports, 0);
  // Remove whole status reports; what is left must be progress lines only.
  std::regex status_block(
      "\n?0\\+0 records in\n0\\+0 records out\n[0-9]+ bytes \\([0-9.A-Z]+\\) copied, \\[[^\\]]*\\], [0-9.A-Z]+/S\n");
  size_t blocks = 0;
  for (size_t at = err.find("records in\n"); at != std::string::npos; at = err.find("records in\n", at + 1))
    blocks++;
  EXPECT_EQ(blocks, (size_t)reports);
  // The optional line feed at the start of the pattern is the one that ends an open progress line,
  // so it goes away with its report. Any line feed still left afterwards means a torn block.
  std::string rest = std::regex_replace(err, status_block, "");
  EXPECT_EQ(rest.find("records"), std::string::npos);
  EXPECT_EQ(rest.find('\n'), std::string::npos);
  std::regex progress_line("[0-9]+ bytes \\([0-9.A-Z]+\\), [0-9.A-Z]+/S *");
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest[0], '\r');
  size_t pos = 1, lines = 0, bad = 0;
  std::string first_bad;
  // The bound is <= so that a carriage return at the very end still yields an empty line, which
  // counts as broken. For "\rA\rB" pos goes 1, 3, 5 and stops past the size of 4.
  while (pos <= rest.size()) {
    size_t end = rest.find('\r', pos);
    if (end == std::string::npos) end = rest.size();
    std::string line = rest.substr(pos, end - pos);
    if (!std::regex_match(line, progress_line) && bad++ == 0) first_bad = line;
    lines++;
    pos = end + 1;
  }
  EXPECT_EQ(bad, 0u) << "first broken line: [" << first_bad << "]";
  EXPECT_EQ(lines, 3000u);
}

// Status requests that arrive as signals on the writing thread itself, often while it holds the
// report lock for a progress line: no deadlock, each is written after that line (requests that
// come while one is still waiting may merge), and no line is broken.
dd_ctx* g_sig_job = nullptr;
std::atomic<int> g_sig_handled{0};
// A handler gets only the signal number, so the job comes from a global. It runs on the
// interrupted thread, where waiting for a lock that thread already holds would never end.
void on_status_signal(int) {
  dd_show_status(g_sig_job);
  g_sig_handled++;
}

TEST_F(ReportFinal, StatusSignalsOnTheWritingThread) {
  c->done_bytes = 1;
  g_sig_job = c;
  g_sig_handled = 0;
  struct sigaction sa {}, old {};
  sa.sa_handler = on_status_signal;
  // SA_RESTART lets a write cut short by the signal before any output resume instead of failing
  // with EINTR.
  sa.sa_flags = SA_RESTART;
  // The empty mask still leaves SIGUSR1 itself blocked while its handler runs, so handlers do not
  // nest.
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  std::atomic<bool> stop{false};
  testing::internal::CaptureStderr();
  std::thread worker([&] {
    for (int i = 0; i < 3000; i++) {
      c->last_ms = dd_now_ms() - 2000;
      dd_count_add(&c->done_bytes, 1);  // as the worker counts
      dd_show_progress(c, -1, -1, -1);
    }
    stop = true;
  });
  // The handle names the thread only until join, so the signalling loop must end before that.
  pthread_t tid = worker.native_handle();
  while (!stop) {
    pthread_kill(tid, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  worker.join();
  std::string err = testing::internal::GetCapturedStderr();
  // The old handler is put back before the ASSERT below, which leaves the test at once when it
  // fails.
  sigaction(SIGUSR1, &old, nullptr);

  ASSERT_GT(g_sig_handled.load(), 0);
  size_t blocks = 0;
  for (size_t at = err.find("records in\n"); at != std::string::npos; at = err.find("records in\n", at + 1))
    blocks++;
  EXPECT_GE(blocks, 1u);
  // Merged requests make fewer reports than handler runs, but one request must never print two.
  EXPECT_LE(blocks, (size_t)g_sig_handled.load());
  std::regex status_block(
      "\n?0\\+0 records in\n0\\+0 records out\n[0-9]+ bytes \\([0-9.A-Z]+\\) copied, \\[[^\\]]*\\], [0-9.A-Z]+/S\n");
  std::string rest = std::regex_replace(err, status_block, "");
  EXPECT_EQ(rest.find("records"), std::string::npos);
  std::regex progress_line("[0-9]+ bytes \\([0-9.A-Z]+\\), [0-9.A-Z]+/S *");
  size_t pos = 1, lines = 0, bad = 0;
  std::string first_bad;
  while (pos <= rest.size()) {
    size_t end = rest.find('\r', pos);
    if (end == std::string::npos) end = rest.size();
    std::string line = rest.substr(pos, end - pos);
    if (!std::regex_match(line, progress_line) && bad++ == 0) first_bad = line;
    lines++;
    pos = end + 1;
  }
  EXPECT_EQ(bad, 0u) << "first broken line: [" << first_bad << "]";
  EXPECT_EQ(lines, 3000u);
}

}  // namespace
