// The LD_PRELOAD fault shim fails chosen reads of a chosen file, seen through bd_pread: a helper
// program (bd_read_child) opens the file with the block layer under the shim and prints the
// result of each read.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "bd_test_util.h"

extern char** environ;

namespace {

struct read_result {
  long long off;
  unsigned long len;
  int ret;
  int eno;
};

// Runs the child on `open` while the shim watches `watch`; returns its reads.
std::vector<read_result> run_child2(const std::string& watch, const std::string& open,
                                    const std::vector<std::string>& env_add,
                                    const std::vector<std::string>& reads) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (s.rfind("ZQ_FAULT_", 0) == 0 || s.rfind("LD_PRELOAD=", 0) == 0 || s.rfind("ASAN_OPTIONS=", 0) == 0)
      continue;
    env.push_back(s);
  }
  env.push_back(std::string("LD_PRELOAD=") + ZQ_FAULT_SHIM);
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
  env.push_back("ZQ_FAULT_FILE=" + watch);
  for (const auto& s : env_add) env.push_back(s);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {BD_READ_CHILD, open};
  for (const auto& r : reads) args.push_back(r);
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, BD_READ_CHILD, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  EXPECT_EQ(rc, 0);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  close(fds[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << "\n" << out;
  std::vector<read_result> res;
  std::istringstream in(out);
  read_result r;
  while (in >> r.off >> r.len >> r.ret >> r.eno) res.push_back(r);
  EXPECT_EQ(res.size(), reads.size()) << out;
  return res;
}

std::vector<read_result> run_child(const std::string& file, const std::vector<std::string>& env_add,
                                   const std::vector<std::string>& reads) {
  return run_child2(file, file, env_add, reads);
}

class FaultShimTest : public TmpDirTest {};

TEST_F(FaultShimTest, FailsReadsThatTouchTheRanges) {
  std::string p = make_file("disk.img", 16384);
  auto res = run_child(p, {"ZQ_FAULT_RANGES=5120+512,0x3000+16"},
                       {"0+512", "4608+512", "5120+512", "4608+1024", "5631+1", "5632+512",
                        "12280+8", "12288+8", "12303+100", "12304+10"});
  ASSERT_EQ(res.size(), 10u);
  struct want {
    int ret;
    int eno;
  } w[] = {{512, 0},  {512, 0}, {VERR_DEV_IO, VERR_DEV_IO}, {VERR_DEV_IO, VERR_DEV_IO},
           {VERR_DEV_IO, VERR_DEV_IO}, {512, 0},  {8, 0},
           {VERR_DEV_IO, VERR_DEV_IO}, {VERR_DEV_IO, VERR_DEV_IO}, {10, 0}};
  for (size_t i = 0; i < res.size(); ++i) {
    SCOPED_TRACE(res[i].off);
    EXPECT_EQ(res[i].ret, w[i].ret);
    EXPECT_EQ(res[i].eno, w[i].eno);
  }
}

TEST_F(FaultShimTest, TimesLetsRetriesSucceed) {
  std::string p = make_file("disk.img", 8192);
  auto res = run_child(p, {"ZQ_FAULT_RANGES=1024+512", "ZQ_FAULT_TIMES=2"},
                       {"1024+512", "1024+512", "1024+512", "0+512"});
  ASSERT_EQ(res.size(), 4u);
  EXPECT_EQ(res[0].ret, VERR_DEV_IO);
  EXPECT_EQ(res[1].ret, VERR_DEV_IO);
  EXPECT_EQ(res[2].ret, 512);
  EXPECT_EQ(res[3].ret, 512);
}

TEST_F(FaultShimTest, AfterFailsInTheMiddle) {
  std::string p = make_file("disk.img", 8192);
  // No ranges: every read fails once two reads have succeeded.
  auto res = run_child(p, {"ZQ_FAULT_AFTER=2"}, {"0+512", "512+512", "1024+512", "0+512"});
  ASSERT_EQ(res.size(), 4u);
  EXPECT_EQ(res[0].ret, 512);
  EXPECT_EQ(res[1].ret, 512);
  EXPECT_EQ(res[2].ret, VERR_DEV_IO);
  EXPECT_EQ(res[3].ret, VERR_DEV_IO);
}

TEST_F(FaultShimTest, OtherFilesAndOtherNamesOfTheFile) {
  std::string p = make_file("disk.img", 4096);
  std::string other = make_file("other.img", 4096);
  std::string link = path("link.img");
  ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
  // The shim watches p: reading it through a symlink fails, reading another file does not.
  auto res = run_child2(p, link, {"ZQ_FAULT_RANGES=0+4096"}, {"0+512"});
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].ret, VERR_DEV_IO);
  res = run_child2(p, other, {"ZQ_FAULT_RANGES=0+4096"}, {"0+512"});
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].ret, 512);
  // Without ZQ_FAULT_FILE matching anything, nothing fails.
  res = run_child2(path("absent.img"), p, {}, {"0+512"});
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].ret, 512);
}

}  // namespace
