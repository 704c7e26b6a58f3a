// zqdd bcount_mode=: the distribution table against an independent count, on the pool and on
// one thread, its percentages, and the empty source.
#include <gtest/gtest.h>

#include <array>

#include "modes_util.h"

using namespace modes;

namespace {

// One parsed line of the table. The defaults never reach a caller, because table() fills in all
// three fields before it stores a row.
struct Row {
  int value = -1;
  uint64_t count = 0;
  double pct = 0;
};

// The table that zqdd prints on standard error: a header and 256 rows "XX\tdec\tchr\tcount\tpct%".
std::vector<Row> table(const std::string& err, std::string* header) {
  // Text before the header is skipped. Without a header the result is empty and *header keeps its
  // old value, so the callers' check for 256 rows is what reports a missing table.
  std::vector<std::string> ls = lines(err);
  std::vector<Row> rows;
  for (size_t i = 0; i < ls.size(); i++) {
    if (ls[i] != "Hex\tDec\tChr\tNo\t%") continue;
    *header = ls[i];
    // Parsing ends at the first malformed line rather than skipping it, so damage anywhere in the
    // table shows up as fewer than 256 rows.
    for (size_t k = i + 1; k < ls.size() && rows.size() < 256; k++) {
      Row r;
      unsigned hex = 0;
      int dec = 0;
      unsigned long long cnt = 0;
      double pct = 0;
      // The character column may be a blank (0x20) or a tab-free printable character.
      std::vector<std::string> f;
      std::string cur;
      // Splitting by hand keeps empty fields. A line such as "41\t65\tA\t7\t0.01%" gives five; the
      // last has no tab after it and is pushed after the loop.
      for (char ch : ls[k]) {
        if (ch == '\t') {
          f.push_back(cur);
          cur.clear();
        } else {
          cur += ch;
        }
      }
      f.push_back(cur);
      // The field count is tested first because f[0] to f[4] are read below. A raw tab in the
      // character column would give six fields and end the table here.
      if (f.size() != 5 || sscanf(f[0].c_str(), "%x", &hex) != 1) break;
      dec = std::stoi(f[1]);
      cnt = std::stoull(f[3]);
      // std::stod stops at the percent sign, which the next check looks for. It throws on an empty
      // field, so back() below never sees an empty string.
      pct = std::stod(f[4]);
      if (int(hex) != dec || f[4].back() != '%') break;
      r.value = dec;
      r.count = cnt;
      r.pct = pct;
      rows.push_back(r);
    }
    break;
  }
  return rows;
}

TEST(ModesBcount, CountsEqualAnIndependentCount) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  // 123457 bytes in steps of 3 x 4096 make ten full steps and a rest of 577; 3 bytes do not fill
  // even one block. The 40 MiB input runs twice, the second time with conv=cal_one_task.
  struct Case {
    uint64_t size;
    const char* words;
  } cases[] = {
      {(40u << 20) + 999, "bs=1M"},
      {(40u << 20) + 999, "bs=1M conv=cal_one_task"},
      {123457, "bs=4096 bs_count=3"},
      {3, "bs=512"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.words);
    std::string f = d.file("in");
    gen_file(f, k.size, uint32_t(k.size));
    std::array<uint64_t, 256> want{};
    // The unsigned type matters: a signed char of 0xFF would index as -1, outside the array.
    for (unsigned char c : slurp(f)) want[c]++;
    Result r = zqdd("if=" + q(f) + " bcount_mode=u8 " + k.words, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "bcount_mode=u8\n"));
    std::string header;
    std::vector<Row> rows = table(r.err, &header);
    ASSERT_EQ(rows.size(), 256u) << r.err;
    double sum = 0;
    for (int v = 0; v < 256; v++) {
      EXPECT_EQ(rows[size_t(v)].value, v);
      EXPECT_EQ(rows[size_t(v)].count, want[size_t(v)]) << v;
      sum += rows[size_t(v)].pct;
    }
    // Rounding to two decimals moves each row by at most 0.005, so 256 rows may be off by 1.28
    // together.
    EXPECT_NEAR(sum, 100.0, 256 * 0.005);
    EXPECT_TRUE(has(r.err, std::to_string(k.size) + " bytes (")) << r.err;
    EXPECT_TRUE(has(r.err, ") bcount, ")) << r.err;
  }
}

