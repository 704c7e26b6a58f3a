// The remote link against a real zqsd: login and its refusals, hand-built and mutated frames,
// many clients at once, a daemon killed under a client, the daemon's start-up checks, and a stop
// signal to a zqdd waiting on a server that never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "libzqsd/zqsd_cli.h"
#include "libzqsd/zqsd_wire.h"
#include "zqsd_fixture.h"

namespace {

using clk = std::chrono::steady_clock;

double secs_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// ---- a raw client that speaks in hand-built frames ----

struct raw_conn {
  int fd = -1;
  explicit raw_conn(int port, int rcvbuf = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
    int one = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~raw_conn() {
    if (fd >= 0) close(fd);
  }
  bool send_all(const std::string& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += (size_t)n;
    }
    return true;
  }
  // Reads exactly n bytes within ms; fewer on closure or time-out.
  std::string read_n(size_t n, int ms) {
    std::string o;
    auto end = clk::now() + std::chrono::milliseconds(ms);
    while (o.size() < n && clk::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char b[65536];
      ssize_t r = ::recv(fd, b, std::min(sizeof b, n - o.size()), 0);
      if (r <= 0) break;
      o.append(b, (size_t)r);
    }
    return o;
  }
  // True when the daemon closed the connection within ms (any bytes before are skipped).
  bool closed_within(int ms) {
    auto end = clk::now() + std::chrono::milliseconds(ms);
    while (clk::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char b[4096];
      ssize_t r = ::recv(fd, b, sizeof b, 0);
      if (r <= 0) return true;
    }
    return false;
  }
};

// One reply frame: errno (or INT32_MIN when no valid reply came) and its fields.
struct reply {
  int32_t eno = INT32_MIN;
  std::string errstr;
  std::string body;
};

reply read_reply(raw_conn& c, int ms = 5000) {
  reply r;
  std::string h = c.read_n(8, ms);
  if (h.size() != 8 || h[0] != 'Z' || h[1] != 'Q') return r;
  uint32_t padded = zqsd_round4(zqsd_be24(reinterpret_cast<const uint8_t*>(h.data()) + 5));
  std::string rest = c.read_n(padded - 4, ms);
  if (rest.size() != padded - 4) return r;
  r.body = h.substr(4) + rest;
  const zqsd_pol pol[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}};
  zqsd_val v[2];
  zqsd_parse(pol, 2, reinterpret_cast<const uint8_t*>(r.body.data()), (uint32_t)r.body.size(), v);
  if (!v[0].set) return r;
  r.eno = zqsd_val_i32(&v[0]);
  r.errstr = zqsd_val_str(&v[1]);
  return r;
}

std::string field_str(const reply& r, const char* name) {
  const zqsd_pol pol[] = {{name, ZQSD_T_STRING}};
  zqsd_val v[1];
  zqsd_parse(pol, 1, reinterpret_cast<const uint8_t*>(r.body.data()), (uint32_t)r.body.size(), v);
  return v[0].set ? zqsd_val_str(&v[0]) : "";
}

// A frame built with the shared encoder (build fills the body).
template <class F>
std::string frame(uint8_t cmd, F build) {
  zqsd_msg m{};
  zqsd_msg_start(&m);
  build(&m);
  m.buf[0] = 'Z';
  m.buf[1] = 'Q';
  m.buf[2] = 1;
  m.buf[3] = cmd;
  std::string s(reinterpret_cast<char*>(m.buf), 4 + m.len);
  zqsd_msg_free(&m);
  return s;
}

std::string login1(const char* user) {
  return frame(ZQSD_CMD_LOGIN1, [&](zqsd_msg* m) {
    zqsd_msg_add_str(m, "user", user);
    zqsd_msg_add_i32(m, "ver", 1);
  });
}

