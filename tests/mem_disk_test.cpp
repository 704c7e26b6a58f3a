// Memory disks through zqdd: a mem disk as a zero source of exact size, as a destination that
// ends where it is full, as a clear and diff target; kmem's size, its one sector and its
// refusals; and what a mem disk costs in memory (what is written, not its size).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <vector>

#include "copy_test_util.h"

using namespace copyt;

namespace {

int64_t mem_total() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  int64_t kib = -1;
  while (f >> key) {
    if (key == "MemTotal:") {
      f >> kib;
      break;
    }
    f.ignore(1 << 10, '\n');
  }
  return kib * 1024;
}

// The size the start-up line shows for one side: "in type=[mem] size: N (...)".
int64_t shown_size(const std::string& err, const char* side) {
  std::smatch m;
  std::regex re(std::string(side) + " type=\\[[a-z]+\\] size: ([0-9]+) ");
  if (!std::regex_search(err, m, re)) return -1;
  return std::stoll(m[1].str());
}

std::string digest(const tmp_dir& t, const std::string& tool, const std::string& input_cmd) {
  run_result r = run_sh(t, input_cmd + " | " + tool);
  return r.out.substr(0, r.out.find(' '));
}

TEST(MemDiskE2E, ZeroSourceOfExactSize) {
  tmp_dir t;
  for (auto [size, want] : {std::pair<const char*, long>{"1M", 1048576}, {"100", 100}, {"300000", 300000}}) {
    SCOPED_TRACE(size);
    std::string out = t.file("out");
    run_result r = run_sh(t, zqdd() + " 'if=dev://umem_disk/?size=" + size + "' of=" + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shown_size(r.err, "in"), want) << r.err;
    EXPECT_EQ(slurp(out), std::string((size_t)want, '\0'));
  }
  // size=50: half of the physical memory, as the start-up line shows (nothing copied).
  run_result r = run_sh(t, zqdd() + " 'if=dev://umem_disk/?size=50' of=/dev/null count=0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(shown_size(r.err, "in"), mem_total() / 2) << r.err;
}

TEST(MemDiskE2E, HashOfAZeroDiskMatchesThePeerTools) {
  tmp_dir t;
  run_result r = run_sh(t, zqdd() + " 'if=dev://umem_disk/?size=3M' hash_mode=sha256,md5");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string zeros = "head -c 3145728 /dev/zero";
  EXPECT_TRUE(e2e::has(r.out, "SHA256: " + digest(t, "sha256sum", zeros))) << r.out;
  EXPECT_TRUE(e2e::has(r.out, "MD5: " + digest(t, "md5sum", zeros))) << r.out;
}

TEST(MemDiskE2E, Destination) {
  tmp_dir t;
  std::string in = t.file("in");
  spit(in, seeded(700000, 29));
  run_result r = run_sh(t, zqdd() + " if=" + in + " 'of=dev://umem_disk/?size=1M' status=md5");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e::has(r.out, "MD5: " + digest(t, "md5sum", "cat " + in))) << r.out;
  EXPECT_TRUE(e2e::has(r.err, "700000 bytes")) << r.err;
  // 4096 bytes written 576 bytes before the end: 576 are stored (their digest is that of the
  // input's first 576 bytes), and the job fails because the disk was full.
  std::string small = t.file("small");
  spit(small, seeded(4096, 30));
  r = run_sh(t, zqdd() + " if=" + small + " 'of=dev://umem_disk/?size=1M' seek=1048000 oflag=seek_bytes status=md5");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "576 bytes")) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "is full: 3520 bytes of the input not copied")) << r.err;
  EXPECT_TRUE(e2e::has(r.out, "MD5: " + digest(t, "md5sum", "head -c 576 " + small))) << r.out;
}

TEST(MemDiskE2E, ClearAndDiffTargets) {
  tmp_dir t;
  run_result r = run_sh(t, zqdd() + " 'of=dev://umem_disk/?size=300000' clear_mode=AB");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "300000 bytes (293.0K) clear")) << r.err;
  std::string zeros = t.file("zeros");
  spit(zeros, std::string(262144, '\0'));
  r = run_sh(t, zqdd() + " if=" + zeros + " 'of=dev://umem_disk/?size=256k' diff_mode=byte");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(e2e::has(r.out, "diff_same=[YES]")) << r.out;
  std::string three(262144, '\0');
  three[0] = 1;
  three[131071] = (char)0x80;
  three[262143] = (char)0xFF;
  std::string f = t.file("three");
  spit(f, three);
  r = run_sh(t, zqdd() + " if=" + f + " 'of=dev://umem_disk/?size=256k' diff_mode=byte");
  EXPECT_EQ(r.status, 5) << r.err << r.out;
  std::regex re("0x([0-9a-f]+):\t ([0-9a-f]{2}) 00");
  std::vector<long long> offs;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it)
    offs.push_back(std::stoll((*it)[1].str(), nullptr, 16));
  EXPECT_EQ(offs, (std::vector<long long>{0, 131071, 262143})) << r.out;
}

