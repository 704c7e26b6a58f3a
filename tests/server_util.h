// Real servers for end-to-end tests: a free loopback port, a child process started in the
// foreground with its output in a log file, waited for until its port accepts, and stopped by
// pid when the fixture ends (also after a failed assertion).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A port that was free a moment ago on 127.0.0.1.
inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, (sockaddr*)&a, sizeof a) == 0 && getsockname(s, (sockaddr*)&a, &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// True once a TCP connection to 127.0.0.1:port succeeds (within ms milliseconds).
inline bool wait_port(int port, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, (sockaddr*)&a, sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// One child process. argv[0] is the program's path; stdout and stderr go to log.
struct server {
  pid_t pid = -1;
  std::string log;
  server() = default;
  server(const server&) = delete;
  server& operator=(const server&) = delete;
  ~server() { stop(); }

  bool start(const std::vector<std::string>& argv, const std::string& log_path) {
    stop();
    log = log_path;
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      FILE* f = freopen(log_path.c_str(), "a", stdout);
      (void)f;
      dup2(1, 2);
      std::vector<char*> a;
      for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    return pid > 0;
  }
  bool running() {
    if (pid <= 0) return false;
    return waitpid(pid, nullptr, WNOHANG) == 0;
  }
  // SIGTERM, then SIGKILL after a second; the child's whole process group.
  void stop() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) {
        kill(-pid, SIGKILL);
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

}  // namespace e2e