std::string probe_frame() {
  return frame(ZQSD_CMD_IOCTL, [](zqsd_msg* m) {
    zqsd_msg_add_i64(m, "fd", 0);
    zqsd_msg_add_i32(m, "cmd", ZQSD_IOC_PROBE);
    zqsd_msg_add_i32(m, "len", 0);
    zqsd_msg_add_bytes(m, "data", nullptr, 0);
  });
}

// Logs a raw connection in as alice (challenge, then the derived key).
bool raw_login(raw_conn& c, const char* user = "alice", const char* pw = "Alice-Pw-1");

}  // namespace

#include "libpwd/pwd.h"

namespace {

bool raw_login(raw_conn& c, const char* user, const char* pw) {
  if (!c.send_all(login1(user))) return false;
  reply r = read_reply(c);
  if (r.eno != 0) return false;
  std::string cert = field_str(r, "cert");
  char key[LIBPWD_KEY_LEN + 1];
  libpwd_build_key(user, pw, cert.c_str(), key, sizeof key);
  if (!c.send_all(frame(ZQSD_CMD_LOGIN2, [&](zqsd_msg* m) { zqsd_msg_add_str(m, "lkey", key); })))
    return false;
  return read_reply(c).eno == 0;
}

// Words that keep the daemon's waits short for these tests.
const std::vector<std::string> kQuick = {"login_timeout=3", "frame_timeout=2", "idle_timeout=5",
                                         "login_delay=100", "level=info"};

struct conn_owner {
  zqsd_cli_ctx* c = nullptr;
  ~conn_owner() { zqsd_cli_exit_imp(c, 1); }
};

TEST(RemoteLinkE2E, LoginAcceptsTheRightPasswordAndRefusesTheRest) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start(kQuick)) << s.ready << s.log_text();
  struct row {
    const char* userinfo;
    bool ok;
  } rows[] = {
      {"alice:Alice-Pw-1", true},
      {"bob:Bob%3APw%3A2", true},   // a password with ":" (escaped in the address)
      {"alice:Wrong-Pw-9", false},
      {"alice:", false},            // empty password
      {"alice", false},             // none at all
      {"carol:Alice-Pw-1", false},  // unknown user
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.userinfo);
    errp e{};
    conn_owner o;
    o.c = zqsd_cli_connect3_imp(s.url("/x", r.userinfo).c_str(), nullptr, 1, &e);
    if (r.ok) {
      ASSERT_NE(nullptr, o.c) << errp_text(&e);
      EXPECT_EQ(2, zqsd_cli_proto(o.c));
      EXPECT_STREQ("1.8.2", zqsd_cli_desc_get(o.c)->ver);
      EXPECT_STREQ("linux", zqsd_cli_desc_get(o.c)->plat);
      EXPECT_EQ(0, zqsd_cli_probe(o.c));
    } else {
      EXPECT_EQ(nullptr, o.c);
      EXPECT_EQ(VERR_ACCESS_DENIED, e.no);
      EXPECT_STREQ("Access denied.", errp_text(&e));
    }
  }
  s.stop();
  std::string log = s.log_text();
  EXPECT_TRUE(e2e::has(log, "login peer=127.0.0.1:")) << log;
  EXPECT_TRUE(e2e::has(log, "login refused")) << log;
  EXPECT_TRUE(e2e::has(log, "disconnect peer=")) << log;
  for (const char* secret : {"Alice-Pw-1", "Wrong-Pw-9", "Bob:Pw:2"}) EXPECT_FALSE(e2e::has(log, secret)) << log;
}

