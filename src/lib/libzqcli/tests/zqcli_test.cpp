// Client configuration: locating the file, saved connections turned into addresses, the
// time-out parameters, and the proxy choice with its refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "libpal/string/url.h"
#include "libzqcli/zqcli.h"
#include "liblog/log2_capture.h"

namespace {

struct scoped_env {
  std::string name;
  std::string old;
  bool had;
  scoped_env(const char* n, const char* v) : name(n) {
    const char* o = getenv(n);
    had = o != nullptr;
    if (o) old = o;
    if (v) setenv(n, v, 1);
    else unsetenv(n);
  }
  ~scoped_env() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
  }
};

struct zqcli_conf : ::testing::Test {
  std::string dir;
  scoped_env conf_dir{"ZQ_ENV_CONF_DIR", nullptr};
  scoped_env proxy_file{"ZQ_PROXY_FILE", nullptr};
  scoped_env cache{"ZQ_CACHE", nullptr};
  scoped_env http_proxy{"http_proxy", nullptr};
  scoped_env no_proxy{"no_proxy", nullptr};
  scoped_env no_proxy_uc{"NO_PROXY", nullptr};
  void SetUp() override {
    char t[] = "/tmp/zq_cli_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    zqcli_conf_reset();
  }
  void TearDown() override {
    zqcli_conf_reset();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
  }
  // Writes the client file and locates it through ZQ_ENV_CONF_DIR.
  void use_client(const std::string& text) {
    write("zq_client.ini", text);
    setenv("ZQ_ENV_CONF_DIR", dir.c_str(), 1);
    zqcli_conf_reset();
    ASSERT_EQ(zqcli_conf_locate(), 0);
  }
  std::string resolve(const char* s, int want = 0, std::string* err = nullptr) {
    char out[URL_MAX];
    errp e;
    errp_clear(&e);
    int rc = zqcli_resolve(s, out, sizeof out, &e);
    EXPECT_EQ(rc, want) << s << ": " << errp_text(&e);
    if (err) *err = errp_text(&e);
    return rc == 0 ? out : "";
  }
};

const char* kClient =
    "[conf]\n"
    "connect_timeout=3\n"
    "read_timeout=20\n"
    "[session/lab]\n"
    "prot=zqp\nip=H\nport=7000\nuser=u\nuse_ssl=1\n"
    "[session/v6]\n"
    "prot=zqp\nip=fe80__1\nport=ZQP_DEF_PORT\n"
    "[session/v6s]\n"
    "prot=zqp\nip=::1\nuse_ssl=1\nport=ZQPS_DEF_PORT\n"
    "[session/at]\n"
    "prot=zqp\nip=10.0.0.1\nport=6688\nuser=a@b\npwd=p@ss/w?rd%\nproxy=corp\n"
    "[session/home]\n"
    "prot=loc\n"
    "[session/nn]\n"
    "prot=net\n"
    "[session/noip]\n"
    "prot=zqp\n"
    "[session/odd]\n"
    "prot=ftp\n";

TEST_F(zqcli_conf, saved_connections_become_addresses) {
  use_client(kClient);
  struct row { const char* in; const char* out; } rows[] = {
      {"///lab/dev/sda", "zqps://u@H:7000/dev/sda"},
      {"///v6/x", "zqp://[fe80::1]/x"},
      {"///v6s/x", "zqps://[::1]/x"},
      {"///at/d/f", "zqp://a%40b:p%40ss%2Fw%3Frd%25@10.0.0.1:6688/d/f?proxy=corp"},
      {"///at/d/f?sector_size=4096", "zqp://a%40b:p%40ss%2Fw%3Frd%25@10.0.0.1:6688/d/f?proxy=corp&sector_size=4096"},
      {"///home/tmp/x", "/tmp/x"},
      {"///home/tmp/x?vol_idx=1", "/tmp/x?vol_idx=1"},
      {"///nn/tmp/x", "net://nn/tmp/x"},
      {"///lab", "zqps://u@H:7000"},
      {"  \\\\\\lab\\dev\\sdb  ", "zqps://u@H:7000/dev/sdb"},
      {"/tmp/plain?x=1", "/tmp/plain?x=1"},
      {"zqp://h/x", "zqp://h/x"},
  };
  for (const row& r : rows) EXPECT_EQ(resolve(r.in), r.out) << r.in;
}

TEST_F(zqcli_conf, lookups_that_fail_name_the_reason) {
  use_client(kClient);
  struct row { const char* in; const char* text; } rows[] = {
      {"///nosuch/x", "'nosuch' does not exist"},
      {"///noip/x", "Failed to get ip"},
      {"///odd/x", "Unsupported protocol [ftp]"},
  };
  for (const row& r : rows) {
    std::string err;
    resolve(r.in, -1, &err);
    EXPECT_NE(err.find(r.text), std::string::npos) << r.in << ": " << err;
  }
}

