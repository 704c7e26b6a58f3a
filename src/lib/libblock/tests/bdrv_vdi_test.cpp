// The "vdi" driver through the block layer: read-only opens only, the path forms it takes, and
// its control codes. Reads are in the conformance suite and the reader's own tests.
#include <cstdio>
#include <cstring>

#include "bd_test_drv.h"

namespace {

class BdrvVdiTest : public TestDrvTest {
 protected:
  // A dynamic image of 1 MiB + 512 pattern bytes, made by qemu-img.
  std::string image() {
    std::string raw = make_file("src.raw", (1 << 20) + 512), img = path("disk.vdi");
    std::string cmd = "qemu-img convert -f raw -O vdi '" + raw + "' '" + img + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return img;
  }
};

TEST_F(BdrvVdiTest, OnlyReadOnlyOpens) {
  const std::string img = image();
  const std::vector<uint8_t> before = read_all(img);
  const uint32_t refused[] = {BD_OPEN_WRITE, BD_OPEN_RDWR, BD_OPEN_READ | BD_OPEN_CREATE, BD_OPEN_READ | BD_OPEN_TRUNC,
                              BD_OPEN_READ | BD_OPEN_APPEND, BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_TRUNC};
  for (uint32_t flags : refused) {
    SCOPED_TRACE(flags);
    errp e{};
    EXPECT_FALSE(open_dev(img, flags | BD_OPEN_PROBE, &e));
    EXPECT_EQ(e.no, VERR_GENERAL);
    char want[128];
    snprintf(want, sizeof want, "oflag=0x%x Only read-only open files are supported", flags | BD_OPEN_PROBE);
    EXPECT_STREQ(errp_text(&e), want);
  }
  EXPECT_TRUE(read_all(img) == before);
  // The path forms of image strings: file:// and backslashes.
  std::string back = img;
  for (char& c : back)
    if (c == '/') c = '\\';
  for (const std::string& url : {img, "file://" + img, back, img + "?read_timeout=3"}) {
    SCOPED_TRACE(url);
    dev_ptr d = open_dev(url, BD_OPEN_READ | BD_OPEN_PROBE);
    ASSERT_TRUE(d);
    EXPECT_EQ(bd_drv_type(d.get()), BD_DRV_VDI);
    EXPECT_EQ(bd_size(d.get()), (1 << 20) + 512);
  }
}

TEST_F(BdrvVdiTest, ControlCodesAndWrites) {
  dev_ptr d = open_dev(image(), BD_OPEN_READ | BD_OPEN_PROBE);
  ASSERT_TRUE(d);
  uint32_t pack = 9;
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_PACK_TYPE, &pack, sizeof pack), 0);
  EXPECT_EQ(pack, 0u);
  bd_raw_info ri{};
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_INFO, &ri, sizeof ri), 0);
  EXPECT_EQ(ri.kind, BD_KIND_BDEV);
  EXPECT_STREQ(ri.desc, "bd_type=vdi");
  int64_t len = 0;
  for (int code : {BLOCK_FSYNC, BLOCK_TRUNCATE, BLOCK_TRUNCATE_WRITTEN, BLOCK_GET_PACK_INFO, BLOCK_CHAIN_PREAD}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(bd_ioctl(d.get(), code, &len, sizeof len), VERR_NOT_SUPPORTED);
  }
  std::vector<uint8_t> b(512, 1);
  EXPECT_EQ(bd_pwrite(d.get(), b.data(), 512, 0), VERR_NOT_SUPPORTED);
}

}  // namespace