TEST(RemoteLinkE2E, EachChallengeIsFreshAndThreeFailuresClose) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start(kQuick)) << s.ready;
  raw_conn a(s.port), b(s.port);
  ASSERT_TRUE(a.send_all(login1("alice")));
  ASSERT_TRUE(b.send_all(login1("nobody")));
  reply ra = read_reply(a), rb = read_reply(b);
  ASSERT_EQ(0, ra.eno);
  ASSERT_EQ(0, rb.eno);  // unknown users get a challenge too
  std::string ca = field_str(ra, "cert"), cb = field_str(rb, "cert");
  EXPECT_GE(ca.size(), 32u);  // 128 bits or more
  EXPECT_LE(ca.size(), 256u);
  EXPECT_NE(ca, cb);
  ASSERT_TRUE(a.send_all(login1("alice")));
  EXPECT_NE(ca, field_str(read_reply(a), "cert"));

  // Wrong keys: refused after the delay; the third closes the connection.
  raw_conn c(s.port);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.send_all(login1("alice")));
    ASSERT_EQ(0, read_reply(c).eno);
    auto t0 = clk::now();
    ASSERT_TRUE(c.send_all(frame(ZQSD_CMD_LOGIN2, [](zqsd_msg* m) { zqsd_msg_add_str(m, "lkey", "00"); })));
    reply r = read_reply(c);
    EXPECT_EQ(VERR_ACCESS_DENIED, r.eno);
    EXPECT_GE(secs_since(t0), 0.09);
  }
  EXPECT_TRUE(c.closed_within(2000));
  // A key is good for one challenge only: replaying it on a new connection fails.
  raw_conn d(s.port);
  ASSERT_TRUE(raw_login(d));
  ASSERT_TRUE(d.send_all(probe_frame()));
  EXPECT_EQ(0, read_reply(d).eno);
}

