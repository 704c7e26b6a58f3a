// Benchmark program of the remote link (bench/remote.sh runs it):
//   remote_bench zqsd URL CONNS SECONDS       round trips of command 10002 per second, on CONNS
//                                              connections at once (each logged in as the URL says)
//   remote_bench pingpong CONNS SECONDS       a loopback TCP ping-pong of the same request and
//                                              reply sizes, one server thread per connection
//   remote_bench sizes                        the request and reply frame sizes of the probe
// Prints "<round trips per second> <round trips> <seconds>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libzqsd/zqsd_cli.h"
#include "libzqsd/zqsd_wire.h"

namespace {

using clk = std::chrono::steady_clock;

// Frame sizes of the probe request and of its reply (errno 0, empty text), as sent.
void probe_sizes(uint32_t* req, uint32_t* rep) {
  // Both messages are built only to be measured; nothing is sent.
  zqsd_msg m{};
  zqsd_msg_start(&m);
  zqsd_msg_add_i64(&m, "fd", 0);
  zqsd_msg_add_i32(&m, "cmd", ZQSD_IOC_PROBE);
  zqsd_msg_add_i32(&m, "len", 0);
  zqsd_msg_add_bytes(&m, "data", nullptr, 0);
  *req = 4 + m.len;
  // The same message object is started again for the reply, so the request length has to be taken
  // before this point, and one free at the end covers both.
  zqsd_msg_start(&m);
  zqsd_msg_add_i32(&m, "errno", 0);
  zqsd_msg_add_str(&m, "errno_str", "");
  *rep = 4 + m.len;
  zqsd_msg_free(&m);
}

// The rate is rounded to a whole number: 150000 round trips in 2.5 seconds print as "60000 150000
// 2.500".
void report(uint64_t n, double secs) { printf("%.0f %llu %.3f\n", (double)n / secs, (unsigned long long)n, secs); }

// Makes every connection before the clock starts, so login time is not counted, then runs one
// thread per connection. A single failed probe discards the figures of all threads and gives
// status 1.
int run_zqsd(const char* url, int conns, double secs) {
  std::vector<zqsd_cli_ctx*> cs;
  for (int i = 0; i < conns; i++) {
    errp e{};
    zqsd_cli_ctx* c = zqsd_cli_connect3_imp(url, nullptr, 1, &e);
    if (!c) {
      fprintf(stderr, "remote_bench: connect: %s\n", errp_text(&e));
      return 1;
    }
    cs.push_back(c);
  }
  std::atomic<uint64_t> total{0};
  std::atomic<bool> failed{false};
  auto t0 = clk::now();
  std::vector<std::thread> ts;
  for (zqsd_cli_ctx* c : cs) {
    // The connection is captured by value because the loop variable changes; the counters and
    // start time are shared by reference and outlive the threads, which are joined below.
    ts.emplace_back([&, c] {
      uint64_t n = 0;
      while (std::chrono::duration<double>(clk::now() - t0).count() < secs) {
        if (zqsd_cli_probe(c) != 0) {
          failed = true;
          break;
        }
        n++;
      }
      // Each thread counts locally and adds once, so the shared atomic costs nothing inside the
      // timed loop.
      total += n;
    });
  }
  for (auto& t : ts) t.join();
  // Measured after the joins, so it includes round trips begun before the deadline and finished
  // after it.
  double el = std::chrono::duration<double>(clk::now() - t0).count();
  for (zqsd_cli_ctx* c : cs) zqsd_cli_exit_imp(c, 1);
  if (failed) {
    fprintf(stderr, "remote_bench: a probe failed\n");
    return 1;
  }
  report(total, el);
  return 0;
}

// Moves exactly n bytes, because a stream socket may transfer fewer than asked per call. False
// means an error or, when reading, that the peer has closed. MSG_NOSIGNAL turns a send to a closed
// peer into an error instead of a SIGPIPE that would end the process.
bool full(int fd, char* p, size_t n, bool rd) {
  while (n) {
    ssize_t r = rd ? ::recv(fd, p, n, 0) : ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

int run_pingpong(int conns, double secs) {
  uint32_t req, rep;
  probe_sizes(&req, &rep);
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 64) != 0) return 1;
  socklen_t al = sizeof a;
  // The port was left at 0, so bind let the kernel choose one; it is read back here for the
  // clients to connect to.
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  int one = 1;
  std::vector<std::thread> srv;
  std::vector<int> cli;
  for (int i = 0; i < conns; i++) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accept on the same thread works because the kernel completes the handshake
    // from the listen queue. Doing one pair at a time keeps that queue short.
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    // Without this on both ends, small frames could be held back to be merged, and the delay would
    // be measured instead of the round trip.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int s = accept(ls, nullptr, nullptr);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    cli.push_back(c);
    srv.emplace_back([s, req, rep] {
      std::vector<char> b(req + rep);
      while (full(s, b.data(), req, true) && full(s, b.data(), rep, false)) {
      }
      close(s);
    });
  }
  std::atomic<uint64_t> total{0};
  auto t0 = clk::now();
  std::vector<std::thread> ts;
  for (int c : cli) {
    ts.emplace_back([&, c] {
      std::vector<char> b(req + rep, 'x');
      uint64_t n = 0;
      while (std::chrono::duration<double>(clk::now() - t0).count() < secs) {
        if (!full(c, b.data(), req, false) || !full(c, b.data(), rep, true)) break;
        n++;
      }
      total += n;
      // Makes the server's next read return 0, which ends its loop. The descriptors are closed
      // only after the server threads are joined, so without this that join would wait for ever.
      shutdown(c, SHUT_RDWR);
    });
  }
  for (auto& t : ts) t.join();
  // Taken between the two joins, so the servers' wind-down is not counted.
  double el = std::chrono::duration<double>(clk::now() - t0).count();
  for (auto& t : srv) t.join();
  for (int c : cli) close(c);
  close(ls);
  report(total, el);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // REMOTE_BENCH_LOG replaces the default level "err" with the level it names.
  log2_set_level(nullptr, getenv("REMOTE_BENCH_LOG") ? getenv("REMOTE_BENCH_LOG") : "err");
  if (argc >= 5 && strcmp(argv[1], "zqsd") == 0) return run_zqsd(argv[2], atoi(argv[3]), atof(argv[4]));
  if (argc >= 4 && strcmp(argv[1], "pingpong") == 0) return run_pingpong(atoi(argv[2]), atof(argv[3]));
  if (argc >= 2 && strcmp(argv[1], "sizes") == 0) {
    uint32_t a, b;
    probe_sizes(&a, &b);
    printf("%u %u\n", a, b);
    return 0;
  }
  fprintf(stderr, "usage: remote_bench zqsd URL CONNS SECONDS | pingpong CONNS SECONDS | sizes\n");
  return 2;
}
