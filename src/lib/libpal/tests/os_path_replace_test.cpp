// os_path_replace: a file replaced in one step, and a failed replace that leaves everything as
// it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "libpal/os/os_path.h"
#include "libpal/os/os_sys.h"

namespace {

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

struct scratch {
  std::string dir;
  scratch() {
    char t[] = "/tmp/zq_replace_XXXXXX";
    if (mkdtemp(t)) dir = t;
  }
  ~scratch() {
    if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0) perror("rm");
  }
  // The record file is there and its temporary is not.
  bool only_the_file() const {
    const std::string tmp = dir + "/rec.json.tmp." + std::to_string(getpid());
    return access((dir + "/rec.json").c_str(), F_OK) == 0 && access(tmp.c_str(), F_OK) != 0;
  }
};

TEST(OsPathReplace, ReplacesWholeAndLeavesNoTemporary) {
  scratch s;
  ASSERT_FALSE(s.dir.empty());
  const std::string p = s.dir + "/rec.json";
  errp e{};
  ASSERT_EQ(os_path_replace(p.c_str(), "first", 5, &e), 0) << e.text;
  ASSERT_EQ(os_path_replace(p.c_str(), "second, longer", 14, &e), 0) << e.text;
  EXPECT_EQ(read_file(p), "second, longer");
  EXPECT_EQ(os_path_replace(p.c_str(), "", 0, &e), 0);
  EXPECT_EQ(read_file(p), "");
  EXPECT_TRUE(s.only_the_file());
}

// A write that fails part way (a full disk) keeps the old file and removes the temporary.
ssize_t full_write(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

TEST(OsPathReplace, FailureKeepsTheOldFile) {
  scratch s;
  ASSERT_FALSE(s.dir.empty());
  const std::string p = s.dir + "/rec.json";
  errp e{};
  ASSERT_EQ(os_path_replace(p.c_str(), "old", 3, &e), 0);
  os_sys full = *os_sys_default();
  full.write = full_write;
  const os_sys* was = os_sys_set(&full);
  int r = os_path_replace(p.c_str(), "new", 3, &e);
  os_sys_set(was);
  EXPECT_LT(r, 0);
  EXPECT_EQ(e.no, VERR_DISK_FULL) << e.text;
  EXPECT_EQ(read_file(p), "old");
  EXPECT_TRUE(s.only_the_file());
  const std::string missing = s.dir + "/no/such/rec.json";
  EXPECT_LT(os_path_replace(missing.c_str(), "x", 1, &e), 0);
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

}  // namespace