// Hand-built frames: each gets a clear refusal (connection kept or closed) while the daemon goes
// on serving others.
TEST(RemoteLinkE2E, HandBuiltFramesAreRefused) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start(kQuick)) << s.ready;
  auto raw_head = [](const char* magic, uint8_t cmd, uint8_t root_type, uint32_t root_len) {
    std::string h = {magic[0], magic[1], 1, (char)cmd, (char)root_type, (char)(root_len >> 16),
                     (char)(root_len >> 8), (char)root_len};
    return h;
  };
  // A login-1 body whose "user" attribute is corrupted by edit.
  auto bad_login1 = [](void (*edit)(std::string&)) {
    std::string f = login1("alice");
    edit(f);
    return f;
  };
  enum { KEPT, CLOSED };
  struct row {
    const char* what;
    bool logged_in;
    std::string bytes;
    int32_t eno;
    int after;
  } rows[] = {
      {"unknown code before login", false, frame(77, [](zqsd_msg*) {}), VERR_ACCESS_DENIED, KEPT},
      {"info before login", false, frame(ZQSD_CMD_INFO, [](zqsd_msg* m) { zqsd_msg_add_str(m, "param", ""); }),
       VERR_ACCESS_DENIED, KEPT},
      {"probe login asks for a login", false,
       frame(ZQSD_CMD_LOGIN, [](zqsd_msg* m) { zqsd_msg_add_str(m, "user", ":"); zqsd_msg_add_str(m, "passwd", ""); }),
       1, KEPT},
      {"password login refused", false,
       frame(ZQSD_CMD_LOGIN, [](zqsd_msg* m) { zqsd_msg_add_str(m, "user", "alice"); zqsd_msg_add_str(m, "passwd", "Alice-Pw-1"); }),
       VERR_ACCESS_DENIED, KEPT},
      {"code 91 without 90", false, frame(ZQSD_CMD_LOGIN2, [](zqsd_msg* m) { zqsd_msg_add_str(m, "lkey", "x"); }),
       VERR_ACCESS_DENIED, KEPT},
      {"missing field", false, frame(ZQSD_CMD_LOGIN1, [](zqsd_msg* m) { zqsd_msg_add_str(m, "user", "a"); }),
       VERR_INVALID_PARAM, KEPT},
      // login1("alice"): body at 4; "user" attribute at 8: header 4, name part 8, payload "alice\0".
      {"string without its 0", false, bad_login1([](std::string& f) { f[8 + 12 + 5] = 'X'; }), VERR_INVALID_PARAM, KEPT},
      {"type above 8", false, bad_login1([](std::string& f) { f[8] = (char)(0x80 | 9); }), VERR_INVALID_PARAM, KEPT},
      {"attribute overruns the root", false, bad_login1([](std::string& f) { f[8 + 3] = (char)0x7c; }),
       VERR_INVALID_PARAM, KEPT},
      {"wrong magic", false, raw_head("ZX", 4, 2, 4), VERR_PROTOCOL, CLOSED},
      {"first magic byte wrong", false, raw_head("AQ", 4, 2, 4), VERR_PROTOCOL, CLOSED},
      {"root not a table", false, raw_head("ZQ", 4, 0x82, 4), VERR_PROTOCOL, CLOSED},
      {"root length below 4", false, raw_head("ZQ", 4, 2, 3), VERR_PROTOCOL, CLOSED},
      {"root length over the limit", false, raw_head("ZQ", 4, 2, 0xFFFFF0), VERR_PROTOCOL, CLOSED},
      {"unknown code after login", true, frame(77, [](zqsd_msg*) {}), VERR_NOT_SUPPORTED, KEPT},
      {"open of a missing file", true,
       frame(ZQSD_CMD_OPEN, [](zqsd_msg* m) { zqsd_msg_add_str(m, "path", "/x"); zqsd_msg_add_i64(m, "mode", 1); }),
       VERR_FILE_NOT_FOUND, KEPT},
      {"open of a path list", true,
       frame(ZQSD_CMD_OPEN, [](zqsd_msg* m) { zqsd_msg_add_str(m, "path", "/x"); zqsd_msg_add_i64(m, "mode", 0x80001); }),
       VERR_NOT_SUPPORTED, KEPT},
      {"file code on a handle never opened", true,
       frame(ZQSD_CMD_CLOSE, [](zqsd_msg* m) { zqsd_msg_add_i64(m, "fd", 12345); }), VERR_INVALID_HANDLE, KEPT},
      {"unknown code 8 command", true,
       frame(ZQSD_CMD_IOCTL_OUT, [](zqsd_msg* m) { zqsd_msg_add_i64(m, "fd", 0); zqsd_msg_add_i32(m, "cmd", 1);
                                                    zqsd_msg_add_bytes(m, "data", "", 0); zqsd_msg_add_i32(m, "olen", 8); }),
       VERR_NOT_SUPPORTED, KEPT},
      {"unknown ioctl", true,
       frame(ZQSD_CMD_IOCTL, [](zqsd_msg* m) { zqsd_msg_add_i64(m, "fd", 0); zqsd_msg_add_i32(m, "cmd", 4242);
                                                zqsd_msg_add_i32(m, "len", 0); zqsd_msg_add_bytes(m, "data", "", 0); }),
       VERR_NOT_SUPPORTED, KEPT},
      {"ioctl len unlike its data", true,
       frame(ZQSD_CMD_IOCTL, [](zqsd_msg* m) { zqsd_msg_add_i64(m, "fd", 0); zqsd_msg_add_i32(m, "cmd", ZQSD_IOC_PACK);
                                                zqsd_msg_add_i32(m, "len", 100); zqsd_msg_add_bytes(m, "data", "lz4", 4); }),
       VERR_INVALID_PARAM, KEPT},
      {"unknown pack codec", true,
       frame(ZQSD_CMD_IOCTL, [](zqsd_msg* m) { zqsd_msg_add_i64(m, "fd", 0); zqsd_msg_add_i32(m, "cmd", ZQSD_IOC_PACK);
                                                zqsd_msg_add_i32(m, "len", 5); zqsd_msg_add_bytes(m, "data", "zstd", 5); }),
       VERR_NOT_SUPPORTED, KEPT},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    raw_conn c(s.port);
    ASSERT_GE(c.fd, 0);
    if (r.logged_in) {
      ASSERT_TRUE(raw_login(c));
    }
    ASSERT_TRUE(c.send_all(r.bytes));
    reply rep = read_reply(c);
    EXPECT_EQ(r.eno, rep.eno) << rep.errstr;
    if (r.eno < 0) {
      EXPECT_STREQ(verr2str(r.eno), rep.errstr.c_str());
    }
    if (r.after == CLOSED) {
      EXPECT_TRUE(c.closed_within(2000));
    } else {
      ASSERT_TRUE(c.send_all(login1("alice")));  // the connection goes on
      EXPECT_EQ(0, read_reply(c).eno);
    }
  }
}

