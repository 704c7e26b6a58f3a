// zqdd with vol_idx: every volume of tables made by sfdisk, sgdisk, fdisk -b 4096 and parted
// copied out equals GNU dd's copy of the range the tool lists; volumes of a ZQZ copy; writes into
// a volume change only its bytes and never the image's size; a sector offset keeps the bytes
// before it; damaged and cut tables end in a clear error or a cut volume.
#include <gtest/gtest.h>

#include "part_fixtures.h"
#include "modes_util.h"

namespace {

using namespace modes;
using partfx::fixture;

bool same_file(const std::string& a, const std::string& b, const std::string& scratch) {
  return sh("cmp " + q(a) + " " + q(b), scratch).status == 0;
}

// GNU dd's copy of a byte range (512-byte units) of img into out.
void dd_range(const std::string& img, uint64_t start, uint64_t size, const std::string& out,
              const std::string& scratch) {
  Result r = sh("dd if=" + q(img) + " of=" + q(out) + " bs=512 skip=" + std::to_string(start / 512) +
                    " count=" + std::to_string(size / 512) + " status=none",
                scratch);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Copies every volume of f out of `img` (the fixture or a copy of it) and compares it with dd's.
void check_volumes(const fixture& f, const std::string& img, const std::string& query,
                   const std::string& scratch, bool past_end) {
  for (size_t i = 0; i < f.vols.size(); ++i) {
    SCOPED_TRACE("vol_idx=" + std::to_string(i + 1));
    const std::string out = scratch + "/vol.bin", ref = scratch + "/ref.bin";
    Result r = zqdd("if=" + q(img + "?vol_idx=" + std::to_string(i + 1) + query) + " of=" + q(out) +
                        " bs=64k",
                    scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    dd_range(f.path, f.vols[i].start, f.vols[i].size, ref, scratch);
    EXPECT_EQ(file_size(out), (int64_t)f.vols[i].size);
    EXPECT_TRUE(same_file(out, ref, scratch));
  }
  if (past_end) {
    int n = (int)f.vols.size() + 1;
    Result r = zqdd("if=" + q(img + "?vol_idx=" + std::to_string(n) + query) + " of=" +
                        q(scratch + "/x.bin"),
                    scratch);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(e2e::has(r.err, "vol_idx=" + std::to_string(n) + " valid values: 1-" +
                                    std::to_string(n - 1)))
        << r.err;
  }
}

TEST(PartE2E, EveryVolumeOfEveryToolTableEqualsDdOfItsRange) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  std::vector<fixture> fx = {partfx::make_mbr(d.path, "5"),  partfx::make_mbr(d.path, "f"),
                             partfx::make_mbr(d.path, "85"), partfx::make_gpt(d.path),
                             partfx::make_gpt4k(d.path),     partfx::make_parted(d.path, "mac"),
                             partfx::make_parted(d.path, "amiga"),
                             partfx::make_parted(d.path, "dvh")};
  for (const fixture& f : fx) {
    SCOPED_TRACE(f.name + "\n" + f.log);
    ASSERT_FALSE(f.vols.empty());
    // parted does not print the free-space entries a mac map lists after the partitions.
    check_volumes(f, f.path, "", d.path, f.kind != "APPLE");
  }
  // The 4K GPT read with 4096-byte sectors: the same ranges.
  check_volumes(fx[4], fx[4].path, "&sector_size=4096", d.path, true);
}

TEST(PartE2E, VolumesOfZqzAndEncryptedCopiesOfTheImage) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string key = "&alg=aes&key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  for (const fixture& f : {partfx::make_mbr(d.path, "5"), partfx::make_gpt(d.path)}) {
    SCOPED_TRACE(f.name + "\n" + f.log);
    // The table is read through the image's driver (and the cipher), not from the raw file.
    const std::string img = d.file("copy.zqz"), enc = d.file("copy.enc");
    Result r = zqdd("if=" + q(f.path) + " of=" + q(img) + " bs=64k", d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    check_volumes(f, img, "", d.path, true);
    r = zqdd("if=" + q(f.path) + " of=" + q(enc + "?" + key.substr(1)) + " bs=64k", d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(e2e::slurp(enc).substr(0, 512), e2e::slurp(f.path).substr(0, 512));
    check_volumes(f, enc, key, d.path, true);
  }
}

TEST(PartE2E, WritesIntoAVolumeChangeOnlyItsBytes) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  fixture f = partfx::make_mbr(d.path, "5");
  ASSERT_GE(f.vols.size(), 2u) << f.log;
  const std::string orig = e2e::slurp(f.path);
  const partfx::range v = f.vols[1];
  struct row {
    size_t src;          // source bytes
    const char* words;   // more words
    size_t at;           // where in the volume the source lands
  } rows[] = {{100000, "", 0},           {100000, " conv=notrunc", 0}, {v.size, "", 0},
              {3 * v.size, "", 0},       {100000, " seek=3", 3 * 4096},
              {100000, " sync_mode=1 bs=64k", 0}};
  for (const row& w : rows) {
    SCOPED_TRACE(std::to_string(w.src) + w.words);
    const std::string img = d.file("w.img"), src = d.file("src.bin");
    e2e::spit(img, orig);
    const std::string data = e2e::seeded(w.src, 77);
    e2e::spit(src, data);
    Result r = zqdd("if=" + q(src) + " of=" + q(img + "?vol_idx=2") + " bs=4096" + w.words, d.path);
    std::string want = orig;
    size_t n = std::min<size_t>(w.src, v.size - w.at);
    want.replace(v.start + w.at, n, data.substr(0, n));
    if (w.src + w.at > v.size) {
      // The volume is filled; the job fails with the line that says how much was left out.
      EXPECT_NE(r.status, 0);
      EXPECT_TRUE(e2e::has(r.err, "is full: " + std::to_string(w.src + w.at - v.size) +
                                      " bytes of the input not copied"))
          << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    std::string got = e2e::slurp(img);
    ASSERT_EQ(got.size(), orig.size());
    EXPECT_TRUE(got == want);
  }
}

TEST(PartE2E, ASectorOffsetKeepsTheBytesBeforeIt) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string img = d.file("o.img"), ref = d.file("ref.img"), src = d.file("s.bin");
  const std::string orig = e2e::seeded(1 << 20, 5);
  e2e::spit(src, e2e::seeded(100000, 6));
  // Without conv=notrunc zqdd ends the output where its copy ends, as GNU dd does with seek=.
  for (const char* words : {"", " conv=notrunc"}) {
    SCOPED_TRACE(words);
    e2e::spit(img, orig);
    e2e::spit(ref, orig);
    Result r = zqdd("if=" + q(src) + " of=" + q(img + "?sector_off=16") + words, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    Result g = sh("dd if=" + q(src) + " of=" + q(ref) + " bs=512 seek=16 status=none" + words, d.path);
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_TRUE(same_file(img, ref, d.path));
  }
}

// Writes a sector of bytes at a 512-byte sector of the image.
void patch(const std::string& img, uint64_t sector, const std::string& bytes, const std::string& scratch) {
  std::string p = scratch + "/patch.bin";
  e2e::spit(p, bytes);
  Result r = sh("dd if=" + q(p) + " of=" + q(img) + " bs=512 seek=" + std::to_string(sector) +
                    " conv=notrunc status=none",
                scratch);
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(PartE2E, DamagedAndCutTablesEndInAClearErrorOrACutVolume) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  fixture g = partfx::make_gpt(d.path);  // 1: 64-1063, 2: 2048-4095, 3: 5000-6999
  ASSERT_EQ(g.vols.size(), 3u) << g.log;
  const std::string orig = e2e::slurp(g.path), img = d.file("g.img"), out = d.file("o.bin");
  const std::string zero(512, '\0');
  // The primary header gone: the backup lists the same volumes, with a line on standard error.
  e2e::spit(img, orig);
  patch(img, 1, zero, d.path);
  Result r = zqdd("if=" + q(img + "?vol_idx=2") + " of=" + q(out), d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "the backup table is used")) << r.err;
  EXPECT_EQ(e2e::slurp(out), orig.substr(g.vols[1].start, g.vols[1].size));
  // Both headers gone: the protective entry never falls through to the whole disk.
  patch(img, orig.size() / 512 - 1, zero, d.path);
  r = zqdd("if=" + q(img + "?vol_idx=1") + " of=" + q(out), d.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(e2e::has(r.err, "invalid gpt: primary: no header; backup: no header")) << r.err;
  // The image cut inside volume 2: volume 2 ends at the cut, volume 3 lies past it.
  e2e::spit(img, orig.substr(0, 3000 * 512));
  r = zqdd("if=" + q(img + "?vol_idx=2") + " of=" + q(out), d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::slurp(out), orig.substr(2048 * 512, (3000 - 2048) * 512));
  r = zqdd("if=" + q(img + "?vol_idx=3") + " of=" + q(out), d.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(e2e::has(r.err, "volume size error [start=2560000 size=1024000]")) << r.err;
  // An extended chain A -> B -> A lists its logical partitions once.
  std::string m(1 << 20, '\0');
  auto entry = [&](uint64_t sec, int slot, uint8_t type, uint32_t start, uint32_t count) {
    size_t e = sec * 512 + 446 + 16 * slot;
    m[e + 4] = (char)type;
    for (int i = 0; i < 4; ++i) m[e + 8 + i] = (char)(start >> (8 * i)), m[e + 12 + i] = (char)(count >> (8 * i));
    m[sec * 512 + 510] = (char)0x55, m[sec * 512 + 511] = (char)0xAA;
  };
  entry(0, 0, 0x83, 10, 50);
  entry(0, 1, 0x05, 100, 1000);
  entry(100, 0, 0x83, 5, 20);
  entry(100, 1, 0x05, 100, 100);
  entry(200, 0, 0x83, 5, 20);
  entry(200, 1, 0x05, 0, 100);
  e2e::spit(img, m);
  r = zqdd("if=" + q(img + "?vol_idx=4") + " of=" + q(out), d.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(e2e::has(r.err, "vol_idx=4 valid values: 1-3")) << r.err;
  // A vol_idx that is not a number never opens the whole device.
  for (const char* v : {"two", "1.5", "0x2", "2k"}) {
    r = zqdd("if=" + q(img + "?vol_idx=" + v) + " of=" + q(out), d.path);
    EXPECT_EQ(r.status, 2) << v;
    EXPECT_TRUE(e2e::has(r.err, std::string("vol_idx=") + v + " invalid")) << r.err;
  }
}

}  // namespace
