// The partition readers against tables made by the real tools (sfdisk, sgdisk, fdisk -b 4096,
// parted), read through the block layer; malformed tables built by hand (loops, bad CRCs, bad
// bounds); the MBR type table and GPT names; a seeded corruption loop over every fixture.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpart/part.h"
#include "liblog/log2.h"
#include "part_fixtures.h"

namespace {

using partfx::fixture;
using partfx::range;

// A scratch directory that lives as long as the object. If mkdtemp fails, path stays empty, and
// SetUp checks for that.
struct tmp {
  std::string path;
  tmp() {
    char t[] = "/tmp/zq_part_test_XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~tmp() { partfx::run("rm -rf " + partfx::q(path)); }
};

// Owns the part_list and releases it on destruction. It must not be copied, since two copies would
// hold the same vols pointer; the helpers below therefore fill it through a pointer.
struct listing {
  int rc = 0;
  std::string err;
  part_list l{};
  ~listing() { libpart_free(&l); }
  // Converts sectors to bytes, so that lists read with different sector sizes compare with the
  // byte ranges of the tools. The products are plain 64-bit ones, so this does not suit saturated
  // volumes.
  std::vector<range> ranges() const {
    std::vector<range> v;
    for (uint32_t i = 0; i < l.count; ++i)
      v.push_back({l.vols[i].first * l.sector_size, l.vols[i].count * l.sector_size});
    return v;
  }
};

void list_url(const std::string& url, listing* out) {
  char err[PART_ERR_MAX];
  out->rc = libpart_get(url.c_str(), bd_part_opener(), &out->l, err);
  out->err = err;
}

// len cuts the image short, as a truncated disk would be. It is clamped to the vector's size, so
// the default means the whole image and no value lets the reader past the buffer.
void list_mem(std::vector<uint8_t>& img, listing* out, uint32_t ss = 512, uint64_t len = UINT64_MAX) {
  char err[PART_ERR_MAX];
  out->rc = libpart_get_mem(img.data(), std::min<uint64_t>(len, img.size()), ss, &out->l, err);
  out->err = err;
}

// A file that cannot be opened gives an empty vector, so callers check for that.
std::vector<uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class PartTables : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a directory. Each test gets its
  // own fixture object and so its own d_, which keeps equal image names in different tests apart.
  void SetUp() override {
    bd_init();
    ASSERT_FALSE(d_.path.empty());
  }
  tmp d_;
};

// ---------------------------------------------------------------- fixtures by the real tools

TEST_F(PartTables, EveryToolTableListsAsTheToolDoes) {
  // The mac label is left out because its map may list more entries than parted prints; it has its
  // own test below.
  std::vector<fixture> fx = {partfx::make_mbr(d_.path, "5"),  partfx::make_mbr(d_.path, "f"),
                             partfx::make_mbr(d_.path, "85"), partfx::make_gpt(d_.path),
                             partfx::make_gpt4k(d_.path),     partfx::make_parted(d_.path, "amiga"),
                             partfx::make_parted(d_.path, "dvh")};
  for (const fixture& f : fx) {
    SCOPED_TRACE(f.name + "\n" + f.log);
    // The make functions return early with no volumes when a tool fails, so a missing tool shows
    // up here with its output in the trace.
    ASSERT_FALSE(f.vols.empty());
    listing r;
    list_url(f.path, &r);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_STREQ(r.l.kind_name, f.kind.c_str());
    // This holds for the 4096-byte GPT too: the list reports the device's sector size, not the
    // logical block size found in the table.
    EXPECT_EQ(r.l.sector_size, 512u);
    EXPECT_EQ(r.ranges(), f.vols);
  }
}

TEST_F(PartTables, MbrEntriesCarryTheirTypeNamesAndGptEntriesTheirNames) {
  fixture m = partfx::make_mbr(d_.path, "5");
  listing r;
  list_url(m.path, &r);
  ASSERT_EQ(r.rc, 0) << r.err << m.log;
  ASSERT_EQ(r.l.count, 6u);
  // The order follows the walk: ext_step adds all data entries of a table before it follows a
  // link, so the type 82 primary behind the extended partition comes third, ahead of the three
  // logical ones.
  const char* want[] = {"Linux (EXT2fs/xiafs)", "HPFS, NTFS", "Linux Swap partition",
                        "Linux (EXT2fs/xiafs)", "32-bit FAT, EXT INT 13", "32-bit FAT"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(r.l.vols[i].name, want[i]) << i;
  fixture g = partfx::make_gpt(d_.path);
  listing s;
  list_url(g.path, &s);
  ASSERT_EQ(s.rc, 0) << s.err << g.log;
  ASSERT_EQ(s.l.count, 3u);
  EXPECT_STREQ(s.l.vols[0].name, "boot");
  // Entry 2 is unused and skipped, so index 1 is the tool's partition 3.
  EXPECT_STREQ(s.l.vols[1].name, "data vol");
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the c
  // of "code" would become part of \xaf.
  EXPECT_STREQ(s.l.vols[2].name, "\xc3\x9cn\xc3\xaf" "code");
}

TEST_F(PartTables, AppleMapListsTheMapFirstAndFreeSpaceAfterThePartitions) {
  fixture f = partfx::make_parted(d_.path, "mac");
  SCOPED_TRACE(f.log);
  ASSERT_EQ(f.vols.size(), 3u);  // the map itself, p1, p2
  listing r;
  list_url(f.path, &r);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_STREQ(r.l.kind_name, "APPLE");
  std::vector<range> got = r.ranges();
  ASSERT_GE(got.size(), 3u);
  // Only the first three are compared, as the map may go on with entries parted does not print.
  EXPECT_EQ(std::vector<range>(got.begin(), got.begin() + 3), f.vols);
  EXPECT_STREQ(r.l.vols[1].name, "p1");
  EXPECT_STREQ(r.l.vols[2].name, "p2");
  // Whatever follows is free space parted does not print: it lies outside p1 and p2.
  for (size_t i = 3; i < got.size(); ++i) {
    // p1 ends where p2 starts, at 3 MiB, so the two form one block and it is enough to compare
    // with the start of p1 and the end of p2.
    EXPECT_TRUE(got[i].start + got[i].size <= f.vols[1].start || got[i].start >= f.vols[2].start + f.vols[2].size)
        << i;
  }
}

TEST_F(PartTables, LabelsThatAreNotReadTablesAndBlankImagesAreOneVolume) {
  std::vector<fixture> fx;
  // parted can write these labels, but no reader here knows them. No partitions are made in them,
  // so f.vols is not compared.
  for (const char* l : {"sun", "bsd", "pc98", "atari"}) fx.push_back(partfx::make_parted(d_.path, l));
  fixture blank;
  blank.name = "blank";
  blank.path = d_.path + "/blank.img";
  // The file is all zeros, so it has no magic or signature for a reader to find.
  partfx::run("truncate -s 1M " + partfx::q(blank.path));
  fx.push_back(blank);
  for (const fixture& f : fx) {
    SCOPED_TRACE(f.name + "\n" + f.log);
    listing r;
    list_url(f.path, &r);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_STREQ(r.l.kind_name, "volume");
    ASSERT_EQ(r.l.count, 1u);
    EXPECT_STREQ(r.l.vols[0].name, "disk or volume");
    EXPECT_EQ(r.l.vols[0].first, 0u);
    // The single volume must cover the device exactly: the 1 MiB blank image gives 2048 sectors,
    // and 2048 * 512 = 1048576.
    EXPECT_EQ(r.l.vols[0].count * 512, (uint64_t)r.l.dev_size);
  }
}

TEST_F(PartTables, KmemDisksAreListedWholeWithoutReadingATable) {
  // The kmem disk answers no read past its first sector: the readers must not run.
  listing r;
  list_url("dev://kmem_disk/?size=1M", &r);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_STREQ(r.l.kind_name, "volume");
  ASSERT_EQ(r.l.count, 1u);
  // 1 MiB in 512-byte sectors; the number comes from the device's size, not from a table.
  EXPECT_EQ(r.l.vols[0].count, 2048u);
}

TEST_F(PartTables, FourKGptIsFoundWithEitherSectorSize) {
  fixture f = partfx::make_gpt4k(d_.path);
  SCOPED_TRACE(f.log);
  ASSERT_EQ(f.vols.size(), 3u);
  listing r;  // 512-byte sectors: the header at 2^3 sectors, volume sectors x 8
  list_url(f.path, &r);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.l.sector_size, 512u);
  // The header lies at byte 4096 = 512 << 3, so the reader settles on j = 3 and multiplies LBAs by
  // 8 to get device sectors.
  EXPECT_EQ(r.l.vols[0].first, f.vols[0].start / 512);
  EXPECT_EQ(r.ranges(), f.vols);
  listing s;
  list_url(f.path + "?sector_size=4096", &s);
  ASSERT_EQ(s.rc, 0) << s.err;
  EXPECT_EQ(s.l.sector_size, 4096u);
  // Now the header is found at j = 0 and LBAs are used unchanged. The first sector number is an
  // eighth of the one above, while the byte ranges stay equal.
  EXPECT_EQ(s.l.vols[0].first, f.vols[0].start / 4096);
  EXPECT_EQ(s.ranges(), f.vols);
}

// ---------------------------------------------------------------- tables built by hand

void put32le(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}
void put64le(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}
void put32be(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // The shift starts at 24, so the highest byte goes first: 0x0BE5A941 is stored as 0B E5 A9 41.
  for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * (3 - i)));
}
uint32_t crc(const uint8_t* p, size_t n) { return (uint32_t)crc32(crc32(0, Z_NULL, 0), p, (uInt)n); }