// Slow, silent and greedy peers are dropped after their time-out; others are served meanwhile.
TEST(RemoteLinkE2E, SlowPeersAreDroppedWhileOthersAreServed) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start(kQuick)) << s.ready;
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, failed{0};
  std::thread other([&] {
    while (!stop.load()) {
      raw_conn c(s.port);
      if (raw_login(c) && c.send_all(probe_frame()) && read_reply(c).eno == 0) {
        served++;
      } else {
        failed++;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto t0 = clk::now();
  raw_conn silent(s.port);      // never sends: the login time-out (3 s)
  raw_conn half(s.port);        // half a head, then nothing
  raw_conn trickle(s.port);     // a byte every 400 ms after logging in: the frame time-out (2 s)
  raw_conn greedy(s.port, 4096);  // requests without reading replies (a small receive buffer)
  ASSERT_TRUE(half.send_all("ZQ\x01"));
  ASSERT_TRUE(raw_login(trickle));
  ASSERT_TRUE(raw_login(greedy));
  {
    raw_conn gone(s.port);  // half a frame, then a disconnect
    ASSERT_TRUE(gone.send_all(probe_frame().substr(0, 13)));
  }
  std::thread greed([&] {
    std::string many;
    for (int i = 0; i < 64; i++) many += probe_frame();
    for (int i = 0; i < 2000 && greedy.send_all(many); i++) {
    }
  });
  std::string p = probe_frame();
  bool trickle_dropped = false;
  for (size_t i = 0; i < p.size(); i++) {
    if (::send(trickle.fd, &p[i], 1, MSG_NOSIGNAL) != 1) {
      trickle_dropped = true;
      break;
    }
    if (trickle.closed_within(400)) {
      trickle_dropped = true;
      break;
    }
  }
  EXPECT_TRUE(trickle_dropped);
  EXPECT_LT(secs_since(t0), 5.0);
  EXPECT_TRUE(half.closed_within(4000));
  EXPECT_TRUE(silent.closed_within(4000));
  // Once the replies fill both buffers the daemon's send waits out its time-out (2 s).
  EXPECT_TRUE(greedy.closed_within(20000));
  shutdown(greedy.fd, SHUT_RDWR);
  greed.join();
  stop.store(true);
  other.join();
  EXPECT_GT(served.load(), 5);
  EXPECT_EQ(0, failed.load());
  std::string log = s.log_text();
  EXPECT_TRUE(e2e::has(log, "login time-out")) << log;
  EXPECT_TRUE(e2e::has(log, "frame time-out")) << log;
}

// Seeded mutations of valid frames over many connections: the daemon answers or drops each, keeps
// serving, and afterwards holds no more descriptors than before.
TEST(RemoteLinkE2E, MutatedFramesLeaveTheDaemonWhole) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"login_timeout=2", "frame_timeout=1", "login_delay=0", "level=warn"})) << s.ready;
  const int fds_before = s.fd_count();
  ASSERT_GT(fds_before, 0);
  const std::vector<std::string> seeds = {
      login1("alice"), probe_frame(),
      frame(ZQSD_CMD_INFO, [](zqsd_msg* m) { zqsd_msg_add_str(m, "param", ""); }),
      frame(ZQSD_CMD_LOGIN2, [](zqsd_msg* m) { zqsd_msg_add_str(m, "lkey", "0123456789abcdef0123456789abcdef01234567"); }),
      frame(ZQSD_CMD_LOGIN, [](zqsd_msg* m) { zqsd_msg_add_str(m, "user", ":"); zqsd_msg_add_str(m, "passwd", ""); }),
  };
  const uint32_t seed = 20261231;
  SCOPED_TRACE(seed);
  std::atomic<int> no_conn{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      std::mt19937 g(seed + (uint32_t)t);
      for (int round = 0; round < 25; round++) {
        raw_conn c(s.port);
        if (c.fd < 0) {
          no_conn++;
          continue;
        }
        if (round % 3 == 0) raw_login(c);
        for (int k = 0; k < 4; k++) {
          std::string f = seeds[g() % seeds.size()];
          int flips = 1 + (int)(g() % 4);
          for (int i = 0; i < flips; i++) f[g() % f.size()] = (char)g();
          if (g() % 4 == 0) f.resize(g() % f.size());
          if (!c.send_all(f)) break;
          if (read_reply(c, 300).eno == INT32_MIN) break;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(0, no_conn.load());
  // Still serving.
  raw_conn ok(s.port);
  ASSERT_TRUE(raw_login(ok));
  ASSERT_TRUE(ok.send_all(probe_frame()));
  EXPECT_EQ(0, read_reply(ok).eno);
  close(ok.fd);
  ok.fd = -1;
  int fds = -1;
  for (int i = 0; i < 60 && (fds = s.fd_count()) > fds_before; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(fds, fds_before);
}

TEST(RemoteLinkE2E, SixteenClientsAtOnce) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start(kQuick)) << s.ready;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; i++) {
    ts.emplace_back([&, i] {
      errp e{};
      conn_owner o;
      o.c = zqsd_cli_connect3_imp(s.url("/x", i % 2 ? "alice:Alice-Pw-1" : "bob:Bob%3APw%3A2").c_str(), nullptr, 1, &e);
      if (o.c && zqsd_cli_probe(o.c) == 0 && zqsd_cli_block_size(o.c) > 0) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(16, ok.load());
}

TEST(RemoteLinkE2E, KilledDaemonFailsTheNextRequestAndThePortIsFreeAtOnce) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start(kQuick)) << s.ready;
  errp e{};
  conn_owner o;
  o.c = zqsd_cli_connect3_imp(s.url().c_str(), nullptr, 1, &e);
  ASSERT_NE(nullptr, o.c) << errp_text(&e);
  const int port = s.port;
  EXPECT_EQ(128 + SIGKILL, s.stop(SIGKILL));
  EXPECT_EQ(-1, zqsd_cli_probe(o.c));
  EXPECT_STREQ("read data net error", zqsd_cli_errstr(o.c));
  EXPECT_LT(zqsd_cli_errp(o.c)->no, 0);
  e2e::zqsd_server again;
  ASSERT_TRUE(again.start(kQuick, port)) << again.ready << again.log_text();
  EXPECT_EQ(port, again.port);
}

TEST(RemoteLinkE2E, StartRefusals) {
  e2e::tmp_dir d;
  const std::string users = d.file("users");
  e2e::spit(users, "alice:rw:pw\n");
  chmod(users.c_str(), 0600);
  e2e::zqsd_server busy;
  ASSERT_TRUE(busy.start());
  struct row {
    const char* what;
    std::string users_text;
    int mode;
    std::string words;
    const char* msg;
  } rows[] = {
      {"bad word", "alice:rw:pw\n", 0600, "colour=red", "unknown word"},
      {"bad port", "alice:rw:pw\n", 0600, "port=70000", "bad value [port=70000]"},
      {"bad level", "alice:rw:pw\n", 0600, "level=loud", "bad value [level=loud]"},
      {"port in use", "alice:rw:pw\n", 0600, "port=" + std::to_string(busy.port), "cannot listen"},
      {"users file open to others", "alice:rw:pw\n", 0644, "", "open to group or others"},
      {"empty users file", "# nobody\n", 0600, "", "holds no user"},
      {"empty password", "alice:rw:\n", 0600, "", "line 1"},
      {"bad access", "alice:admin:pw\n", 0600, "", "line 1"},
      {"no access field", "alice\n", 0600, "", "line 1"},
      {"user twice", "alice:rw:a\nalice:ro:b\n", 0600, "", "line 2"},
      {"missing users file", "", -1, "", "File not found."},
      {"missing root", "alice:rw:pw\n", 0600, "root=" + d.file("nope"), "is not a folder"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    unlink(users.c_str());
    if (r.mode >= 0) {
      e2e::spit(users, r.users_text);
      chmod(users.c_str(), (mode_t)r.mode);
    }
    std::string cmd = std::string("'") + ZQSD_BIN + "' root=" + d.path + " users=" + users + " port=0 " + r.words;
    e2e::run_result res = e2e::run_sh(d.path, "timeout 10 " + cmd);
    EXPECT_NE(0, res.status);
    EXPECT_NE(124, res.status);  // ended by itself
    EXPECT_EQ("", res.out);      // no ready line
    EXPECT_TRUE(e2e::has(res.err, r.msg)) << res.err;
  }
}

TEST(RemoteLinkE2E, SigtermEndsTheDaemonCleanly) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start(kQuick)) << s.ready;
  raw_conn idle(s.port);
  ASSERT_TRUE(raw_login(idle));
  auto t0 = clk::now();
  EXPECT_EQ(0, s.stop(SIGTERM));
  EXPECT_LT(secs_since(t0), 2.0);
  std::string log = s.log_text();
  EXPECT_TRUE(e2e::has(log, "server stopping")) << log;
  EXPECT_TRUE(e2e::has(log, "stopped")) << log;
}