TEST_F(zqcli_conf, without_a_file_names_fail_and_timeouts_take_defaults) {
  setenv("ZQ_ENV_CONF_DIR", dir.c_str(), 1);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  zqcli_conf_reset();
  int found = zqcli_conf_locate();
  ASSERT_EQ(chdir(cwd), 0);
  if (found == 0) GTEST_SKIP() << "a zq_client.ini beside the test program";
  std::string err;
  resolve("///lab/x", -1, &err);
  EXPECT_NE(err.find("conf_load"), std::string::npos) << err;
  char url[URL_MAX] = "/tmp/x";
  errp e;
  errp_clear(&e);
  ASSERT_EQ(zqcli_add_timeouts(url, sizeof url, &e), 0);
  EXPECT_STREQ(url, "/tmp/x?connect_timeout=6&read_timeout=15&write_timeout=8");
}

TEST_F(zqcli_conf, timeouts_from_the_file_and_kept_when_given) {
  use_client(kClient);
  char url[URL_MAX] = "zqp://h/x?read_timeout=1";
  errp e;
  errp_clear(&e);
  ASSERT_EQ(zqcli_add_timeouts(url, sizeof url, &e), 0);
  EXPECT_STREQ(url, "zqp://h/x?read_timeout=1&connect_timeout=3&write_timeout=8");
  use_client("[conf]\nread_timeout=15x\n");
  char url2[URL_MAX] = "/x";
  EXPECT_EQ(zqcli_add_timeouts(url2, sizeof url2, &e), -1);
  EXPECT_NE(std::string(errp_text(&e)).find("read_timeout=[15x] invalid"), std::string::npos);
}

TEST_F(zqcli_conf, locating_order_and_exports) {
  // The folder of ZQ_ENV_CONF_DIR wins over the current one; the proxy file and the cache
  // directory are exported.
  std::string other = dir + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  write("zq_client.ini", "[conf]\ncache_dir=/var/tmp/zqc\n");
  write("other/zq_client.ini", "[conf]\n");
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(other.c_str()), 0);
  setenv("ZQ_ENV_CONF_DIR", dir.c_str(), 1);
  zqcli_conf_reset();
  EXPECT_EQ(zqcli_conf_locate(), 0);
  EXPECT_EQ(std::string(zqcli_conf_file()), dir + "/zq_client.ini");
  EXPECT_EQ(std::string(getenv("ZQ_PROXY_FILE")), dir + "/zq_proxy.ini");
  EXPECT_STREQ(getenv("ZQ_CACHE"), "/var/tmp/zqc");
  // Without the variable the current directory's file is taken; a set ZQ_CACHE stays.
  unsetenv("ZQ_ENV_CONF_DIR");
  setenv("ZQ_CACHE", "/mine", 1);
  zqcli_conf_reset();
  EXPECT_EQ(zqcli_conf_locate(), 0);
  EXPECT_EQ(std::string(zqcli_conf_file()), other + "/zq_client.ini");
  EXPECT_STREQ(getenv("ZQ_CACHE"), "/mine");
  // A folder named zq_client.ini is no file.
  ASSERT_EQ(chdir(cwd), 0);
  std::string third = dir + "/third";
  ASSERT_EQ(mkdir(third.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((third + "/zq_client.ini").c_str(), 0700), 0);
  setenv("ZQ_ENV_CONF_DIR", third.c_str(), 1);
  zqcli_conf_reset();
  zqcli_conf_locate();
  EXPECT_NE(std::string(zqcli_conf_file()), third + "/zq_client.ini");
}

TEST_F(zqcli_conf, passwords_never_reach_the_log_and_readable_files_warn) {
  log2_capture cap;
  write("zq_client.ini", kClient, 0644);
  setenv("ZQ_ENV_CONF_DIR", dir.c_str(), 1);
  zqcli_conf_reset();
  ASSERT_EQ(zqcli_conf_locate(), 0);
  resolve("///at/x");
  resolve("///at/y");
  std::string text = cap.text();
  EXPECT_EQ(text.find("p@ss"), std::string::npos);
  size_t first = text.find("readable by group or others");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("readable by group or others", first + 1), std::string::npos);
}

// ---- proxies ----

struct proxy_case {
  const char* url;
  const char* name;
  const char* env;
  int rc;
  int kind;
  const char* host;
  int port;
  const char* user;
  const char* pwd;
  const char* err;
};

