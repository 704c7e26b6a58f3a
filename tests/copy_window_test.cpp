// Outputs opened with a sector offset: every cut of the output is made at the absolute end of
// what the job wrote, so the bytes before the window and the kept bytes stay.
#include <gtest/gtest.h>

#include "e2e_util.h"

TEST(CopyWindowE2E, CutsHonourTheSectorOffset) {
  e2e::tmp_dir d;
  const std::string orig = e2e::seeded(4096, 1), in = e2e::seeded(1024, 2);
  e2e::spit(d.file("in"), in);
  const std::string zq = std::string("'") + ZQDD_BIN + "'";

  // seek=1 inside a window that starts at sector 2: bytes 0..1535 stay, the input follows.
  e2e::spit(d.file("t"), orig);
  e2e::run_result r = e2e::run_sh(
      d.path, zq + " if=" + d.file("in") + " of='file://" + d.file("t") + "?sector_off=2' bs=512 seek=1");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(orig.substr(0, 1536) + in, e2e::slurp(d.file("t")));

  // sync into the same window: the output ends where the source ends inside the window.
  e2e::spit(d.file("t"), orig);
  r = e2e::run_sh(d.path, zq + " if=" + d.file("in") + " of='file://" + d.file("t") + "?sector_off=2' sync_mode=1");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(orig.substr(0, 1024) + in, e2e::slurp(d.file("t")));
}

// A finished image (its last block was short, so it takes no more blocks) cannot be resumed
// onto: the copy says so and fails instead of reporting an empty success.
TEST(CopyWindowE2E, ResumeOntoAFinishedImageFails) {
  e2e::tmp_dir d;
  const std::string src = e2e::seeded(40000, 3);
  e2e::spit(d.file("src"), src);
  e2e::spit(d.file("head"), src.substr(0, 10000));
  const std::string zq = std::string("'") + ZQDD_BIN + "'";
  ASSERT_EQ(0, e2e::run_sh(d.path, zq + " if=" + d.file("head") + " of=" + d.file("i.zqz") + " bs=4096").status);
  e2e::run_result r = e2e::run_sh(d.path, zq + " if=" + d.file("src") + " of=" + d.file("i.zqz") + " bs=4096 conv=resume");
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "is full: 30000 bytes of the input not copied")) << r.err;
}

// A pipe answers in pieces smaller than the block: an image output still gets whole blocks, so
// the whole stream is stored and reads back equal.
TEST(CopyWindowE2E, PipeIntoAnImageWithLargeBlocks) {
  e2e::tmp_dir d;
  const std::string src = e2e::seeded(3 * 1024 * 1024 + 123, 4);
  e2e::spit(d.file("src"), src);
  const std::string zq = std::string("'") + ZQDD_BIN + "'";
  e2e::run_result r = e2e::run_sh(d.path, "cat '" + d.file("src") + "' | " + zq + " of=" + d.file("p.zqz") + " bs=1M");
  ASSERT_EQ(0, r.status) << r.err;
  r = e2e::run_sh(d.path, zq + " if=" + d.file("p.zqz") + " of=" + d.file("back"));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(e2e::slurp(d.file("back")) == src);
}

// A stream of unknown size ends where the input ends: the image still gets its index trailer
// (written once the image holds more than one index step, 128 MiB), as after any complete copy.
TEST(CopyWindowE2E, PipeIntoAnImageGetsItsTrailer) {
  e2e::tmp_dir d;
  const std::string zq = std::string("'") + ZQDD_BIN + "'";
  ASSERT_EQ(0, e2e::run_sh(d.path, "head -c 136314880 /dev/urandom > '" + d.file("src") + "'").status);
  ASSERT_EQ(0, e2e::run_sh(d.path, "cat '" + d.file("src") + "' | " + zq + " of=" + d.file("p.zqz") + " bs=1M").status);
  FILE* f = fopen(d.file("p.zqz").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  unsigned char w[4] = {0, 0, 0, 0};
  ASSERT_EQ(0, fseek(f, -4, SEEK_END));
  ASSERT_EQ(4u, fread(w, 1, 4, f));
  fclose(f);
  // The image ends with a trailer word: bit 31 set (little-endian image).
  EXPECT_TRUE(w[3] & 0x80) << "no index trailer";
  e2e::run_result r = e2e::run_sh(d.path, zq + " if=" + d.file("p.zqz") + " of=" + d.file("back") + " && cmp '" +
                                              d.file("src") + "' '" + d.file("back") + "'");
  EXPECT_EQ(0, r.status) << r.err;
}
