// Acquisition into a ZQZ image that is stopped part way (SIGKILL at seeded random moments, or
// SIGTERM) and run again with conv=resume: every interrupted image reads back a prefix of the
// source, and the finished image hashes like the source.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <random>

#include "modes_util.h"
#include "zqz_e2e_util.h"

namespace {

using namespace modes;

// Starts zqdd with the words (standard streams to files of scratch); returns its pid.
pid_t start(const std::string& words, const std::string& scratch) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string cmd = "exec " + q(ZQDD_BIN) + " " + words + " >" + q(scratch + "/.bg_out") + " 2>" +
                      q(scratch + "/.bg_err") + " </dev/null";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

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
  // The kill moments are fractions of how long a whole copy takes on this machine.
  const std::string probe = d.file("probe.zqz");
  timespec t0{}, t1{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(probe) + " bs=64k", d.path).status, 0);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  unlink(probe.c_str());
  const int full_ms = int((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000);
  const uint32_t seed = 20261231;
  std::mt19937 rng(seed);
  int64_t last = 0;
  int interrupted = 0;
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    // Small blocks make the copy long enough to be hit; the first round starts a new image.
    std::string words = "if=" + q(src) + " of=" + q(img) + " bs=64k" + (round ? " conv=resume" : "");
    pid_t pid = start(words, d.path);
    ASSERT_GT(pid, 0);
    // Each run has less left to do: aim inside what remains, past the start-up.
    sleep_ms(2 + int(rng() % uint32_t(full_ms * (6 - round) / 8 + 1)));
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
