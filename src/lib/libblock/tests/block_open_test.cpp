// Opening devices: driver choice (plain paths, probing, the probe table), the parameters the
// open reads (time-outs, flags, sector_size, sector_off, alg, vol_idx), normalisation, failures.
#include <cstring>

#include "bd_test_drv.h"

namespace {

class BlockOpenTest : public TestDrvTest {};

TEST_F(BlockOpenTest, PlainPathUsesTheFileDriverUnlessProbing) {
  for (const char* name : {"disk.zqz", "disk.vdi", "disk.E01", "disk.aff4"}) {
    SCOPED_TRACE(name);
    std::string p = make_file(name, 2048);
    dev_ptr d = open_dev(p, BD_OPEN_READ);
    ASSERT_TRUE(d);
    EXPECT_EQ(bd_drv_type(d.get()), BD_DRV_FILE);
    EXPECT_STREQ(bd_drv_name(d.get()), "file");
    EXPECT_EQ(bd_size(d.get()), 2048);
    EXPECT_EQ(d->drv_pos, 1);
  }
  // With BD_OPEN_PROBE the image driver is chosen.
  std::string zqz = path("disk.zqz"), vdi = path("disk.vdi");
  EXPECT_EQ(bd_probe(zqz.c_str(), BD_OPEN_READ | BD_OPEN_PROBE)->type, BD_DRV_ZQZ);
  EXPECT_EQ(bd_probe(vdi.c_str(), BD_OPEN_READ | BD_OPEN_PROBE)->type, BD_DRV_VDI);
  // The image driver refuses a file that is not its format instead of reading it raw.
  errp e{};
  dev_ptr d = open_dev(vdi, BD_OPEN_READ | BD_OPEN_PROBE, &e);
  EXPECT_FALSE(d);
  EXPECT_EQ(e.no, VERR_BAD_FILE_HEAD);
  // A "://" string is always probed.
  EXPECT_EQ(bd_url_drv_type(("file://" + zqz).c_str()), BD_DRV_ZQZ);
}

TEST_F(BlockOpenTest, ProbeTable) {
  struct row {
    const char* url;
    uint32_t flags;
    int32_t type;
  } rows[] = {
      {"/a/b.raw", BD_OPEN_READ, BD_DRV_FILE},
      {"/dev/sda", BD_OPEN_READ, BD_DRV_FILE},
      {"dev://kmem_disk/x", BD_OPEN_READ, BD_DRV_KMEM},
      {"dev://umem_disk/x", BD_OPEN_READ, BD_DRV_MEM},
      {"dev://other/x", BD_OPEN_READ, 0},  // no driver takes it: never a local path
      {"net://lab/x", BD_OPEN_READ, 0},
      {"file:///a/b.raw", BD_OPEN_READ, BD_DRV_FILE},
      {"zqp://h/dev/ada0", BD_OPEN_READ, BD_DRV_ZQSD},
      {"zqps://u:p@h:6686/x", BD_OPEN_READ, BD_DRV_ZQSD},
      {"http://h/x.img", BD_OPEN_READ, BD_DRV_CURL},
      {"https://h/x.img", BD_OPEN_READ, BD_DRV_CURL},
      {"ftp://h/x", BD_OPEN_READ, BD_DRV_CURL},
      {"ftps://h/x", BD_OPEN_READ, BD_DRV_CURL},
      {"scp://h/x", BD_OPEN_READ, BD_DRV_CURL},
      {"sftp://h/x", BD_OPEN_READ, BD_DRV_CURL},
      {"/a/b.zqz", BD_OPEN_READ, BD_DRV_ZQZ},
      {"/a/b.ZqZ", BD_OPEN_READ, BD_DRV_ZQZ},
      {"file:///a/b.zqz?sector_size=4096", BD_OPEN_READ, BD_DRV_ZQZ},
      {"/a/b.zqz.txt", BD_OPEN_READ, BD_DRV_FILE},
      {"/a/b.zqi", BD_OPEN_READ, BD_DRV_ZQI},
      {"/a/b.raw?wcache=/tmp/c", BD_OPEN_READ, BD_DRV_ZQI},
      {"zqp://h/x?wcache=1", BD_OPEN_READ, BD_DRV_ZQI},  // the first driver wraps any source
      {"/a/b.vdi", BD_OPEN_READ, BD_DRV_VDI},
      {"/a/b.vmdk", BD_OPEN_READ, BD_DRV_SMIF},
      {"/a/b.vmdk", BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_TRUNC, BD_DRV_VMDK2},
      {"/a/b.E01", BD_OPEN_READ, BD_DRV_SMIF},
      {"/a/b.001", BD_OPEN_READ, BD_DRV_SMIF},
      {"/a/b.qcow2", BD_OPEN_READ, BD_DRV_SMIF},
      {"/a/b.vhdx", BD_OPEN_READ, BD_DRV_SMIF},
      {"/a/b.lx01", BD_OPEN_READ, BD_DRV_SMIF},
      {"/a/b.aff4", BD_OPEN_READ, BD_DRV_AFF4},
      {"tmem://h/x", BD_OPEN_READ, 100},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    const bd_drv* d = bd_probe(r.url, r.flags);
    if (r.type == 0) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, r.type);
  }
  // The accessors probe with read access.
  EXPECT_EQ(bd_url_drv_type("/a/b.vmdk"), BD_DRV_SMIF);
  EXPECT_STREQ(bd_url_drv_name("/a/b.vmdk"), "smif");
  EXPECT_STREQ(bd_url_drv_name(" '/a/b.raw' "), "file");
  EXPECT_EQ(bd_url_drv_type(nullptr), 0);
  EXPECT_STREQ(bd_url_drv_name(nullptr), "unkown");
}

