// The ordered compression pool: an image written from its blocks (zqz_pwritez of what the pool
// hands back) is byte for byte the image zqz_pwrite makes, identifier aside, for both codecs,
// several block lengths and sizes, and blocks that finish out of order; the pool's slot limits.
#include "libzqz/zqz_cpool.h"

#include <memory>

#include "libpack/zcomp.h"

#include "zqz_test_util.h"

namespace {

using namespace zt;

// Writes d through a pool of `threads` threads and `depth` slots, appending what it hands back.
std::string write_pooled(const std::string& path, const bytes& d, uint32_t bl, int32_t pack, int threads, int depth) {
  Img im(path, kWrite);
  if (!im.z) return std::string("open: ") + errp_text(&im.e);
  if (zqz_set_pack_type(im.z, pack) < 0 || zqz_set_block_len(im.z, bl) < 0) return "set";
  errp e{};
  std::unique_ptr<zqz_cpool, void (*)(zqz_cpool*)> p(zqz_cpool_new(pack, bl, threads, depth, &e), zqz_cpool_free);
  if (!p) return std::string("pool: ") + errp_text(&e);
  int64_t next_tag = 0;
  auto retire = [&]() -> std::string {
    zqz_cpool_blk b;
    if (zqz_cpool_oldest(p.get(), &b, &e) < 0) return std::string("oldest: ") + errp_text(&e);
    if (b.tag != next_tag) return "out of order: " + std::to_string(b.tag);
    next_tag++;
    if (zqz_pwritez(im.z, -1, b.stored, b.len, b.zlen) != static_cast<int32_t>(b.len))
      return std::string("pwritez: ") + errp_text(&im.e);
    zqz_cpool_pop(p.get());
    return "";
  };
  int64_t tag = 0;
  for (size_t o = 0; o < d.size(); o += bl) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bl, d.size() - o));
    uint8_t* slot;
    while (!(slot = zqz_cpool_slot(p.get()))) {
      std::string r = retire();
      if (!r.empty()) return r;
    }
    memcpy(slot, d.data() + o, n);
    if (zqz_cpool_submit(p.get(), n, tag++) < 0) return "submit";
  }
  while (zqz_cpool_pending(p.get()) > 0) {
    std::string r = retire();
    if (!r.empty()) return r;
  }
  return "";
}

// The image bytes with the random identifier (header bytes 48..63) blanked.
bytes without_id(bytes f) {
  if (f.size() >= 64) std::fill(f.begin() + 48, f.begin() + 64, 0);
  return f;
}

TEST(ZqzCpool, PooledImagesEqualSerialOnes) {
  struct Case {
    uint32_t bl;
    size_t size;
  } cases[] = {
      {4096, 1},       {4096, 4095},           {4096, 4096},          {4096, 4097},
      {65536, 40 * 65536 + 777},               {65536, 64 * 65536},   {1 << 20, (5u << 20) + 3},
  };
  for (int32_t pack : {ZCOMP_PACK_LZ4, ZCOMP_PACK_NONE}) {
    for (const Case& k : cases) {
      SCOPED_TRACE("pack " + std::to_string(pack) + " bl " + std::to_string(k.bl) + " size " + std::to_string(k.size));
      TempDir td;
      // Random and compressible blocks alternate: workers finish them out of order.
      bytes d = mixed(k.size, static_cast<uint32_t>(k.size));
      const bytes rnd = random_bytes(k.size, 7);
      for (size_t o = 0; o < d.size(); o += 2 * k.bl)
        std::copy(rnd.begin() + o, rnd.begin() + std::min(d.size(), o + k.bl), d.begin() + o);
      ASSERT_EQ(write_image(td.file("s.zqz"), d, k.bl, pack, false), "");
      ASSERT_EQ(write_pooled(td.file("p.zqz"), d, k.bl, pack, 3, 5), "");
      const bytes s = read_file(td.file("s.zqz")), p = read_file(td.file("p.zqz"));
      EXPECT_EQ(parse(p).problem, "");
      EXPECT_TRUE(without_id(s) == without_id(p));
      // The side files hold the same offsets after their identifiers.
      const bytes ss = read_file(td.file("s.zqz_off")), ps = read_file(td.file("p.zqz_off"));
      ASSERT_EQ(ss.size(), ps.size());
      EXPECT_TRUE(std::equal(ss.begin() + std::min<size_t>(16, ss.size()), ss.end(),
                             ps.begin() + std::min<size_t>(16, ps.size())));
    }
  }
}

