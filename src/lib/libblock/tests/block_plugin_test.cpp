// Disk plug-ins and the common driver adaptor, with real plug-ins built from
// tests/plugin/test_plugin.c: loading from a configuration file (order, keys, log lines, wrong
// plug-ins skipped), probing, and devices of a plug-in (size cut, fixed end, errors, sync).
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "bd_test_util.h"
#include "libblock/block_int.h"
#include "liblog/log2_capture.h"

namespace {

const std::string kDir = ZQ_TPLUG_DIR;

std::string lib(const char* v) { return kDir + "/tplug_" + v + ".so"; }

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

class PluginTest : public TmpDirTest {
 protected:
  void TearDown() override {
    bd_exit();
    TmpDirTest::TearDown();
  }
  std::string conf(const std::string& body) {
    std::string p = path("plug.ini");
    std::ofstream(p) << "[bd_plugins_load]\n" << body;
    return p;
  }
  bd_dev* open(const std::string& url, uint32_t flags, errp* e) {
    errp_clear(e);
    return bd_open2s(url.c_str(), flags, nullptr, e);
  }
};

TEST_F(PluginTest, LoadsInTheSectionsOrderAndSkipsWrongPlugins) {
  // A text file named .so (relative: beside the configuration), and a good plug-in that others
  // may change (group-writable): neither runs.
  std::ofstream(path("text.so")) << "not a library\n";
  std::filesystem::copy_file(lib("full"), path("gw.so"));
  chmod(path("gw.so").c_str(), 0664);
  std::string c = conf("2=" + lib("nosync") + "\na1=" + lib("long") + "\n1=" + lib("full") +
                       "\n3=text.so\n4=" + lib("nopread") + "\n5=" + path("gw.so") + "\n");
  log2_capture cap;
  ASSERT_EQ(bd_load_conf_plugins(c.c_str()), 0);
  const std::string t = cap.text();
  EXPECT_TRUE(cap.has("bd_plug_list=[" + lib("nosync") + "|" + lib("full") + "|text.so|" + lib("nopread") +
                      "|" + path("gw.so") + "|]\n"))
      << t;
  for (const std::string& line :
       {"[" + lib("nosync") + "] ==>\n", std::string("plugin_name=[tplug_nosync]\n"),
        std::string("plugin_version=[1.2.3]\n"), std::string("exts=[*.tpn]\n"),
        std::string("support_open=[3]\n"), std::string("init version=8\n"),
        std::string("os_dlsym zq_disk_plug_sync failed\n"), std::string("plugin_name=[tplug]\n"),
        std::string("os_dlsym zq_disk_plug_pread failed\n"),
        "os_dlopen2 [" + path("text.so") + "] error: ",
        "plugin [" + path("gw.so") + "] refused: "})
    EXPECT_TRUE(cap.has(line)) << line << "\n" << t;
  EXPECT_LT(t.find("plugin_name=[tplug_nosync]"), t.find("plugin_name=[tplug]"));
  EXPECT_FALSE(cap.has("tplug_long")) << t;
  // Probing: plug-ins before the built-ins, in load order; skipped ones take nothing.
  const bd_drv* d = bd_probe("file:///x/a.tpn", BD_OPEN_READ);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, BD_DRV_PLUGIN);
  EXPECT_STREQ(d->name, "tplug_nosync");
  EXPECT_STREQ(d->exts, "*.tpn");
  EXPECT_EQ(d->support_open, 3);
  EXPECT_STREQ(bd_probe("file:///x/a.tpl.tpn", BD_OPEN_READ)->name, "tplug_nosync");
  EXPECT_STREQ(bd_probe("file:///x/a.tpl", BD_OPEN_READ)->name, "tplug");
  EXPECT_NE(bd_probe("file:///x/a.tpr", BD_OPEN_READ)->type, BD_DRV_PLUGIN);
  EXPECT_NE(bd_probe("file:///x/a.tpg", BD_OPEN_READ)->type, BD_DRV_PLUGIN);
  // "use plugin" once per plug-in.
  bd_probe("file:///x/b.tpl", BD_OPEN_READ);
  EXPECT_EQ(count(cap.text(), "use plugin [" + lib("full") + "] [tplug]\n"), 1u) << cap.text();
  // bd_exit frees the records: a new start has no plug-ins.
  bd_exit();
  bd_init();
  EXPECT_NE(bd_probe("file:///x/a.tpl", BD_OPEN_READ)->type, BD_DRV_PLUGIN);
  // A missing configuration.
  EXPECT_EQ(bd_load_conf_plugins(path("none.ini").c_str()), -1);
}