TEST_F(BlockOpenTest, SectorSizeParameter) {
  std::string p = make_file("x", 8192);
  struct row {
    const char* query;
    uint32_t want;
  } rows[] = {{"", 512},
              {"?sector_size=4096", 4096},
              {"?sector_size=2048", 2048},
              {"?sector_size=1024", 1024},
              {"?sector_size=512", 512},
              {"?sector_size=520", 512},
              {"?sector_size=8192", 512},
              {"?sector_size=0", 512},
              {"?sector_size=-4096", 512}};
  for (const auto& r : rows) {
    for (const std::string& base : {"file://" + p, p}) {
      std::string url = base + r.query;
      SCOPED_TRACE(url);
      dev_ptr d = open_dev(url, BD_OPEN_READ);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->sector_size, r.want);
      uint32_t ss = 0;
      EXPECT_EQ(bd_ioctl(d.get(), BLOCK_GET_SECTOR_SIZE, &ss, sizeof ss), 0);
      EXPECT_EQ(ss, r.want);
    }
  }
}

// A numeric parameter that does not parse whole, or a query piece that is not key=value,
// refuses the open with the parameter named; none of them is read as 0.
TEST_F(BlockOpenTest, MalformedParametersRefuseTheOpen) {
  std::string p = make_file("x", 1 << 20);
  struct row {
    const char* query;
    const char* text;
  } rows[] = {
      {"?sector_off=0x800", "sector_off=0x800 invalid"},
      {"?sector_off=2k", "sector_off=2k invalid"},
      {"?sector_off=1.5", "sector_off=1.5 invalid"},
      {"?sector_off=2%20x", "sector_off=2 x invalid"},
      {"?junk&sector_off=2", "parameter [junk] is not key=value"},
      {"?sector_off=2&&junk", "parameter [junk] is not key=value"},
      {"?sector_size=abc", "sector_size=abc invalid"},
      {"?sector_size=4k", "sector_size=4k invalid"},
      {"?vol_idx=one", "vol_idx=one invalid"},
      {"?read_timeout=5s", "read_timeout=5s invalid"},
      {"?write_timeout=-", "write_timeout=- invalid"},
      {"?connect_timeout=1e3", "connect_timeout=1e3 invalid"},
  };
  for (const auto& r : rows) {
    for (const std::string& base : {"file://" + p, p}) {
      std::string url = base + r.query;
      SCOPED_TRACE(url);
      errp e{};
      dev_ptr d = open_dev(url, BD_OPEN_READ, &e);
      EXPECT_FALSE(d);
      EXPECT_EQ(e.no, VERR_INVALID_PARAM);
      EXPECT_STREQ(e.text, r.text);
    }
  }
  // Escaped digits and blanks around a number are a number.
  for (const char* q : {"?sector_off=%32", "?sector_off= 2 ", "?sector_off=+2"}) {
    SCOPED_TRACE(q);
    dev_ptr d = open_dev(p + q, BD_OPEN_READ);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->vol_start, 1024);
  }
}

