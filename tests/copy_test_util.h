// Helpers of the copy end-to-end tests: a scratch folder, seeded files, and running zqdd or a
// peer tool through the shell with both standard streams captured.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

namespace copyt {

struct tmp_dir {
  std::string path;
  tmp_dir() {
    char t[] = "/tmp/zq_copy_XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~tmp_dir() {
    if (!path.empty() && std::system(("rm -rf '" + path + "'").c_str()) != 0) perror("rm");
  }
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

inline std::string seeded(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 g(seed);
  for (auto& c : s) c = char(g());
  return s;
}

struct run_result {
  int status = -1;
  std::string out, err;
};

// Runs `cmd` with /bin/sh; its standard output and error are captured into files of dir.
inline run_result run_sh(const tmp_dir& dir, const std::string& cmd) {
  std::string o = dir.file(".out"), e = dir.file(".err");
  std::string full = "( " + cmd + " ) >'" + o + "' 2>'" + e + "' </dev/null";
  int rc = std::system(full.c_str());
  run_result r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + (WIFSIGNALED(rc) ? WTERMSIG(rc) : 0);
  r.out = slurp(o);
  r.err = slurp(e);
  return r;
}

inline std::string zqdd() { return ZQDD_BIN; }

// "N+M records in\nN+M records out" from a dd-style report, or "" when absent.
inline std::string records(const std::string& err) {
  std::smatch m;
  std::regex re("([0-9]+\\+[0-9]+ records in)\n([0-9]+\\+[0-9]+ records out)");
  if (std::regex_search(err, m, re)) return m[1].str() + "\n" + m[2].str();
  return "";
}

}  // namespace copyt
