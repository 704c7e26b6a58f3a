// Saved connections and proxies with a real zqsd: "///NAME/path" copies what the direct address
// copies, a "loc" connection opens the local path, "@" in a path and in a password, and zqp
// connections through tinyproxy, dante and microsocks; no password in any output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "e2e_util.h"
#include "server_util.h"
#include "zqsd_fixture.h"

namespace {

using e2e::has;
using e2e::slurp;
using e2e::spit;

bool tool_exists(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

struct remote_conf : ::testing::Test {
  e2e::zqsd_server srv;
  e2e::tmp_dir tmp;
  std::string data;
  void SetUp() override {
    spit(srv.users, "alice:rw:Alice-Pw-1\ncarol:rw:c@rol/P%w\n");
    chmod(srv.users.c_str(), 0600);
    ASSERT_TRUE(srv.start()) << srv.ready << srv.log_text();
    data = e2e::seeded(1500000 + 13, 77);
    spit(srv.root + "/disk.raw", data);
    mkdir((srv.root + "/at@dir").c_str(), 0755);
    spit(srv.root + "/at@dir/f@1.bin", data.substr(0, 70001));
  }
  // zqdd in the scratch folder with the client file located through ZQ_ENV_CONF_DIR.
  e2e::run_result zqdd(const std::string& words) {
    return e2e::run_sh(tmp.path, "env -u http_proxy -u no_proxy ZQ_ENV_CONF_DIR='" + tmp.path + "' '" +
                                     std::string(ZQDD_BIN) + "' " + words);
  }
  void client_ini(const std::string& extra = "") {
    spit(tmp.file("zq_client.ini"), "[session/lab]\nprot=zqp\nip=127.0.0.1\nport=" + std::to_string(srv.port) +
                                        "\nuser=alice\npwd=Alice-Pw-1\n[session/home]\nprot=loc\n" + extra);
    chmod(tmp.file("zq_client.ini").c_str(), 0600);
  }
};

TEST_F(remote_conf, SavedConnectionsCopyLikeTheirAddress) {
  client_ini("[session/car]\nprot=zqp\nip=127.0.0.1\nport=" + std::to_string(srv.port) + "\nuser=carol\npwd=c@rol/P%w\n");
  std::string a = tmp.file("a"), b = tmp.file("b");
  e2e::run_result r = zqdd("if=" + srv.url("/disk.raw") + " of=" + a + " bs=64k");
  ASSERT_EQ(r.status, 0) << r.err;
  r = zqdd("if=///lab/disk.raw of=" + b + " bs=64k");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(a), data);
  EXPECT_EQ(slurp(b), data);
  // A password holding "@", "/" and "%" from the client file, and written escaped in an address.
  r = zqdd("if=///car/disk.raw of=" + b + " bs=1M");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(b), data);
  r = zqdd("'if=" + srv.url("/disk.raw", "carol:c%40rol%2FP%25w") + "' of=" + b + " bs=1M");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(b), data);
  // An "@" in the path is part of the path.
  r = zqdd("'if=" + srv.url("/at@dir/f@1.bin") + "' of=" + b);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(b), data.substr(0, 70001));
  // A local connection opens the local path.
  spit(tmp.file("local.bin"), "local bytes");
  r = zqdd("if=///home" + tmp.file("local.bin") + " of=" + b);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(b), "local bytes");
  // An unknown name fails and leaves the output.
  r = zqdd("if=///nosuch/disk.raw of=" + b);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "'nosuch' does not exist")) << r.err;
  EXPECT_EQ(slurp(b), "local bytes");
}

