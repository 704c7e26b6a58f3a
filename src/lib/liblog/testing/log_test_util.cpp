// Shared test helpers (see log_test_util.h).
#include "liblog/testing/log_test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

namespace {

// The first explicit initialisation configures the default logger; claim it here, with no
// settings, so that every log2_init_src of the tests makes a separate logger.
log2_ctx* const g_claimed = log2_init_src(nullptr, nullptr, nullptr);

// Death tests re-run the program for each case: the child starts with a fresh logger (its
// ring holds only the child's lines) and no threads of earlier tests.
struct threadsafe_death_tests : ::testing::Environment {
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
::testing::Environment* const g_style = ::testing::AddGlobalTestEnvironment(new threadsafe_death_tests);

std::mutex g_sunk_mu;
std::vector<sunk_line> g_sunk;

void sink(int level, const char* tag, const char* line, int len) {
  std::lock_guard<std::mutex> lk(g_sunk_mu);
  // The line is taken by its length, so it need not end in a NUL; a null tag is stored as "".
  g_sunk.push_back({level, tag ? tag : "", std::string(line, (size_t)len)});
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

stderr_capture::stderr_capture() {
  char tmpl[] = "/tmp/log_stderr_XXXXXX";
  int fd = mkstemp(tmpl);
  path_ = tmpl;
  // Flushed before the switch so that text already buffered goes to the real stderr and not into
  // the capture.
  fflush(stderr);
  saved_fd_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

// Restores stderr and removes the file even when the test never asked for the text.
stderr_capture::~stderr_capture() { text(); }

std::string stderr_capture::text() {
  // The first call ends the capture; later calls return the stored text, and output written in
  // between is not in it.
  if (!done_) {
    fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    text_ = slurp(path_);
    unlink(path_.c_str());
    done_ = true;
  }
  return text_;
}

log2_ctx* fresh_logger(bool screen) {
  (void)g_claimed;
  (void)g_style;
  log2_ctx* c = log2_init_src(nullptr, nullptr, nullptr);
  int on = screen ? 1 : 0;
  log2_ioctl(c, LOG2_IOC_SCREEN, &on, sizeof on);
  // Both level ranges go to the same sink, so g_sunk gets high and low lines in the order they
  // arrive.
  log2_ioctl(c, LOG2_IOC_SINK_HIGH, (void*)&sink, 0);
  log2_ioctl(c, LOG2_IOC_SINK_LOW, (void*)&sink, 0);
  // The list is shared by all loggers of the process, so lines of earlier tests are dropped here.
  sunk_clear();
  return c;
}

std::vector<sunk_line> sunk() {
  std::lock_guard<std::mutex> lk(g_sunk_mu);
  return g_sunk;
}

void sunk_clear() {
  std::lock_guard<std::mutex> lk(g_sunk_mu);
  g_sunk.clear();
}

temp_dir::temp_dir() {
  char tmpl[] = "/tmp/log_test_XXXXXX";
  const char* p = mkdtemp(tmpl);
  path_ = p ? p : "";
}

temp_dir::~temp_dir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

run_result run_program(const std::string& exe, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  temp_dir d;
  std::string out = d.file("out"), err = d.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fo, 1);
    dup2(fe, 2);
    for (const std::string& e : env) {
      // An entry "-HOME" removes HOME from the child's environment; "A=b=c" splits at the first
      // '=' and sets A to "b=c".
      if (!e.empty() && e[0] == '-') {
        unsetenv(e.c_str() + 1);
        continue;
      }
      size_t eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent; 127 is the shell's code for a command not found.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  run_result r;
  // A child ended by a signal reports 128 plus its number, so SIGABRT (6) gives 134.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // Both files must be read before returning, because the destructor of d deletes the folder.
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}