TEST_F(BlockOpenTest, SectorOffset) {
  std::string p = make_file("x", 1024);
  struct row {
    const char* query;
    verrno err;
    const char* text;
    int64_t vol_start, vol_size;
  } rows[] = {
      {"?sector_off=0", 0, "", 0, 1024},
      {"?sector_off=1", 0, "", 512, 512},
      {"?sector_off=2", VERR_INVALID_PARAM, "dev_offset=1024 >= 1024", 0, 0},
      {"?sector_off=3", VERR_INVALID_PARAM, "dev_offset=1536 >= 1024", 0, 0},
      {"?sector_off=1&sector_size=1024", VERR_INVALID_PARAM, "dev_offset=1024 >= 1024", 0, 0},
      {"?sector_off=-1", VERR_INVALID_PARAM, "sector_off=-1 invalid", 0, 0},
      {"?sector_off=9223372036854775807", VERR_INVALID_PARAM, "sector_off=9223372036854775807 invalid", 0, 0},
      {"?sector_off=99999999999999999999", VERR_INVALID_PARAM, "sector_off=99999999999999999999 invalid", 0, 0},
      {"?sector_off=", 0, "", 0, 1024},
  };
  for (const auto& r : rows) {
    std::string url = p + r.query;
    SCOPED_TRACE(url);
    errp e{};
    dev_ptr d = open_dev(url, BD_OPEN_READ, &e);
    if (r.err) {
      EXPECT_FALSE(d);
      EXPECT_EQ(e.no, r.err);
      EXPECT_STREQ(e.text, r.text);
      continue;
    }
    ASSERT_TRUE(d) << errp_text(&e);
    EXPECT_EQ(d->vol_start, r.vol_start);
    EXPECT_EQ(d->vol_size, r.vol_size);
    EXPECT_EQ(bd_size(d.get()), r.vol_size);
    // The position after the open is relative 0, the start of the visible range.
    int64_t pos = -5;
    ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_OFFSET, &pos, sizeof pos), 0);
    EXPECT_EQ(pos, 0);
    uint8_t b[4];
    ASSERT_EQ(bd_read(d.get(), b, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), pattern(4, r.vol_start));
  }
}