TEST_F(remote_conf, ThroughProxies) {
  std::string out = tmp.file("px");
  int seen = 0;
  if (tool_exists("/usr/bin/tinyproxy")) {
    int port = e2e::free_port();
    spit(tmp.file("tiny.conf"), "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                    "BasicAuth zq T1nyPw\nLogLevel Connect\n");
    e2e::server tp;
    ASSERT_TRUE(tp.start({"/usr/bin/tinyproxy", "-d", "-c", tmp.file("tiny.conf")}, tmp.file("tiny.log")));
    ASSERT_TRUE(e2e::wait_port(port));
    e2e::run_result r = zqdd("'if=" + srv.url("/disk.raw") + "?proxy_url=http://zq:T1nyPw@127.0.0.1:" +
                             std::to_string(port) + "' of=" + out + " bs=1M level=verb");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out), data);
    EXPECT_FALSE(has(r.out + r.err, "T1nyPw"));
    EXPECT_TRUE(has(slurp(tmp.file("tiny.log")), "CONNECT")) << slurp(tmp.file("tiny.log"));
    seen++;
  }
  if (tool_exists("/usr/sbin/danted")) {
    int port = e2e::free_port();
    std::string user = geteuid() == 0 ? "root" : "nobody";
    spit(tmp.file("danted.conf"), "logoutput: " + tmp.file("dante.log") + "\ninternal: 127.0.0.1 port = " +
                                      std::to_string(port) + "\nexternal: 127.0.0.1\nsocksmethod: none\n"
                                      "clientmethod: none\nuser.privileged: " + user + "\nuser.unprivileged: " + user +
                                      "\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                      "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
    e2e::server dt;
    ASSERT_TRUE(dt.start({"/usr/sbin/danted", "-f", tmp.file("danted.conf"), "-N", "1"}, tmp.file("dante.out")));
    ASSERT_TRUE(e2e::wait_port(port));
    // The proxy of a saved connection, from the proxy file.
    client_ini("[session/viaproxy]\nprot=zqp\nip=127.0.0.1\nport=" + std::to_string(srv.port) +
               "\nuser=alice\npwd=Alice-Pw-1\nproxy=lab5\n");
    spit(tmp.file("zq_proxy.ini"), "[lab5]\nproto=socks5\nip=127.0.0.1\nport=" + std::to_string(port) + "\n");
    e2e::run_result r = zqdd("if=///viaproxy/disk.raw of=" + out + " bs=1M");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out), data);
    r = zqdd("'if=" + srv.url("/disk.raw") + "?proxy_url=socks4://127.0.0.1:" + std::to_string(port) + "' of=" + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out), data);
    EXPECT_TRUE(has(slurp(tmp.file("dante.log")), "connect"));
    seen++;
  }
  if (tool_exists("/usr/bin/microsocks")) {
    int port = e2e::free_port();
    e2e::server ms;
    ASSERT_TRUE(ms.start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "zq", "-P",
                          "M1cro@Pw"},
                         tmp.file("ms.log")));
    ASSERT_TRUE(e2e::wait_port(port));
    e2e::run_result r = zqdd("'if=" + srv.url("/disk.raw") + "?proxy_url=socks5://zq:M1cro%40Pw@127.0.0.1:" +
                             std::to_string(port) + "' of=" + out + " bs=1M level=verb");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out), data);
    EXPECT_FALSE(has(r.out + r.err, "M1cro"));
    spit(out, "existing");
    r = zqdd("'if=" + srv.url("/disk.raw") + "?proxy_url=socks5://zq:wrong@127.0.0.1:" + std::to_string(port) +
             "' of=" + out);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.err, "Proxy password or user name error")) << r.err;
    EXPECT_EQ(slurp(out), "existing");
    seen++;
  }
  if (!seen) GTEST_SKIP() << "no proxy installed";
}

TEST_F(remote_conf, NoPasswordInAnyOutput) {
  client_ini();
  spit(tmp.file("zq_proxy.ini"), "[p]\nproto=http\nip=127.0.0.1\nport=9\nuser=u\npwd=50726f78795077\n");
  std::string out = tmp.file("o");
  for (std::string words : {"if=///lab/disk.raw of=" + out,
                            "'if=" + srv.url("/disk.raw", "alice:Wrong-Pw-9") + "' of=" + out,
                            "'if=" + srv.url("/disk.raw") + "?proxy=p' of=" + out,
                            "'if=" + srv.url("/disk.raw") + "?proxy_url=http://u:Pr0xyPw@127.0.0.1:9' of=" + out}) {
    e2e::run_result r = e2e::run_sh(tmp.path, "env -u http_proxy ZQ_SH_DBG=1 ZQ_ENV_CONF_DIR='" + tmp.path + "' '" +
                                                  std::string(ZQDD_BIN) + "' " + words + " level=verb");
    std::string all = r.out + r.err;
    for (const char* secret : {"Alice-Pw-1", "Wrong-Pw-9", "ProxyPw", "50726f78795077", "Pr0xyPw", "UHIweHlQdw"})
      EXPECT_FALSE(has(all, secret)) << words << ": " << secret;
  }
}

}  // namespace