// An MBR entry in the table of the sector at `sec`.
void mbr_entry(std::vector<uint8_t>& img, uint64_t sec, int slot, uint8_t type, uint32_t start,
               uint32_t count) {
  // Slot 1 of sector 100 lies at 51200 + 446 + 16 = 51662. The boot flag is left alone: part_dos
  // rejects a table where any of its low seven bits is set. The signature is written with each
  // entry, so one call is enough to make a sector a table.
  size_t e = sec * 512 + 446 + 16 * slot;
  img[e + 4] = type;
  put32le(img, e + 8, start);
  put32le(img, e + 12, count);
  img[sec * 512 + 510] = 0x55;
  img[sec * 512 + 511] = 0xAA;
}

// A GPT in an image of `blocks` logical blocks of ss bytes.
struct gpt_img {
  // Set these before build(), which derives the whole layout from them.
  uint32_t ss = 512, esize = 128, count = 128;
  uint64_t blocks = 2048;
  std::vector<uint8_t> img;
  // Rounded up to whole blocks: 128 entries of 128 bytes take 32 blocks of 512, and 64 entries of
  // 136 bytes (8704 bytes) take 17.
  uint64_t array_blocks() const { return ((uint64_t)count * esize + ss - 1) / ss; }
  size_t hdr(bool backup) const { return (size_t)(backup ? blocks - 1 : 1) * ss; }
  size_t array(bool backup) const {
    // The backup array ends right before the backup header: with the defaults it starts at block
    // 2048 - 1 - 32 = 2015. The primary one follows its header at block 2.
    return (size_t)(backup ? blocks - 1 - array_blocks() : 2) * ss;
  }
  // Writes the protective MBR and two complete copies of the table with the same entries. Names
  // are "v" and one digit, so at most ten entries get a sensible name.
  void build(const std::vector<std::pair<uint64_t, uint64_t>>& ents) {
    img.assign(blocks * ss, 0);
    mbr_entry(img, 0, 0, 0xEE, 1, (uint32_t)std::min<uint64_t>(blocks - 1, UINT32_MAX));
    for (bool b : {false, true}) {
      size_t h = hdr(b), a = array(b);
      memcpy(&img[h], "EFI PART", 8);
      put32le(img, h + 8, 0x00010000);
      put32le(img, h + 12, 92);
      // Each header must state its own position: gpt_read_hdr refuses one whose LBA differs from
      // the block it was read from.
      put64le(img, h + 24, b ? blocks - 1 : 1);
      put64le(img, h + 32, b ? 1 : blocks - 1);
      // The usable range, blocks 34 to 2014 with the defaults. The reader does not interpret these
      // two fields; they matter only as bytes under the header CRC.
      put64le(img, h + 40, 2 + array_blocks());
      put64le(img, h + 48, blocks - 2 - array_blocks());
      put64le(img, h + 72, a / ss);
      put32le(img, h + 80, count);
      put32le(img, h + 84, esize);
      for (size_t i = 0; i < ents.size(); ++i) {
        size_t e = a + i * esize;
        img[e] = 0xAF;  // any type identifier that is not all zero
        img[e + 16] = (uint8_t)(i + 1);
        put64le(img, e + 32, ents[i].first);
        put64le(img, e + 40, ents[i].second);
        const char* nm = "v";
        // UTF-16LE units. The high bytes and the unit after the digit are still 0 from the assign
        // above, which ends the name.
        img[e + 56] = (uint8_t)nm[0];
        img[e + 57] = 0;
        img[e + 58] = (uint8_t)('0' + i);
      }
      // Last, because the CRCs cover everything written before.
      fix(b);
    }
  }
  // Recomputes the CRCs of one copy after a change.
  void fix(bool backup) {
    // Position, count and entry size are taken from the image rather than the members, so that
    // values a test has patched into the header are the ones used.
    size_t h = hdr(backup);
    uint64_t arr = 0;
    for (int i = 0; i < 8; ++i) arr |= (uint64_t)img[h + 72 + i] << (8 * i);
    uint32_t n = 0, es = 0;
    for (int i = 0; i < 4; ++i) n |= (uint32_t)img[h + 80 + i] << (8 * i);
    for (int i = 0; i < 4; ++i) es |= (uint32_t)img[h + 84 + i] << (8 * i);
    uint64_t bytes = (uint64_t)n * es;
    // The array CRC comes first because the header CRC covers its field. An array that does not
    // fit the image keeps its old CRC, as there are no bytes to compute it from.
    if (arr * ss + bytes <= img.size()) put32le(img, h + 88, crc(&img[arr * ss], (size_t)bytes));
    // The header CRC is computed with its own field set to zero, as the reader does when it checks
    // it.
    put32le(img, h + 16, 0);
    put32le(img, h + 16, crc(&img[h], 92));
  }
};

