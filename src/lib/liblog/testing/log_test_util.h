// Shared test helpers: capture of standard error, line sinks that record what a logger hands
// out, fresh logger instances, temporary folders and running the helper program.
#pragma once
#include <string>
#include <vector>

#include "liblog/log2.h"

// Redirects file descriptor 2 into a temporary file until text() or destruction.
class stderr_capture {
 public:
  stderr_capture();
  ~stderr_capture();
  // Stops the capture (once) and returns everything written meanwhile.
  std::string text();

 private:
  int saved_fd_ = -1;
  std::string path_;
  std::string text_;
  bool done_ = false;
};

struct sunk_line {
  int level;
  std::string tag;
  std::string line;
};

// A new logger with the default settings and the screen off; both line sinks record into
// sunk(). Free with log2_fini.
log2_ctx* fresh_logger(bool screen = false);
std::vector<sunk_line> sunk();
void sunk_clear();

// A fresh folder under /tmp, removed with its files at destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& text);

struct run_result {
  int status;      // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};
// Runs a program with arguments and extra environment entries ("NAME=value"; "NAME=" with
// nothing after unsets nothing but sets an empty value; "-NAME" removes NAME).
run_result run_program(const std::string& exe, const std::vector<std::string>& args,
                       const std::vector<std::string>& env);
