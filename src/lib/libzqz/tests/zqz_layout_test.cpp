// The bytes libzqz writes, decoded by the test's own reader; and images made by the test's own
// writer (big-endian, small index steps) read and appended by libzqz.
#include "zqz_test_util.h"

namespace {

using namespace zt;

TEST(ZqzLayout, TenThousandBytesMakeThreeRecordsAndAReadOnlyImage) {
  TempDir td;
  const std::string p = td.file("a.zqz");
  const bytes d = mixed(10000, 1);
  {
    Img im(p, kWrite);
    ASSERT_NE(im.z, nullptr) << errp_text(&im.e);
    ASSERT_EQ(zqz_set_block_len(im.z, 4096), 0);
    EXPECT_EQ(zqz_pwrite(im.z, -1, d.data(), 4096), 4096);
    EXPECT_EQ(zqz_pwrite(im.z, -1, d.data() + 4096, 4096), 4096);
    EXPECT_EQ(zqz_is_read_only(im.z), 0);
    EXPECT_EQ(zqz_pwrite(im.z, -1, d.data() + 8192, 10000 - 8192), 10000 - 8192);
    EXPECT_EQ(zqz_is_read_only(im.z), 1);
    // The short block wrote the length at once: the header is right before close.
    Layout now = parse(read_file(p));
    EXPECT_EQ(now.h.file_len, 10000);
    EXPECT_EQ(zqz_pwrite(im.z, -1, d.data(), 10), -1);
    EXPECT_EQ(im.e.no, VERR_WRITE_PROTECT);
  }
  Layout L = parse(read_file(p));
  ASSERT_EQ(L.problem, "");
  EXPECT_FALSE(L.h.be);
  EXPECT_EQ(L.h.major, 1);
  EXPECT_EQ(L.h.minor, 0);
  EXPECT_EQ(L.h.pack_type, 1u);
  EXPECT_EQ(L.h.block_len, 4096u);
  EXPECT_EQ(L.h.sector_size, 512u);
  EXPECT_EQ(L.h.res20, 0u);
  EXPECT_EQ(L.h.res36, 0u);
  EXPECT_EQ(L.h.file_len, 10000);
  EXPECT_EQ(L.h.off_blksize, 0x8000000u);
  EXPECT_EQ(L.h.off_cache, 0);
  ASSERT_EQ(L.recs.size(), 3u);
  EXPECT_EQ(L.recs[0].foff, 64u);
  for (size_t i = 1; i < L.recs.size(); i++)
    EXPECT_EQ(L.recs[i].foff, L.recs[i - 1].foff + 8 + ((L.recs[i - 1].zlen + 3) & ~3u));
  bytes back;
  std::string why;
  ASSERT_TRUE(decode(L, &back, &why)) << why;
  EXPECT_EQ(back, d);
  // The stored bytes are what LZ4 at acceleration 17 makes of the block.
  bytes z(LZ4_compressBound(4096));
  int zl = LZ4_compress_fast(reinterpret_cast<const char*>(d.data()), reinterpret_cast<char*>(z.data()), 4096,
                             static_cast<int>(z.size()), 17);
  z.resize(static_cast<size_t>(zl));
  EXPECT_EQ(L.recs[0].stored, z);
  // Two images never share an identifier.
  ASSERT_EQ(write_image(td.file("b.zqz"), d, 4096, 1, false), "");
  Layout L2 = parse(read_file(td.file("b.zqz")));
  EXPECT_NE(memcmp(L.h.id, L2.h.id, 16), 0);
}

TEST(ZqzLayout, NoneCodecStoresBlocksAsTheyAre) {
  TempDir td;
  const std::string p = td.file("n.zqz");
  const bytes d = mixed(4096 * 3 + 5, 2);  // the last block's 5 bytes need padding
  ASSERT_EQ(write_image(p, d, 4096, 0, false), "");
  Layout L = parse(read_file(p));
  ASSERT_EQ(L.problem, "");
  EXPECT_EQ(L.h.pack_type, 0u);
  ASSERT_EQ(L.recs.size(), 4u);
  EXPECT_EQ(L.recs[3].zlen, 5u);
  for (size_t i = 0; i < L.recs.size(); i++)
    EXPECT_EQ(L.recs[i].stored, bytes(d.begin() + i * 4096, d.begin() + std::min<size_t>(d.size(), (i + 1) * 4096)));
}

TEST(ZqzLayout, IncompressibleBlocksGrowAndStillRoundTrip) {
  TempDir td;
  const std::string p = td.file("r.zqz");
  const bytes d = random_bytes(4096 * 4 + 1, 3);
  ASSERT_EQ(write_image(p, d, 4096, 1, false), "");
  Layout L = parse(read_file(p));
  ASSERT_EQ(L.problem, "");
  ASSERT_EQ(L.recs.size(), 5u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_GT(L.recs[i].zlen, 4096u);
    EXPECT_LE(L.recs[i].zlen, 8192u);
  }
  bytes back;
  std::string why;
  ASSERT_TRUE(decode(L, &back, &why)) << why;
  EXPECT_EQ(back, d);
  Img im(p, kRead);
  ASSERT_NE(im.z, nullptr);
  EXPECT_EQ(read_all(im.z, 3000), d);
}

// The index step is the largest multiple of block_len not above off_blksize; entries go to the
// side file while writing and into the trailer at the end. A crafted empty image with a small
// off_blksize makes the index visible with little data.
TEST(ZqzLayout, SideFileAndTrailerHoldTheOffsetsOfEveryOffsetBlock) {
  struct Row {
    uint32_t block_len, off_blksize, blocks;
  } rows[] = {
      {4096, 4 * 4096, 21},      // S = 4 blocks
      {4096, 4 * 4096 + 100, 9}, // not a multiple: S = 4 blocks
      {1000, 999, 5},            // block longer than the step: no index at all
      {512, 512, 7},             // every block starts an offset block
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.block_len) + "/" + std::to_string(r.off_blksize));
    TempDir td;
    const std::string p = td.file("i.zqz");
    Writer w;
    w.block_len = r.block_len;
    w.off_blksize = r.off_blksize;
    write_file(p, w.finish(false));
    const bytes d = mixed(static_cast<size_t>(r.block_len) * r.blocks, r.blocks);
    ASSERT_EQ(write_image(p, d, r.block_len, 1, false, kResume), "");
    // Side file: identifier, then entry k at 16 + 8 (k - 1).
    const bytes side = read_file(p + "_off");
    Layout L = parse(read_file(p));
    ASSERT_EQ(L.problem, "");
    ASSERT_GE(side.size(), 16u);
    EXPECT_EQ(memcmp(side.data(), L.h.id, 16), 0);
    const uint64_t step = static_cast<uint64_t>(r.off_blksize / r.block_len) * r.block_len;
    std::vector<uint64_t> want;
    for (uint64_t k = 1; step && k * step < d.size(); k++) want.push_back(L.recs[k * step / r.block_len].foff);
    std::vector<uint64_t> got;
    for (size_t o = 16; o + 8 <= side.size(); o += 8) got.push_back(get_n(side.data() + o, 8, false));
    EXPECT_EQ(got, want);
    // Trailer.
    {
      Img im(p, kResume);
      ASSERT_NE(im.z, nullptr) << errp_text(&im.e);
      ASSERT_EQ(zqz_woff_cache_write_to_file(im.z), 0) << errp_text(&im.e);
    }
    Layout T = parse(read_file(p));
    ASSERT_EQ(T.problem, "");
    if (want.empty()) {
      EXPECT_FALSE(T.has_trailer);
      EXPECT_EQ(T.h.off_cache, 0);
    } else {
      ASSERT_TRUE(T.has_trailer);
      EXPECT_EQ(static_cast<uint64_t>(T.h.off_cache), T.trailer_pos);
      EXPECT_EQ(T.trailer_entries, want);
      EXPECT_FALSE(exists(p + "_off"));
    }
    Img rd(p, kRead);
    ASSERT_NE(rd.z, nullptr) << errp_text(&rd.e);
    EXPECT_EQ(read_all(rd.z, 7777), d);
  }
}