TEST_F(zqcli_conf, proxy_choice) {
  write("zq_proxy.ini",
        "[corp]\nproto=http\nip=10.1.1.1\nport=3128\nuser=me\npwd=7077\n"
        "[one]\nproto=socks5\nip=p5\nport=1080\nuser=u\npwd=41\n"
        "[nopwd]\nproto=socks4\nip=p4\nport=1081\n"
        "[badhex]\nproto=http\nip=x\nport=1\nuser=u\npwd=zz\n"
        "[badproto]\nproto=HTTP\nip=x\nport=1\n"
        "[noport]\nproto=http\nip=x\n");
  setenv("ZQ_PROXY_FILE", (dir + "/zq_proxy.ini").c_str(), 1);
  const proxy_case rows[] = {
      {"http://a:b@ph:8080", "corp", nullptr, 0, 1, "ph", 8080, "a", "b", nullptr},
      {"sock5://ph:1", nullptr, nullptr, 0, 3, "ph", 1, "", "", nullptr},
      {"socks4://u%40x:p%2F@ph:9", nullptr, nullptr, 0, 2, "ph", 9, "u@x", "p/", nullptr},
      {"http://ph", nullptr, nullptr, -1, 0, "", 0, "", "", "proxy port is empty"},
      {"ftp://ph:1", nullptr, nullptr, -1, 0, "", 0, "", "", "proxy protocol [ftp] Unsupported"},
      {nullptr, "corp", nullptr, 0, 1, "10.1.1.1", 3128, "me", "pw", nullptr},
      {nullptr, "one", nullptr, 0, 3, "p5", 1080, "u", "A", nullptr},
      {nullptr, "nopwd", nullptr, 0, 2, "p4", 1081, "", "", nullptr},
      {nullptr, "badhex", nullptr, -1, 0, "", 0, "", "", "proxy pwd [__] invalid"},
      {nullptr, "badproto", nullptr, -1, 0, "", 0, "", "", "proxy protocol [HTTP] Unsupported"},
      {nullptr, "noport", nullptr, -1, 0, "", 0, "", "", "proxy port is empty"},
      {nullptr, "absent", nullptr, -1, 0, "", 0, "", "", "proxy name [absent] does not exist"},
      {nullptr, nullptr, "http://e:1", 0, 1, "e", 1, "", "", nullptr},
      {nullptr, nullptr, "not a url", -1, 0, "", 0, "", "", "env url [not a url] invalid"},
      {nullptr, nullptr, nullptr, 1, 0, "", 0, "", "", nullptr},
  };
  for (const proxy_case& r : rows) {
    if (r.env) {
      setenv("http_proxy", r.env, 1);
    } else {
      unsetenv("http_proxy");
    }
    proxy_opts p;
    memset(&p, 0, sizeof p);
    errp e;
    errp_clear(&e);
    int rc = conf_proxy_get(r.url, r.name, "target", &p, &e);
    std::string what = std::string(r.url ? r.url : "-") + " " + (r.name ? r.name : "-");
    ASSERT_EQ(rc, r.rc) << what << ": " << errp_text(&e);
    if (r.err) {
      EXPECT_NE(std::string(errp_text(&e)).find(r.err), std::string::npos) << what << ": " << errp_text(&e);
    }
    if (rc != 0) continue;
    EXPECT_EQ(p.kind, r.kind) << what;
    EXPECT_STREQ(p.host, r.host) << what;
    EXPECT_EQ(p.port, r.port) << what;
    EXPECT_STREQ(p.user, r.user) << what;
    EXPECT_STREQ(p.pwd, r.pwd) << what;
    EXPECT_EQ(p.pwd_len, strlen(r.pwd)) << what;
  }
  // An unset proxy file refuses a proxy name.
  unsetenv("ZQ_PROXY_FILE");
  proxy_opts p;
  errp e;
  errp_clear(&e);
  EXPECT_EQ(conf_proxy_get(nullptr, "corp", "t", &p, &e), -1);
  EXPECT_NE(std::string(errp_text(&e)).find("%ZQ_ENV_PROXY_FILE% Is NULL"), std::string::npos);
}

TEST_F(zqcli_conf, no_proxy_keeps_listed_hosts_direct) {
  setenv("http_proxy", "http://ph:3128", 1);
  struct row { const char* list; const char* host; bool direct; } rows[] = {
      {"localhost,127.0.0.1", "127.0.0.1", true},
      {"example.com", "a.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"*", "anything", true},
      {"", "anything", false},
      {"Example.COM", "example.com", true},
  };
  for (const row& r : rows) {
    setenv("no_proxy", r.list, 1);
    proxy_opts p;
    errp e;
    errp_clear(&e);
    EXPECT_EQ(conf_proxy_get(nullptr, nullptr, r.host, &p, &e), r.direct ? 1 : 0) << r.list << " " << r.host;
  }
}

TEST_F(zqcli_conf, proxy_entry_as_text_is_logged_masked) {
  write("zq_proxy.ini", "[corp]\nproto=http\nip=10.1.1.1\nport=3128\nuser=me\npwd=736563726574\n");
  setenv("ZQ_PROXY_FILE", (dir + "/zq_proxy.ini").c_str(), 1);
  proxy_opts p;
  char text[URL_MAX];
  errp e;
  errp_clear(&e);
  ASSERT_EQ(conf_proxy_load((dir + "/zq_proxy.ini").c_str(), "corp", &p, text, sizeof text, &e), 0);
  EXPECT_STREQ(text, "http://me:secret@10.1.1.1:3128");
  log2_capture cap;
  ASSERT_EQ(conf_proxy_get(nullptr, "corp", "t", &p, &e), 0);
  EXPECT_EQ(cap.text().find("secret"), std::string::npos) << cap.text();
  EXPECT_EQ(cap.text().find("736563726574"), std::string::npos);
}

}  // namespace