TEST_F(PartTables, GptChecksCrcsAndFallsBackToTheBackup) {
  const std::vector<std::pair<uint64_t, uint64_t>> ents = {{40, 99}, {100, 199}, {300, 299}};
  struct row {
    const char* what;
    void (*damage)(gpt_img&);
    int rc;
    const char* err;      // part of the error text (rc -2)
  } rows[] = {
      {"sound", [](gpt_img&) {}, 0, ""},
      {"primary array crc", [](gpt_img& g) { g.img[g.array(false) + 40] ^= 1; }, 0, ""},
      {"primary header crc", [](gpt_img& g) { g.img[g.hdr(false) + 40] ^= 1; }, 0, ""},
      {"primary header gone", [](gpt_img& g) { memset(&g.img[g.hdr(false)], 0, 512); }, 0, ""},
      {"both arrays",
       [](gpt_img& g) {
         // Byte 40 is the low byte of entry 0's last LBA. The flip turns 99 into 98, so an
         // unnoticed change would list 59 sectors instead of 60.
         g.img[g.array(false) + 40] ^= 1;
         g.img[g.array(true) + 40] ^= 1;
       },
       -2, "invalid gpt: primary: entry array crc mismatch; backup: entry array crc mismatch"},
      {"both headers",
       [](gpt_img& g) {
         // Byte 40 of the header lies in a field the reader does not interpret, so nothing but the
         // CRC can reveal the change.
         g.img[g.hdr(false) + 40] ^= 1;
         g.img[g.hdr(true) + 40] ^= 1;
       },
       -2, "invalid gpt: primary: header crc mismatch; backup: header crc mismatch"},
      {"no gpt at all",
       [](gpt_img& g) {
         // With no primary signature at any block size, the reader looks for a backup at all seven
         // sizes. The reason reported is that of the last size tried.
         memset(&g.img[g.hdr(false)], 0, 512);
         memset(&g.img[g.hdr(true)], 0, 512);
       },
       -2, "invalid gpt: primary: no header; backup: no header"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    gpt_img g;
    g.build(ents);
    // Damage comes after build() and without fix(), so the stored CRCs no longer match.
    w.damage(g);
    listing r;
    list_mem(g.img, &r);
    ASSERT_EQ(r.rc, w.rc) << r.err;
    if (w.rc == 0) {
      EXPECT_STREQ(r.l.kind_name, "GPT");
      // Both ends of an LBA range belong to it: 40 to 99 is 60 blocks.
      std::vector<range> want = {{40 * 512, 60 * 512}, {100 * 512, 100 * 512}, {300 * 512, 0}};
      EXPECT_EQ(r.ranges(), want);  // last LBA below first: a volume of size 0
      EXPECT_STREQ(r.l.vols[1].name, "v1");
    } else {
      EXPECT_EQ(r.err, w.err);
    }
  }
}

TEST_F(PartTables, GptBoundsOfEntriesAndArrayAreChecked) {
  struct row {
    const char* what;
    uint32_t esize;   // entry size written into both headers
    uint32_t count;
    int64_t array_lba;  // -1: where built
    const char* err;    // "" when the listing succeeds
  } rows[] = {
      {"entry size 0", 0, 128, -1, "entry size 0"},
      {"entry size 127", 127, 128, -1, "entry size 127"},
      {"entry size 2^31", 0x80000000u, 128, -1, "entry size 2147483648"},
      {"count 2^31 - 1", 128, 0x7FFFFFFF, -1, "entry count 2147483647"},
      {"count 65537", 128, 65537, -1, "entry count 65537"},
      {"array past the end", 128, 128, 2040, "entry array past the end"},
      {"array lba that overflows", 128, 128, (int64_t)(UINT64_MAX / 512 + 3), "entry array past the end"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    gpt_img g;
    g.build({{40, 99}});
    // Both copies get the same bad value, or the reader would fall back to the good one and
    // succeed.
    for (bool b : {false, true}) {
      size_t h = g.hdr(b);
      put32le(g.img, h + 84, w.esize);
      put32le(g.img, h + 80, w.count);
      // The overflowing LBA is 2^55 + 2. Times 512 that wraps to 1024, the true place of the
      // primary array, where fix() computes a matching CRC. A reader that multiplied without
      // saturating would therefore accept the table.
      if (w.array_lba >= 0) put64le(g.img, h + 72, (uint64_t)w.array_lba);
      // With the CRCs mended, the refusal has to come from the bounds checks.
      g.fix(b);
    }
    listing r;
    list_mem(g.img, &r);
    EXPECT_EQ(r.rc, -2);
    EXPECT_EQ(r.err, std::string("invalid gpt: primary: ") + w.err + "; backup: " + w.err);
  }
}

TEST_F(PartTables, GptEntriesOf136BytesAreReadAcrossSectorEnds) {
  gpt_img g;
  // Entry 3 covers bytes 408 to 543 and so crosses the sector end at 512.
  g.esize = 136;
  g.count = 64;  // 8704 bytes: entries straddle sector ends
  std::vector<std::pair<uint64_t, uint64_t>> ents;
  for (uint64_t i = 0; i < 10; ++i) ents.push_back({100 + 10 * i, 100 + 10 * i + 9});
  g.build(ents);
  listing r;
  list_mem(g.img, &r);
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(r.l.count, 10u);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(r.l.vols[i].first, 100 + 10 * i);
    EXPECT_EQ(r.l.vols[i].count, 10u);
    EXPECT_EQ(r.l.vols[i].name, "v" + std::string(1, char('0' + i)));
  }
}

TEST_F(PartTables, GptOffsetsThatDoNotFit64BitsAreRefusedAtSelection) {
  // First LBA x 512 overflows 64 bits: listed saturated, refused by the selection.
  gpt_img g;
  // UINT64_MAX / 256 is 2^56 - 1: it fits as a sector number, but times 512 it needs 65 bits.
  g.build({{40, 99}, {UINT64_MAX / 256, UINT64_MAX / 256 + 10}});
  std::string p = d_.path + "/big.img";
  // The temporary stream is closed, and so flushed, at the end of this statement, before the image
  // is opened below.
  std::ofstream(p, std::ios::binary).write((const char*)g.img.data(), (std::streamsize)g.img.size());
  char err[PART_ERR_MAX];
  int64_t s = -1, z = -1;
  EXPECT_EQ(libpart_get_vol(p.c_str(), bd_part_opener(), 1, &s, &z, err), 0) << err;
  EXPECT_EQ(s, 40 * 512);
  EXPECT_EQ(z, 60 * 512);
  EXPECT_EQ(libpart_get_vol(p.c_str(), bd_part_opener(), 2, &s, &z, err), -1);
  EXPECT_EQ(std::string(err).rfind("volume size error [start=", 0), 0u) << err;
  // Indexes count from 1, so both 3 and 0 are outside a list of two. Volume 2 still counts towards
  // the range, although selecting it was refused.
  EXPECT_EQ(libpart_get_vol(p.c_str(), bd_part_opener(), 3, &s, &z, err), -1);
  EXPECT_STREQ(err, "vol_idx=3 valid values: 1-2");
  EXPECT_EQ(libpart_get_vol(p.c_str(), bd_part_opener(), 0, &s, &z, err), -1);
  EXPECT_STREQ(err, "vol_idx=0 valid values: 1-2");
}

TEST_F(PartTables, ExtendedChainsThatLoopEndWithWhatWasFound) {
  // MBR: primary 1, extended at 100. EBRs at 100, 200, 300 each hold one logical partition.
  struct row {
    const char* what;
    std::vector<uint32_t> links;  // link of EBR i (relative to 100), 0 = end
    uint32_t logicals;
  } rows[] = {
      {"A to A", {0}, 1},
      {"A to B to C to A", {100, 200, 0}, 3},
      {"A to B to A", {100, 0}, 2},
      {"A to B to C to B", {100, 200, 100}, 3},
      {"plain chain", {100, 200, UINT32_MAX}, 3},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    std::vector<uint8_t> img(1 << 20, 0);
    mbr_entry(img, 0, 0, 0x83, 10, 50);
    mbr_entry(img, 0, 1, 0x05, 100, 1000);
    for (size_t i = 0; i < w.links.size(); ++i) {
      uint64_t sec = 100 + 100 * i;
      // A logical partition starts relative to its own EBR: the one at sector 200 gives 205.
      mbr_entry(img, sec, 0, 0x83, 5, 20);
      // UINT32_MAX leaves the link out. A link of 0 is written and leads back to sector 100, since
      // links are added to the start of the first extended partition.
      if (w.links[i] != UINT32_MAX) mbr_entry(img, sec, 1, 0x05, w.links[i], 100);
    }
    listing r;
    list_mem(img, &r);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_STREQ(r.l.kind_name, "MBR");
    // The walk ends without an error at the first sector it has already read, so each logical
    // partition is listed once and none is lost.
    ASSERT_EQ(r.l.count, 1 + w.logicals);
    EXPECT_EQ(r.l.vols[0].first, 10u);
    for (uint32_t i = 0; i < w.logicals; ++i) EXPECT_EQ(r.l.vols[1 + i].first, 100 + 100 * i + 5);
  }
}

// An Amiga rigid disk block at sector 1 and PART blocks with a valid checksum.
void amiga_block(std::vector<uint8_t>& img, uint64_t sec, const char* id, uint32_t next,
                 uint32_t heads = 2, uint32_t bpt = 32, uint32_t lo = 0, uint32_t hi = 0) {
  // Without given cylinders a block gets two of its own: sector 3 gets 6 and 7, which at 2 * 32
  // blocks each is a volume at 384 of 128 blocks.
  if (lo == 0 && hi == 0) lo = (uint32_t)sec * 2, hi = lo + 1;
  size_t b = sec * 512;
  memset(&img[b], 0, 512);
  memcpy(&img[b], id, 4);
  // 64 longs are 256 bytes, enough to bring every field written below under the checksum.
  put32be(img, b + 4, 64);
  if (strcmp(id, "RDSK") == 0) {
    put32be(img, b + 28, next);
  } else {
    put32be(img, b + 16, next);
    put32be(img, b + 140, heads);
    put32be(img, b + 148, bpt);  // blocks per track
    put32be(img, b + 164, lo);   // cylinders
    put32be(img, b + 168, hi);
  }
  uint32_t sum = 0;
  for (int i = 0; i < 64; ++i) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | img[b + 4 * i + k];
    sum += v;
  }
  // The checksum word was still 0 while summing, so storing the negated sum makes the 64 words add
  // up to 0 modulo 2^32.
  put32be(img, b + 8, (uint32_t)(0u - sum));
}