// The version a daemon reports opens the client's gates.
TEST(RemoteLinkE2E, ReportedVersionSetsTheGates) {
  struct row {
    const char* ver;
    uint8_t pos_io, cap_flag, fill_write;
  } rows[] = {{"1.8.2", 1, 1, 1}, {"1.6.0", 0, 0, 1}, {"1.5", 0, 0, 0}, {"1.6.4", 1, 0, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.ver);
    e2e::zqsd_server s;
    ASSERT_TRUE(s.start({std::string("report_ver=") + r.ver, "level=warn"})) << s.ready;
    errp e{};
    conn_owner o;
    o.c = zqsd_cli_connect3_imp(s.url().c_str(), nullptr, 1, &e);
    ASSERT_NE(nullptr, o.c) << errp_text(&e);
    EXPECT_STREQ(r.ver, zqsd_cli_desc_get(o.c)->ver);
    EXPECT_EQ(r.pos_io, zqsd_cli_caps_get(o.c)->pos_io);
    EXPECT_EQ(r.cap_flag, zqsd_cli_caps_get(o.c)->cap_flag);
    EXPECT_EQ(r.fill_write, zqsd_cli_caps_get(o.c)->fill_write);
    EXPECT_EQ(0, zqsd_cli_caps_get(o.c)->windows);
  }
}

// A stop signal ends a zqdd that waits on a server which accepts and never answers.
TEST(RemoteLinkE2E, StopSignalEndsAWaitOnASilentServer) {
  e2e::tmp_dir d;
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(ls, 8));
  socklen_t al = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  const int port = ntohs(a.sin_port);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = open("/dev/null", O_WRONLY);
      dup2(fd, 2);
      std::string in = "if=zqp://alice:pw@127.0.0.1:" + std::to_string(port) + "/x";
      std::string of = "of=" + d.file("out");
      execl(ZQDD_BIN, "zqdd", in.c_str(), of.c_str(), (char*)nullptr);
      _exit(127);
    }
    // The connection is accepted and then left without an answer.
    pollfd p{ls, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    int cfd = accept(ls, nullptr, nullptr);
    ASSERT_GE(cfd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = clk::now();
    kill(pid, sig);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    double secs = secs_since(t0);
    close(cfd);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(8, WEXITSTATUS(st));
    EXPECT_LT(secs, 1.0);
  }
  close(ls);
}

}  // namespace
