// VDI images through zqdd: copies equal the source (cmp) and qemu-img's own conversion, digests
// equal sha256sum, byte ranges equal the source's bytes, unallocated blocks are read without
// touching the file, writes are refused without a change, and damaged images fail clearly.
#include <gtest/gtest.h>

#include <random>

#include "copy_test_util.h"
#include "vdi_bad_images.h"

using namespace copyt;

namespace {

constexpr size_t kMiB = 1 << 20;

std::string q(const std::string& s) { return "'" + s + "'"; }

// A qemu-img image of src in t (dynamic or static).
std::string make_image(const tmp_dir& t, const std::string& name, const std::string& src, bool static_on) {
  std::string raw = t.file(name + ".raw"), img = t.file(name + ".vdi");
  spit(raw, src);
  EXPECT_TRUE(vdit::make_vdi(raw, img, static_on)) << name;
  return img;
}

std::string sha256_of(const tmp_dir& t, const std::string& file) {
  run_result r = run_sh(t, "sha256sum " + q(file));
  return r.out.substr(0, 64);
}

TEST(VdiE2E, CopiesHashesAndRangesEqualTheSource) {
  tmp_dir t;
  struct row {
    const char* name;
    size_t size;
    std::vector<size_t> zero_blocks;
  } rows[] = {{"mixed", 5 * kMiB + 3584, {1, 2}}, {"one", 300 * 512, {}}, {"empty", 0, {}}};
  std::mt19937 g(3030);
  for (const row& r : rows) {
    for (bool st : {false, true}) {
      SCOPED_TRACE(testing::Message() << r.name << (st ? " static" : " dynamic"));
      const std::string src = vdit::mixed_source(r.size, 40 + (uint32_t)r.size, r.zero_blocks);
      const std::string name = std::string(r.name) + (st ? "_s" : "_d");
      const std::string img = make_image(t, name, src, st);
      const std::string out = t.file(name + ".out"), oracle = t.file(name + ".qemu");
      run_result z = run_sh(t, zqdd() + " if=" + q(img) + " of=" + q(out));
      ASSERT_EQ(z.status, 0) << z.err;
      EXPECT_EQ(run_sh(t, "cmp " + q(out) + " " + t.file(name + ".raw")).status, 0);
      ASSERT_EQ(run_sh(t, "qemu-img convert -f vdi -O raw " + q(img) + " " + q(oracle)).status, 0);
      EXPECT_EQ(run_sh(t, "cmp " + q(out) + " " + q(oracle)).status, 0);
      z = run_sh(t, zqdd() + " if=" + q(img) + " hash_mode=sha256");
      ASSERT_EQ(z.status, 0) << z.err;
      EXPECT_TRUE(e2e::has(z.out, "SHA256: " + sha256_of(t, t.file(name + ".raw")))) << z.out;
      if (r.size == 0) continue;
      // Ranges by skip and count, many across block boundaries.
      for (int i = 0; i < 6; i++) {
        const uint32_t bs = 512u << (g() % 8);
        size_t skip = i % 2 ? g() % r.size : std::min(r.size - 1, (size_t)((g() % 6) * kMiB) - (g() % 2000));
        const size_t count = 1 + g() % 5;
        SCOPED_TRACE(testing::Message() << "skip=" << skip << " bs=" << bs << " count=" << count);
        z = run_sh(t, zqdd() + " if=" + q(img) + " of=" + q(out) + " iflag=skip_bytes skip=" +
                          std::to_string(skip) + " bs=" + std::to_string(bs) + " count=" + std::to_string(count));
        ASSERT_EQ(z.status, 0) << z.err;
        EXPECT_TRUE(slurp(out) == src.substr(skip, count * bs));
      }
      // 4096 bytes from 100 before the end: 100.
      z = run_sh(t, zqdd() + " if=" + q(img) + " of=" + q(out) + " iflag=skip_bytes skip=" +
                        std::to_string(r.size - 100) + " bs=4096 count=1");
      ASSERT_EQ(z.status, 0) << z.err;
      EXPECT_TRUE(slurp(out) == src.substr(r.size - 100));
    }
  }
}

// Unallocated blocks are zeros that come from no read of the file: with every read past the
// block map failing, a copy of them still succeeds; a stored block under the same faults fails.
TEST(VdiE2E, UnallocatedBlocksDoNotTouchTheFile) {
  tmp_dir t;
  const std::string src = vdit::mixed_source(4 * kMiB, 50, {1, 2});
  const std::string img = make_image(t, "holes", src, false);
  const vdit::head h = vdit::parse(slurp(img));
  const std::string env = "ZQ_FAULT_FILE=" + q(img) + " ZQ_FAULT_RANGES=" + std::to_string(h.map_off + h.blocks * 4) +
                          "+1000000000 LD_PRELOAD=" + q(ZQ_FAULT_SHIM) + " ASAN_OPTIONS=verify_asan_link_order=0 ";
  const std::string out = t.file("out");
  run_result z = run_sh(t, env + zqdd() + " if=" + q(img) + " of=" + q(out) + " bs=1M skip=1 count=2 conv=noerror");
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(slurp(out), std::string(2 * kMiB, '\0'));
  z = run_sh(t, env + zqdd() + " if=" + q(img) + " of=" + q(out) + " bs=1M count=1 conv=noerror");
  EXPECT_NE(z.status, 0) << z.err;
  EXPECT_TRUE(e2e::has(z.err, "block 0")) << z.err;
}

TEST(VdiE2E, WritesAreRefusedAndTheImageStaysAsItWas) {
  tmp_dir t;
  const std::string src = vdit::mixed_source(2 * kMiB, 51, {1});
  const std::string img = make_image(t, "ro", src, false);
  const std::string before = slurp(img);
  const std::string in = t.file("in");
  spit(in, e2e::seeded(100000, 52));
  for (const std::string& words : {"if=" + q(in) + " of=" + q(img), "if=" + q(in) + " of=" + q(img) + " conv=notrunc",
                                  "of=" + q(img) + " clear_mode=00", "if=" + q(in) + " of=" + q(img) + " sync_mode=1"}) {
    SCOPED_TRACE(words);
    run_result z = run_sh(t, zqdd() + " " + words);
    EXPECT_NE(z.status, 0) << z.err;
    EXPECT_TRUE(e2e::has(z.err, "Only read-only open files are supported")) << z.err;
    EXPECT_TRUE(slurp(img) == before);
  }
}

// The damaged-image table: open failures end the run with their reason and no output; damaged
// blocks are read errors naming the block, which the engine fills (conv=noerror ends the job),
// while every other block arrives intact.
TEST(VdiE2E, DamagedImages) {
  tmp_dir t;
  const std::string src = vdit::bad_source();
  const std::string base = slurp(make_image(t, "base", src, false));
  const std::string img = t.file("bad.vdi"), out = t.file("out");
  for (const vdit::bad_image& r : vdit::bad_images()) {
    SCOPED_TRACE(r.name);
    std::string f = base;
    r.edit(f);
    spit(img, f);
    unlink(out.c_str());
    run_result z = run_sh(t, zqdd() + " if=" + q(img) + " of=" + q(out));
    if (r.open_fails) {
      EXPECT_EQ(z.status, 2) << z.err;
      EXPECT_TRUE(e2e::has(z.err, "Unexpected header size or the magic number has lost its magic. " +
                                      std::string(r.reason)))
          << z.err;
      EXPECT_NE(access(out.c_str(), F_OK), 0);  // nothing made
      continue;
    }
    std::string want = r.expected(src);
    for (uint32_t b : r.bad_blocks) {
      EXPECT_TRUE(e2e::has(z.err, "block " + std::to_string(b) + ":")) << z.err;
      size_t at = b * kMiB, n = std::min(kMiB, want.size() - at);
      want.replace(at, n, std::string(n, '\0'));  // filled by the engine
    }
    // Damaged blocks are filled: the copy completes, and says so with exit status 9.
    EXPECT_EQ(z.status, r.bad_blocks.empty() ? 0 : 9) << z.err;
    EXPECT_TRUE(slurp(out) == want);
    if (!r.bad_blocks.empty()) {
      z = run_sh(t, zqdd() + " if=" + q(img) + " of=" + q(out) + " bs=1M conv=noerror");
      EXPECT_NE(z.status, 0) << z.err;
      const std::string got = slurp(out);
      // What was copied before the first damaged block is intact.
      EXPECT_TRUE(got == want.substr(0, got.size()));
      EXPECT_LE(got.size(), r.bad_blocks[0] * kMiB);
    }
  }
}

}  // namespace
