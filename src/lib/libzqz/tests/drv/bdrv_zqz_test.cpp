// The "zqz" driver through the block layer: probing, device information, pack information,
// control codes, positions and the compressed-block slots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "libblock/block.h"

namespace {

// Makes a fresh directory for one test and deletes it with its contents at the end. The tests
// declare it before their devices, and since locals are destroyed in reverse order, the devices
// close before the directory goes.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char t[] = "/tmp/zqz_drv_XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& n) const { return path + "/" + n; }
};

// Owns one open device. A failed open leaves d null and the error in e, and the destructor passes
// d to bd_close either way. A test that closes early must set d to null, or the device would be
// closed twice.
struct Dev {
  errp e{};
  bd_dev* d = nullptr;
  Dev(const std::string& url, uint32_t flags) { d = bd_open2(url.c_str(), flags, &e); }
  ~Dev() { bd_close(d); }
};

// Repeatable content: one 512-byte sector in three is random, the others climb slowly (i / 7), so
// a 4096-byte block mixes parts that pack well with parts that hardly pack. The same seed gives
// the same bytes.
std::vector<uint8_t> data(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (i / 512) % 3 ? static_cast<uint8_t>(i / 7) : static_cast<uint8_t>(rng());
  return v;
}

// BD_OPEN_PROBE lets the path's ending select the driver; without it even a .zqz path opens as a
// plain file.
constexpr uint32_t kNew = BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_TRUNC | BD_OPEN_PROBE;
constexpr uint32_t kRead = BD_OPEN_READ | 0x80 | BD_OPEN_PROBE;

class BdrvZqz : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(bd_init(), 0); }
};

TEST_F(BdrvZqz, ProbeTakesZqzPathsOnly) {
  EXPECT_EQ(bd_url_drv_type("/x/disk.zqz"), BD_DRV_ZQZ);
  EXPECT_EQ(bd_url_drv_type("/x/DISK.ZQZ"), BD_DRV_ZQZ);
  EXPECT_EQ(bd_url_drv_type("file:///x/disk.zqz?read_timeout=3"), BD_DRV_ZQZ);
  EXPECT_STREQ(bd_url_drv_name("/x/disk.zqz"), "zqz");
  // The ending must come last in the path: .zqz followed by another extension does not count.
  EXPECT_NE(bd_url_drv_type("/x/disk.zqz.bin"), BD_DRV_ZQZ);
  TempDir td;
  // Without probing a plain path is a plain file, whatever its name.
  Dev plain(td.file("p.zqz"), BD_OPEN_RDWR | BD_OPEN_CREATE);
  ASSERT_NE(plain.d, nullptr) << errp_text(&plain.e);
  EXPECT_EQ(bd_drv_type(plain.d), BD_DRV_FILE);
}

