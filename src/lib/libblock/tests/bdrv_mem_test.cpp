// The memory-backed drivers through the block layer: the size rules of both, mem's fresh store
// per open and its control codes, kmem's one readable sector and its refusals. The read and write
// contract of "mem" is in the conformance suite.
#include <openssl/evp.h>

#include <cstring>

#include "bd_test_drv.h"
#include "libpal/memory/pl_mem.h"

namespace {

class BdrvMemTest : public TestDrvTest {
 protected:
  void SetUp() override {
    TestDrvTest::SetUp();
    errp e{};
    phys_ = pl_mem_phys_size(&e);
    ASSERT_GT(phys_, 0) << errp_text(&e);
  }
  int64_t phys_ = 0;
};

TEST_F(BdrvMemTest, SizeParameter) {
  auto pct = [&](int p) { return (int64_t)((unsigned __int128)phys_ * p / 100); };
  struct row {
    std::string size;
    int64_t want;
  } rows[] = {
      {"100", 100},          {"1M", 1 << 20},     {"1.5k", 1536},     {"3b", 1536},
      {"1", pct(1)},         {"25", pct(25)},     {"50", pct(50)},    {"99", pct(99)},
      {std::to_string(phys_), phys_},
  };
  for (const char* host : {"umem_disk", "kmem_disk"}) {
    for (const row& r : rows) {
      std::string url = std::string("dev://") + host + "/?size=" + r.size;
      SCOPED_TRACE(url);
      dev_ptr d = open_dev(url, BD_OPEN_RDWR);
      ASSERT_TRUE(d);
      EXPECT_EQ(bd_size(d.get()), r.want);
      EXPECT_EQ(d->fsize, r.want);
      bd_dev_info di{};
      ASSERT_EQ(bd_ioctl(d.get(), GET_DEV_INFO, &di, sizeof di), 0);
      EXPECT_EQ(di.size, r.want);
      EXPECT_EQ(di.kind, 6u);
      EXPECT_EQ(di.size_type, BLOCK_SIZE_FIXED);
      EXPECT_STREQ(di.kind_name, strcmp(host, "umem_disk") == 0 ? "mem" : "kmem");
    }
  }
}

TEST_F(BdrvMemTest, RefusedOpens) {
  const std::string above = "size=" + std::to_string(phys_ + 1);
  const std::string line = "size=" + std::to_string(phys_ + 1) + " avail=" + std::to_string(phys_) +
                           " size need <= avail";
  struct row {
    std::string url;
    verrno no;
    std::string text;
  } rows[] = {
      {"dev://umem_disk/", VERR_GENERAL, "failed to get mem disk size"},
      {"dev://umem_disk/?size=", VERR_GENERAL, "failed to get mem disk size"},
      {"dev://umem_disk/?size=0", VERR_GENERAL, "failed to get mem disk size"},
      {"dev://umem_disk/?size=abc", VERR_GENERAL, "failed to get mem disk size"},
      {"dev://umem_disk/?size=-5", VERR_GENERAL, "failed to get mem disk size"},
      {"dev://umem_disk/?size=99999999999999999999999", VERR_GENERAL, "failed to get mem disk size"},
      {"dev://umem_disk/?" + above, VERR_NO_MEMORY, line},
      {"dev://kmem_disk/", VERR_GENERAL, "failed to get mem disk size"},
      {"dev://kmem_disk/?size=0", VERR_GENERAL, "failed to get mem disk size"},
      {"dev://kmem_disk/?size=1x", VERR_GENERAL, "failed to get mem disk size"},
      {"dev://kmem_disk/?" + above, VERR_NO_MEMORY, line},
      {"dev://kmem_disk/?size=25&alg=aes", VERR_INVALID_PARAM, "KMEM_DISK Unsupported encryption"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    errp e{};
    dev_ptr d = open_dev(r.url, BD_OPEN_RDWR, &e);
    EXPECT_FALSE(d);
    EXPECT_EQ(e.no, r.no);
    EXPECT_EQ(std::string(errp_text(&e)), r.text);
  }
  // A size far beyond the machine: refused at open instead of failing once enough is written.
  if (phys_ < (int64_t(2) << 40)) {
    errp e{};
    EXPECT_FALSE(open_dev("dev://umem_disk/?size=2T", BD_OPEN_RDWR, &e));
    EXPECT_EQ(e.no, VERR_NO_MEMORY);
    EXPECT_NE(std::string(errp_text(&e)).find("size need <= avail"), std::string::npos);
  }
}

TEST_F(BdrvMemTest, EachOpenMakesANewEmptyDisk) {
  const std::string url = "dev://umem_disk/?size=3M";
  std::vector<uint8_t> w(5000, 0x6B), r(5000, 0xEE);
  {
    dev_ptr d = open_dev(url, BD_OPEN_RDWR);
    ASSERT_TRUE(d);
    ASSERT_EQ(bd_pwrite(d.get(), w.data(), 5000, 1000), 5000);
    dev_ptr other = open_dev(url, BD_OPEN_RDWR);  // open at the same time: its own store
    ASSERT_TRUE(other);
    ASSERT_EQ(bd_pread(other.get(), r.data(), 5000, 1000), 5000);
    EXPECT_EQ(std::count(r.begin(), r.end(), 0), 5000);
  }
  dev_ptr again = open_dev(url, BD_OPEN_RDWR);
  ASSERT_TRUE(again);
  std::fill(r.begin(), r.end(), 0xEE);
  ASSERT_EQ(bd_pread(again.get(), r.data(), 5000, 1000), 5000);
  EXPECT_EQ(std::count(r.begin(), r.end(), 0), 5000);
}

TEST_F(BdrvMemTest, OffsetsNearTheTopOfTheRange) {
  dev_ptr d = open_dev("dev://umem_disk/?size=1M", BD_OPEN_RDWR);
  ASSERT_TRUE(d);
  std::vector<uint8_t> b(4096, 0xEE);
  for (int64_t off : {INT64_MAX, INT64_MAX - 100, int64_t(1) << 62}) {
    SCOPED_TRACE(off);
    EXPECT_EQ(bd_pread(d.get(), b.data(), 4096, off), 0);
    EXPECT_EQ(bd_pwrite(d.get(), b.data(), 4096, off), 0);
  }
  EXPECT_EQ(std::count(b.begin(), b.end(), 0xEE), 4096);
}

TEST_F(BdrvMemTest, ControlCodes) {
  for (const char* url : {"dev://umem_disk/?size=1M", "dev://kmem_disk/?size=1M"}) {
    SCOPED_TRACE(url);
    dev_ptr d = open_dev(url, BD_OPEN_RDWR);
    ASSERT_TRUE(d);
    uint32_t pack = 9;
    ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_PACK_TYPE, &pack, sizeof pack), 0);
    EXPECT_EQ(pack, 0u);
    bd_raw_info ri{};
    ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_INFO, &ri, sizeof ri), 0);
    EXPECT_EQ(ri.kind, 6);
    EXPECT_EQ(ri.size, 1 << 20);
    EXPECT_STREQ(ri.desc, strstr(url, "umem") ? "bd_type=mem" : "bd_type=kmem");
    int64_t len = 4096;
    for (int code : {BLOCK_FSYNC, BLOCK_TRUNCATE, BLOCK_TRUNCATE_WRITTEN, BLOCK_GET_PACK_INFO,
                     BLOCK_SET_PACK_INFO, BLOCK_CHAIN_PREAD}) {
      SCOPED_TRACE(code);
      EXPECT_EQ(bd_ioctl(d.get(), code, &len, sizeof len), VERR_NOT_SUPPORTED);
    }
  }
}

