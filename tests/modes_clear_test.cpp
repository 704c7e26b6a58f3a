// zqdd clear_mode=: byte and random fills over a file whose size is not a multiple of bs, the
// range that seek= and count= leave, and the start-up lines.
#include <gtest/gtest.h>

#include "modes_util.h"

using namespace modes;

namespace {

TEST(ModesClear, ByteFillCoversTheWholeFileAndKeepsItsSize) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  // mode is the word as typed and line the form echoed at start-up: "ab" is shown as AB and a
  // single digit "7" as 07. The sizes leave a short last write: 100001 is 24 x 4096 + 1697, and 3
  // bytes are less than one block.
  struct Case {
    const char* mode;
    char fill;
    const char* line;
    uint64_t size;
    const char* bs;
  } cases[] = {
      {"00", '\0', "clear_chr=[00]\n", 100001, "4096"},
      {"AB", '\xAB', "clear_chr=[AB]\n", 100001, "4096"},
      {"ab", '\xAB', "clear_chr=[AB]\n", (9u << 20) + 7, "1M"},
      {"7", '\x07', "clear_chr=[07]\n", 3, "512"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    std::string f = d.file("out");
    gen_file(f, k.size, 1);
    Result r = zqdd("of=" + q(f) + " clear_mode=" + k.mode + " bs=" + k.bs, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, k.line)) << r.err;
    EXPECT_TRUE(has(r.err, std::to_string(k.size) + " bytes (")) << r.err;
    EXPECT_TRUE(has(r.err, ") clear, ")) << r.err;
    std::string back = slurp(f);
    // A fill that wrote whole blocks only would grow the 100001-byte file to 25 x 4096 = 102400
    // bytes.
    ASSERT_EQ(back.size(), k.size);
    EXPECT_EQ(back, std::string(k.size, k.fill));
  }
}

TEST(ModesClear, SeekAndCountBoundTheClearedRange) {
  TmpDir d;
  std::string f = d.file("out");
  const size_t size = 50000;
  // With seek=12 the range starts at 49152, so only 848 bytes are cleared although count=5 asks
  // for 20480.
  struct Case {
    const char* words;
    size_t from, to;  // cleared byte range
  } cases[] = {
      {"bs=4096 seek=2", 8192, size},
      {"bs=4096 count=3", 0, 3 * 4096},
      {"bs=4096 seek=1 count=2", 4096, 3 * 4096},
      {"bs=1000 bs_count=4 count=3", 0, 3 * 4000},  // count= counts steps of bs x bs_count
      {"bs=4096 seek=12 count=5", 12 * 4096, size},  // count runs past the end: the size stays
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.words);
    // The file is rewritten for every case, so no bytes cleared by an earlier case remain.
    std::string orig = gen_data(size, 2);
    spit(f, orig);
    Result r = zqdd("of=" + q(f) + " clear_mode=EE " + k.words, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string back = slurp(f);
    ASSERT_EQ(back.size(), size);
    // The expected image starts from the original data, so a byte changed outside the range fails
    // as well as one missed inside it.
    std::string want = orig;
    for (size_t i = k.from; i < k.to; i++) want[i] = '\xEE';
    // Comparing to a bool keeps a failure from printing both 50000-byte strings; the lambda runs
    // only on failure and gives the offset instead.
    EXPECT_EQ(back == want, true) << "first difference at "
                                  << [&] {
                                       size_t i = 0;
                                       while (i < size && back[i] == want[i]) i++;
                                       return i;
                                     }();
  }
}

TEST(ModesClear, RandomFillChangesBetweenRuns) {
  TmpDir d;
  std::string f = d.file("out");
  const size_t size = (2u << 20) + 333;
  // Starting from a single repeated byte means a run that writes nothing leaves 255 of the 256
  // counts at zero.
  spit(f, std::string(size, 'x'));
  Result r = zqdd("of=" + q(f) + " clear_mode=100 bs=64k", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "clear_chr=[RANDOM]\n")) << r.err;
  std::string first = slurp(f);
  ASSERT_EQ(first.size(), size);
  std::vector<size_t> hist(256);
  for (unsigned char c : first) hist[c]++;
  // An even spread over 2097485 bytes gives about 8193 of each value; the limit is half of that,
  // 4096, which leaves ample room for chance.
  for (size_t v = 0; v < 256; v++) EXPECT_GT(hist[v], size / 256 / 2) << v;  // not one byte value
  // Consecutive blocks differ too: every write gets new bytes.
  EXPECT_NE(first.substr(0, 65536), first.substr(65536, 65536));
  r = zqdd("of=" + q(f) + " clear_mode=100 bs=64k", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string second = slurp(f);
  ASSERT_EQ(second.size(), size);
  // A generator that started from the same state in every run would pass the checks above and fail
  // here.
  EXPECT_NE(first, second);
}

TEST(ModesClear, MissingOutputIsAnError) {
  TmpDir d;
  // The directory "none" does not exist, so the output cannot be created.
  Result r = zqdd("of=" + q(d.file("none/out")) + " clear_mode=00", d.path);
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(has(r.err, " clear, "));
}

}  // namespace
