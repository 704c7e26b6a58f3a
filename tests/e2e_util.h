// Helpers shared by the end-to-end tests: a scratch folder, whole-file reads and writes, seeded
// data, and running a command line with its standard streams captured.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace e2e {

// A fresh folder under /tmp, removed with everything in it.
struct tmp_dir {
  std::string path;
  tmp_dir() {
    char t[] = "/tmp/zq_e2e_XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~tmp_dir() {
    if (!path.empty() && std::system(("rm -rf '" + path + "'").c_str()) != 0) perror("rm");
  }
  tmp_dir(const tmp_dir&) = delete;
  tmp_dir& operator=(const tmp_dir&) = delete;
  std::string file(const std::string& n) const { return path + "/" + n; }
};

inline std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

inline void spit(const std::string& p, const std::string& d) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(d.data(), std::streamsize(d.size()));
}

// n bytes of a seeded generator: the same seed gives the same bytes in every test.
inline std::string seeded(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 g(seed);
  for (auto& c : s) c = char(g());
  return s;
}

inline bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

struct run_result {
  int status = -1;
  std::string out, err;
};

// Runs `cmd` with /bin/sh, standard input /dev/null unless the command redirects it; standard
// output and error are captured through files in dir.
inline run_result run_sh(const std::string& dir, const std::string& cmd) {
  std::string o = dir + "/.out", e = dir + "/.err";
  std::string full = "( " + cmd + " ) >'" + o + "' 2>'" + e + "' </dev/null";
  int rc = std::system(full.c_str());
  run_result r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + (WIFSIGNALED(rc) ? WTERMSIG(rc) : 0);
  r.out = slurp(o);
  r.err = slurp(e);
  unlink(o.c_str());
  unlink(e.c_str());
  return r;
}

}  // namespace e2e