// kmem answers one read, its first sector, with zeros written into the caller's buffer (never
// the buffer's earlier bytes); every other read and every write fails with the reason.
TEST_F(BdrvMemTest, KmemReadsOnlyItsFirstSector) {
  dev_ptr d = open_dev("dev://kmem_disk/?size=25", BD_OPEN_RDWR);
  ASSERT_TRUE(d);
  std::vector<uint8_t> b(8192, 0xAA);
  ASSERT_EQ(bd_pread(d.get(), b.data(), 512, 0), 512);
  EXPECT_EQ(std::count(b.begin(), b.begin() + 512, 0), 512);
  EXPECT_EQ(std::count(b.begin() + 512, b.end(), 0xAA), 8192 - 512);
  ASSERT_EQ(bd_read(d.get(), b.data(), 512), 512);  // sequential: the first read is at 0 too
  const std::pair<int64_t, uint32_t> refused[] = {{0, 511}, {0, 513}, {0, 1024}, {512, 512}, {1, 512}, {0, 0}};
  for (auto [off, len] : refused) {
    SCOPED_TRACE(testing::Message() << off << "+" << len);
    std::fill(b.begin(), b.end(), 0xAA);
    EXPECT_EQ(bd_pread(d.get(), b.data(), len, off), VERR_DEV_NXIO);
    EXPECT_STREQ(bd_get_errmsg(d.get()), "kmem disk stores no data");
    EXPECT_EQ(std::count(b.begin(), b.end(), 0xAA), 8192);
  }
  EXPECT_EQ(bd_read(d.get(), b.data(), 512), VERR_DEV_NXIO);  // the position is now 512
  EXPECT_EQ(bd_pwrite(d.get(), b.data(), 512, 0), VERR_GENERAL);
  EXPECT_STREQ(bd_get_errmsg(d.get()), "kmem disk stores no data");
  // The sector is the device's: with 4096-byte sectors the one read is 4096 bytes.
  dev_ptr d4 = open_dev("dev://kmem_disk/?size=1M&sector_size=4096", BD_OPEN_READ);
  ASSERT_TRUE(d4);
  std::fill(b.begin(), b.end(), 0xAA);
  ASSERT_EQ(bd_pread(d4.get(), b.data(), 4096, 0), 4096);
  EXPECT_EQ(std::count(b.begin(), b.begin() + 4096, 0), 4096);
  EXPECT_EQ(bd_pread(d4.get(), b.data(), 512, 0), VERR_DEV_NXIO);
}