TEST_F(PartTables, AmigaListsThatNameAnEarlierBlockEnd) {
  struct row {
    const char* what;
    std::vector<uint32_t> next;  // next pointer of PART blocks at sectors 3, 4, 5
    uint32_t count;
  } rows[] = {
      {"names itself", {3}, 1},
      {"names the first", {4, 5, 3}, 3},
      {"names the one before", {4, 3}, 2},
      {"ends", {4, 5, 0xFFFFFFFF}, 3},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    std::vector<uint8_t> img(1 << 20, 0);
    amiga_block(img, 1, "RDSK", 3);
    // PART blocks sit in sectors 3, 4 and 5. With {4, 3} the reader goes 3, 4, 3 and stops at the
    // repeat with two volumes.
    for (size_t i = 0; i < w.next.size(); ++i) amiga_block(img, 3 + i, "PART", w.next[i]);
    listing r;
    list_mem(img, &r);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_STREQ(r.l.kind_name, "AMIGA");
    ASSERT_EQ(r.l.count, w.count);
    EXPECT_EQ(r.l.vols[0].first, 64u * 6);
    EXPECT_EQ(r.l.vols[0].count, 128u);
  }
}

TEST_F(PartTables, AmigaStartsBeyond2TiBUse64BitArithmetic) {
  std::vector<uint8_t> img(1 << 20, 0);
  amiga_block(img, 1, "RDSK", 3);
  // 255 heads x 63 sectors from cylinder 300000: 4.8e9 sectors, past 32 bits (2 TiB).
  amiga_block(img, 3, "PART", 0xFFFFFFFF, 255, 63, 300000, 400000);
  listing r;
  list_mem(img, &r);
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(r.l.count, 1u);
  EXPECT_EQ(r.l.vols[0].first, 255ull * 63 * 300000);
  // Both cylinders are included: 400000 - 300000 + 1 = 100001. The volume reaches far past the 1
  // MiB image; part_amiga does not compare it with the device size.
  EXPECT_EQ(r.l.vols[0].count, 255ull * 63 * 100001);
}