TEST(ZqzLayout, TrailerWithDefaultStepOnALargeSparseStream) {
  // 300 MiB of zeros in 1 MiB blocks: LZ4 keeps each block tiny; two offset blocks of 128 MiB.
  TempDir td;
  const std::string p = td.file("big.zqz");
  const uint32_t bl = 1 << 20;
  bytes zero(bl, 0);
  {
    Img im(p, kWrite);
    ASSERT_NE(im.z, nullptr);
    ASSERT_EQ(zqz_set_block_len(im.z, bl), 0);
    for (int i = 0; i < 300; i++) ASSERT_EQ(zqz_pwrite(im.z, -1, zero.data(), bl), static_cast<int32_t>(bl));
    ASSERT_EQ(zqz_woff_cache_write_to_file(im.z), 0);
  }
  Layout L = parse(read_file(p));
  ASSERT_EQ(L.problem, "");
  ASSERT_EQ(L.recs.size(), 300u);
  ASSERT_TRUE(L.has_trailer);
  ASSERT_EQ(L.trailer_entries.size(), 2u);
  EXPECT_EQ(L.trailer_entries[0], L.recs[128].foff);
  EXPECT_EQ(L.trailer_entries[1], L.recs[256].foff);
  Img rd(p, kRead);
  ASSERT_NE(rd.z, nullptr);
  bytes buf(100);
  EXPECT_EQ(zqz_pread(rd.z, 299LL * bl + 5, buf.data(), 100), 100);
  EXPECT_EQ(buf, bytes(100, 0));
}

