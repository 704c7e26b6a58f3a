#include <gtest/gtest.h>

#include <vector>

#include "libdd/mem_diff.h"

TEST(MemDiff, ByteEntriesKeepMaxButCountAll) {
  std::vector<uint8_t> a(100, 7), b(100, 7);
  for (int i = 0; i < 10; i++) b[i * 9] = 8;
  struct { int64_t max; size_t listed; } rows[] = {{2, 2}, {1, 1}, {0, 1}, {50, 10}};
  for (auto& r : rows) {
    mem_diff d;
    mem_diff_init(&d, MDIFF_BYTE_MODE, r.max);
    ASSERT_EQ(0, mem_diff_cmp(&d, 1000, a.data(), 100, b.data(), 100, false));
    EXPECT_EQ(MDIFF_FOUND, d.state) << r.max;
    EXPECT_EQ(10, d.count);
    ASSERT_EQ(r.listed, d.list.size()) << r.max;
    EXPECT_EQ(1000, d.list[0].off);
    EXPECT_EQ(7, d.list[0].in);
    EXPECT_EQ(8, d.list[0].out);
    EXPECT_EQ(1100, d.end);
  }
}

TEST(MemDiff, EqualRangesAndLengths) {
  std::vector<uint8_t> a(64, 1), b(64, 1);
  mem_diff d;
  mem_diff_init(&d, MDIFF_BYTE_MODE, 10);
  EXPECT_EQ(0, mem_diff_cmp(&d, 0, a.data(), 64, b.data(), 64, true));
  EXPECT_EQ(MDIFF_SAME, d.state);
  EXPECT_TRUE(d.list.empty());
  EXPECT_EQ(MDIFF_LEN, mem_diff_cmp(&d, 64, a.data(), 64, b.data(), 32, false));
  EXPECT_EQ(MDIFF_LEN, d.state);
}

TEST(MemDiff, BlockModeAndStopWhenFull) {
  std::vector<uint8_t> a(16, 0), b(16, 0);
  b[15] = 1;
  mem_diff d;
  mem_diff_init(&d, MDIFF_BS_MODE, 5);
  EXPECT_EQ(0, mem_diff_cmp(&d, 65536, a.data(), 16, b.data(), 16, false));
  ASSERT_EQ(1u, d.list.size());
  EXPECT_EQ(65536, d.list[0].off);
  EXPECT_EQ(0, mem_diff_add_bs(&d, 131072, 16));
  EXPECT_EQ(2, d.count);
  EXPECT_EQ(131088, d.end);

  mem_diff s;
  mem_diff_init(&s, MDIFF_BS_MODE | MDIFF_STOP_FULL, 1);
  EXPECT_EQ(MDIFF_FULL_STOP, mem_diff_add_bs(&s, 0, 16));
  EXPECT_EQ(MDIFF_FULL_STOP, s.state);
}

TEST(MemDiff, UnequalLengthStaysTheVerdict) {
  std::vector<uint8_t> a(8, 0), b(8, 0);
  b[3] = 1;
  mem_diff d;
  mem_diff_init(&d, MDIFF_BYTE_MODE, 4);
  d.state = MDIFF_LEN;  // the job found the sizes different and compares the common length
  EXPECT_EQ(0, mem_diff_cmp(&d, 0, a.data(), 8, b.data(), 8, false));
  EXPECT_EQ(MDIFF_LEN, d.state);
  EXPECT_EQ(1u, d.list.size());
}

// The word-wise search finds the same differences as a byte loop: a difference at every position
// of a word and of a 256-byte piece, at the first and last byte, in the tail after the last
// whole word, and every byte different.
TEST(MemDiff, NextDifferenceAgreesWithAByteLoop) {
  const int64_t n = 1000;
  std::vector<uint8_t> a(n);
  for (int64_t i = 0; i < n; i++) a[i] = uint8_t(i * 7 + 3);
  std::vector<std::vector<int64_t>> sets = {{}, {0}, {n - 1}, {0, n - 1}, {255, 256, 257}, {511, 512}, {995, 996, 999}};
  for (int64_t k = 0; k < 8; k++) sets.push_back({248 + k});
  std::vector<int64_t> all;
  for (int64_t i = 0; i < n; i++) all.push_back(i);
  sets.push_back(all);
  for (const auto& offs : sets) {
    std::vector<uint8_t> b = a;
    for (int64_t o : offs) b[o] ^= 0x5a;
    std::vector<int64_t> got;
    for (int64_t i = mem_diff_next(a.data(), b.data(), 0, n); i < n; i = mem_diff_next(a.data(), b.data(), i + 1, n))
      got.push_back(i);
    EXPECT_EQ(got, offs) << (offs.empty() ? -1 : offs[0]);
    // From every start, the next difference is the first listed one at or after it.
    for (int64_t s = 0; s <= n; s += 37) {
      int64_t want = n;
      for (int64_t o : offs)
        if (o >= s) {
          want = o;
          break;
        }
      EXPECT_EQ(mem_diff_next(a.data(), b.data(), s, n), want) << s;
    }
  }
}
