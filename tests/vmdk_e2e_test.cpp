// Stream-optimized VMDK images written by zqdd, with qemu-img as the oracle (info, check,
// convert back to raw) and zqdd's own reader (libvmdk through the image-library driver):
// sizes around the grain and sector edges, deflate levels, stops by signal and by read
// failures continued with conv=resume, a kill before any close, refused writes, a full disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>

#include <random>

#include "bg_util.h"
#include "modes_util.h"

namespace {

using namespace modes;

// What qemu-img says of an image, and whether its raw conversion is the source followed by
// zeros to the sector.
void expect_qemu_equal(const std::string& img, const std::string& src, const TmpDir& d) {
  const int64_t n = file_size(src);
  Result info = sh("qemu-img info --output=json " + q(img), d.path);
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(has(info.out, "\"format\": \"vmdk\"")) << info.out;
  EXPECT_TRUE(has(info.out, "\"create-type\": \"streamOptimized\"")) << info.out;
  EXPECT_TRUE(has(info.out, "\"compressed\": true")) << info.out;
  EXPECT_TRUE(has(info.out, "\"virtual-size\": " + std::to_string((n + 511) / 512 * 512) + ",")) << info.out;
  Result chk = sh("qemu-img check " + q(img), d.path);
  EXPECT_EQ(chk.status, 0) << chk.out << chk.err;
  EXPECT_TRUE(has(chk.out, "No errors were found on the image.")) << chk.out;
  const std::string raw = d.file("back.raw");
  ASSERT_EQ(sh("qemu-img convert -f vmdk -O raw " + q(img) + " " + q(raw), d.path).status, 0);
  ASSERT_EQ(file_size(raw), (n + 511) / 512 * 512);
  EXPECT_EQ(sh("cmp -n " + std::to_string(n) + " " + q(raw) + " " + q(src), d.path).status, 0);
  const std::string tail = slurp(raw).substr((size_t)n);
  EXPECT_EQ(tail, std::string(tail.size(), '\0'));
}

// Random bytes, text and zero grains.
std::string mixed(size_t n, uint32_t seed) {
  std::string s = e2e::seeded(n, seed);
  const std::string text = "grain of text 0123456789 abcdefghijklmnopqrstuvwxyz\n";
  for (size_t o = n / 3; o < n / 3 + 3 * 65536 && o < n; o++) s[o] = text[o % text.size()];
  for (size_t o = 2 * n / 3 / 65536 * 65536; o < (2 * n / 3 / 65536 + 4) * 65536 && o < n; o++) s[o] = 0;
  return s;
}

TEST(VmdkWrite, QemuImgReadsEverySizeAndLevel) {
  TmpDir d;
  const size_t sizes[] = {1, 511, 512, 100000, 65535, 65537, (3u << 20) + 1000};
  for (size_t n : sizes) {
    const std::string src = d.file("src.bin");
    spit(src, mixed(n, uint32_t(n)));
    for (int level : {0, 1, 6, 9}) {
      if (n < 65536 && level != 6) continue;  // the small sizes once
      SCOPED_TRACE(std::to_string(n) + " bytes, pack_level " + std::to_string(level));
      const std::string img = d.file("out.vmdk");
      unlink(img.c_str());
      Result w = zqdd("if=" + q(src) + " of=" + q(img + "?pack_level=" + std::to_string(level)) + " bs=48k", d.path);
      ASSERT_EQ(w.status, 0) << w.err;
      EXPECT_TRUE(has(w.err, "out type=[vmdk2]")) << w.err;
      expect_qemu_equal(img, src, d);
      // zqdd's reader (libvmdk) finds no difference (the image's length is whole sectors).
      Result c = zqdd("if=" + q(src) + " of=" + q(img) + " diff_mode=byte", d.path);
      EXPECT_EQ(c.status, n % 512 ? 6 : 0) << c.out << c.err;
      EXPECT_TRUE(has(plain(c.out), " 0 (0) difference(s) found")) << c.out;
      if (HasFatalFailure()) return;
    }
  }
}

TEST(VmdkResume, StoppedCopiesResumeToTheSource) {
  TmpDir d;
  const std::string src = d.file("src.bin");
  gen_file(src, (300u << 20) + 4097, 61);
  const std::string img = d.file("img.vmdk");
  const std::string words = "if=" + q(src) + " of=" + q(img + "?pack_level=1") + " bs=64k";
  // The stop moments are fractions of the whole image, taken by its size as it is written
  // (a loaded machine copies at any speed).
  ASSERT_EQ(zqdd(words, d.path).status, 0);
  const int64_t full_len = bg::size_of(img);
  unlink(img.c_str());
  ASSERT_GT(full_len, 1 << 20);
  const uint32_t seed = 20261231;
  std::mt19937 rng(seed);
  int stopped = 0;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    pid_t pid = bg::start(words + (round ? " conv=resume" : ""), d.path);
    ASSERT_GT(pid, 0);
    // From 1/4 to 7/8 of the image: each run stops past what the one before kept.
    const int64_t at = full_len * (round + 1) / 4 + int64_t(rng() % uint32_t(full_len / 8));
    EXPECT_TRUE(bg::wait_for_size(img, at, pid, 120000)) << "the copy ended before " << at << " bytes";
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 8) {
      stopped++;
      // The image is unfinished and kept at a whole grain.
      std::string head = slurp(img).substr(0, 95);
      EXPECT_EQ(head.substr(0, 4), "kdmv");
      uint64_t w = 0;
      for (int i = 7; i >= 0; i--) w = w << 8 | (uint8_t)head[79 + i];
      EXPECT_EQ(w % 65536, 0u);
    }
  }
  Result fin = zqdd(words + " conv=resume", d.path);
  ASSERT_EQ(fin.status, 0) << fin.err;
  expect_qemu_equal(img, src, d);
  EXPECT_GT(stopped, 0) << "no run was stopped: the copy is too fast for the delays";
  // Finished: nothing to copy.
  Result again = zqdd(words + " conv=resume", d.path);
  EXPECT_EQ(again.status, 7) << again.err;
}

