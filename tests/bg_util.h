// zqdd run in the background by end-to-end tests that interrupt it, and the waits that tell
// when to: on what it has written, not on the clock (a loaded machine copies at any speed).
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace bg {

// Starts zqdd with the words through sh (standard streams to files of scratch); returns its pid.
inline pid_t start(const std::string& words, const std::string& scratch) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string cmd = "exec '" ZQDD_BIN "' " + words + " >'" + scratch + "/.bg_out' 2>'" + scratch +
                      "/.bg_err' </dev/null";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Starts zqdd with these arguments reading its standard input from a pipe, standard error to
// err_path (created), the environment plus env ("NAME=value"). *feed gets the pipe's write
// end; returns the pid (-1 on failure).
inline pid_t start_on_pipe(const std::vector<std::string>& args, const std::string& err_path, int* feed,
                           const std::vector<std::string>& env = {}) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[0], 0);
    close(p[0]);
    close(p[1]);
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>("zqdd")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZQDD_BIN, argv.data());
    _exit(127);
  }
  close(p[0]);
  if (pid < 0) {
    close(p[1]);
    return -1;
  }
  *feed = p[1];
  return pid;
}

inline void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

inline int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

inline int64_t size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// True while pid runs (it is not reaped).
inline bool running(pid_t pid) {
  siginfo_t si{};
  return waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != pid;
}

// Waits until the file at path holds at least `size` bytes while the process pid still runs
// (it is not reaped), at most timeout_ms. True when it got there with the process running.
inline bool wait_for_size(const std::string& path, int64_t size, pid_t pid, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (!running(pid)) return false;
    if (size_of(path) >= size) return true;
    if (now_ms() >= end) return false;
    sleep_ms(1);
  }
}

// Waits until the process pid, still running, has taken every byte written so far to the pipe
// whose write end is feed, at most timeout_ms. True when it has.
inline bool wait_drained(int feed, pid_t pid, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (!running(pid)) return false;
    int queued = 0;
    if (ioctl(feed, FIONREAD, &queued) != 0) return false;
    if (queued == 0) return true;
    if (now_ms() >= end) return false;
    sleep_ms(1);
  }
}

}  // namespace bg