TEST_F(PartTables, ApplesMapCountPastTheEndAndDvhChecksum) {
  // An Apple map whose first entry claims 1,000,000 entries on a 64 KiB disk.
  std::vector<uint8_t> img(64 << 10, 0);
  // The map block size is 0x0200 = 512.
  img[0] = 'E', img[1] = 'R', img[2] = 0x02, img[3] = 0x00;
  for (int i = 1; i < 200; ++i) {
    size_t b = (size_t)i * 512;
    if (b + 512 > img.size()) break;
    img[b] = 'P', img[b + 1] = 'M';
    // Every entry carries the count, but the reader takes it from the first one only.
    put32be(img, b + 4, 1000000);
    put32be(img, b + 8, (uint32_t)i);
    put32be(img, b + 12, 1);
  }
  listing r;
  list_mem(img, &r);
  ASSERT_EQ(r.rc, 0) << r.err;
  // part_apple ends with PART_NONE even after adding entries, so this also checks that they are
  // kept.
  EXPECT_STREQ(r.l.kind_name, "APPLE");
  EXPECT_EQ(r.l.count, 127u);  // entries 1 .. 127 of a 128-sector disk
  // A DVH whose words do not sum to 0 is skipped; the MBR behind it is read.
  std::vector<uint8_t> d(64 << 10, 0);
  put32be(d, 0, 0x0BE5A941);
  put32be(d, 312, 10);  // slot 0: 10 blocks at 20
  put32be(d, 316, 20);
  // Both tables share sector 0: the MBR entry at 446 overlaps DVH slots 11 and 12, which occupy
  // bytes 444 to 467.
  mbr_entry(d, 0, 0, 0x83, 30, 40);
  listing s;
  list_mem(d, &s);
  ASSERT_EQ(s.rc, 0) << s.err;
  EXPECT_STREQ(s.l.kind_name, "MBR");
  // With the checksum mended the DVH is read first.
  uint32_t sum = 0;
  for (int i = 0; i < 128; ++i)
    sum += (uint32_t)d[4 * i] << 24 | (uint32_t)d[4 * i + 1] << 16 | (uint32_t)d[4 * i + 2] << 8 | d[4 * i + 3];
  // Word 1 was 0 until now, so the negated sum brings the total to 0. The reader uses that word
  // for nothing but the checksum.
  put32be(d, 4, 0u - sum);
  listing t;
  list_mem(d, &t);
  ASSERT_EQ(t.rc, 0) << t.err;
  EXPECT_STREQ(t.l.kind_name, "DVH");
  // Slot 12 reads its block count from byte 456, where the MBR count byte 0x28 at 458 makes it
  // 0x2800 = 10240.
  ASSERT_GE(t.l.count, 1u);  // the MBR entry's bytes also fill slot 12
  EXPECT_EQ(t.l.vols[0].first, 20u);
}