// An encrypted mem disk: what is written reads back; bytes never written are the XTS-AES-256
// decryption of the store's zeros (the cipher sits between the caller and the store).
TEST_F(BdrvMemTest, EncryptedMemDisk) {
  const std::string key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  dev_ptr d = open_dev("dev://umem_disk/?size=1M&alg=aes&key=" + key_hex, BD_OPEN_RDWR);
  ASSERT_TRUE(d);
  ASSERT_NE(d->cipher, nullptr);
  std::vector<uint8_t> plain = pattern(8192, 3), buf = plain, back(8192);
  ASSERT_EQ(bd_pwrite(d.get(), buf.data(), 8192, 4096), 8192);
  ASSERT_EQ(bd_pread(d.get(), back.data(), 8192, 4096), 8192);
  EXPECT_EQ(back, plain);
  // Sector 100 was never written: OpenSSL's XTS decryption of 512 zero bytes at tweak 100.
  std::vector<uint8_t> got(512), want(512), zeros(512, 0), k(64);
  ASSERT_EQ(bd_pread(d.get(), got.data(), 512, 100 * 512), 512);
  for (int i = 0; i < 32; i++) k[i] = k[32 + i] = (uint8_t)i;
  uint8_t iv[16] = {100};
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  int outl = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(x, EVP_aes_256_xts(), nullptr, k.data(), iv), 1);
  ASSERT_EQ(EVP_DecryptUpdate(x, want.data(), &outl, zeros.data(), 512), 1);
  EVP_CIPHER_CTX_free(x);
  EXPECT_EQ(got, want);
}

// Volumes: a mem disk holds no table, so vol_idx=1 is the whole disk and there is no second;
// kmem is listed whole without a read.
TEST_F(BdrvMemTest, VolumeOneIsTheWholeDisk) {
  for (const char* url : {"dev://umem_disk/?size=1M&vol_idx=1", "dev://kmem_disk/?size=1M&vol_idx=1"}) {
    SCOPED_TRACE(url);
    dev_ptr d = open_dev(url, BD_OPEN_RDWR);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->vol_start, 0);
    EXPECT_EQ(bd_size(d.get()), 1 << 20);
  }
  for (const char* url : {"dev://umem_disk/?size=1M&vol_idx=2", "dev://kmem_disk/?size=1M&vol_idx=2"}) {
    SCOPED_TRACE(url);
    errp e{};
    EXPECT_FALSE(open_dev(url, BD_OPEN_RDWR, &e));
    EXPECT_NE(std::string(errp_text(&e)).find("vol_idx=2 valid values: 1-1"), std::string::npos) << errp_text(&e);
  }
}

}  // namespace