TEST(ZqzLayout, BigEndianImagesAreReadAndAppendedInTheirOwnOrder) {
  for (uint32_t pack : {0u, 1u}) {
    SCOPED_TRACE(pack);
    TempDir td;
    const std::string p = td.file("be.zqz");
    const bytes d = mixed(512 * 10, 4 + pack);
    Writer w;
    w.be = true;
    w.pack_type = pack;
    w.block_len = 512;
    w.off_blksize = 2048;
    w.data(bytes(d.begin(), d.begin() + 512 * 6));
    write_file(p, w.finish(true));
    {
      Img rd(p, kRead);
      ASSERT_NE(rd.z, nullptr) << errp_text(&rd.e);
      EXPECT_EQ(zqz_is_big_endian(rd.z), 1);
      EXPECT_EQ(zqz_size(rd.z), 512 * 6);
      EXPECT_EQ(read_all(rd.z, 700), bytes(d.begin(), d.begin() + 512 * 6));
    }
    ASSERT_EQ(write_image(p, bytes(d.begin() + 512 * 6, d.end()), 512, static_cast<int32_t>(pack), true, kResume), "");
    Layout L = parse(read_file(p));
    ASSERT_EQ(L.problem, "");
    EXPECT_TRUE(L.h.be);
    EXPECT_EQ(L.h.file_len, 512 * 10);
    ASSERT_EQ(L.recs.size(), 10u);
    ASSERT_TRUE(L.has_trailer);
    EXPECT_EQ(L.trailer_entries, (std::vector<uint64_t>{L.recs[4].foff, L.recs[8].foff}));
    bytes back;
    std::string why;
    ASSERT_TRUE(decode(L, &back, &why)) << why;
    EXPECT_EQ(back, d);
  }
}

// Reads through a crafted image's trailer index land on the right blocks (the index is only a
// shortcut: a walk from the start must give the same bytes).
TEST(ZqzLayout, RandomRangesThroughTheIndexMatchTheSource) {
  TempDir td;
  const std::string p = td.file("idx.zqz");
  Writer w;
  w.block_len = 1024;
  w.off_blksize = 3 * 1024;
  const bytes d = mixed(1024 * 40 + 77, 9);
  w.data(d);
  write_file(p, w.finish(true));
  Img rd(p, kRead);
  ASSERT_NE(rd.z, nullptr) << errp_text(&rd.e);
  const uint32_t seed = 4242;
  std::mt19937 rng(seed);
  bytes buf(5000);
  for (int i = 0; i < 400; i++) {
    int64_t off = rng() % (d.size() + 100);
    uint32_t len = rng() % 5000;
    int64_t n = zqz_pread(rd.z, off, buf.data(), len);
    int64_t want = off >= static_cast<int64_t>(d.size()) ? 0 : std::min<int64_t>(len, d.size() - off);
    ASSERT_EQ(n, want) << "seed " << seed << " case " << i;
    ASSERT_EQ(memcmp(buf.data(), d.data() + std::min<int64_t>(off, d.size()), static_cast<size_t>(n)), 0)
        << "seed " << seed << " case " << i;
  }
}

}  // namespace
