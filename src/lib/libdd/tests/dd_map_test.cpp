// The rescue map's range list against a byte-per-byte model, its reader on good and malformed
// files, and its text read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "libdd/dd_map.h"
#include "libdd/fuzz/map_fuzz_one.h"

namespace {

struct map_ptr {
  dd_map* m;
  explicit map_ptr(dd_map* p) : m(p) {}
  ~map_ptr() { dd_map_delete(m); }
};

// The list must cover [0, size) in order, without gaps, with no two neighbours of one status,
// and say for every byte what the model says.
void expect_same(const dd_map* m, const std::string& model) {
  ASSERT_EQ(dd_map_size(m), (int64_t)model.size());
  int64_t pos = 0;
  char last = 0;
  for (size_t i = 0; i < dd_map_count(m); i++) {
    dd_map_range x{};
    ASSERT_TRUE(dd_map_range_at(m, i, &x));
    ASSERT_EQ(x.pos, pos) << "range " << i;
    ASSERT_GT(x.size, 0);
    ASSERT_NE(x.status, last) << "range " << i << " not merged";
    for (int64_t b = x.pos; b < x.pos + x.size; b++) ASSERT_EQ(model[(size_t)b], x.status) << "byte " << b;
    pos += x.size;
    last = x.status;
  }
  EXPECT_EQ(pos, (int64_t)model.size());
  for (char st : {'+', '-', '?'})
    EXPECT_EQ(dd_map_total(m, st), (int64_t)std::count(model.begin(), model.end(), st));
}

TEST(DdMap, SetMatchesModel) {
  for (uint32_t seed = 1; seed <= 40; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 g(seed);
    const int64_t size = 1 + g() % 3000;
    map_ptr mp(dd_map_new("m", size));
    std::string model((size_t)size, '?');
    const char st[] = {'+', '-', '?'};
    int64_t seq = 0;
    for (int op = 0; op < 300; op++) {
      int64_t pos, len;
      char s;
      if (op % 3 == 0) {
        // the copy's pattern: the next block finished, now and then a piece of it bad
        pos = seq;
        len = 1 + g() % 200;
        s = '+';
        seq += len;
        if (seq > size) seq = 0;
      } else {
        pos = (int64_t)(g() % (uint32_t)(size + 40)) - 20;  // also partly outside the map
        len = (int64_t)(g() % 300) - 5;                     // also empty or negative
        s = st[g() % 3];
      }
      dd_map_set(mp.m, pos, len, s);
      for (int64_t b = pos; b < pos + len; b++)
        if (b >= 0 && b < size) model[(size_t)b] = s;
      if (op % 50 == 0) expect_same(mp.m, model);
    }
    expect_same(mp.m, model);
  }
}

// A map's text read back is the same map (its output delta too); a held window reads back as
// not tried.
TEST(DdMap, TextReadsBack) {
  map_ptr mp(dd_map_new("m", 100000));
  dd_map_set(mp.m, 0, 70000, '+');
  dd_map_set(mp.m, 5120, 512, '-');
  dd_map_set(mp.m, 64512, 2048, '-');
  std::string t = dd_map_text(mp.m, 70000, '?', -1, -1);
  int line = -1;
  std::string why;
  map_ptr back(dd_map_parse("m", t.data(), t.size(), &line, &why));
  ASSERT_NE(back.m, nullptr) << line << ": " << why << "\n" << t;
  std::string model(100000, '?');
  model.replace(0, 70000, 70000, '+');
  model.replace(5120, 512, 512, '-');
  model.replace(64512, 2048, 2048, '-');
  expect_same(back.m, model);

  EXPECT_NE(t.find("# Output delta: 0 "), std::string::npos) << t;
  const std::string minus = "# Output delta: -65536\n0 ?\n0 512 +\n";
  map_ptr shifted(dd_map_parse("m", minus.data(), minus.size(), &line, &why));
  ASSERT_NE(shifted.m, nullptr) << why;
  std::string t2 = dd_map_text(shifted.m, 0, '?', -1, -1);
  EXPECT_NE(t2.find("# Output delta: -65536 "), std::string::npos) << t2;

  t = dd_map_text(mp.m, 70000, '?', 60000, 70000);
  map_ptr held(dd_map_parse("m", t.data(), t.size(), &line, &why));
  ASSERT_NE(held.m, nullptr) << why;
  model.replace(60000, 10000, 10000, '?');
  expect_same(held.m, model);
}

// Files other tools write: decimal, octal and hex numbers, comments after blanks, a status
// line without a pass, carriage returns, and the failed-block states of a rescue in progress.
TEST(DdMap, ReadsForeignMaps) {
  const char* text =
      "# Mapfile. Created by hand\r\n"
      "0x200 ?\r\n"
      "#      pos        size  status\n"
      "0  512  +  # first sector\n"
      "0x200\t01000\t*\n"
      "1024 0X200 /\n"
      "0x600 0x200 ?\n";
  int line = -1;
  std::string why;
  map_ptr mp(dd_map_parse("m", text, strlen(text), &line, &why));
  ASSERT_NE(mp.m, nullptr) << line << ": " << why;
  std::string model(2048, '?');
  model.replace(0, 512, 512, '+');
  model.replace(512, 1024, 1024, '-');
  expect_same(mp.m, model);
}

TEST(DdMap, RefusesMalformedWithLine) {
  struct row {
    const char* text;
    int line;
    const char* why;
  };
  const row rows[] = {
      {"", 0, "no status line"},
      {"# only comments\n\n", 0, "no status line"},
      {"0 ?\n0 512 +\n512 x +\n", 3, "bad size [x]"},
      {"0 ?\n0 512 +\n1024 512 +\n", 3, "does not start where the last one ends"},
      {"0 ?\n512 512 +\n", 2, "does not start where the last one ends"},
      {"0 ?\n0 0 +\n", 2, "a range of size 0"},
      {"0 ?\n0 512 F\n", 2, "bad status [F]"},
      {"0 ?\n0 512\n", 2, "a range needs a position, a size and a status"},
      {"0 ?\n0 512 + 7\n", 2, "a range needs a position, a size and a status"},
      {"0 Q 1\n", 1, "bad status [Q]"},
      {"-1 ? 1\n", 1, "bad position [-1]"},
      {"0 ? 0\n", 1, "bad pass [0]"},
      {"0 ? 1x\n", 1, "bad pass [1x]"},
      {"0 ?\n0 0x8000000000000000 +\n", 2, "bad size [0x8000000000000000]"},
      {"0 ?\n0 0x7fffffffffffffff +\n0x7fffffffffffffff 1 +\n", 3, "past the largest offset"},
      {"0 ?\n0 512# +\n", 2, "bad size [512#]"},
      {"0 ?\n0 09 +\n", 2, "bad size [09]"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.text);
    int line = -1;
    std::string why;
    dd_map* m = dd_map_parse("m", w.text, strlen(w.text), &line, &why);
    EXPECT_EQ(m, nullptr);
    dd_map_delete(m);
    EXPECT_EQ(line, w.line);
    EXPECT_NE(why.find(w.why), std::string::npos) << why;
  }
  // A line longer than any map writes.
  std::string longline = "0 ?\n0 512 +" + std::string(70000, ' ') + "\n";
  int line = -1;
  std::string why;
  EXPECT_EQ(dd_map_parse("m", longline.data(), longline.size(), &line, &why), nullptr);
  EXPECT_EQ(line, 2);
}

// The fuzz target's corpus (seeds, and every input a fuzz run found failing) runs clean.
TEST(DdMap, FuzzCorpusRunsClean) {
  const std::filesystem::path dir = std::filesystem::path(ZQ_SOURCE_DIR) / "src/lib/libdd/fuzz/corpus";
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    SCOPED_TRACE(f.path().filename().string());
    std::ifstream in(f.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    map_fuzz::run_one(reinterpret_cast<const uint8_t*>(data.data()), data.size());  // a failure aborts
    n++;
  }
  EXPECT_GE(n, 3) << "the seeds are missing from " << dir;
}

}  // namespace
