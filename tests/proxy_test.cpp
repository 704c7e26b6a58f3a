// Connections through real proxies started here on 127.0.0.1: tinyproxy (HTTP CONNECT, without
// and with Basic authorisation), dante (SOCKS4, SOCKS5) and microsocks (SOCKS5 with a user name
// and password). Each tunnel carries bytes to an echo listener and back; bad credentials and a
// closed target give their texts; no password reaches the log. zqps through dante verifies the
// target server's name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "e2e_util.h"
#include "libnet/net.h"
#include "liblog/log2_capture.h"
#include "pki_util.h"
#include "server_util.h"
#include "zqsd_fixture.h"

namespace {

using e2e::has;
using e2e::slurp;
using e2e::spit;

bool tool_exists(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

// Echoes whatever arrives, one connection at a time, until stopped.
struct echo_server {
  net lsn{};
  std::atomic<bool> stop{false};
  std::thread th;
  uint16_t port = 0;
  echo_server() {
    errp e;
    errp_clear(&e);
    if (net_listen(&lsn, "127.0.0.1", 0, 8, &e) != 0) return;
    port = net_local_port(&lsn);
    th = std::thread([this] {
      while (!stop) {
        net c{};
        char peer[64];
        if (net_accept(&lsn, &c, 100, peer, sizeof peer) != 1) continue;
        c.timeout_ms = 2000;
        char buf[256];
        int n = net_read(&c, buf, 4);
        if (n > 0) net_write(&c, buf, (uint32_t)n);
        net_destroy(&c);
      }
    });
  }
  ~echo_server() {
    stop = true;
    if (th.joinable()) th.join();
    net_destroy(&lsn);
  }
};

struct proxies : ::testing::Test {
  e2e::tmp_dir tmp;
  echo_server echo;
  void SetUp() override {
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    ASSERT_NE(echo.port, 0);
  }
  // Opens tcp://127.0.0.1:target with the query, sends "ping", expects it back. Returns "" on
  // success, else the error text.
  std::string round_trip(const std::string& query, uint16_t target = 0) {
    net n{};
    errp e;
    errp_clear(&e);
    std::string url = "tcp://127.0.0.1:" + std::to_string(target ? target : echo.port) + "/?connect_timeout=3&read_timeout=3&" + query;
    if (net_open3(&n, url.c_str(), nullptr, &e) != 0) return errp_text(&e);
    std::string res;
    char buf[4];
    if (net_write(&n, "ping", 4) != 4 || net_read(&n, buf, 4) != 4 || memcmp(buf, "ping", 4) != 0) res = "no echo";
    net_destroy(&n);
    return res;
  }
};

TEST_F(proxies, Tinyproxy) {
  if (!tool_exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy missing";
  for (bool auth : {false, true}) {
    int port = e2e::free_port();
    std::string conf = tmp.file(auth ? "tiny_auth.conf" : "tiny.conf");
    std::string log = tmp.file(auth ? "tiny_auth.log" : "tiny.log");
    spit(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Connect\n" +
                   (auth ? "BasicAuth zq S3cr3t\n" : ""));
    e2e::server tp;
    ASSERT_TRUE(tp.start({"/usr/bin/tinyproxy", "-d", "-c", conf}, log));
    ASSERT_TRUE(e2e::wait_port(port));
    std::string p = "http://" + std::string(auth ? "zq:S3cr3t@" : "") + "127.0.0.1:" + std::to_string(port);
    log2_capture cap;
    EXPECT_EQ(round_trip("proxy_url=" + p), "") << p;
    EXPECT_TRUE(has(slurp(log), "CONNECT")) << slurp(log);
    EXPECT_FALSE(has(cap.text(), "S3cr")) << cap.text();
    if (auth) {
      std::string err = round_trip("proxy_url=http://zq:wrong@127.0.0.1:" + std::to_string(port));
      EXPECT_TRUE(has(err, "proxy user or pwd error")) << err;
      err = round_trip("proxy_url=http://127.0.0.1:" + std::to_string(port));
      EXPECT_TRUE(has(err, "proxy user or pwd error")) << err;
    }
  }
}

// Starts dante (SOCKS4 and SOCKS5, no authentication) on 127.0.0.1, its log in dante.log of the
// scratch folder. The port, or 0 when it did not come up.
int start_dante(e2e::tmp_dir& tmp, e2e::server& dt) {
  int port = e2e::free_port();
  std::string conf = tmp.file("danted.conf");
  std::string user = geteuid() == 0 ? "root" : getenv("USER") ? getenv("USER") : "nobody";
  spit(conf, "logoutput: " + tmp.file("dante.log") + "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                 "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\nuser.privileged: " + user +
                 "\nuser.unprivileged: " + user + "\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect error }\n");
  if (!dt.start({"/usr/sbin/danted", "-f", conf, "-N", "1"}, tmp.file("dante.out"))) return 0;
  return e2e::wait_port(port) ? port : 0;
}

TEST_F(proxies, DanteSocks4AndSocks5) {
  if (!tool_exists("/usr/sbin/danted")) GTEST_SKIP() << "dante-server missing";
  e2e::server dt;
  int port = start_dante(tmp, dt);
  ASSERT_NE(port, 0) << slurp(tmp.file("dante.out"));
  std::string hp = "127.0.0.1:" + std::to_string(port);
  for (std::string scheme : {"socks4", "sock4", "socks5", "sock5"}) {
    EXPECT_EQ(round_trip("proxy_url=" + scheme + "://" + hp), "") << scheme << slurp(tmp.file("dante.log"));
  }
  // A target port where nothing listens.
  uint16_t closed = (uint16_t)e2e::free_port();
  std::string err = round_trip("proxy_url=socks5://" + hp, closed);
  EXPECT_TRUE(has(err, "Connection refused!")) << err;
  EXPECT_NE(round_trip("proxy_url=socks4://" + hp, closed), "");
  // The same proxy through an entry of the proxy file.
  spit(tmp.file("zq_proxy.ini"), "[lab]\nproto=socks5\nip=127.0.0.1\nport=" + std::to_string(port) + "\n");
  setenv("ZQ_PROXY_FILE", tmp.file("zq_proxy.ini").c_str(), 1);
  EXPECT_EQ(round_trip("proxy=lab"), "");
  EXPECT_TRUE(has(round_trip("proxy=nosuch"), "proxy name [nosuch] does not exist"));
  unsetenv("ZQ_PROXY_FILE");
  // http_proxy applies when no parameter names a proxy, unless no_proxy lists the host.
  setenv("http_proxy", ("socks5://" + hp).c_str(), 1);
  EXPECT_EQ(round_trip(""), "");
  setenv("no_proxy", "127.0.0.1", 1);
  EXPECT_EQ(round_trip(""), "");
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  EXPECT_TRUE(has(slurp(tmp.file("dante.log")), "connect")) << slurp(tmp.file("dante.log"));
}

TEST_F(proxies, MicrosocksWithPassword) {
  if (!tool_exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks missing";
  int port = e2e::free_port();
  e2e::server ms;
  ASSERT_TRUE(ms.start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "zq", "-P", "pw@1"},
                       tmp.file("ms.log")));
  ASSERT_TRUE(e2e::wait_port(port));
  std::string hp = "127.0.0.1:" + std::to_string(port);
  log2_capture cap;
  EXPECT_EQ(round_trip("proxy_url=socks5://zq:pw%401@" + hp), "");
  EXPECT_FALSE(has(cap.text(), "pw@1"));
  std::string err = round_trip("proxy_url=socks5://zq:bad@" + hp);
  EXPECT_TRUE(has(err, "Proxy password or user name error")) << err;
  err = round_trip("proxy_url=socks5://" + hp);  // no user: the proxy asks for one
  EXPECT_TRUE(has(err, "Proxy read return error")) << err;
}

// zqps through dante: the certificate is checked against the target's host, not the proxy's.
// The daemon's certificate names localhost only (no address entry), so a target addressed as
// localhost through a proxy at 127.0.0.1 is accepted, and a target addressed as 127.0.0.1 through
// a proxy named localhost is refused; verifying the proxy's host would turn both round.
TEST_F(proxies, ZqpsThroughDanteVerifiesTheTargetsName) {
  if (!tool_exists("/usr/sbin/danted")) GTEST_SKIP() << "dante-server missing";
  e2e::server dt;
  int dport = start_dante(tmp, dt);
  ASSERT_NE(dport, 0) << slurp(tmp.file("dante.out"));
  e2e::tmp_dir pki_dir;
  e2e::pki pki(pki_dir.path);
  ASSERT_TRUE(pki.ok);
  chmod(pki.name_key.c_str(), 0600);
  e2e::zqsd_server srv;
  const std::string data = e2e::seeded((1 << 20) + 333, 41);
  spit(srv.root + "/f.bin", data);
  ASSERT_TRUE(srv.start({"cert=" + pki.name_cert, "key=" + pki.name_key, "tls_port=0"})) << srv.log_text();
  spit(tmp.file("zq_proxy.ini"), "[lab]\nproto=socks5\nip=127.0.0.1\nport=" + std::to_string(dport) + "\n");
  const std::string ca = "ssl_ca_file=" + pki.ca;
  struct row {
    const char* what;
    std::string target_host, proxy;  // proxy: the open string's proxy parameter
    const char* refusal;             // null: the copy must work
  } rows[] = {
      {"socks5 at 127.0.0.1, target localhost", "localhost", "proxy_url=socks5://127.0.0.1:" + std::to_string(dport), nullptr},
      {"socks4 at 127.0.0.1, target localhost", "localhost", "proxy_url=socks4://127.0.0.1:" + std::to_string(dport), nullptr},
      {"proxy file entry, target localhost", "localhost", "proxy=lab", nullptr},
      {"socks5 named localhost, target 127.0.0.1", "127.0.0.1", "proxy_url=socks5://localhost:" + std::to_string(dport),
       "ssl connection failed: IP address mismatch"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string out = tmp.file("out.bin");
    spit(out, "existing output\n");
    const std::string url = srv.tls_url("/f.bin", r.target_host, ca + "&" + r.proxy);
    e2e::run_result res = e2e::run_sh(tmp.path, "env -u http_proxy -u no_proxy ZQ_PROXY_FILE='" + tmp.file("zq_proxy.ini") +
                                                    "' '" + ZQDD_BIN + "' 'if=" + url + "' 'of=" + out + "' bs=256k");
    if (!r.refusal) {
      EXPECT_EQ(res.status, 0) << res.err;
      EXPECT_TRUE(slurp(out) == data) << "copy differs from the source";
    } else {
      EXPECT_NE(res.status, 0);
      EXPECT_TRUE(has(res.err, r.refusal)) << res.err;
      EXPECT_EQ(slurp(out), "existing output\n");
    }
  }
  // Every connection went through the proxy, to the daemon's TLS port.
  const std::string log = slurp(tmp.file("dante.log"));
  EXPECT_TRUE(has(log, "127.0.0.1." + std::to_string(srv.tls_port))) << log;
  EXPECT_FALSE(has(log, "127.0.0.1." + std::to_string(srv.port))) << log;
}

}  // namespace
