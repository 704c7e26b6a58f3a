// diff and sync end to end: the differences zqdd lists are the ones cmp finds, sync leaves the
// destination equal to the source and rewrites only what differs, and a stop ends either mode.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "copy_test_util.h"

using namespace copyt;

namespace {

struct entry {
  long long off;
  int in, out;
  bool operator==(const entry& o) const { return off == o.off && in == o.in && out == o.out; }
};

// "0x%llx:\t %02x %02x" lines of the report.
std::vector<entry> byte_entries(const std::string& out) {
  std::vector<entry> v;
  std::regex re("0x([0-9a-f]+):\t ([0-9a-f]{2}) ([0-9a-f]{2})");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
    v.push_back({std::stoll((*it)[1].str(), nullptr, 16), std::stoi((*it)[2].str(), nullptr, 16),
                 std::stoi((*it)[3].str(), nullptr, 16)});
  return v;
}

// Block entries: "0x%llx" alone on a line (after the escape sequence of the reverse video).
std::vector<long long> block_entries(const std::string& out) {
  std::vector<long long> v;
  std::regex re("m0x([0-9a-f]+)\n");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
    v.push_back(std::stoll((*it)[1].str(), nullptr, 16));
  return v;
}

// (shown, found) of "%d Show, %lli (%s) difference(s) found".
std::pair<long long, long long> summary(const std::string& out) {
  std::smatch m;
  std::regex re("([0-9]+) Show, ([0-9]+) \\([^)]*\\) difference\\(s\\) found");
  if (!std::regex_search(out, m, re)) return {-1, -1};
  return {std::stoll(m[1].str()), std::stoll(m[2].str())};
}

// cmp -l: 1-based offset and octal bytes.
std::vector<entry> cmp_entries(const tmp_dir& d, const std::string& a, const std::string& b) {
  run_result r = run_sh(d, "cmp -l '" + a + "' '" + b + "'");
  std::vector<entry> v;
  std::istringstream is(r.out);
  long long off;
  std::string x, y;
  while (is >> off >> x >> y) v.push_back({off - 1, std::stoi(x, nullptr, 8), std::stoi(y, nullptr, 8)});
  return v;
}

// A copy of src with the bytes at offs changed.
std::string with_changes(std::string s, const std::vector<long long>& offs) {
  for (long long o : offs) s[size_t(o)] = char(~s[size_t(o)]);
  return s;
}

long long sync_bytes(const std::string& err) {
  std::smatch m;
  std::regex re("Sync ([0-9]+) \\(");
  if (!std::regex_search(err, m, re)) return -1;
  return std::stoll(m[1].str());
}

}  // namespace

TEST(DiffE2E, ByteAndBinAgreeWithCmp) {
  const size_t n = 300000;
  struct row {
    const char* name;
    std::vector<long long> offs;
    int max;
    const char* extra;  // small steps put step boundaries inside the file
  } rows[] = {
      {"first and last byte", {0, (long long)n - 1}, 8, ""},
      {"block boundaries", {65535, 65536, 131071, 131072}, 8, ""},
      {"step boundaries", {16383, 16384, 32767, 32768, 49152}, 8, "bs_count=4 mbs=4096"},
      {"more than max", {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 200000}, 5, ""},
      {"max 1", {1000, 2000, 3000}, 1, ""},
  };
  tmp_dir d;
  std::string src = seeded(n, 7);
  spit(d.file("a"), src);
  for (const char* mode : {"byte", "bin"}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(mode) + ": " + r.name);
      spit(d.file("b"), with_changes(src, r.offs));
      std::vector<entry> want = cmp_entries(d, d.file("a"), d.file("b"));
      ASSERT_EQ(r.offs.size(), want.size());
      run_result z = run_sh(d, zqdd() + " if=" + d.file("a") + " of=" + d.file("b") + " diff_mode=" + mode +
                                   " diff_max_count=" + std::to_string(r.max) + " " + r.extra);
      EXPECT_EQ(5, z.status) << z.err;
      EXPECT_NE(std::string::npos, z.out.find("diff_same=[NO not same!!!]"));
      std::vector<entry> got = byte_entries(z.out);
      size_t shown = std::min<size_t>(want.size(), size_t(std::max(r.max, 1)));
      ASSERT_EQ(shown, got.size()) << z.out;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
      EXPECT_EQ((long long)want.size(), summary(z.out).second);
    }
  }
}