TEST(PartNames, MbrTypeTableAndKindNames) {
  EXPECT_EQ(libpart_mbr_type_rows(), 185u);
  std::vector<bool> seen(256);
  uint32_t distinct = 0;
  // Type 0 has the same text as a type without a row, so it is counted explicitly: 139 described
  // types and type 0.
  for (int t = 0; t < 256; ++t)
    if (strcmp(libpart_mbr_type_name((uint8_t)t), "unknown type or empty") != 0 || t == 0) ++distinct;
  EXPECT_EQ(distinct, 140u);
  struct row {
    uint8_t t;
    const char* d;
  } rows[] = {{0x00, "unknown type or empty"},
              {0x01, "12-bit FAT"},
              {0x05, "Extended partition or Extended volume"},
              {0x07, "HPFS, NTFS"},
              {0x0B, "32-bit FAT"},
              {0x0C, "32-bit FAT, EXT INT 13"},
              {0x0F, "Extended partition, Ext INT 13"},
              {0x82, "Linux Swap partition"},
              {0x83, "Linux (EXT2fs/xiafs)"},
              {0x8E, "Linux LVM2 Container"},
              {0xA5, "FreeBSD/386"},
              {0xA6, "OpenBSD"},
              {0xA9, "NetBSD"},
              {0xEB, "BeOS file system"},
              {0xFF, "Xenix bad-block table"},
              {0x0D, "unknown type or empty"}};
  for (const row& r : rows) EXPECT_STREQ(libpart_mbr_type_name(r.t), r.d) << int(r.t);
  const char* kinds[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH", "UNKOWN"};
  // The names stand in the order of the PART_KIND_ values, and 6, one past the last kind, must
  // give the fallback text.
  for (uint32_t k = 0; k < 7; ++k) EXPECT_STREQ(libpart_kind_name(k), kinds[k]);
}

// ---------------------------------------------------------------- corruption loop

// Seeded flips in the table sectors of every fixture, and cuts of the image: each listing
// answers 0 or -2 with a reason, never crashes, hangs or reads outside the image.
TEST_F(PartTables, CorruptedTablesNeverCrash) {
  std::vector<fixture> fx = {partfx::make_mbr(d_.path, "5"), partfx::make_gpt(d_.path),
                             partfx::make_gpt4k(d_.path), partfx::make_parted(d_.path, "mac"),
                             partfx::make_parted(d_.path, "amiga"), partfx::make_parted(d_.path, "dvh")};
  const int cases = 600;
  // Thousands of listings: their log lines would only slow the loop down.
  std::string level = log2_level_name(nullptr);
  log2_set_level(nullptr, "crit");
  for (const fixture& f : fx) {
    SCOPED_TRACE(f.name);
    std::vector<uint8_t> img = read_file(f.path);
    ASSERT_FALSE(img.empty());
    // Table sectors: the first 64, the last 64 (GPT backup) and every sector ending in 55 AA.
    std::vector<uint64_t> secs;
    uint64_t n = img.size() / 512;
    // The signature test picks up the EBRs in the middle of the MBR image. s + 64 >= n is written
    // as a sum because n - 64 would wrap on an image of fewer than 64 sectors.
    for (uint64_t s = 0; s < n; ++s)
      if (s < 64 || s + 64 >= n || (img[s * 512 + 510] == 0x55 && img[s * 512 + 511] == 0xAA))
        secs.push_back(s);
    std::mt19937 g(1234);
    for (int c = 0; c < cases; ++c) {
      // Each case draws everything from its own seed, which the failure messages print, so one
      // case can be replayed without the ones before it.
      uint32_t seed = g();
      std::mt19937 h(seed);
      std::vector<std::pair<size_t, uint8_t>> undo;
      int flips = 1 + (int)(h() % 8);
      for (int k = 0; k < flips; ++k) {
        size_t at = (size_t)secs[h() % secs.size()] * 512 + h() % 512;
        // Saved before both the flip and the possible overwrite below, so one record undoes
        // either.
        undo.push_back({at, img[at]});
        img[at] ^= (uint8_t)(1u << (h() % 8));
        if (h() % 4 == 0) img[at] = (uint8_t)h();
      }
      // One case in three is cut to a random length, which may be 0 or end inside a sector.
      uint64_t len = h() % 3 == 0 ? h() % img.size() : img.size();
      listing r;
      list_mem(img, &r, h() % 5 == 0 ? 4096 : 512, len);
      if (r.rc != 0) {
        EXPECT_EQ(r.rc, -2) << "seed " << seed;
        EXPECT_FALSE(r.err.empty()) << "seed " << seed;
      } else {
        // A device without a table is listed as one volume, so success never means an empty list.
        EXPECT_GE(r.l.count, 1u) << "seed " << seed;
        EXPECT_LE(r.l.count, (uint32_t)PART_VOLS_MAX) << "seed " << seed;
        // A result below PART_NAME_MAX proves that the terminator lies inside the array.
        for (uint32_t i = 0; i < r.l.count; ++i)
          EXPECT_LT(strnlen(r.l.vols[i].name, PART_NAME_MAX), (size_t)PART_NAME_MAX);
      }
      // Undone backwards because the same byte may be hit twice: with A changed to B and then to
      // C, the records are A, B, and only the reverse order ends at A.
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) img[it->first] = it->second;
    }
  }
  log2_set_level(nullptr, level.c_str());
}

}  // namespace
