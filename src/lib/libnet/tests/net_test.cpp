// Connections with time-outs: URL checks, refused connects, exact reads against a peer that
// trickles, closes or stays silent, cancellation within a slice, and a faulty socket layer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "liblog/log2_capture.h"
#include "libnet/net.h"
#include "libpal/os/os_thread.h"

namespace {

using clk = std::chrono::steady_clock;
double secs_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// A listening socket on a free loopback port; accept() hands out the peer's descriptor.
struct listener {
  int fd = -1;
  int port = 0;
  // The address is zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname
  // then reads back which port that was, in network byte order.
  listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // From here on the kernel finishes handshakes by itself and queues them, so a client on the
    // same thread can connect before accept_one is called.
    listen(fd, 8);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~listener() { close(fd); }
  int accept_one() { return ::accept(fd, nullptr, nullptr); }
  std::string url(const std::string& q = "") const {
    return "tcp://127.0.0.1:" + std::to_string(port) + "/" + q;
  }
};

// An open connection to a listener and the peer's descriptor.
struct pair_conn {
  listener l;
  net n{};
  int peer = -1;
  errp e{};
  explicit pair_conn(int timeout_ms = 0) {
    n.timeout_ms = timeout_ms;
    // peer stays -1 when the open fails, so the tests check peer >= 0 before they go on; e then
    // holds the reason.
    if (net_open3(&n, l.url().c_str(), nullptr, &e) == 0) peer = l.accept_one();
  }
  // A test that closes the peer itself sets peer to -1 afterwards. Otherwise the same number would
  // be closed twice, and could by then belong to another descriptor.
  ~pair_conn() {
    net_destroy(&n);
    if (peer >= 0) close(peer);
  }
};

// A value out of range becomes the fallback, not the nearest limit: 601 against a maximum of 600
// gives 15. Both limits themselves are accepted.
TEST(NetTest, VarIntCheck) {
  log2_capture cap;
  struct row {
    int v, min, max, fb, want;
    const char* warn;
  } rows[] = {
      {5, 1, 600, 15, 5, nullptr},
      {1, 1, 600, 15, 1, nullptr},
      {600, 1, 600, 15, 600, nullptr},
      {0, 1, 600, 15, 15, "[read_timeout]=0 < min=1 fix=15"},
      {601, 1, 600, 15, 15, "[read_timeout]=601 > max=600 fix=15"},
      {100000, 1, 0, 15, 100000, nullptr},  // max 0: no upper bound
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.v);
    EXPECT_EQ(r.want, var_int_check(r.v, "read_timeout", r.min, r.max, r.fb));
    if (r.warn) {
      EXPECT_TRUE(cap.has(r.warn, LOG2_WARN)) << cap.text();
    }
  }
}