// Files of several steps (compared in pieces on threads): differences at the first and last
// byte, on both sides of piece (256 KiB) and step (2 MiB, and 1 MiB with bs=1M) boundaries,
// and a stretch where every byte differs across a piece boundary, listed as cmp -l lists them.
TEST(DiffE2E, BinOfLargeFilesAgreesWithCmp) {
  const long long n = (5 << 20) + 12345;
  const long long P = 256 << 10, S = 2 << 20;
  std::vector<long long> run;
  for (long long o = P - 700; o < P + 700; o++) run.push_back(o);
  struct row {
    const char* name;
    std::vector<long long> offs;
    const char* extra;
  } rows[] = {
      {"first and last byte", {0, n - 1}, ""},
      {"piece and step boundaries", {P - 1, P, 3 * P - 1, 3 * P, S - 1, S, 2 * S + P - 1, 2 * S + P}, ""},
      {"step boundaries of bs=1M", {(1 << 20) - 1, 1 << 20, (3 << 20) - 1, 3 << 20}, "bs=1M"},
      {"every byte of a stretch", run, ""},
  };
  tmp_dir d;
  std::string src = seeded(size_t(n), 9);
  spit(d.file("a"), src);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    spit(d.file("b"), with_changes(src, r.offs));
    std::vector<entry> want = cmp_entries(d, d.file("a"), d.file("b"));
    ASSERT_EQ(r.offs.size(), want.size());
    run_result z = run_sh(d, zqdd() + " if=" + d.file("a") + " of=" + d.file("b") +
                                 " diff_mode=bin diff_max_count=5000 " + r.extra);
    EXPECT_EQ(5, z.status) << z.err;
    std::vector<entry> got = byte_entries(z.out);
    ASSERT_EQ(want.size(), got.size()) << z.err;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    EXPECT_EQ((long long)want.size(), summary(z.out).second);
  }
  // Every byte different: the count is the file's length, the first entries are cmp's.
  std::string inv = src;
  for (char& c : inv) c = char(~c);
  spit(d.file("b"), inv);
  run_result z = run_sh(d, zqdd() + " if=" + d.file("a") + " of=" + d.file("b") + " diff_mode=bin diff_max_count=300");
  EXPECT_EQ(5, z.status) << z.err;
  std::vector<entry> got = byte_entries(z.out);
  ASSERT_EQ(300u, got.size());
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_TRUE(got[i] == (entry{(long long)i, (unsigned char)src[i], (unsigned char)inv[i]})) << i;
  EXPECT_EQ(n, summary(z.out).second);
}

TEST(DiffE2E, BsListsTheBlocksThatHoldADifference) {
  tmp_dir d;
  const size_t n = 1000000;
  std::string src = seeded(n, 11);
  spit(d.file("a"), src);
  std::vector<long long> offs = {0, 70000, 70001, 65536 * 5 - 1, 65536 * 5, (long long)n - 1};
  spit(d.file("b"), with_changes(src, offs));
  run_result z = run_sh(d, zqdd() + " if=" + d.file("a") + " of=" + d.file("b") + " diff_mode=bs");
  EXPECT_EQ(5, z.status) << z.err;
  std::set<long long> want;
  for (long long o : offs) want.insert(o / 65536 * 65536);
  std::vector<long long> got = block_entries(z.out);
  EXPECT_EQ(std::vector<long long>(want.begin(), want.end()), got) << z.out;
  EXPECT_EQ((long long)want.size(), summary(z.out).second);
}

TEST(DiffE2E, EqualAndUnequalLength) {
  tmp_dir d;
  std::string src = seeded(200000, 3);
  spit(d.file("a"), src);
  spit(d.file("same"), src);
  for (const char* mode : {"byte", "bs", "bin"}) {
    SCOPED_TRACE(mode);
    run_result z = run_sh(d, zqdd() + " if=" + d.file("a") + " of=" + d.file("same") + " diff_mode=" + mode);
    EXPECT_EQ(0, z.status) << z.err;
    EXPECT_NE(std::string::npos, z.out.find("diff_same=[YES]")) << z.out;
    EXPECT_EQ(std::string::npos, z.out.find("Offsets:"));
  }
  // A shorter destination with one difference inside the common length: the difference is the
  // verdict, and a second line says the lengths differ.
  spit(d.file("short"), with_changes(src.substr(0, 150000), {100}));
  run_result z = run_sh(d, zqdd() + " if=" + d.file("a") + " of=" + d.file("short") + " diff_mode=byte");
  EXPECT_EQ(5, z.status) << z.err;
  EXPECT_NE(std::string::npos, z.out.find("diff_same=[NO not same!!!]")) << z.out;
  EXPECT_NE(std::string::npos, z.out.find("Unequal length: in 200000 bytes, out 150000 bytes")) << z.out;
  EXPECT_EQ(std::string::npos, z.out.find("diff_same=[Unequal length]")) << z.out;
  EXPECT_NE(std::string::npos, z.err.find("150000 bytes")) << z.err;
  ASSERT_EQ(1u, byte_entries(z.out).size()) << z.out;
  EXPECT_EQ(100, byte_entries(z.out)[0].off);
  // The same common part with no difference: only the lengths differ.
  spit(d.file("short2"), src.substr(0, 150000));
  for (const char* mode : {"byte", "bs", "bin"}) {
    SCOPED_TRACE(mode);
    z = run_sh(d, zqdd() + " if=" + d.file("a") + " of=" + d.file("short2") + " diff_mode=" + mode);
    EXPECT_EQ(6, z.status) << z.err;
    EXPECT_NE(std::string::npos, z.out.find("diff_same=[Unequal length]")) << z.out;
    EXPECT_EQ(std::string::npos, z.out.find("NO not same")) << z.out;
  }
}

