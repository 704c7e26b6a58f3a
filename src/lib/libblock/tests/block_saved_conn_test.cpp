// Saved connections in open strings: "///NAME/path" opens what the client configuration names,
// an unknown name fails the open with the reason.
#include <cstring>
#include <fstream>

#include "bd_test_util.h"
#include "libzqcli/zqcli.h"

namespace {

class SavedConnTest : public TmpDirTest {
 protected:
  void SetUp() override {
    TmpDirTest::SetUp();
    old_ = getenv("ZQ_ENV_CONF_DIR") ? getenv("ZQ_ENV_CONF_DIR") : "";
    std::ofstream(path("zq_client.ini")) << "[conf]\nread_timeout=21\n[session/home]\nprot=loc\n"
                                            "[session/n]\nprot=net\n";
    setenv("ZQ_ENV_CONF_DIR", dir_.c_str(), 1);
    zqcli_conf_reset();
    ASSERT_EQ(zqcli_conf_locate(), 0);
  }
  void TearDown() override {
    if (old_.empty()) unsetenv("ZQ_ENV_CONF_DIR");
    else setenv("ZQ_ENV_CONF_DIR", old_.c_str(), 1);
    zqcli_conf_reset();
    zqcli_conf_locate();
    TmpDirTest::TearDown();
  }
  std::string old_;
};

TEST_F(SavedConnTest, LocalConnectionOpensThePath) {
  std::string p = make_file("data", 3000);
  errp e{};
  bd_dev* d = bd_open2s(("///home" + p).c_str(), BD_OPEN_READ, nullptr, &e);
  ASSERT_NE(d, nullptr) << errp_text(&e);
  EXPECT_EQ(bd_size(d), 3000);
  std::vector<uint8_t> buf(3000);
  EXPECT_EQ(bd_pread(d, buf.data(), 3000, 0), 3000);
  EXPECT_EQ(buf, pattern(3000));
  bd_close(d);
}

TEST_F(SavedConnTest, UnknownNamesFail) {
  errp e{};
  EXPECT_EQ(bd_open2s("///nosuch/x", BD_OPEN_READ, nullptr, &e), nullptr);
  EXPECT_NE(strstr(errp_text(&e), "'nosuch' does not exist"), nullptr) << errp_text(&e);
}

}  // namespace

namespace {

// A scheme that no driver takes fails the open; it never opens the path locally.
TEST_F(TmpDirTest, UnknownSchemesAreNotLocalPaths) {
  std::string p = make_file("victim", 100);
  for (std::string s : {"net://x" + p, "foo://h" + p, "net://x" + path("new")}) {
    SCOPED_TRACE(s);
    errp e{};
    EXPECT_EQ(bd_open2s(s.c_str(), BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_TRUNC, nullptr, &e), nullptr);
    EXPECT_EQ(e.no, VERR_NOT_SUPPORTED);
    EXPECT_STREQ(errp_text(&e), "Not supported.");
  }
  EXPECT_EQ(read_all(p), pattern(100));
  EXPECT_FALSE(std::filesystem::exists(path("new")));
  // Plain paths and file:// keep the file driver.
  for (std::string s : {p, "file://" + p}) {
    bd_dev* d = bd_open2s(s.c_str(), BD_OPEN_READ, nullptr, nullptr);
    ASSERT_NE(d, nullptr) << s;
    EXPECT_EQ(bd_size(d), 100);
    bd_close(d);
  }
}

}  // namespace