// Open refusals: the message, exit status 2, at once, and an existing output left as it was.
TEST(MemDiskE2E, RefusedOpens) {
  tmp_dir t;
  const std::string above = std::to_string(mem_total() + 512);
  struct row {
    std::string url, text;
  } rows[] = {
      {"dev://umem_disk/", "failed to get mem disk size"},
      {"dev://umem_disk/?size=0", "failed to get mem disk size"},
      {"dev://umem_disk/?size=12Q", "failed to get mem disk size"},
      {"dev://umem_disk/?size=" + above, "avail=" + std::to_string(mem_total()) + " size need <= avail"},
      {"dev://kmem_disk/", "failed to get mem disk size"},
      {"dev://kmem_disk/?size=0", "failed to get mem disk size"},
      {"dev://kmem_disk/?size=" + above, "avail=" + std::to_string(mem_total()) + " size need <= avail"},
      {"dev://kmem_disk/?size=25&alg=aes", "KMEM_DISK Unsupported encryption"},
  };
  std::string out = t.file("keep");
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    spit(out, "keep me");
    auto t0 = std::chrono::steady_clock::now();
    run_result z = run_sh(t, zqdd() + " 'if=" + r.url + "' of=" + out);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(z.status, 2) << z.err;
    EXPECT_TRUE(e2e::has(z.err, "open [" + r.url.substr(0, r.url.find('&')))) << z.err;
    EXPECT_TRUE(e2e::has(z.err, r.text)) << z.err;
    EXPECT_EQ(slurp(out), "keep me");
  }
}

TEST(MemDiskE2E, KmemSizeSectorAndRefusals) {
  tmp_dir t;
  std::string out = t.file("out");
  run_result r = run_sh(t, zqdd() + " 'if=dev://kmem_disk/?size=25' of=" + out + " bs=512 count=1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(shown_size(r.err, "in"), mem_total() / 4) << r.err;
  EXPECT_EQ(slurp(out), std::string(512, '\0'));
  // Every other read and every write fails at once: no retry, no wait.
  struct row {
    std::string words;
    int status;
    std::string text;
  } rows[] = {
      {"'if=dev://kmem_disk/?size=1M' of=" + out + " bs=512 count=2", 1, "offset=512"},
      {"'if=dev://kmem_disk/?size=1M' of=" + out + " bs=1024", 1, "offset=0"},
      {"'if=dev://kmem_disk/?size=1M' of=" + out + " bs=512 skip=1", 1, "offset=512"},
      {"'if=dev://kmem_disk/?size=1M' of=" + out + " bs=512 conv=noerror", 1, "offset=512"},
      {"if=" + out + " 'of=dev://kmem_disk/?size=1M'", 4, "offset=0"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.words);
    auto t0 = std::chrono::steady_clock::now();
    r = run_sh(t, zqdd() + " " + w.words);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(r.status, w.status) << r.err;
    EXPECT_TRUE(e2e::has(r.err, "kmem disk stores no data")) << r.err;
    EXPECT_TRUE(e2e::has(r.err, w.text)) << r.err;
  }
}

// Maximum resident size in KiB of one zqdd run, as GNU time reports it for its child (a child
// forked from a small process, so that nothing of this test's own memory counts). -1 on failure.
long max_rss_kib(const tmp_dir& t, const std::string& words) {
  std::string f = t.file(".rss");
  run_result r = run_sh(t, "/usr/bin/time -o '" + f + "' -f %M " + zqdd() + " " + words);
  if (r.status != 0) {
    ADD_FAILURE() << words << ": " << r.err;
    return -1;
  }
  return std::stol(slurp(f));
}

// A disk of 40 % of the memory costs what is written into it: 32 MiB copied in grow the run's
// resident size by about 32 MiB (against the same copy into /dev/null).
TEST(MemDiskE2E, ResidentSizeGrowsByWhatIsWritten) {
  tmp_dir t;
  std::string in = t.file("in");
  spit(in, seeded(32 << 20, 31));
  const long base = max_rss_kib(t, "if=" + in + " of=/dev/null bs=1M");
  const long mem = max_rss_kib(t, "if=" + in + " 'of=dev://umem_disk/?size=40' bs=1M");
  ASSERT_GT(base, 0);
  ASSERT_GT(mem, 0);
  // (Sanitizer builds move the baseline by a few MiB either way.)
  EXPECT_GT(mem - base, 24 * 1024) << base << " -> " << mem;
  EXPECT_LT(mem - base, 48 * 1024) << base << " -> " << mem;
}

}  // namespace