TEST_F(BdrvZqz, NewImageInfoPackInfoAndControlCodes) {
  TempDir td;
  const std::string p = td.file("a.zqz");
  // 12388 bytes: three full blocks and a tail of 100, which supplies the short last block.
  const auto d = data(3 * 4096 + 100, 1);
  {
    Dev dev(p, kNew);
    ASSERT_NE(dev.d, nullptr) << errp_text(&dev.e);
    EXPECT_EQ(bd_drv_type(dev.d), BD_DRV_ZQZ);
    bd_pack_info pi{};
    ASSERT_EQ(bd_ioctl(dev.d, BLOCK_GET_PACK_INFO, &pi, sizeof pi), 0);
    EXPECT_EQ(pi.new_image, 1);
    EXPECT_EQ(pi.pack_type, 1);
    EXPECT_EQ(pi.sector_size, 512);
    EXPECT_EQ(pi.block_len, 0);
    // Starts at a value the driver should not answer, so the check below shows that the call
    // really stored something.
    uint32_t pt = 9;
    ASSERT_EQ(bd_ioctl(dev.d, BLOCK_GET_PACK_TYPE, &pt, sizeof pt), 0);
    EXPECT_EQ(pt, 1u);
    bd_pack_info bad{1, 1, 512, 0x8000000};
    EXPECT_LT(bd_ioctl(dev.d, BLOCK_SET_PACK_INFO, &bad, sizeof bad), 0);  // block too long
    // The third value is the sector size and the last the block length. This call succeeding also
    // shows that the refused one above did not lock the settings.
    bd_pack_info set{1, 1, 4096, 4096};
    ASSERT_EQ(bd_ioctl(dev.d, BLOCK_SET_PACK_INFO, &set, sizeof set), 0) << bd_get_errmsg(dev.d);
    EXPECT_EQ(dev.d->sector_size, 4096u);
    bd_dev_info di{};
    ASSERT_EQ(bd_ioctl(dev.d, GET_DEV_INFO, &di, sizeof di), 0);
    EXPECT_STREQ(di.kind_name, "zqz");
    EXPECT_STREQ(di.desc, "");
    EXPECT_EQ(di.size_type, BLOCK_SIZE_EXTENSIBLE);
    // One write per block, at 0, 4096, 8192 and 12288; the last has n = 12388 - 12288 = 100.
    for (size_t o = 0; o < d.size(); o += 4096) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(4096, d.size() - o));
      std::vector<uint8_t> b(d.begin() + o, d.begin() + o + n);
      ASSERT_EQ(bd_write(dev.d, b.data(), n), static_cast<int>(n)) << bd_get_errmsg(dev.d);
    }
    ASSERT_EQ(bd_ioctl(dev.d, BLOCK_GET_PACK_INFO, &pi, sizeof pi), 0);
    // Writing data ends the new state, and the block length now reports what was set instead of 0.
    EXPECT_EQ(pi.new_image, 0);
    EXPECT_EQ(pi.block_len, 4096);
    // The short last block made the image read-only: a disk of fixed size.
    ASSERT_EQ(bd_ioctl(dev.d, GET_DEV_INFO, &di, sizeof di), 0);
    EXPECT_EQ(di.size_type, BLOCK_SIZE_FIXED);
    int64_t len = 5;
    EXPECT_EQ(bd_ioctl(dev.d, BLOCK_TRUNCATE, &len, sizeof len), VERR_NOT_IMPLEMENTED);
    EXPECT_EQ(bd_ioctl(dev.d, BLOCK_CHAIN_PREAD, nullptr, 0), VERR_NOT_SUPPORTED);
    EXPECT_EQ(bd_ioctl(dev.d, BLOCK_FSYNC, nullptr, 0), 0);
    EXPECT_EQ(bd_ioctl(dev.d, BLOCK_TRUNCATE_WRITTEN, nullptr, 0), 0);
  }
  Dev rd(p, kRead);
  ASSERT_NE(rd.d, nullptr) << errp_text(&rd.e);
  EXPECT_EQ(bd_size(rd.d), static_cast<int64_t>(d.size()));
  EXPECT_EQ(rd.d->sector_size, 4096u);  // from the image header
  bd_pack_info pi{};
  ASSERT_EQ(bd_ioctl(rd.d, BLOCK_GET_PACK_INFO, &pi, sizeof pi), 0);
  EXPECT_EQ(pi.new_image, 0);
  EXPECT_EQ(pi.block_len, 4096);
  // The block of an image that holds data keeps its length.
  bd_pack_info set{0, 1, 512, 8192};
  EXPECT_LT(bd_ioctl(rd.d, BLOCK_SET_PACK_INFO, &set, sizeof set), 0);
  // Positions: the image keeps its own.
  ASSERT_EQ(bd_set_offset(rd.d, 5000), 0);
  std::vector<uint8_t> b(300);
  ASSERT_EQ(bd_read(rd.d, b.data(), 300), 300);
  EXPECT_EQ(0, memcmp(b.data(), d.data() + 5000, 300));
  int64_t pos = 0;
  ASSERT_EQ(bd_ioctl(rd.d, BLOCK_GET_OFFSET, &pos, sizeof pos), 0);
  EXPECT_EQ(pos, 5300);
  // Crosses from the third block (88 bytes) into the short one (100 bytes) and ends short instead
  // of failing.
  ASSERT_EQ(bd_pread(rd.d, b.data(), 300, 12200), 188);  // the stream ends at 12388
  EXPECT_EQ(0, memcmp(b.data(), d.data() + 12200, 188));
}