TEST(NetTest, OpenRefusals) {
  log2_capture cap;
  unsetenv("ZQ_PROXY_FILE");
  unsetenv("http_proxy");
  struct row {
    const char* url;
    verrno no;
    const char* text;
  } rows[] = {
      {"ftp://127.0.0.1:21/x", VERR_NOT_SUPPORTED, "unkouwn protocol"},
      {"tcp://127.0.0.1/x", VERR_INVALID_PARAM, "needs to specify the port"},
      {"tcps://127.0.0.1/x", VERR_INVALID_PARAM, "needs to specify the port"},
      {"tcps://127.0.0.1:1/x", VERR_CONN_REFUSED, "connection refused"},
      {"zqps://127.0.0.1:1/x", VERR_CONN_REFUSED, "connection refused"},
      {"tcp://127.0.0.1:1/x?proxy=office", VERR_INVALID_PARAM, "%ZQ_ENV_PROXY_FILE% Is NULL"},
      {"tcp://127.0.0.1:1/x?proxy_url=socks5://127.0.0.1", VERR_INVALID_PARAM, "proxy port is empty"},
      {"tcp://127.0.0.1:1/x?proxy_url=ftp://127.0.0.1:2", VERR_INVALID_PARAM, "proxy protocol [ftp] Unsupported\n"},
      {"tcp://[::1/x", VERR_INVALID_PARAM, "url syntax error"},
      {"tcp://no-such-host.invalid:5/x", VERR_INVALID_PARAM, "addrinfo_addr no-such-host.invalid failed"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    net n{};
    errp e{};
    EXPECT_EQ(-1, net_open3(&n, r.url, nullptr, &e));
    EXPECT_EQ(r.no, e.no);
    EXPECT_STREQ(r.text, errp_text(&e));
    EXPECT_EQ(0, n.sock);
  }
  // "https" without a port means 443 (refused there or not reachable, but not a port error).
  net n{};
  errp e{};
  net_open3(&n, "https://127.0.0.1/x", nullptr, &e);
  EXPECT_STRNE("needs to specify the port", errp_text(&e));
  net_destroy(&n);
}

TEST(NetTest, ReadTimeoutParameterIsCheckedAndStoredInMs) {
  listener l;
  log2_capture cap;
  net n{};
  errp e{};
  // The parameter is in seconds: 0 is below the minimum of 1, falls back to 15 and is stored as 15
  // x 1000 = 15000 ms. The listener does not need to accept, because the kernel completes the
  // connection.
  ASSERT_EQ(0, net_open3(&n, l.url("?read_timeout=0").c_str(), nullptr, &e)) << errp_text(&e);
  EXPECT_EQ(15000, n.timeout_ms);
  EXPECT_TRUE(cap.has("[read_timeout]=0 < min=1 fix=15", LOG2_WARN)) << cap.text();
  net_destroy(&n);
  net m{};
  ASSERT_EQ(0, net_open3(&m, l.url("?read_timeout=3").c_str(), nullptr, &e));
  EXPECT_EQ(3000, m.timeout_ms);
  net_destroy(&m);
}

TEST(NetTest, RefusedConnectFailsAtOnce) {
  int port;
  {
    listener l;  // a port that was free a moment ago and now has no listener
    port = l.port;
  }
  net n{};
  errp e{};
  auto t0 = clk::now();
  EXPECT_EQ(-1, net_open3(&n, ("tcp://127.0.0.1:" + std::to_string(port) + "/").c_str(), nullptr, &e));
  EXPECT_EQ(VERR_CONN_REFUSED, e.no);
  EXPECT_STREQ("connection refused", errp_text(&e));
  EXPECT_LT(secs_since(t0), 1.0);
}

TEST(NetTest, PeerClosingMidReadGivesThePartCountThenMinus452) {
  pair_conn c(2000);
  ASSERT_GE(c.peer, 0) << errp_text(&c.e);
  // The three bytes are queued before the close, so the reader gets them first and the end of the
  // stream after them.
  ASSERT_EQ(3, write(c.peer, "abc", 3));
  close(c.peer);
  c.peer = -1;
  char buf[10];
  // The short count wins over the error: 3 is returned and closed is set. The next read has
  // nothing left to give and answers -1, and so does a write.
  EXPECT_EQ(3, net_read(&c.n, buf, sizeof buf));
  EXPECT_EQ(0, memcmp(buf, "abc", 3));
  EXPECT_EQ(1, c.n.closed);
  EXPECT_EQ(-1, net_read(&c.n, buf, 1));
  EXPECT_EQ(VERR_NET_RESET, c.n.err.no);
  EXPECT_EQ(-1, net_write(&c.n, "x", 1));
  EXPECT_EQ(VERR_NET_RESET, c.n.err.no);
}

TEST(NetTest, TheTimeOutBoundsTheWholeReadOfATricklingPeer) {
  pair_conn c(1500);
  ASSERT_GE(c.peer, 0);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    // One byte every 250 ms gives about 1500 / 250 = 6 bytes before the time-out. If each byte
    // restarted the clock, the read would last until the 100-byte buffer was full, about 25
    // seconds.
    while (!stop.load()) {
      if (write(c.peer, "z", 1) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  char buf[100];
  auto t0 = clk::now();
  int r = net_read(&c.n, buf, sizeof buf);
  double s = secs_since(t0);
  stop.store(true);
  // Join before the connection goes out of scope, since the thread writes to c.peer.
  t.join();
  EXPECT_GE(r, 4);
  EXPECT_LT(r, 100);
  EXPECT_EQ(VERR_TIMEOUT, c.n.err.no);
  EXPECT_GE(s, 1.45);  // never before the time-out counted from the call's start
  EXPECT_LT(s, 2.0);
}

TEST(NetTest, AbortAndCancelEndABlockedReadWithin300ms) {
  for (int how : {0, 1, 2}) {  // abort flag, cancel flag, cancel poll routine
    SCOPED_TRACE(how);
    pair_conn c(10000);
    ASSERT_GE(c.peer, 0);
    // Static because the poll lambda must convert to a plain function pointer and so cannot
    // capture a local; it is reset for each round.
    static std::atomic<int> poll_says{0};
    poll_says = 0;
    net_cancel cancel{0, nullptr, nullptr};
    if (how == 2) cancel.poll = [](void*, int) { return poll_says.load(); };
    if (how > 0) c.n.cancel = &cancel;
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (how == 0) net_abort(&c.n);
      if (how == 1) __atomic_store_n(&cancel.cancel, 1, __ATOMIC_RELAXED);
      if (how == 2) poll_says = 1;
    });
    char buf[10];
    auto t0 = clk::now();
    EXPECT_EQ(-1, net_read(&c.n, buf, sizeof buf));
    double s = secs_since(t0);
    t.join();
    EXPECT_EQ(VERR_CANCELLED, c.n.err.no);
    // 0.2 s pass before the thread acts; the other 0.35 s are the 300 ms of the test's name plus
    // 50 ms of slack.
    EXPECT_LT(s, 0.2 + 0.35);
  }
}

TEST(NetTest, WritesToAVanishedPeerFailWithoutSigpipe) {
  signal(SIGPIPE, SIG_DFL);  // the default action would end this process
  pair_conn c(2000);
  ASSERT_GE(c.peer, 0);
  close(c.peer);
  c.peer = -1;
  std::vector<char> big(1 << 20, 'x');
  int r = 0;
  // The first writes can still succeed, because the kernel buffers data until the peer's reset
  // arrives. Hence up to 50 writes of 1 MiB, ending at the first failure.
  for (int i = 0; i < 50 && r >= 0; i++) r = net_write(&c.n, big.data(), (uint32_t)big.size());
  EXPECT_EQ(-1, r);
  EXPECT_NE(0, c.n.err.no);
}

// The socket layer underneath replaced by a faulty one: every failure reaches the caller.
TEST(NetTest, FaultySocketLayer) {
  pair_conn c(2000);
  ASSERT_GE(c.peer, 0);
  static std::atomic<int> calls{0};
  os_socket_sys faulty{};
  faulty.recv = [](int, void*, size_t, int) -> long {
    calls++;
    errno = EIO;
    return -1;
  };
  faulty.send = [](int fd, const void* b, size_t n, int fl) -> long {
    calls++;
    return ::send(fd, b, n > 1 ? 1 : n, fl);  // one byte per call
  };
  os_socket_sys_set(&faulty);
  char buf[4];
  EXPECT_EQ(-1, net_read(&c.n, buf, sizeof buf));
  EXPECT_EQ(os_verr_get(EIO), c.n.err.no);
  // Each send takes one byte, so these five bytes need five calls; with the failed recv before
  // them that makes the 6 calls expected below.
  EXPECT_EQ(5, net_write(&c.n, "hello", 5));  // short sends are carried on
  // The replacement is not tied to one connection, so it is taken out before later code uses
  // sockets. The checks in between are EXPECTs: an ASSERT that failed there would return with the
  // faulty layer still in place.
  os_socket_sys_set(nullptr);
  EXPECT_GE(calls.load(), 6);
  char got[5];
  ASSERT_EQ(5, read(c.peer, got, 5));
  EXPECT_EQ(0, memcmp(got, "hello", 5));
}

TEST(NetTest, ListenAcceptAndRttBlockSize) {
  net lsn{};
  errp e{};
  ASSERT_EQ(0, net_listen(&lsn, "127.0.0.1", 0, 4, &e)) << errp_text(&e);
  uint16_t port = net_local_port(&lsn);
  ASSERT_NE(0, port);
  net busy{};
  EXPECT_EQ(-1, net_listen(&busy, "127.0.0.1", port, 4, &e));  // the port is taken
  net cli{};
  ASSERT_EQ(0, net_open3(&cli, ("tcp://127.0.0.1:" + std::to_string(port) + "/").c_str(), nullptr, &e));
  net srv{};
  char peer[64] = {};
  ASSERT_EQ(1, net_accept(&lsn, &srv, 2000, peer, sizeof peer));
  EXPECT_EQ(0, strncmp(peer, "127.0.0.1:", 10)) << peer;
  EXPECT_EQ(4, net_write(&cli, "ping", 4));
  char b[4];
  srv.timeout_ms = 1000;
  EXPECT_EQ(4, net_read(&srv, b, 4));
  net_destroy(&srv);
  net_destroy(&cli);
  net_destroy(&lsn);

  struct row {
    double ms;
    int bs;
  } rows[] = {{0, 2097152}, {1.9, 2097152}, {2, 65536}, {100, 65536}, {101, 16384}};
  // The rows sit on both sides of the borders: 1.9 ms still gives 2 MiB, 2 and 100 ms give 64 KiB,
  // 101 ms gives 16 KiB.
  for (const row& r : rows) EXPECT_EQ(r.bs, net_rtt_block_size(r.ms)) << r.ms;
  int probes = 0;
  double avg = -1;
  // The probe returns at once, so the average stays below 2 ms and the largest size is chosen. The
  // counter shows that it ran three times.
  EXPECT_EQ(2097152, net_measure_rtt_bs([](void* p) { ++*static_cast<int*>(p); return 0; }, &probes, &avg));
  EXPECT_EQ(3, probes);
  EXPECT_GE(avg, 0.0);
  EXPECT_EQ(-1, net_measure_rtt_bs([](void*) { return -1; }, nullptr, &avg));
}

}  // namespace
