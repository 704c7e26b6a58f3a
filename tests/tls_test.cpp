// zqps through a real zqsd with a TLS port: verified copies by IP address and by name, the
// refusals with their reasons (an existing output untouched), a self-signed server trusted by
// naming its certificate, bad servers scripted here, the end of a TLS connection met by a read
// (also through zqdd, by a relay that cuts the server's side mid-block), and a stop signal
// during a handshake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "libnet/net.h"
#include "libssl/zq_ssl.h"
#include "pki_util.h"
#include "zqsd_fixture.h"

namespace {

using e2e::run_result;

std::string zqdd() { return std::string("'") + ZQDD_BIN + "'"; }

// A listening socket on 127.0.0.1 with a free port.
int listen_any(int* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 16) != 0 || getsockname(s, (sockaddr*)&a, &l) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// Waits up to ms for a connection on the listening socket: the accepted socket or -1.
int accept_within(int ls, int ms) {
  pollfd p{ls, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  return accept(ls, nullptr, nullptr);
}

int connect_to(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

class Tls : public ::testing::Test {
 protected:
  static e2e::tmp_dir* pki_dir_;
  static e2e::pki* pki_;
  static e2e::zqsd_server *good_, *other_, *expired_, *self_;
  static std::string data_;

  static e2e::zqsd_server* start(const std::string& cert, const std::string& key) {
    auto* s = new e2e::zqsd_server;
    e2e::spit(s->root + "/f.bin", data_);
    if (!s->start({"cert=" + cert, "key=" + key, "tls_port=0"})) {
      ADD_FAILURE() << "zqsd did not start: " << s->ready << s->log_text();
    }
    return s;
  }

  static void SetUpTestSuite() {
    data_ = e2e::seeded((3 << 20) + 4097, 26);
    pki_dir_ = new e2e::tmp_dir;
    pki_ = new e2e::pki(pki_dir_->path);
    ASSERT_TRUE(pki_->ok);
    for (const std::string* k : {&pki_->key, &pki_->other_key, &pki_->expired_key, &pki_->self_key})
      chmod(k->c_str(), 0600);
    good_ = start(pki_->cert, pki_->key);
    other_ = start(pki_->other_cert, pki_->other_key);
    expired_ = start(pki_->expired_cert, pki_->expired_key);
    self_ = start(pki_->self_cert, pki_->self_key);
  }
  static void TearDownTestSuite() {
    for (auto** s : {&good_, &other_, &expired_, &self_}) {
      delete *s;
      *s = nullptr;
    }
    delete pki_;
    delete pki_dir_;
  }

  e2e::tmp_dir tmp;
  // zqdd in the scratch folder, with a client file there when conf is given.
  run_result dd(const std::string& words, const std::string& conf = "") {
    if (!conf.empty()) e2e::spit(tmp.file("zq_client.ini"), conf);
    return e2e::run_sh(tmp.path, "env -u http_proxy -u https_proxy -u no_proxy ZQ_ENV_CONF_DIR='" + tmp.path +
                                     "' " + zqdd() + " " + words);
  }
};

e2e::tmp_dir* Tls::pki_dir_;
e2e::pki* Tls::pki_;
e2e::zqsd_server *Tls::good_, *Tls::other_, *Tls::expired_, *Tls::self_;
std::string Tls::data_;

TEST_F(Tls, CopiesByAddressAndNameAreExact) {
  const std::string ca = "ssl_ca_file=" + pki_->ca;
  struct c {
    std::string url, conf;
  } cases[] = {
      {good_->tls_url("/f.bin", "127.0.0.1", ca), ""},
      {good_->tls_url("/f.bin", "localhost", ca), ""},
      // The CA named in the client file instead of the open string.
      {good_->tls_url("/f.bin", "localhost"), "[conf]\nssl_ca_file=" + pki_->ca + "\n"},
      // A self-signed server trusted on purpose by naming its certificate.
      {self_->tls_url("/f.bin", "127.0.0.1", "ssl_ca_file=" + pki_->self_cert), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    std::string out = tmp.file("out.bin");
    unlink(out.c_str());
    run_result r = dd("'if=" + k.url + "' 'of=" + out + "' bs=1M", k.conf);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(e2e::slurp(out) == data_) << "copy differs from the source";
    unlink(tmp.file("zq_client.ini").c_str());
  }
  // And back: a write over TLS lands byte for byte.
  std::string src = tmp.file("up.bin");
  e2e::spit(src, data_.substr(0, 1000003));
  run_result r = dd("'if=" + src + "' 'of=" + good_->tls_url("/up.bin", "127.0.0.1", ca) + "' bs=64k");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e::slurp(good_->root + "/up.bin") == data_.substr(0, 1000003));
}

TEST_F(Tls, RefusalsSayWhyAndLeaveTheOutput) {
  const std::string ca = "ssl_ca_file=" + pki_->ca;
  struct c {
    const char* what;
    std::string url;
    const char* reason;
  } cases[] = {
      {"wrong IP address", other_->tls_url("/f.bin", "127.0.0.1", ca), "IP address mismatch"},
      {"wrong host name", other_->tls_url("/f.bin", "localhost", ca), "hostname mismatch"},
      {"untrusted CA", good_->tls_url("/f.bin", "127.0.0.1", "ssl_ca_file=" + pki_->other_ca),
       "unable to get local issuer certificate"},
      {"expired certificate", expired_->tls_url("/f.bin", "127.0.0.1", ca), "certificate has expired"},
      {"private CA not configured", good_->tls_url("/f.bin", "127.0.0.1"), "unable to get local issuer certificate"},
      {"self-signed not configured", self_->tls_url("/f.bin", "127.0.0.1"), "self-signed certificate"},
      {"self-signed against another CA", self_->tls_url("/f.bin", "127.0.0.1", ca), "self-signed certificate"},
  };
  const std::string keep = "existing output\n";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string out = tmp.file("out.bin");
    e2e::spit(out, keep);
    run_result r = dd("'if=" + k.url + "' 'of=" + out + "'");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(e2e::has(r.err, std::string("ssl connection failed: ") + k.reason)) << r.err;
    EXPECT_EQ(e2e::slurp(out), keep);
    EXPECT_FALSE(e2e::has(r.err, "Alice-Pw-1"));
  }
}

// Daemon start-up: TLS words without both files, a key open to others, a bad certificate.
TEST_F(Tls, DaemonRefusesUnsafeOrIncompleteTls) {
  std::string loose = tmp.file("loose.key");
  e2e::spit(loose, e2e::slurp(pki_->key));
  chmod(loose.c_str(), 0640);
  std::string junk = tmp.file("junk.pem");
  e2e::spit(junk, "not a certificate\n");
  struct c {
    std::vector<std::string> words;
    const char* says;
  } cases[] = {
      {{"tls_port=0"}, "needs both cert= and key="},
      {{"cert=" + pki_->cert, "tls_port=0"}, "needs both cert= and key="},
      {{"key=" + pki_->key}, "needs both cert= and key="},
      {{"cert=" + pki_->cert, "key=" + loose, "tls_port=0"}, "is open to group or others"},
      {{"cert=" + junk, "key=" + pki_->key, "tls_port=0"}, "cert ["},
      {{"cert=" + pki_->other_cert, "key=" + pki_->key, "tls_port=0"}, "key values mismatch"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.says);
    e2e::zqsd_server s;
    EXPECT_FALSE(s.start(k.words));
    EXPECT_TRUE(e2e::has(s.log_text(), k.says)) << s.log_text();
    EXPECT_FALSE(e2e::has(s.log_text(), "PRIVATE KEY"));
  }
}

// A client that connects to the TLS port and says nothing is dropped by the login time-out.
TEST_F(Tls, SilentClientIsDroppedAfterTheHandshakeTimeOut) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"cert=" + pki_->cert, "key=" + pki_->key, "tls_port=0", "login_timeout=1"}));
  int c = connect_to(s.tls_port);
  ASSERT_GE(c, 0);
  auto t0 = std::chrono::steady_clock::now();
  pollfd p{c, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "the daemon kept a silent client";
  char b[16];
  EXPECT_EQ(read(c, b, sizeof b), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
  close(c);
  EXPECT_TRUE(e2e::has(s.log_text(), "handshake time-out")) << s.log_text();
}

// Servers that do not speak TLS properly: each open fails with "ssl connection failed".
TEST_F(Tls, BadServers) {
  const std::string ca = "ssl_ca_file=" + pki_->ca;
  // The plain port of a zqsd addressed as zqps.
  {
    run_result r = dd("'if=zqps://alice:Alice-Pw-1@127.0.0.1:" + std::to_string(good_->port) + "/f.bin?" + ca +
                      "' of=/dev/null");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(e2e::has(r.err, "ssl connection failed: ")) << r.err;
  }
  struct script {
    const char* what;
    int read_timeout;
    std::function<void(int)> serve;  // runs on each accepted socket
  } scripts[] = {
      {"random bytes", 15,
       [](int s) {
         char b[512];
         (void)!read(s, b, sizeof b);
         std::string junk = e2e::seeded(4096, 7);
         (void)!write(s, junk.data(), junk.size());
       }},
      {"silent", 2, [](int s) {
         char b[4096];
         pollfd p{s, POLLIN, 0};
         auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
         while (std::chrono::steady_clock::now() < end) {
           if (poll(&p, 1, 100) == 1 && read(s, b, sizeof b) <= 0) break;
         }
       }},
      {"closes during the handshake", 15, [](int s) {
         char b[512];
         (void)!read(s, b, sizeof b);
       }},
  };
  for (const auto& k : scripts) {
    SCOPED_TRACE(k.what);
    int port = 0;
    int ls = listen_any(&port);
    ASSERT_GE(ls, 0);
    std::atomic<int> conns{0};
    std::atomic<bool> done{false};
    std::thread srv([&] {
      while (!done.load()) {
        int s = accept_within(ls, 100);
        if (s < 0) continue;
        conns++;
        k.serve(s);
        close(s);
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    run_result r = dd("'if=zqps://alice:Alice-Pw-1@127.0.0.1:" + std::to_string(port) + "/f.bin?" + ca +
                      "&read_timeout=" + std::to_string(k.read_timeout) + "' of=/dev/null");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    srv.join();
    close(ls);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(e2e::has(r.err, "ssl connection failed: ")) << r.err;
    if (std::string(k.what) == "silent") {
      EXPECT_GE(secs, 2.0);
      EXPECT_LT(secs, 3.5);
      EXPECT_TRUE(e2e::has(r.err, "time")) << r.err;
    }
    if (std::string(k.what) == "closes during the handshake") {
      EXPECT_EQ(conns.load(), 2) << "one reconnect";
    }
  }
}

// The end of a TLS connection met by a read: the bytes read come back at once and the next
// read fails with -452, with close notify and without it.
TEST_F(Tls, ReadMeetingTheEndReturnsAtOnce) {
  errp e{};
  void* ctx = ssl_srv_ctx_new(pki_->cert.c_str(), pki_->key.c_str(), &e);
  ASSERT_NE(ctx, nullptr) << errp_text(&e);
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close notify" : "plain EOF");
    net lsn{};
    ASSERT_EQ(net_listen(&lsn, "127.0.0.1", 0, 4, &e), 0);
    const std::string payload = e2e::seeded(1000, 3);
    std::thread srv([&] {
      net c{};
      char peer[64];
      if (net_accept(&lsn, &c, 5000, peer, sizeof peer) != 1) return;
      c.timeout_ms = 5000;
      if (ssl_srv_accept(&c, ctx, 5000) == 0) {
        net_write(&c, payload.data(), (uint32_t)payload.size());
        if (!notify) net_abort(&c);  // no close notify: the socket just closes
      }
      net_destroy(&c);
    });
    net n{};
    std::string url = "tcps://127.0.0.1:" + std::to_string(net_local_port(&lsn)) + "/?read_timeout=15&ssl_ca_file=" + pki_->ca;
    ASSERT_EQ(net_open3(&n, url.c_str(), nullptr, &e), 0) << errp_text(&e);
    std::string got(4096, '\0');
    auto t0 = std::chrono::steady_clock::now();
    int r = net_read(&n, got.data(), (uint32_t)got.size());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    ASSERT_EQ(r, 1000);
    EXPECT_TRUE(got.substr(0, 1000) == payload);
    EXPECT_EQ(net_read(&n, got.data(), 10), -1);
    EXPECT_EQ(n.err.no, VERR_NET_RESET);
    srv.join();
    net_destroy(&n);
    net_destroy(&lsn);
  }
  ssl_srv_ctx_free(ctx);
}

// A relay between zqdd and the daemon sees the file's bytes over zqp and none of them over zqps.
TEST_F(Tls, RelaySeesNoPlainBytes) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "zqps" : "zqp");
    int port = 0;
    int ls = listen_any(&port);
    ASSERT_GE(ls, 0);
    std::string seen;
    std::atomic<bool> done{false};
    const int target = tls ? good_->tls_port : good_->port;
    std::thread relay([&] {
      int a = accept_within(ls, 10000);
      if (a < 0) return;
      int b = connect_to(target);
      if (b < 0) {
        close(a);
        return;
      }
      std::vector<char> buf(1 << 16);
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done.load() && std::chrono::steady_clock::now() < end) {
        if (poll(p, 2, 100) <= 0) continue;
        bool stop = false;
        for (int i = 0; i < 2; i++) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = read(p[i].fd, buf.data(), buf.size());
          if (n <= 0) {
            stop = true;
            break;
          }
          if (i == 1) seen.append(buf.data(), (size_t)n);
          if (write(p[1 - i].fd, buf.data(), (size_t)n) != n) stop = true;
        }
        if (stop) break;
      }
      close(a);
      close(b);
    });
    std::string url = std::string(tls ? "zqps" : "zqp") + "://alice:Alice-Pw-1@localhost:" + std::to_string(port) +
                      "/f.bin?pack=none" + (tls ? "&ssl_ca_file=" + pki_->ca : "");
    run_result r = dd("'if=" + url + "' of=/dev/null bs=1M count=1");
    done = true;
    relay.join();
    close(ls);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string probe = data_.substr(100000, 64);
    EXPECT_EQ(e2e::has(seen, probe), !tls) << seen.size() << " bytes seen";
  }
}

}  // namespace