TEST_F(PluginTest, DevicesOfAPlugin) {
  ASSERT_EQ(bd_load_conf_plugins(conf("1=" + lib("full") + "\n2=" + lib("nosync") + "\n3=" + lib("openfail") +
                                      "\n4=" + lib("long") + "\n").c_str()),
            0);
  const std::string disk = make_file("disk.tpl", 10000);
  errp e;
  bd_dev* d = open("file://" + disk, BD_OPEN_RDWR, &e);
  ASSERT_NE(d, nullptr) << errp_text(&e);
  EXPECT_EQ(bd_drv_type(d), BD_DRV_PLUGIN);
  EXPECT_EQ(bd_size(d), 10000);
  bd_dev_info di;
  ASSERT_EQ(bd_dev_info_get(d, &di), 0);
  EXPECT_EQ(di.size_type, BLOCK_SIZE_FIXED);
  EXPECT_STREQ(di.kind_name, "tplug");
  std::vector<uint8_t> b(10000);
  {
    log2_capture cap;
    // 4096 at fsize - 100 asks the plug-in for 100 bytes.
    EXPECT_EQ(bd_pread(d, b.data(), 4096, 9900), 100);
    EXPECT_TRUE(cap.has("pread len=100 off=9900\n")) << cap.text();
    EXPECT_EQ(bd_pread(d, b.data(), 512, 10000), 0);
    // Past the fixed end: nothing written.
    EXPECT_EQ(bd_pwrite(d, b.data(), 512, 10512), 0);
    EXPECT_TRUE(cap.has("roffset=10512 > fsize=10000\n")) << cap.text();
    EXPECT_FALSE(cap.has("pwrite len=")) << cap.text();
    // A write across the end is cut there.
    std::vector<uint8_t> w(1024, 0xAB);
    EXPECT_EQ(bd_pwrite(d, w.data(), 1024, 9500), 500);
    EXPECT_TRUE(cap.has("pwrite len=500 off=9500\n")) << cap.text();
    EXPECT_EQ(bd_ioctl(d, BLOCK_FSYNC, nullptr, 0), 0);
    EXPECT_TRUE(cap.has("sync\n")) << cap.text();
  }
  std::vector<uint8_t> want = pattern(10000);
  std::fill(want.begin() + 9500, want.end(), 0xAB);
  int64_t got = 0;
  while (got < 10000) {
    int n = bd_pread(d, b.data() + got, 3000, got);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(b, want);
  EXPECT_EQ(read_all(disk), want);
  uint32_t pt = 9;
  EXPECT_EQ(bd_ioctl(d, BLOCK_GET_PACK_TYPE, &pt, sizeof pt), 0);
  EXPECT_EQ(pt, 0u);
  int64_t len = 100;
  EXPECT_EQ(bd_ioctl(d, BLOCK_TRUNCATE, &len, sizeof len), VERR_NOT_SUPPORTED);
  bd_close(d);
  // Without zq_disk_plug_sync the flush answers 0.
  d = open("file://" + make_file("disk.tpn", 2048), BD_OPEN_READ, &e);
  ASSERT_NE(d, nullptr) << errp_text(&e);
  EXPECT_EQ(bd_ioctl(d, BLOCK_FSYNC, nullptr, 0), 0);
  bd_close(d);
  // A failing open gives the plug-in's message with -1; the host ends the text it was given.
  EXPECT_EQ(open("file://" + path("x.tpf"), BD_OPEN_READ, &e), nullptr);
  EXPECT_EQ(e.no, VERR_GENERAL);
  EXPECT_EQ(std::string(errp_text(&e)).rfind("tplug cannot open this disk", 0), 0u);
  EXPECT_LE(strlen(errp_text(&e)), 4095u);
  // A read answering more than asked is a device error, never a count.
  d = open("file://" + make_file("disk.tpg", 4096), BD_OPEN_READ, &e);
  ASSERT_NE(d, nullptr) << errp_text(&e);
  EXPECT_EQ(bd_pread(d, b.data(), 1024, 0), VERR_DEV_IO);
  bd_close(d);
  // A failing read takes the plug-in's last error number (a folder: EISDIR).
  std::filesystem::create_directory(path("dir.tpl"));
  d = open("file://" + path("dir.tpl"), BD_OPEN_READ, &e);
  ASSERT_NE(d, nullptr) << errp_text(&e);
  EXPECT_EQ(bd_pread(d, b.data(), 512, 0), os_verr_get(EISDIR));
  EXPECT_EQ(bd_get_errno(d), os_verr_get(EISDIR));
  bd_close(d);
}

}  // namespace
