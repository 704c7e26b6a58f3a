// Outputs that cannot take the whole input: a file-size limit ends the job at once with "File
// too large" (exit 4) and leaves an output that conv=resume completes; a stream onto a disk of
// fixed size stops where the disk is full, reports the bytes really written and fails with
// "out [...] is full".
#include <gtest/gtest.h>

#include <chrono>

#include "copy_test_util.h"

namespace {

using namespace copyt;
using e2e::has;

std::string q(const std::string& s) { return "'" + s + "'"; }

TEST(FullOutputE2E, FileSizeLimitEndsTheJobAtOnceAndTheOutputResumes) {
  tmp_dir t;
  std::string in = t.file("in");
  const std::string data = seeded(300000, 1);
  spit(in, data);
  for (const char* name : {"out.raw", "out.zqz"}) {
    SCOPED_TRACE(name);
    std::string out = t.file(name);
    auto t0 = std::chrono::steady_clock::now();
    // 200 blocks of 512 bytes (sh): the limit falls inside the second 64 KiB block.
    run_result r = run_sh(t, "ulimit -f 200; " + zqdd() + " if=" + q(in) + " of=" + q(out) + " bs=64k");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(has(r.err, "File too large")) << r.err;
    EXPECT_TRUE(has(r.err, "records out")) << r.err;
    EXPECT_LT(secs, 20.0);
    r = run_sh(t, zqdd() + " if=" + q(in) + " of=" + q(out) + " bs=64k conv=resume");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_sh(t, zqdd() + " if=" + q(out) + " of=" + q(t.file("back")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(t.file("back")), data);
  }
}

// A loop device of 1 MiB as the disk (the test needs losetup and the right to use it).
struct loop_dev {
  std::string dev;
  explicit loop_dev(const std::string& img) {
    FILE* p = popen(("losetup -f --show '" + img + "' 2>/dev/null").c_str(), "r");
    if (!p) return;
    char buf[128] = "";
    if (fgets(buf, sizeof buf, p)) dev = buf;
    pclose(p);
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
  }
  ~loop_dev() {
    if (!dev.empty() && std::system(("losetup -d '" + dev + "'").c_str()) != 0) perror("losetup -d");
  }
};

TEST(FullOutputE2E, StreamOntoAFixedSizeDiskStopsWhereItIsFull) {
  tmp_dir t;
  std::string img = t.file("disk.img");
  spit(img, std::string(1 << 20, '\x55'));
  loop_dev loop(img);
  if (loop.dev.empty()) GTEST_SKIP() << "no loop device available";
  const std::string data = seeded(2000000, 2);
  spit(t.file("in"), data);
  struct row {
    std::string feed;  // a source of unknown size
    std::string want;  // what the disk holds afterwards
    int status;
    const char* line;
  } rows[] = {
      {"cat /dev/zero |", std::string(1 << 20, '\0'), 1, "is full"},
      {"cat " + q(t.file("in")) + " |", data.substr(0, 1 << 20), 1, "is full"},
      // A stream that ends before the disk's end is a whole copy.
      {"head -c 5000 " + q(t.file("in")) + " |", data.substr(0, 5000) + std::string((1 << 20) - 5000, '\x55'), 0, "5000 bytes"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.feed);
    spit(loop.dev, std::string(1 << 20, '\x55'));  // through the device: one page cache
    auto t0 = std::chrono::steady_clock::now();
    run_result z = run_sh(t, r.feed + " " + zqdd() + " of=" + q(loop.dev) + " bs=1000");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(z.status, r.status) << z.err;
    EXPECT_TRUE(has(z.err, r.line)) << z.err;
    if (r.status != 0) {
      EXPECT_TRUE(has(z.err, "1048576 bytes")) << z.err;
      EXPECT_FALSE(has(z.err, "Unread completed")) << z.err;
    }
    EXPECT_LT(secs, 20.0);
    EXPECT_EQ(slurp(loop.dev), r.want);
  }
}

}  // namespace