#ifdef ZQ_FAULT_SHIM
std::string shim(const std::string& file, const std::string& more) {
  return "LD_PRELOAD='" ZQ_FAULT_SHIM "' ASAN_OPTIONS=verify_asan_link_order=0 ZQ_FAULT_FILE=" + q(file) + " " + more;
}

TEST(VmdkResume, ReadFailuresMidGrainAreWrittenAgain) {
  TmpDir d;
  const std::string src = d.file("src.bin");
  spit(src, mixed(4u << 20, 62));
  const std::string at = std::to_string(5 * 65536 + 30000) + "+10";
  // A reopen inside the job: the dropped part of the grain is written again.
  const std::string a = d.file("a.vmdk");
  Result r = zqdd("if=" + q(src) + " of=" + q(a) + " bs=4096 retry_open=1 retry_delay_seconds=1", d.path,
                  shim(src, "ZQ_FAULT_ERRNO=110 ZQ_FAULT_TIMES=1 ZQ_FAULT_RANGES=" + at));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Connection timed out")) << r.err;
  expect_qemu_equal(a, src, d);
  // A stop (conv=noerror), then conv=resume.
  const std::string b = d.file("b.vmdk");
  r = zqdd("if=" + q(src) + " of=" + q(b) + " bs=4096 conv=noerror", d.path,
           shim(src, "ZQ_FAULT_ERRNO=110 ZQ_FAULT_RANGES=" + at));
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(slurp(b).substr(0, 4), "kdmv");
  r = zqdd("if=" + q(src) + " of=" + q(b) + " bs=4096 conv=resume", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_qemu_equal(b, src, d);
}
#endif

TEST(VmdkResume, KilledBeforeAnyCloseStartsAgain) {
  TmpDir d;
  const std::string src = d.file("src.bin");
  gen_file(src, 200u << 20, 63);
  const std::string img = d.file("k.vmdk");
  const std::string words = "if=" + q(src) + " of=" + q(img) + " bs=64k";
  pid_t pid = bg::start(words, d.path);
  ASSERT_GT(pid, 0);
  // Kill once grains are on disk (no header exists yet).
  for (int i = 0; i < 400 && file_size(img) < (1 << 20); i++) bg::sleep_ms(5);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const std::string part = slurp(img);
  if (part.size() >= 4 && part.compare(0, 4, "KDMV") == 0) GTEST_SKIP() << "the copy ended before the kill";
  Result r = zqdd(words + " conv=resume", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_qemu_equal(img, src, d);
}

TEST(VmdkWrite, RefusedWritesAndOpensTellIt) {
  TmpDir d;
  const std::string src = d.file("src.bin");
  spit(src, mixed(300000, 64));
  const std::string img = d.file("u.vmdk");
  // An unfinished image: stop after 100000 bytes.
  ASSERT_EQ(sh("head -c 100000 " + q(src) + " >" + q(d.file("part.bin")), d.path).status, 0);
  Result r = zqdd("if=" + q(d.file("part.bin")) + " of=" + q(img + "?fsize=300000"), d.path);
  ASSERT_EQ(slurp(img).substr(0, 4), "kdmv") << r.err;
  const std::string before = slurp(img);
  // A write at 0 (conv=notrunc keeps the image, without resume the copy starts at 0).
  r = zqdd("if=" + q(src) + " of=" + q(img) + " conv=notrunc", d.path);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "Only supports tail write data")) << r.err;
  EXPECT_EQ(slurp(img).substr(0, 4), "kdmv");
  // The resume finishes it; the finished image takes no writes and is left as it is.
  r = zqdd("if=" + q(src) + " of=" + q(img) + " conv=resume", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_qemu_equal(img, src, d);
  const std::string done = slurp(img);
  r = zqdd("if=" + q(src) + " of=" + q(img) + " conv=notrunc", d.path);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "Only supports tail write data")) << r.err;
  EXPECT_EQ(slurp(img), done);
  // Bad parameters and names, a stream of unknown size: nothing is made.
  struct row {
    std::string of;
    std::string text;
  } rows[] = {
      {d.file("p.vmdk") + "?pack_level=10", "url param pack_level=10 invalid"},
      {d.file("a\"b.vmdk"), "double quote or a control character"},
  };
  for (const row& w : rows) {
    r = zqdd("if=" + q(src) + " of=" + q(w.of), d.path);
    EXPECT_NE(r.status, 0) << w.of;
    EXPECT_TRUE(has(r.err, w.text)) << w.of << "\n" << r.err;
  }
  r = sh("cat " + q(src) + " | " + q(ZQDD_BIN) + " if=/dev/stdin of=" + q(d.file("s.vmdk")), d.path);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "Only supports read-only")) << r.err;
}

// A tmpfs that fills up; needs root (mount), skipped otherwise.
TEST(VmdkWrite, AFullDiskFailsTheCopy) {
  TmpDir d;
  const std::string mnt = d.file("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  struct unmount {
    std::string p;
    ~unmount() { umount2(p.c_str(), MNT_DETACH); }
  } guard{mnt};
  const std::string src = d.file("src.bin");
  spit(src, e2e::seeded(4u << 20, 65));
  Result r = zqdd("if=" + q(src) + " of=" + q(mnt + "/full.vmdk"), d.path);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "Short write. Disk full?")) << r.err;
}

}  // namespace