namespace {

// A stop signal during the handshake with a server that accepts and never answers ends zqdd at
// once with the stop status, long before the read time-out.
TEST_F(Tls, StopDuringTheHandshakeEndsAtOnce) {
  int port = 0;
  int ls = listen_any(&port);
  ASSERT_GE(ls, 0);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = open("/dev/null", O_WRONLY);
      dup2(fd, 2);
      std::string in = "if=zqps://alice:Alice-Pw-1@127.0.0.1:" + std::to_string(port) +
                       "/f.bin?read_timeout=30&ssl_ca_file=" + pki_->ca;
      std::string of = "of=" + tmp.file("out");
      execl(ZQDD_BIN, "zqdd", in.c_str(), of.c_str(), (char*)nullptr);
      _exit(127);
    }
    int c = accept_within(ls, 5000);
    if (c < 0) kill(pid, SIGKILL);
    ASSERT_GE(c, 0);
    // The client hello arrives; no answer is sent.
    pollfd p{c, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto t0 = std::chrono::steady_clock::now();
    kill(pid, sig);
    int st = 0;
    pid_t w = 0;
    while ((w = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (w == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    close(c);
    ASSERT_EQ(w, pid) << "zqdd still running 10 s after the stop signal";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 8);
    EXPECT_LT(secs, 1.2);
  }
  close(ls);
}

// A relay to the daemon's TLS port that passes the first `cut` bytes of the server's side and
// then closes both ends, as a server that goes away mid-read does. One connection only.
struct cutting_relay {
  int ls = -1, port = 0;
  size_t cut;
  std::atomic<bool> done{false};
  std::atomic<size_t> passed{0};
  std::thread th;
  cutting_relay(int target, size_t cut_at) : cut(cut_at) {
    ls = listen_any(&port);
    th = std::thread([this, target] {
      int a = accept_within(ls, 10000);
      close(ls);
      if (a < 0) return;
      int b = connect_to(target);
      std::vector<char> buf(1 << 16);
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (b >= 0 && !done.load() && std::chrono::steady_clock::now() < end) {
        if (poll(p, 2, 100) <= 0) continue;
        bool stop = false;
        for (int i = 0; i < 2 && !stop; i++) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          size_t want = buf.size();
          if (i == 1) want = std::min(want, cut - passed.load());
          ssize_t n = read(p[i].fd, buf.data(), want);
          if (n <= 0 || write(p[1 - i].fd, buf.data(), (size_t)n) != n) stop = true;
          if (i == 1 && n > 0 && (passed += (size_t)n) >= cut) stop = true;
        }
        if (stop) break;
      }
      close(a);
      if (b >= 0) close(b);
    });
  }
  ~cutting_relay() {
    done = true;
    if (th.joinable()) th.join();
  }
};

// The server's side ends in the middle of a block: zqdd stops at once (not after the read
// time-out) with a failing status; the report counts the whole blocks before the cut, and the
// output holds exactly those bytes of the source.
TEST_F(Tls, ServerClosingMidReadEndsTheCopyAtOnce) {
  for (const char* pack : {"none", "lz4"}) {
    SCOPED_TRACE(pack);
    cutting_relay relay(good_->tls_port, (5 << 20) / 2);  // 2.5 MiB of the server's bytes
    ASSERT_GT(relay.port, 0);
    std::string out = tmp.file("out.bin");
    unlink(out.c_str());
    auto t0 = std::chrono::steady_clock::now();
    run_result r = dd("'if=zqps://alice:Alice-Pw-1@localhost:" + std::to_string(relay.port) + "/f.bin?pack=" + pack +
                      "&read_timeout=20&ssl_ca_file=" + pki_->ca + "' 'of=" + out + "' bs=1M retry_open=0 retry_delay_seconds=0");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_LT(secs, 5.0) << r.err;
    std::string got = e2e::slurp(out);
    EXPECT_GT(got.size(), 0u) << r.err;
    EXPECT_LT(got.size(), data_.size());
    EXPECT_EQ(got.size() % (1 << 20), 0u) << "a partial block reached the output";
    EXPECT_TRUE(got == data_.substr(0, got.size()));
    const std::string n = std::to_string(got.size() >> 20);
    EXPECT_TRUE(e2e::has(r.err, n + "+0 records in")) << r.err;
    EXPECT_TRUE(e2e::has(r.err, std::to_string(got.size()) + " bytes")) << r.err;
  }
}

}  // namespace
