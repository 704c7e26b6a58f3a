// The image-library driver "smif" in process: the library table as data (a missing library
// disables its formats with the loader's reason), the access rules and parameters of the open,
// and the EWF writer's order and sector rules. Images made by the real tools are read in the
// end-to-end tests (tests/images_test.cpp).
#include <cstring>
#include <string>

#include "bd_test_util.h"
#include "libblock/block_int.h"

namespace {

class SmifTest : public TmpDirTest {
 protected:
  void TearDown() override {
    bdrv_smif_restart(nullptr, 0);  // the built-in table again
    TmpDirTest::TearDown();
  }
  // Opens with probing; null with the reason in e.
  bd_dev* open(const std::string& url, uint32_t flags, errp* e) {
    errp_clear(e);
    return bd_open2s(url.c_str(), flags | BD_OPEN_PROBE, nullptr, e);
  }
};

constexpr uint32_t kWrite = BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_TRUNC;

TEST_F(SmifTest, AMissingLibraryDisablesItsFormatsWithTheLoadersReason) {
  const bd_smif_lib_file files[] = {
      {3, "/nonexistent/libewf.so", nullptr},
      {4, "libsmraw.so", "libsmraw.so.1"},
  };
  ASSERT_EQ(bdrv_smif_restart(files, 2), 0);
  std::string e01 = make_file("disk.E01", 4096);
  EXPECT_EQ(bd_probe(e01.c_str(), BD_OPEN_READ | BD_OPEN_PROBE), &bd_drv_smif);
  errp e;
  EXPECT_EQ(open(e01, BD_OPEN_READ, &e), nullptr);
  EXPECT_EQ(e.no, VERR_GENERAL);
  std::string t = errp_text(&e);
  EXPECT_EQ(t.rfind("libyal drv init failed (libewf: ", 0), 0u) << t;
  EXPECT_NE(t.find("/nonexistent/libewf.so"), std::string::npos) << t;
  // A format whose library is not in the table at all.
  std::string q = make_file("disk.qcow2", 4096);
  EXPECT_EQ(open(q, BD_OPEN_READ, &e), nullptr);
  EXPECT_STREQ(errp_text(&e), "libyal drv init failed");
  // The library that did load serves its format.
  std::string raw = make_file("disk.000", 4096);
  bd_dev* d = open(raw, BD_OPEN_READ, &e);
  ASSERT_NE(d, nullptr) << errp_text(&e);
  EXPECT_EQ(bd_size(d), 4096);
  std::vector<uint8_t> b(4096);
  EXPECT_EQ(bd_pread(d, b.data(), 4096, 0), 4096);
  EXPECT_EQ(b, pattern(4096));
  bd_close(d);
}

TEST_F(SmifTest, AccessRulesAndParametersOfTheOpen) {
  std::string img = path("new.E01");
  struct row {
    std::string url;
    uint32_t flags;
    const char* text;
  } rows[] = {
      {make_file("a.vhd", 4096), kWrite, "Only read-only operations are supported"},
      {make_file("a.qcow2", 4096), kWrite, "Only read-only operations are supported"},
      {make_file("a.000", 4096), kWrite, "Only read-only operations are supported"},
      {make_file("a.vhdx", 4096), BD_OPEN_WRITE, "Only read-only operations are supported"},
      {img, BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_APPEND, "This format does not support resume"},
      {img, BD_OPEN_RDWR, "Only supports creating and writing files"},
      {img + "?pack_level=3", kWrite, "url param pack_level=3 invalid"},
      {img + "?pack_level=-1", kWrite, "url param pack_level=-1 invalid"},
      {img + "?pack_level=x", kWrite, "url param pack_level=x invalid"},
      {img + "?fsize=1000", kWrite, "EWF images hold whole sectors: fsize=1000 sector_size=512"},
      {img + "?fsize=2048&sector_size=4096", kWrite,
       "EWF images hold whole sectors: fsize=2048 sector_size=4096"},
      {path("lower.e01"), kWrite, "EWF images are written under a name ending in \".E01\""},
      {path("a.s01"), kWrite, "EWF images are written under a name ending in \".E01\""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    errp e;
    bd_dev* d = open(r.url, r.flags, &e);
    EXPECT_EQ(d, nullptr);
    bd_close(d);
    EXPECT_EQ(std::string(errp_text(&e)).rfind(r.text, 0), 0u) << errp_text(&e);
  }
  // None of the refused opens left an image behind.
  EXPECT_FALSE(std::filesystem::exists(img));
  EXPECT_FALSE(std::filesystem::exists(path("new.E01.E01")));
}

TEST_F(SmifTest, EwfWriterTakesOnlyTheNextOffsetAndIsNeverRestarted) {
  std::string img = path("case.E01");
  errp e;
  bd_dev* d = open(img + "?fsize=8192", kWrite, &e);
  ASSERT_NE(d, nullptr) << errp_text(&e);
  EXPECT_EQ(bd_drv_type(d), BD_DRV_SMIF);
  std::vector<uint8_t> b = pattern(8192);
  EXPECT_EQ(bd_pwrite(d, b.data(), 4096, 0), 4096);
  // Back to 0, or a gap: refused, nothing written.
  EXPECT_EQ(bd_pwrite(d, b.data(), 512, 0), VERR_INVALID_PARAM);
  EXPECT_STREQ(bd_get_errmsg(d), "Only supports tail write data");
  EXPECT_EQ(bd_pwrite(d, b.data(), 512, 8192 - 512), VERR_INVALID_PARAM);
  EXPECT_EQ(bd_pwrite(d, b.data() + 4096, 4096, 4096), 4096);
  bd_dev_info di;
  ASSERT_EQ(bd_dev_info_get(d, &di), 0);
  EXPECT_EQ(di.size_type, BLOCK_SIZE_EXTENSIBLE);
  EXPECT_STREQ(di.kind_name, "ewf");
  EXPECT_EQ(bd_close(d), 0);
  // The name given, not "case.E01.E01".
  ASSERT_TRUE(std::filesystem::exists(img));
  EXPECT_FALSE(std::filesystem::exists(img + ".E01"));
  const std::vector<uint8_t> before = read_all(img);
  // A reopen for writing without the truncate flag (inside a job) does not start it again.
  EXPECT_EQ(open(img, BD_OPEN_RDWR | BD_OPEN_CREATE, &e), nullptr);
  EXPECT_EQ(e.no, VERR_INVALID_PARAM);
  EXPECT_EQ(read_all(img), before);
  // It reads back whole.
  d = open(img, BD_OPEN_READ, &e);
  ASSERT_NE(d, nullptr) << errp_text(&e);
  EXPECT_EQ(bd_size(d), 8192);
  std::vector<uint8_t> r(8192);
  EXPECT_EQ(bd_pread(d, r.data(), 8192, 0), 8192);
  EXPECT_EQ(r, b);
  EXPECT_EQ(bd_pread(d, r.data(), 512, 8192), 0);
  uint32_t pt = 7;
  EXPECT_EQ(bd_ioctl(d, BLOCK_GET_PACK_TYPE, &pt, sizeof pt), 0);
  EXPECT_EQ(pt, 0u);
  EXPECT_EQ(bd_ioctl(d, BLOCK_TRUNCATE, &pt, sizeof pt), VERR_NOT_SUPPORTED);
  ASSERT_EQ(bd_dev_info_get(d, &di), 0);
  EXPECT_EQ(di.size_type, BLOCK_SIZE_FIXED);
  bd_close(d);
}

TEST_F(SmifTest, AStreamEndingOffASectorFailsTheClose) {
  std::string img = path("odd.E01");
  errp e;
  bd_dev* d = open(img, kWrite, &e);
  ASSERT_NE(d, nullptr) << errp_text(&e);
  std::vector<uint8_t> b = pattern(1000);
  EXPECT_EQ(bd_pwrite(d, b.data(), 1000, 0), 1000);
  EXPECT_LT(bd_close(d), 0);
}

TEST_F(SmifTest, Aff4OpensForReadingOnly) {
  std::string p = make_file("x.aff4", 1024);
  errp e;
  EXPECT_EQ(open(p, kWrite, &e), nullptr);
  EXPECT_STREQ(errp_text(&e), "Only read-only operations are supported");
}

}  // namespace
