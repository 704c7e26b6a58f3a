// Volumes (vol_idx) and sector offsets as the block layer keeps them: a window that does not
// start at 0 is never emptied by the open; a volume is a window of fixed size that nothing reads,
// writes or cuts outside of.
#include <sys/stat.h>

#include <cstring>

#include "bd_test_drv.h"

namespace {

class BlockVolumeTest : public TestDrvTest {
 protected:
  // A 1 MiB pattern file with an MBR: volume 1 at sector 100 (50 sectors), volume 2 at 1000
  // (100 sectors), volume 3 at 2000 running 1000 sectors past the file's end (2048 sectors).
  std::string make_disk() {
    std::vector<uint8_t> img = pattern(1 << 20);
    memset(img.data() + 446, 0, 64);
    auto entry = [&](int slot, uint32_t start, uint32_t count) {
      uint8_t* e = img.data() + 446 + 16 * slot;
      e[4] = 0x83;
      for (int i = 0; i < 4; ++i) e[8 + i] = (uint8_t)(start >> (8 * i)), e[12 + i] = (uint8_t)(count >> (8 * i));
    };
    entry(0, 100, 50);
    entry(1, 1000, 100);
    entry(2, 2000, 1000);
    img[510] = 0x55;
    img[511] = 0xAA;
    std::string p = path("disk.img");
    write_all(p, img);
    return p;
  }
  static int64_t size_of(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }
};

TEST_F(BlockVolumeTest, AWindowAwayFromZeroIsNeverEmptiedAtOpen) {
  std::string p = make_disk();
  const std::vector<uint8_t> before = read_all(p);
  for (const char* q : {"?sector_off=16", "?vol_idx=2", "?vol_idx=1&sector_off=0"}) {
    SCOPED_TRACE(q);
    errp e{};
    dev_ptr d = open_dev(p + q, BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_TRUNC, &e);
    ASSERT_TRUE(d) << errp_text(&e);
    EXPECT_EQ(size_of(p), 1 << 20);
    EXPECT_TRUE(read_all(p) == before);
  }
  // Without a window the flag still empties the file, as the caller asked.
  dev_ptr d = open_dev(p, BD_OPEN_RDWR | BD_OPEN_TRUNC);
  ASSERT_TRUE(d);
  EXPECT_EQ(size_of(p), 0);
}

TEST_F(BlockVolumeTest, AVolumeIsAWindowOfFixedSize) {
  std::string p = make_disk();
  const std::vector<uint8_t> before = read_all(p);
  errp e{};
  dev_ptr d = open_dev(p + "?vol_idx=2", BD_OPEN_RDWR, &e);
  ASSERT_TRUE(d) << errp_text(&e);
  EXPECT_EQ(d->vol_start, 1000 * 512);
  EXPECT_EQ(d->vol_size, 100 * 512);
  EXPECT_EQ(bd_size(d.get()), 100 * 512);
  bd_volume v{};
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_VOLUME, &v, sizeof v), 0);
  EXPECT_EQ(v.vol_start, 1000 * 512);
  EXPECT_EQ(v.vol_size, 100 * 512);
  bd_dev_info di{};
  ASSERT_EQ(bd_dev_info_get(d.get(), &di), 0);
  EXPECT_EQ(di.size_type, (uint32_t)BLOCK_SIZE_FIXED);
  EXPECT_EQ(di.size, 100 * 512);
  // Reads end at the volume's end.
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(bd_pread(d.get(), buf.data(), 4096, 100 * 512 - 1000), 1000);
  EXPECT_TRUE(memcmp(buf.data(), before.data() + 1100 * 512 - 1000, 1000) == 0);
  EXPECT_EQ(bd_pread(d.get(), buf.data(), 4096, 100 * 512), 0);
  // Writes stop there too: a write across the end is cut, one at the end refused.
  std::vector<uint8_t> w(4096, 0xEE);
  EXPECT_EQ(bd_pwrite(d.get(), w.data(), 4096, 100 * 512 - 512), 512);
  EXPECT_EQ(bd_pwrite(d.get(), w.data(), 4096, 100 * 512), VERR_DISK_FULL);
  // No cut reaches the image: not at the end of a copy, not inside the volume.
  EXPECT_EQ(bd_ioctl(d.get(), BLOCK_TRUNCATE_WRITTEN, nullptr, 0), 0);
  int64_t len = 1000 * 512 + 4096;
  EXPECT_EQ(bd_ioctl(d.get(), BLOCK_TRUNCATE, &len, sizeof len), VERR_NOT_SUPPORTED);
  d.reset();
  std::vector<uint8_t> after = read_all(p);
  ASSERT_EQ(after.size(), before.size());
  std::vector<uint8_t> want = before;
  memset(want.data() + 1100 * 512 - 512, 0xEE, 512);
  EXPECT_TRUE(after == want);
}

TEST_F(BlockVolumeTest, SelectionEdges) {
  std::string p = make_disk();
  struct row {
    std::string q;
    verrno err;
    std::string text;
    int64_t start, size;
  } rows[] = {
      {"?vol_idx=1", 0, "", 100 * 512, 50 * 512},
      // Running past the end: cut at the end of the file.
      {"?vol_idx=3", 0, "", 2000 * 512, 48 * 512},
      // A sector offset moves the window (the table is read at the offset: none there).
      {"?vol_idx=1&sector_off=1024", 0, "", 1024 * 512, 1024 * 512},
      {"?vol_idx=4", VERR_INVALID_PARAM, "vol_idx=4 valid values: 1-3", 0, 0},
      {"?vol_idx=-1", VERR_INVALID_PARAM, "vol_idx=-1 valid values: 1-3", 0, 0},
      {"?vol_idx=two", VERR_INVALID_PARAM, "vol_idx=two invalid", 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.q);
    errp e{};
    dev_ptr d = open_dev(p + r.q, BD_OPEN_READ, &e);
    if (r.err != 0) {
      EXPECT_FALSE(d);
      EXPECT_EQ(e.no, r.err);
      EXPECT_EQ(std::string(errp_text(&e)), r.text);
      continue;
    }
    ASSERT_TRUE(d) << errp_text(&e);
    EXPECT_EQ(d->vol_start, r.start);
    EXPECT_EQ(d->vol_size, r.size);
  }
  // A volume that starts past the end of the file.
  std::vector<uint8_t> img = read_all(p);
  img.resize(1500 * 512);
  write_all(p, img);
  errp e{};
  dev_ptr d = open_dev(p + "?vol_idx=3", BD_OPEN_READ, &e);
  EXPECT_FALSE(d);
  EXPECT_EQ(e.no, VERR_GENERAL);
  EXPECT_STREQ(errp_text(&e), "volume size error [start=1024000 size=512000]");
}

}  // namespace
