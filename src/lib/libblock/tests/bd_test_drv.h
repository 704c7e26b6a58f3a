// The block layer tests' fixture over the memory test driver (libblock/testing/bd_mem_drv.h):
// "tmem://host/name?size=N" opens N pattern bytes, "tro://..." is the same without a write slot,
// "tzqz://..." poses as a packed image.
#pragma once
#include <memory>
#include <string>

#include "bd_test_util.h"
#include "libblock/testing/bd_mem_drv.h"
#include "libpal/string/url.h"

// The block layer tests' names for the memory test driver's fresh-device tables.
using tmem_state = bd_mem_dev;
using tmem_seen = bd_mem_seen;
inline bd_mem_seen& tmem_last() { return bd_mem_last(); }
inline const bd_drv& tmem_drv = bd_mem_tmem_drv;
inline const bd_drv& tro_drv = bd_mem_tro_drv;
inline const bd_drv& tzqz_drv = bd_mem_tzqz_drv;

// Registers the test drivers for the lifetime of a test.
class TestDrvTest : public TmpDirTest {
 protected:
  void SetUp() override {
    TmpDirTest::SetUp();
    ASSERT_EQ(bd_register_drv(&tmem_drv), 0);
    ASSERT_EQ(bd_register_drv(&tro_drv), 0);
    ASSERT_EQ(bd_register_drv(&tzqz_drv), 0);
    tmem_last() = tmem_seen{};
  }
  void TearDown() override {
    bd_unregister_drv(&tmem_drv);
    bd_unregister_drv(&tro_drv);
    bd_unregister_drv(&tzqz_drv);
    TmpDirTest::TearDown();
  }
};

struct dev_closer {
  void operator()(bd_dev* d) const { bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_closer>;

inline dev_ptr open_dev(const std::string& url, uint32_t flags, errp* e = nullptr) {
  errp local{};
  bd_dev* d = bd_open2s(url.c_str(), flags, nullptr, e ? e : &local);
  if (!e) {
    EXPECT_NE(d, nullptr) << url << ": " << errp_text(&local);
  }
  return dev_ptr(d);
}