TEST(ZqzCpool, SlotsRefusalsAndDrop) {
  errp e{};
  EXPECT_EQ(zqz_cpool_new(ZCOMP_PACK_LZ4, 4096, 2, 2, &e), nullptr);  // depth must exceed threads
  EXPECT_EQ(zqz_cpool_new(ZCOMP_PACK_LZ4, 4096, 0, 3, &e), nullptr);
  EXPECT_EQ(zqz_cpool_new(12345, 4096, 1, 3, &e), nullptr);           // no such codec
  std::unique_ptr<zqz_cpool, void (*)(zqz_cpool*)> p(zqz_cpool_new(ZCOMP_PACK_LZ4, 4096, 2, 3, &e), zqz_cpool_free);
  ASSERT_NE(p, nullptr) << errp_text(&e);
  zqz_cpool_blk b;
  EXPECT_EQ(zqz_cpool_oldest(p.get(), &b, &e), -1);  // nothing pending
  for (int i = 0; i < 3; i++) {
    uint8_t* s = zqz_cpool_slot(p.get());
    ASSERT_NE(s, nullptr);
    memset(s, 'a' + i, 4096);
    EXPECT_EQ(zqz_cpool_submit(p.get(), 0, i), -1);     // empty block
    EXPECT_EQ(zqz_cpool_submit(p.get(), 4097, i), -1);  // longer than a block
    ASSERT_EQ(zqz_cpool_submit(p.get(), 100 + i, i), 0);
  }
  EXPECT_EQ(zqz_cpool_slot(p.get()), nullptr);  // every slot in use
  EXPECT_EQ(zqz_cpool_submit(p.get(), 10, 9), -1);
  EXPECT_EQ(zqz_cpool_oldest_tag(p.get()), 0);
  ASSERT_EQ(zqz_cpool_oldest(p.get(), &b, &e), 0);
  EXPECT_EQ(b.len, 100u);
  EXPECT_EQ(b.plain[99], 'a');
  zcomp zc{};
  zc.pack_type = ZCOMP_PACK_LZ4;
  ASSERT_EQ(zcomp_open_ex(&zc), 0);
  bytes back(100);
  EXPECT_EQ(zcomp_decompress(&zc, b.stored, static_cast<int32_t>(b.zlen), back.data(), 100), 100);
  zcomp_close(&zc);
  EXPECT_EQ(back, bytes(100, 'a'));
  zqz_cpool_pop(p.get());
  EXPECT_NE(zqz_cpool_slot(p.get()), nullptr);
  zqz_cpool_drop(p.get());
  EXPECT_EQ(zqz_cpool_pending(p.get()), 0);
  EXPECT_EQ(zqz_cpool_ready(p.get()), 0);
}

TEST(ZqzCpool, ThreadCountFollowsTheEnvironment) {
  struct Row {
    const char* env;
    int want;  // -1: the machine's default
  } rows[] = {{"1", 0}, {"0", 0}, {"3", 3}, {"99", 16}, {"x", -1}};
  const char* old = getenv("ZQ_ZQZ_THREADS");
  const std::string keep = old ? old : "";
  unsetenv("ZQ_ZQZ_THREADS");
  const int dflt = zqz_cpool_threads(1 << 20);
  EXPECT_EQ(zqz_cpool_threads(4096), 0);  // small blocks stay serial
  for (const Row& r : rows) {
    setenv("ZQ_ZQZ_THREADS", r.env, 1);
    EXPECT_EQ(zqz_cpool_threads(1 << 20), r.want < 0 ? dflt : r.want) << r.env;
  }
  if (old)
    setenv("ZQ_ZQZ_THREADS", keep.c_str(), 1);
  else
    unsetenv("ZQ_ZQZ_THREADS");
}

}  // namespace