// An empty side leaves nothing in common to compare: two empty files are equal, an empty and a
// non-empty one differ in length, in every mode (the exit status agrees with the report).
TEST(DiffE2E, EmptySides) {
  tmp_dir d;
  spit(d.file("e1"), "");
  spit(d.file("e2"), "");
  spit(d.file("full"), seeded(100000, 4));
  struct row {
    const char* in;
    const char* out;
    int status;
    const char* verdict;
  } rows[] = {
      {"e1", "e2", 0, "diff_same=[YES]"},
      {"e1", "full", 6, "diff_same=[Unequal length]"},
      {"full", "e1", 6, "diff_same=[Unequal length]"},
  };
  for (const char* mode : {"byte", "bs", "bin"})
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(mode) + " " + r.in + " " + r.out);
      run_result z = run_sh(d, zqdd() + " if=" + d.file(r.in) + " of=" + d.file(r.out) + " diff_mode=" + mode);
      EXPECT_EQ(r.status, z.status) << z.err;
      EXPECT_NE(std::string::npos, z.out.find(r.verdict)) << z.out;
    }
}

TEST(SyncE2E, DestinationBecomesEqualRewritingOnlyDifferences) {
  tmp_dir d;
  const long long n = 3 * 1024 * 1024 + 1234;
  std::string src = seeded(size_t(n), 5);
  spit(d.file("a"), src);
  const long long B = 65536;
  struct row {
    const char* name;
    long long len;                 // destination length
    std::vector<long long> offs;   // changed bytes inside the destination
  } rows[] = {
      {"equal length", n, {5, 70000, 2 * 1024 * 1024, n - 1}},
      {"shorter", 1024 * 1024, {0, 65536, 1024 * 1024 - 1}},
      {"longer", n + 500000, {123456}},
      {"empty", 0, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string dst = src.substr(0, size_t(std::min(r.len, n)));
    if (r.len > n) dst += seeded(size_t(r.len - n), 9);
    dst = with_changes(dst, r.offs);
    spit(d.file("b"), dst);
    std::set<long long> blocks;
    for (long long o : r.offs)
      if (o < n) blocks.insert(o / B);
    long long common = std::min(r.len, n), want = n - common;
    for (long long b : blocks) want += std::min(B, common - b * B);

    run_result z = run_sh(d, zqdd() + " if=" + d.file("a") + " of=" + d.file("b") + " sync_mode=1");
    EXPECT_EQ(0, z.status) << z.err;
    EXPECT_EQ(0, run_sh(d, "cmp '" + d.file("a") + "' '" + d.file("b") + "'").status);
    EXPECT_EQ(want, sync_bytes(z.err)) << z.err;

    run_result again = run_sh(d, zqdd() + " if=" + d.file("a") + " of=" + d.file("b") + " sync_mode=1");
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ(0, sync_bytes(again.err)) << again.err;
  }
  // An empty source empties the destination.
  spit(d.file("empty"), "");
  spit(d.file("b"), src);
  run_result z = run_sh(d, zqdd() + " if=" + d.file("empty") + " of=" + d.file("b") + " sync_mode=1");
  EXPECT_EQ(0, z.status) << z.err;
  EXPECT_EQ(0, run_sh(d, "cmp '" + d.file("empty") + "' '" + d.file("b") + "'").status);
}

TEST(DiffE2E, StopSignalEndsLongDiffAndSync) {
  tmp_dir d;
  // Sparse files: long enough to take several seconds, without using the disk.
  ASSERT_EQ(0, run_sh(d, "truncate -s 64G '" + d.file("a") + "' '" + d.file("b") + "'").status);
  for (const char* mode : {"diff_mode=bs", "diff_mode=bin", "sync_mode=1"}) {
    SCOPED_TRACE(mode);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = open("/dev/null", O_WRONLY);
      dup2(fd, 1);
      dup2(fd, 2);
      std::string i = "if=" + d.file("a"), o = "of=" + d.file("b");
      execl(ZQDD_BIN, "zqdd", i.c_str(), o.c_str(), mode, (char*)nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto t0 = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(8, WEXITSTATUS(st));
    EXPECT_LT(secs, 1.0);
  }
}
