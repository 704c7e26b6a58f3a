// Acquisition into a ZQZ image that is stopped part way (SIGKILL at seeded random moments, or
// SIGTERM) and run again with conv=resume: every interrupted image reads back a prefix of the
// source, and the finished image hashes like the source.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <random>

#include "bg_util.h"
#include "modes_util.h"
#include "zqz_e2e_util.h"

namespace {

using namespace modes;

// The image's stream is a prefix of the source (what was written reads back).
void expect_prefix(const std::string& img, const std::string& src, const TmpDir& d, int64_t* len) {
  const std::string back = d.file("prefix.bin");
  unlink(back.c_str());
  Result r = zqdd("if=" + q(img) + " of=" + q(back) + " bs=1M", d.path);
  *len = file_size(back);
  if (*len <= 0) {
    *len = 0;
    return;  // nothing written yet (or only the header)
  }
  ASSERT_EQ(r.status, 0) << r.err;
  Result c = sh("cmp -n " + std::to_string(*len) + " " + q(back) + " " + q(src), d.path);
  EXPECT_EQ(c.status, 0) << "prefix of " << *len << " bytes differs: " << c.out;
}

TEST(ZqzResume, KilledAcquisitionsResumeToTheSourceHash) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin"), img = d.file("img.zqz");
  gen_file(src, (192u << 20) + 4097, 51);
  const std::string want = peer("sha256sum <" + q(src), d.path);
  ASSERT_EQ(want.size(), 64u);
  // The kill moments are fractions of the whole image, taken by its size as it is written
  // (a loaded machine copies at any speed).
  const std::string probe = d.file("probe.zqz");
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(probe) + " bs=64k", d.path).status, 0);
  const int64_t full_len = bg::size_of(probe);
  unlink(probe.c_str());
  ASSERT_GT(full_len, 1 << 20);
  const uint32_t seed = 20261231;
  std::mt19937 rng(seed);
  int64_t last = 0;
  int interrupted = 0;
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    // Small blocks make the copy long enough to be hit; the first round starts a new image.
    std::string words = "if=" + q(src) + " of=" + q(img) + " bs=64k" + (round ? " conv=resume" : "");
    pid_t pid = bg::start(words, d.path);
    ASSERT_GT(pid, 0);
    // Each run has less left to do: aim inside what remains, from 1/8 to 13/16 of the image.
    const int64_t at = full_len * (round + 1) / 8 + int64_t(rng() % uint32_t(full_len / 16));
    EXPECT_TRUE(bg::wait_for_size(img, at, pid, 120000)) << "the copy ended before " << at << " bytes";
    const int sig = round == 3 ? SIGTERM : SIGKILL;
    kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) == 8)) interrupted++;
    int64_t len = 0;
    expect_prefix(img, src, d, &len);
    if (HasFatalFailure()) return;
    EXPECT_GE(len, last);  // a resumed copy never loses what was there
    last = len;
  }
  // Finish, then compare digests: the source's sha256sum and zqdd's hash of the image.
  Result fin = zqdd("if=" + q(src) + " of=" + q(img) + " bs=64k conv=resume", d.path);
  ASSERT_TRUE(fin.status == 0 || (fin.status == 7 && last == (192 << 20) + 4097)) << fin.err;
  Result h = zqdd("if=" + q(img) + " hash_mode=sha256 bs=1M", d.path);
  ASSERT_EQ(h.status, 0) << h.err;
  EXPECT_TRUE(has(plain(h.out), "SHA256: " + want + "\n")) << h.out;
  zqze::Image im = zqze::parse(slurp(img));
  EXPECT_EQ(im.problem, "");
  EXPECT_EQ(im.file_len, int64_t(192u << 20) + 4097);
  EXPECT_TRUE(im.trailer);
  EXPECT_GT(interrupted, 0) << "no run was interrupted: the copy is too fast for the delays";
}

}  // namespace
