// zqdd hash_mode= and bcount_mode= on streams and at the edges of a source: pipes that hand out
// pieces of any size are read to their end whatever their length, the bytes line is the bytes
// hashed or counted, a start past the end has nothing to do, and a source that ends before its
// known size is a failure without digests or counts.
#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "modes_util.h"

using namespace modes;

namespace {

// N of the report's "N bytes (...) <mode>, " line; -1 when absent.
long long bytes_line(const std::string& err, const char* mode) {
  std::smatch m;
  std::regex re(std::string("([0-9]+) bytes \\([^)]*\\) ") + mode + ", ");
  return std::regex_search(err, m, re) ? std::stoll(m[1].str()) : -1;
}

// The 256 counts of the percentage table ("%02X\t%d\t%c\t%llu\t%0.2f%%" lines).
std::array<uint64_t, 256> table_counts(const std::string& err, int* rows) {
  std::array<uint64_t, 256> c{};
  *rows = 0;
  for (const std::string& l : lines(plain(err))) {
    std::vector<std::string> f;
    for (size_t p = 0;;) {
      size_t t = l.find('\t', p);
      f.push_back(l.substr(p, t == std::string::npos ? std::string::npos : t - p));
      if (t == std::string::npos) break;
      p = t + 1;
    }
    if (f.size() != 5 || f[0].size() != 2 || !isxdigit((unsigned char)f[0][0])) continue;
    unsigned v = unsigned(std::stoul(f[0], nullptr, 16));
    if (std::to_string(v) != f[1]) continue;
    c[v] = std::stoull(f[3]);
    (*rows)++;
  }
  return c;
}

std::array<uint64_t, 256> own_count(const std::string& data) {
  std::array<uint64_t, 256> c{};
  for (unsigned char b : data) c[b]++;
  return c;
}

struct Feed {
  const char* label;
  std::string cmd;  // writes the first `len` bytes of the file to standard output
  uint64_t len;
};

// Streams from dd with several block sizes, head -c, cat, and a writer that pauses between
// pieces, with lengths on and off the block and step boundaries of the words used below.
std::vector<Feed> feeds(const std::string& f) {
  const std::string qf = q(f);
  auto head = [&](uint64_t n) { return "head -c " + std::to_string(n) + " " + qf; };
  return {
      {"dd bs=100003", "dd if=" + qf + " bs=100003 status=none", 10000000},
      {"dd bs=4096", "dd if=" + qf + " bs=4096 status=none", 10000000},
      {"dd bs=1M", "dd if=" + qf + " bs=1M status=none", 10000000},
      {"head 2M", head(2u << 20), 2u << 20},          // ends on a step of 32 x 64 KiB
      {"head 128k", head(128u << 10), 128u << 10},    // ends on a block inside a step
      {"head 10000000", head(10000000), 10000000},
      {"head 1", head(1), 1},
      {"cat", "cat " + qf, 10000000},
      {"throttled", "for i in 0 1 2 3 4 5 6 7 8 9; do dd if=" + qf +
                        " iflag=skip_bytes,count_bytes skip=$((i * 300007)) count=300007 status=none;"
                        " sleep 0.02; done",
       3000070},
  };
}

TEST(ModesStream, HashReadsEveryStreamToItsEnd) {
  TmpDir d;
  std::string f = d.file("in");
  gen_file(f, 10000000, 41);
  const std::string all = slurp(f);
  const char* words[] = {"hash_mode=md5 bs=64k", "hash_mode=md5 bs=64k conv=cal_one_task",
                         "hash_mode=pmd5,pxxh3 bs=64k", "hash_mode=md5,psha1 bs=1000", "hash_mode=sha256"};
  for (const Feed& fd : feeds(f)) {
    SCOPED_TRACE(fd.label);
    std::string part = d.file("part");
    spit(part, all.substr(0, fd.len));
    const std::string md5 = peer("md5sum <" + q(part), d.path);
    const std::string sha256 = peer("sha256sum <" + q(part), d.path);
    for (const char* w : words) {
      SCOPED_TRACE(w);
      Result r = sh(fd.cmd + " | " + q(ZQDD_BIN) + " " + w, d.path);
      ASSERT_EQ(r.status, 0) << r.err;
      auto got = digests(r.out);
      ASSERT_FALSE(got.empty()) << r.out;
      if (got.count("MD5")) {
        EXPECT_EQ(got["MD5"], md5);
      }
      if (got.count("SHA256")) {
        EXPECT_EQ(got["SHA256"], sha256);
      }
      // The parallel digests of the stream equal those of the same bytes in a file.
      if (got.count("PMD5") || got.count("PSHA1")) {
        Result file = zqdd("if=" + q(part) + " " + w, d.path);
        ASSERT_EQ(file.status, 0) << file.err;
        EXPECT_EQ(got, digests(file.out));
      }
      EXPECT_EQ(bytes_line(r.err, "hash"), (long long)fd.len) << r.err;
    }
  }
}

TEST(ModesStream, ByteCountReadsEveryStreamToItsEnd) {
  TmpDir d;
  std::string f = d.file("in");
  gen_file(f, 10000000, 43);
  const std::string all = slurp(f);
  for (const Feed& fd : feeds(f)) {
    SCOPED_TRACE(fd.label);
    const auto want = own_count(all.substr(0, fd.len));
    for (const char* w : {"bcount_mode=u8", "bcount_mode=u8 bs=64k conv=cal_one_task"}) {
      SCOPED_TRACE(w);
      Result r = sh(fd.cmd + " | " + q(ZQDD_BIN) + " " + w, d.path);
      ASSERT_EQ(r.status, 0) << r.err;
      int rows = 0;
      auto got = table_counts(r.err, &rows);
      ASSERT_EQ(rows, 256) << r.err;
      EXPECT_EQ(got, want);
      EXPECT_EQ(bytes_line(r.err, "bcount"), (long long)fd.len) << r.err;
    }
  }
}

// count= past the end of a stream: the stream's end ends the job with its digests at once.
TEST(ModesStream, CountPastTheEndOfAStreamEndsAtTheEnd) {
  TmpDir d;
  std::string f = d.file("in");
  gen_file(f, 5000000, 47);
  Result r = sh("cat " + q(f) + " | timeout 20 " + q(ZQDD_BIN) + " hash_mode=md5 bs=1M count=100", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(digests(r.out)["MD5"], peer("md5sum <" + q(f), d.path));
  EXPECT_EQ(bytes_line(r.err, "hash"), 5000000);
}

// A start past the end of a known-size input: said on a line of its own, status 7, nothing
// reported as hashed or counted.
TEST(ModesStream, SkipPastTheEndHasNothingToDo) {
  TmpDir d;
  std::string f = d.file("in");
  gen_file(f, 65537, 53);
  std::string o = d.file("out");
  const std::string ws[] = {
      "if=" + q(f) + " hash_mode=md5 skip=100",
      "if=" + q(f) + " hash_mode=pmd5,sha1 bs=4096 skip=17",
      "if=" + q(f) + " bcount_mode=u8 skip=100",
      "if=" + q(f) + " of=" + q(o) + " skip=100",
      "if=" + q(f) + " of=" + q(f) + " diff_mode=byte bs=64k skip=100",
  };
  for (const std::string& w : ws) {
    SCOPED_TRACE(w);
    Result r = zqdd(w, d.path);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_TRUE(has(r.err, "error: the start is past the end of the input")) << r.err;
    EXPECT_TRUE(digests(r.out).empty()) << r.out;
    int rows = 0;
    table_counts(r.err, &rows);
    EXPECT_EQ(rows, 0);
  }
  // At the very end there is nothing left, which is no error: the digest of nothing.
  Result r = zqdd("if=" + q(f) + " hash_mode=md5 iflag=skip_bytes skip=65537", d.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(digests(r.out)["MD5"], "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace

#ifdef ZQ_FAULT_SHIM
namespace {

// The source seems to end at 3,000,000 bytes while its size says 8 MiB: hash and byte count
// fail as a copy does ("Unread completed", status 1) and show no digest or count.
TEST(ModesStream, SourceEndingBeforeItsSizeFailsWithoutResults) {
  TmpDir d;
  std::string f = d.file("in");
  gen_file(f, 8u << 20, 59);
  const std::string shim = std::string("LD_PRELOAD='") + ZQ_FAULT_SHIM +
                           "' ASAN_OPTIONS=verify_asan_link_order=0 ZQ_FAULT_FILE=" + q(f) + " ZQ_FAULT_EOF=3000000";
  for (const char* w : {"hash_mode=md5", "hash_mode=md5 bs=64k", "hash_mode=pmd5 bs=64k conv=cal_one_task",
                        "hash_mode=pxxh3", "bcount_mode=u8", "bcount_mode=u8 bs=64k conv=cal_one_task"}) {
    SCOPED_TRACE(w);
    Result r = zqdd("if=" + q(f) + " " + w, d.path, shim);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "need_bytes=5388608 error: Unread completed")) << r.err;
    EXPECT_TRUE(digests(r.out).empty()) << r.out;
    int rows = 0;
    table_counts(r.err, &rows);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(bytes_line(r.err, w[0] == 'h' ? "hash" : "bcount"), 3000000) << r.err;
  }
  // The same source copied: the reference behaviour.
  Result c = zqdd("if=" + q(f) + " of=" + q(d.file("copy")), d.path, shim);
  EXPECT_EQ(c.status, 1) << c.err;
  EXPECT_TRUE(has(c.err, "need_bytes=5388608 error: Unread completed")) << c.err;
}

}  // namespace
#endif