TEST_F(BlockOpenTest, TimeoutParametersAddedUnlessPresent) {
  struct row {
    const char* url;
    const char* conn;
    const char* rd;
    const char* wr;
  } rows[] = {
      {"tmem://h/x", "6", "15", "8"},
      {"tmem://h/x?read_timeout=30", "6", "30", "8"},
      {"tmem://h/x?write_timeout=1&connect_timeout=2&read_timeout=3", "2", "3", "1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    dev_ptr d = open_dev(r.url, BD_OPEN_READ);
    ASSERT_TRUE(d);
    const std::string& s = tmem_last().url;
    char v[64];
    ASSERT_EQ(url_get_param(s.c_str(), "connect_timeout", "", v, sizeof v), 0);
    EXPECT_STREQ(v, r.conn);
    ASSERT_EQ(url_get_param(s.c_str(), "read_timeout", "", v, sizeof v), 0);
    EXPECT_STREQ(v, r.rd);
    ASSERT_EQ(url_get_param(s.c_str(), "write_timeout", "", v, sizeof v), 0);
    EXPECT_STREQ(v, r.wr);
    // Each parameter appears once.
    size_t count = 0;
    for (size_t at = s.find("read_timeout="); at != std::string::npos; at = s.find("read_timeout=", at + 1))
      ++count;
    EXPECT_EQ(count, 1u);
    // The device keeps the string exactly as the caller gave it.
    EXPECT_STREQ(d->path, r.url);
    EXPECT_EQ(tmem_last().url_orig, r.url);
  }
}

TEST_F(BlockOpenTest, FlagsParameter) {
  struct row {
    const char* words;
    uint32_t add;
    uint32_t absent;
  } rows[] = {
      {"rw", BD_OPEN_RDWR, 0},
      {"readonly", BD_OPEN_READ, BD_OPEN_RDWR},
      {"rw,readonly", BD_OPEN_READ, BD_OPEN_RDWR},
      {"readonly-rw", BD_OPEN_RDWR, 0},
      {"direct.sync-vss", BD_OPEN_DIRECT | BD_OPEN_SYNC | BD_OPEN_VSS, 0},
      {"bogus,direct,,", BD_OPEN_DIRECT, BD_OPEN_SYNC},
  };
  for (const auto& r : rows) {
    std::string url = std::string("tmem://h/x?flags=") + r.words;
    SCOPED_TRACE(url);
    dev_ptr d = open_dev(url, BD_OPEN_CREATE);
    ASSERT_TRUE(d);
    EXPECT_EQ(tmem_last().flags & (r.add | BD_OPEN_CREATE), r.add | BD_OPEN_CREATE);
    EXPECT_EQ(tmem_last().flags & r.absent, 0u);
    EXPECT_EQ(d->open_flags, tmem_last().flags);
  }
}

TEST_F(BlockOpenTest, CipherNameAndVolumeRefusals) {
  std::string p = make_file("x", 4096);
  struct row {
    std::string url;
    verrno err;
    const char* text;
  } rows[] = {
      {p + "?alg=aes-xts&key=00112233", VERR_INVALID_PARAM, "Unsupported encryption algorithm: aes-xts"},
      {"dev://kmem_disk/x?alg=aes", VERR_INVALID_PARAM, "KMEM_DISK Unsupported encryption"},
      {p + "?vol_idx=2", VERR_INVALID_PARAM, "vol_idx=2 valid values: 1-1"},
      {p + "?vol_idx=two", VERR_INVALID_PARAM, "vol_idx=two invalid"},
      {p + "?vol_idx=1x", VERR_INVALID_PARAM, "vol_idx=1x invalid"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    errp e{};
    dev_ptr d = open_dev(r.url, BD_OPEN_READ, &e);
    EXPECT_FALSE(d);
    EXPECT_EQ(e.no, r.err);
    EXPECT_STREQ(errp_text(&e), r.text);
  }
  // An empty alg and vol_idx=0 mean no cipher and the whole device.
  dev_ptr d = open_dev(p + "?alg=&key=&vol_idx=0", BD_OPEN_READ);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->cipher, nullptr);
  EXPECT_EQ(d->vol_size, 4096);
}

TEST_F(BlockOpenTest, NormalisesQuotesBlanksAndBackslashes) {
  std::string p = make_file("x", 100);
  std::string back = p;
  for (char& c : back)
    if (c == '/') c = '\\';
  for (const std::string& url : {"  \"" + p + "\"  ", "'\"" + p + "\"'", back}) {
    SCOPED_TRACE(url);
    dev_ptr d = open_dev(url, BD_OPEN_READ);
    ASSERT_TRUE(d);
    EXPECT_EQ(bd_size(d.get()), 100);
    EXPECT_STREQ(d->path, url.c_str());
  }
}

TEST_F(BlockOpenTest, OpenFailuresReportTheDriversError) {
  errp e{};
  dev_ptr d = open_dev(path("missing"), BD_OPEN_READ, &e);
  EXPECT_FALSE(d);
  EXPECT_EQ(e.no, VERR_FILE_NOT_FOUND);
  // The driver's own error is copied to the caller's record.
  d = open_dev("tmem://h/x?fail=1", BD_OPEN_READ, &e);
  EXPECT_FALSE(d);
  EXPECT_EQ(e.no, VERR_DEV_IO);
  EXPECT_STREQ(e.text, "tmem open failed on purpose");
  // A failure after the driver's open closes the driver.
  tmem_last() = tmem_seen{};
  d = open_dev("tmem://h/x?size=1024&sector_off=4", BD_OPEN_READ, &e);
  EXPECT_FALSE(d);
  EXPECT_EQ(tmem_last().opens, 1);
  EXPECT_EQ(tmem_last().closes, 1);
  // The buffer forms give the text and the number.
  char buf[ERRP_TEXT_MAX];
  verrno no = 0;
  EXPECT_EQ(bd_opens(path("missing").c_str(), BD_OPEN_READ, buf, &no), nullptr);
  EXPECT_EQ(no, VERR_FILE_NOT_FOUND);
  EXPECT_NE(buf[0], 0);
  EXPECT_EQ(bd_open(nullptr, BD_OPEN_READ, buf), nullptr);
  EXPECT_EQ(bd_close(nullptr), 0);
}

TEST_F(BlockOpenTest, LogLinesNeverShowPasswordsOrKeys) {
  testing::internal::CaptureStderr();
  errp e{};
  dev_ptr d = open_dev("zqp://user:s3cr3tpw@h/dev/x?key=00aa11bb22&alg=", BD_OPEN_READ, &e);
  d = open_dev("tmem://u:s3cr3tpw@h/x?key=00aa11bb22", BD_OPEN_READ, &e);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(log.find("open [zqp://user@h/dev/x?"), std::string::npos) << log;
  ASSERT_NE(log.find("drv_type=[tmem]"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3tpw"), std::string::npos) << log;
  EXPECT_EQ(log.find("00aa11bb22"), std::string::npos) << log;
}

TEST_F(BlockOpenTest, CloseReturnsTheDriversResultAndInitIsIdempotent) {
  EXPECT_EQ(bd_init(), 0);
  EXPECT_EQ(bd_init(), 0);
  errp e{};
  bd_dev* d = bd_open2s("tmem://h/x", BD_OPEN_READ, nullptr, &e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(bd_close(d), 7);
}

TEST_F(BlockOpenTest, VirtualFilesThroughTheBlockLayer) {
  dev_ptr z = open_dev("/dev/zero", BD_OPEN_READ);
  ASSERT_TRUE(z);
  std::vector<uint8_t> b(1000, 1);
  ASSERT_EQ(bd_pread(z.get(), b.data(), 1000, 12345), 1000);
  EXPECT_EQ(b, std::vector<uint8_t>(1000, 0));
  bd_dev_info di;
  ASSERT_EQ(bd_ioctl(z.get(), GET_DEV_INFO, &di, sizeof di), 0);
  EXPECT_EQ(di.kind, 3u);
  EXPECT_STREQ(di.kind_name, "dev");
  EXPECT_EQ(di.size_type, BLOCK_SIZE_UNLIMITED);
  EXPECT_STREQ(di.size_type_name, "unlimited size type");
  dev_ptr n = open_dev("/dev/null", BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_TRUNC);
  ASSERT_TRUE(n);
  ASSERT_EQ(bd_pwrite(n.get(), b.data(), 1000, 0), 1000);
  EXPECT_EQ(bd_ioctl(n.get(), BLOCK_TRUNCATE_WRITTEN, nullptr, 0), 0);
  EXPECT_EQ(bd_pread(n.get(), b.data(), 1000, 0), 0);
}

}  // namespace

namespace {

// Malformed open strings give a clear error (or open something harmless) and never crash.
TEST_F(BlockOpenTest, MalformedOpenStrings) {
  std::string longpath(20000, 'a');
  const std::string rows[] = {"",         " ",        "\"\"",        "'",          "?",
                              "://",      "file://",  "file:///",    "x://y",      "/nonexistent/\x01\x02",
                              "?sector_size=4096",   "///",         "zqp://",     "dev://",
                              "/tmp?sector_off=abc", "/tmp?flags=", "/tmp?&&&=&", longpath,
                              "/" + longpath + "?sector_size=4096"};
  for (const auto& url : rows) {
    SCOPED_TRACE(url.substr(0, 60));
    errp e{};
    bd_dev* d = bd_open2s(url.c_str(), BD_OPEN_READ, nullptr, &e);
    if (!d) {
      EXPECT_LT(e.no, 0);
      EXPECT_NE(errp_text(&e)[0], 0);
    }
    bd_close(d);
  }
}

}  // namespace

namespace {

TEST_F(BlockOpenTest, PluginListFromConfiguration) {
  EXPECT_EQ(bd_load_conf_plugins(path("missing.ini").c_str()), -1);
  std::string ini = path("plugins.ini");
  std::string text = "[bd_plugins_load]\n0=/nonexistent/a.so\nname=/nonexistent/b.so\n1=/nonexistent/c.so\n";
  write_all(ini, std::vector<uint8_t>(text.begin(), text.end()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(bd_load_conf_plugins(ini.c_str()), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("bd_plug_list=[/nonexistent/a.so|/nonexistent/c.so|]"), std::string::npos) << log;
  // Plug-ins that do not load are skipped: probing is unchanged.
  EXPECT_EQ(bd_url_drv_type("/a/b.raw"), BD_DRV_FILE);
}

}  // namespace
