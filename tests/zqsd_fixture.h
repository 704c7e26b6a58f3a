// A real zqsd for end-to-end tests: started on 127.0.0.1 with port=0, a scratch root and users
// file; the port comes from its ready line; stopped by pid when the record goes away (also after
// a failed assertion). Its standard error (the log) is kept in a file of the scratch folder.
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace e2e {

// Users of every daemon started by the fixture unless a test gives its own file.
inline const char* kZqsdUsers =
    "# test users\n"
    "alice:rw:Alice-Pw-1\n"
    "bob:ro:Bob:Pw:2\n";

struct zqsd_server {
  tmp_dir dir;
  std::string root, users, log;
  pid_t pid = -1;
  int port = 0;
  int tls_port = 0;   // the TLS port when started with cert= and key=
  std::string ready;  // the ready line(s), or what came instead

  zqsd_server() {
    root = dir.file("root");
    users = dir.file("users");
    log = dir.file("zqsd.log");
    mkdir(root.c_str(), 0755);
  }
  ~zqsd_server() { stop(); }
  zqsd_server(const zqsd_server&) = delete;
  zqsd_server& operator=(const zqsd_server&) = delete;

  // Writes the users file (mode 0600) unless it exists, starts the daemon with the words and
  // waits up to 10 s for its ready line (with cert= also the TLS one). True when it listens.
  bool start(const std::vector<std::string>& words = {}, int want_port = 0) {
    if (access(users.c_str(), F_OK) != 0) {
      spit(users, kZqsdUsers);
      chmod(users.c_str(), 0600);
    }
    std::vector<std::string> args = {ZQSD_BIN, "root=" + root, "users=" + users,
                                      "port=" + std::to_string(want_port)};
    args.insert(args.end(), words.begin(), words.end());
    int p[2];
    if (pipe(p) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
      FILE* f = fopen(log.c_str(), "a");
      if (f) dup2(fileno(f), 2);
      std::vector<char*> av;
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      execv(av[0], av.data());
      _exit(127);
    }
    close(p[1]);
    ready.clear();
    size_t want = 1;
    for (const auto& w : words)
      if (w.rfind("cert=", 0) == 0) want = 2;
    auto lines = [&]() { return (size_t)std::count(ready.begin(), ready.end(), '\n'); };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines() < want && std::chrono::steady_clock::now() < end) {
      pollfd pf{p[0], POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      char b[256];
      ssize_t n = read(p[0], b, sizeof b);
      if (n <= 0) break;
      ready.append(b, (size_t)n);
    }
    close(p[0]);
    const std::string pre = "zqsd listening on 127.0.0.1:";
    if (ready.compare(0, pre.size(), pre) != 0) {
      stop();
      return false;
    }
    port = std::stoi(ready.substr(pre.size()));
    tls_port = 0;
    if (want == 2) {
      size_t nl = ready.find('\n');
      std::string second = ready.substr(nl + 1);
      if (second.compare(0, pre.size(), pre) != 0 || second.find(" tls\n") == std::string::npos) {
        stop();
        return false;
      }
      tls_port = std::stoi(second.substr(pre.size()));
    }
    return true;
  }

  // SIGTERM, then SIGKILL after 5 s. Returns the exit status (128+signal when killed).
  int stop(int sig = SIGTERM) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    int st = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    pid_t r = 0;
    while ((r = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (r == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  }

  // zqp:// address of a path beneath the root with optional user information ("alice:pw").
  std::string url(const std::string& path = "/x", const std::string& userinfo = "alice:Alice-Pw-1") const {
    return "zqp://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port) + path;
  }

  // zqps:// address of the TLS port; host "127.0.0.1" or "localhost", params appended after "?".
  std::string tls_url(const std::string& path = "/x", const std::string& host = "127.0.0.1",
                      const std::string& params = "",
                      const std::string& userinfo = "alice:Alice-Pw-1") const {
    return "zqps://" + (userinfo.empty() ? "" : userinfo + "@") + host + ":" + std::to_string(tls_port) +
           path + (params.empty() ? "" : "?" + params);
  }

  std::string log_text() const { return slurp(log); }

  // Descriptors the daemon holds now (-1 when unknown).
  int fd_count() const {
    std::string out;
    run_result r = run_sh(dir.path, "ls /proc/" + std::to_string(pid) + "/fd | wc -l");
    return r.status == 0 ? std::stoi(r.out) : -1;
  }
};

}  // namespace e2e
