// A throttling, delaying and counting TCP relay for end-to-end tests of remote devices.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A TCP relay on 127.0.0.1 to a target port, passing at most `rate` bytes per second each way
// (0: no limit) and holding every chunk it passes for delay_ms (a link's latency). It counts the
// bytes it passed each way. A closed side closes the other.
struct relay {
  int ls = -1;
  int port = 0;
  std::atomic<int> target{0};
  long rate;
  int delay_ms = 0;
  std::atomic<long long> up{0}, down{0};  // client to server, server to client
  std::atomic<bool> stop{false};
  std::thread acc;
  std::vector<std::thread> pipes;

  relay(int to, long bytes_per_s, int delay = 0) : rate(bytes_per_s), delay_ms(delay) {
    target = to;
    ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 16);
    socklen_t l = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    acc = std::thread([this] { accept_loop(); });
  }
  ~relay() {
    stop = true;
    acc.join();
    for (auto& t : pipes) t.join();
    close(ls);
  }
  void accept_loop() {
    while (!stop) {
      pollfd p{ls, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(ls, nullptr, nullptr);
      if (c < 0) continue;
      int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons((uint16_t)target.load());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(c);
        close(u);
        continue;
      }
      pipes.emplace_back([this, c, u] { pump(c, u); });
    }
  }
  // Both directions in one thread, each limited to the rate.
  void pump(int a, int b) {
    char buf[16384];
    auto t0 = std::chrono::steady_clock::now();
    long moved = 0;
    while (!stop) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        if (n > 0 && delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        if (n <= 0 || send(p[1 - i].fd, buf, (size_t)n, MSG_NOSIGNAL) != n) {
          done = true;
          break;
        }
        (i == 0 ? up : down) += n;
        moved += n;
        if (!rate) continue;
        double want = (double)moved / (double)rate;
        double have = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (want > have) std::this_thread::sleep_for(std::chrono::duration<double>(want - have));
      }
      if (done) break;
    }
    close(a);
    close(b);
  }
  std::string url(const std::string& path) const {
    return "zqp://alice:Alice-Pw-1@127.0.0.1:" + std::to_string(port) + path;
  }
  long long bytes() const { return up.load() + down.load(); }
};

}  // namespace e2e
