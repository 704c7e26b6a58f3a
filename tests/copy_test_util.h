// Helpers of the copy end-to-end tests: running zqdd and reading its record counts.
#pragma once
#include <regex>
#include <string>

#include "e2e_util.h"

namespace copyt {

using e2e::run_result;
using e2e::seeded;
using e2e::slurp;
using e2e::spit;
using e2e::tmp_dir;

inline run_result run_sh(const tmp_dir& dir, const std::string& cmd) { return e2e::run_sh(dir.path, cmd); }

inline std::string zqdd() { return ZQDD_BIN; }

// "N+M records in\nN+M records out" from a dd-style report, or "" when absent.
inline std::string records(const std::string& err) {
  std::smatch m;
  std::regex re("([0-9]+\\+[0-9]+ records in)\n([0-9]+\\+[0-9]+ records out)");
  if (std::regex_search(err, m, re)) return m[1].str() + "\n" + m[2].str();
  return "";
}

}  // namespace copyt