TEST(ModesBcount, AgreesWithAnOdPipeline) {
  TmpDir d;
  std::string f = d.file("in");
  gen_file(f, 200000, 5);
  // -v stops od from folding repeated lines into a star, which would lose counts, and uniq -c
  // needs sorted input to give one line per value.
  Result od = sh("od -An -v -tu1 " + q(f) + " | tr -s ' ' '\\n' | grep -v '^$' | sort -n | uniq -c", d.path);
  ASSERT_EQ(od.status, 0);
  std::array<uint64_t, 256> want{};
  for (const std::string& l : lines(od.out)) {
    unsigned long long n = 0;
    int v = 0;
    // A byte value that does not occur has no line here, so its entry stays 0.
    if (sscanf(l.c_str(), "%llu %d", &n, &v) == 2 && v >= 0 && v < 256) want[size_t(v)] = n;
  }
  Result r = zqdd("if=" + q(f) + " bcount_mode=u8 bs=8k", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string header;
  std::vector<Row> rows = table(r.err, &header);
  ASSERT_EQ(rows.size(), 256u);
  for (int v = 0; v < 256; v++) EXPECT_EQ(rows[size_t(v)].count, want[size_t(v)]) << v;
}

TEST(ModesBcount, StreamInputCountsTheBytesItHeld) {
  TmpDir d;
  std::string f = d.file("in");
  gen_file(f, 3000000, 19);
  std::array<uint64_t, 256> want{};
  for (unsigned char c : slurp(f)) want[c]++;
  Result r = sh("cat " + q(f) + " | " + q(ZQDD_BIN) + " bcount_mode=u8 bs=64k", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string header;
  std::vector<Row> rows = table(r.err, &header);
  ASSERT_EQ(rows.size(), 256u) << r.err;
  for (int v = 0; v < 256; v++) EXPECT_EQ(rows[size_t(v)].count, want[size_t(v)]) << v;
  EXPECT_TRUE(has(r.err, "3000000 bytes (2.9M) bcount, ")) << r.err;
}

TEST(ModesBcount, EmptySourceGivesZeroCounts) {
  TmpDir d;
  std::string f = d.file("empty");
  spit(f, "");
  Result r = zqdd("if=" + q(f) + " bcount_mode=u8", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string header;
  std::vector<Row> rows = table(r.err, &header);
  ASSERT_EQ(rows.size(), 256u) << r.err;
  for (const Row& row : rows) {
    EXPECT_EQ(row.count, 0u);
    // This also rules out a division by the total of zero: NaN does not compare equal to 0.0.
    EXPECT_EQ(row.pct, 0.0);
  }
}

}  // namespace

#ifdef ZQ_FAULT_SHIM
namespace {

// A failure in the middle of the job and a reopen: the counts still cover the whole source once.
TEST(ModesBcount, CountsAfterAReopenCoverTheSourceOnce) {
  TmpDir d;
  std::string f = d.file("in");
  gen_file(f, (9u << 20) + 77, 31);
  std::array<uint64_t, 256> want{};
  for (unsigned char c : slurp(f)) want[c]++;
  // Errno 110 is ETIMEDOUT on Linux. The ASAN option is needed because a preloaded library comes
  // before the sanitizer's runtime, which otherwise refuses to start.
  const std::string shim = std::string("LD_PRELOAD='") + ZQ_FAULT_SHIM +
                           "' ASAN_OPTIONS=verify_asan_link_order=0 ZQ_FAULT_FILE=" + q(f) +
                           " ZQ_FAULT_ERRNO=110 ZQ_FAULT_RANGES=5243000+10 ZQ_FAULT_TIMES=1 ZQ_FAULT_LOG=1";
  for (const char* words : {"bs=64k", "bs=64k conv=cal_one_task"}) {
    SCOPED_TRACE(words);
    Result r = zqdd("if=" + q(f) + " bcount_mode=u8 retry_open=1 retry_delay_seconds=1 " + words, d.path, shim);
    ASSERT_EQ(r.status, 0) << r.err;
    // Without this check a run in which no failure was injected would pass as an ordinary count.
    ASSERT_TRUE(has(r.err, "fault_shim:")) << r.err;
    std::string header;
    std::vector<Row> rows = table(r.err, &header);
    ASSERT_EQ(rows.size(), 256u);
    for (int v = 0; v < 256; v++) EXPECT_EQ(rows[size_t(v)].count, want[size_t(v)]) << v;
  }
}

}  // namespace
#endif