TEST_F(BdrvZqz, CompressedSlotsMoveStoredBlocks) {
  TempDir td;
  const std::string a = td.file("a.zqz"), c = td.file("c.zqz");
  // 20487 bytes: five full blocks and one of 7, hence the six blocks counted below.
  const auto d = data(5 * 4096 + 7, 2);
  {
    Dev dev(a, kNew);
    ASSERT_NE(dev.d, nullptr);
    bd_pack_info set{1, 1, 512, 4096};
    ASSERT_EQ(bd_ioctl(dev.d, BLOCK_SET_PACK_INFO, &set, sizeof set), 0);
    auto copy = d;
    for (size_t o = 0; o < copy.size(); o += 4096)
      ASSERT_GT(bd_write(dev.d, copy.data() + o, static_cast<uint32_t>(std::min<size_t>(4096, copy.size() - o))), 0);
  }
  Dev in(a, kRead), out(c, kNew);
  ASSERT_NE(in.d, nullptr);
  ASSERT_NE(out.d, nullptr);
  bd_pack_mode res{0, 512, 65536};
  // The output has had no pack info set; the agreed block length of 4096 matches the source image.
  ASSERT_EQ(bd_set_best_pack_mode(in.d, out.d, &res), 0);
  EXPECT_EQ(res.direct, 1);
  EXPECT_EQ(res.block_len, 4096u);
  ASSERT_EQ(in.d->readz, 1);
  ASSERT_EQ(out.d->writez, 1);
  // A stored block may be longer than its plain data, up to twice the block length, so the buffer
  // holds two blocks.
  std::vector<uint8_t> buf(2 * 4096);
  size_t blocks = 0;
  for (;;) {
    uint32_t zl = 0;
    // n is the plain length and zl the stored length. Both go to bd_writez, which answers with the
    // plain length; n = 0 ends the stream.
    int n = bd_readz(in.d, buf.data(), 4096, &zl);
    ASSERT_GE(n, 0) << bd_get_errmsg(in.d);
    if (n == 0) break;
    ASSERT_GT(zl, 0u);
    ASSERT_EQ(bd_writez(out.d, buf.data(), static_cast<uint32_t>(n), zl), n) << bd_get_errmsg(out.d);
    blocks++;
  }
  EXPECT_EQ(blocks, 6u);
  // The copy is closed before it is reopened for reading, and the null keeps the destructor from
  // closing it again.
  bd_close(out.d);
  out.d = nullptr;
  Dev back(c, kRead);
  ASSERT_NE(back.d, nullptr);
  // Ten bytes more than the stream holds, so a result of exactly d.size() also proves where the
  // copy ends.
  std::vector<uint8_t> all(d.size() + 10);
  ASSERT_EQ(bd_pread(back.d, all.data(), static_cast<uint32_t>(all.size()), 0), static_cast<int>(d.size()));
  EXPECT_EQ(0, memcmp(all.data(), d.data(), d.size()));
}

TEST_F(BdrvZqz, DamagedImagesFailTheOpenWithTheirNumber) {
  TempDir td;
  // The rows reach successive checks: 10 bytes are too few for the 64-byte header, the second has
  // full length but a wrong magic, and the third passes both and fails on its zero block length.
  struct Row {
    std::string bytes;
    verrno want;
  } rows[] = {
      {std::string(10, 'Z'), VERR_BAD_FILE_HEAD},
      {std::string("ZQZ9") + std::string(60, '\0'), VERR_INVALID_MAGIC},
      {std::string("ZQZ0") + std::string(60, '\0'), VERR_BAD_FILE_HEAD},  // block_len 0
  };
  for (const Row& r : rows) {
    // Each row reuses the path; opening with "wb" empties the file, so nothing of the previous row
    // remains.
    const std::string p = td.file("bad.zqz");
    FILE* f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(r.bytes.data(), 1, r.bytes.size(), f);
    fclose(f);
    Dev dev(p, kRead);
    EXPECT_EQ(dev.d, nullptr);
    EXPECT_EQ(dev.e.no, r.want) << errp_text(&dev.e);
  }
}

}  // namespace
