// The LD_PRELOAD fault shim fails chosen reads of a chosen file, seen through bd_pread: a helper
// program (bd_read_child) opens the file with the block layer under the shim and prints the
// result of each read.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "bd_test_util.h"
#include "bd_test_drv.h"
#include "libpal/testing/os_fault.h"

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

// The same faults in-process, through the platform layer's system table: no child, no preload.
namespace {

class FaultSeamTest : public TmpDirTest {};

struct seam_read {
  int64_t off;
  uint32_t len;
  int ret;  // bytes, or the verrno of the failure
};

TEST_F(FaultSeamTest, ReadsFailAsThePlanSays) {
  struct row {
    const char* name;
    os_fault_plan plan;
    std::vector<seam_read> reads;
  };
  const int io = VERR_DEV_IO;
  const std::vector<row> rows = {
      {"ranges", {.ranges = {{5120, 512}, {0x3000, 16}}},
       {{0, 512, 512}, {4608, 512, 512}, {5120, 512, io}, {4608, 1024, io}, {5631, 1, io},
        {5632, 512, 512}, {12280, 8, 8}, {12288, 8, io}, {12303, 100, io}, {12304, 10, 10}}},
      {"times", {.ranges = {{1024, 512}}, .times = 2},
       {{1024, 512, io}, {1024, 512, io}, {1024, 512, 512}, {0, 512, 512}}},
      {"after", {.after = 2}, {{0, 512, 512}, {512, 512, 512}, {1024, 512, io}, {0, 512, io}}},
      {"errno", {.ranges = {{0, 1}}, .read_errno = ETIMEDOUT}, {{0, 512, VERR_TIMEOUT}, {512, 512, 512}}},
  };
  std::string p = make_file("disk.img", 16384);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    os_fault_plan plan = r.plan;
    plan.file = p;
    os_fault_scope faults(plan);
    dev_ptr d = open_dev(p, BD_OPEN_READ);
    ASSERT_TRUE(d);
    std::vector<uint8_t> buf(1024);
    int failed = 0;
    for (const seam_read& w : r.reads) {
      SCOPED_TRACE(w.off);
      int n = bd_pread(d.get(), buf.data(), w.len, w.off);
      EXPECT_EQ(n, w.ret);
      if (n < 0) {
        failed++;
        EXPECT_EQ(bd_get_errno(d.get()), w.ret);
      } else {
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, pattern(n, w.off).begin()));
      }
    }
    EXPECT_EQ(faults.reads_failed(), failed);
  }
}

// Other files, and the file itself once the scope has ended, read normally.
TEST_F(FaultSeamTest, OnlyTheChosenFileWhileTheScopeLives) {
  std::string p = make_file("disk.img", 4096), other = make_file("other.img", 4096);
  std::vector<uint8_t> buf(512);
  {
    os_fault_scope faults({.file = p});
    dev_ptr d = open_dev(p, BD_OPEN_READ), o = open_dev(other, BD_OPEN_READ);
    ASSERT_TRUE(d && o);
    EXPECT_EQ(bd_pread(d.get(), buf.data(), 512, 0), VERR_DEV_IO);
    EXPECT_EQ(bd_pread(o.get(), buf.data(), 512, 0), 512);
  }
  dev_ptr d = open_dev(p, BD_OPEN_READ);
  ASSERT_TRUE(d);
  EXPECT_EQ(bd_pread(d.get(), buf.data(), 512, 0), 512);
}

// A full disk: the part that fits is written and counted, the rest fails with the system's reason.
TEST_F(FaultSeamTest, WritesPastTheRoomFail) {
  std::string p = path("out.img");
  os_fault_plan plan{.file = p, .reads = false, .write_room = 1536};
  write_all(p, {});
  os_fault_scope faults(plan);
  dev_ptr d = open_dev(p, BD_OPEN_RDWR);
  ASSERT_TRUE(d);
  std::vector<uint8_t> data = pattern(1024);
  EXPECT_EQ(bd_pwrite(d.get(), data.data(), 1024, 0), 1024);
  EXPECT_EQ(bd_pwrite(d.get(), data.data(), 1024, 1024), 512);
  EXPECT_EQ(bd_pwrite(d.get(), data.data(), 1024, 1536), VERR_DISK_FULL);
  EXPECT_EQ(bd_get_errno(d.get()), VERR_DISK_FULL);
  EXPECT_EQ(faults.writes_failed(), 2);  // the short write tried the rest once more
  EXPECT_EQ(read_all(p).size(), 1536u);
}

}  // namespace

// A format reads its container as a child device: the child gets the plain bytes (no image
// driver, none of the image's own parameters), and its failures reach the image's reads.
#include "libblock/block_int.h"

namespace {

TEST_F(FaultSeamTest, ImageReadsGoThroughTheChildDevice) {
  std::string img = path("disk.zqz");
  const uint32_t make = BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_TRUNC | BD_OPEN_PROBE;
  std::vector<uint8_t> data(8 * 65536);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)((i * 2654435761u) >> 13);
  {
    dev_ptr w = open_dev(img, make);
    ASSERT_TRUE(w);
    bd_pack_info pi{1, 1, 512, 65536};  // lz4 blocks of 64 KiB
    ASSERT_EQ(bd_ioctl(w.get(), BLOCK_SET_PACK_INFO, &pi, sizeof pi), 0);
    for (size_t o = 0; o < data.size(); o += 65536)
      ASSERT_EQ(bd_pwrite(w.get(), data.data() + o, 65536, (int64_t)o), 65536);
    ASSERT_EQ(bd_ioctl(w.get(), BLOCK_TRUNCATE_WRITTEN, nullptr, 0), 0);
  }
  const int64_t file_size = (int64_t)read_all(img).size();
  // The child: the file driver over the whole file, whatever the image's parameters say.
  {
    bd_dev parent{};
    bd_open_ctx ctx{};
    ctx.dev = &parent;
    ctx.flags = BD_OPEN_READ | BD_OPEN_PROBE;
    bd_dev* child = bd_open_child(("file://" + img + "?sector_off=2&sector_size=4096&read_timeout=3").c_str(), &ctx);
    ASSERT_NE(child, nullptr) << errp_text(&parent.err);
    EXPECT_STREQ(bd_drv_name(child), "file");
    EXPECT_EQ(bd_size(child), file_size);
    EXPECT_EQ(child->sector_size, 512u);
    EXPECT_EQ(child->vol_start, 0);
    EXPECT_EQ(child->open_flags & BD_OPEN_CONTAINER, (uint32_t)BD_OPEN_CONTAINER);
    bd_close(child);
  }
  // Reads of the image's middle fail where its container fails.
  os_fault_scope faults({.file = img, .ranges = {{file_size / 2, 1}}});
  dev_ptr r = open_dev(img, BD_OPEN_READ | BD_OPEN_PROBE);
  ASSERT_TRUE(r);
  EXPECT_STREQ(bd_drv_name(r.get()), "zqz");
  std::vector<uint8_t> buf(65536);
  int bad = 0;
  for (int64_t o = 0; o < (int64_t)data.size(); o += 65536) {
    int n = bd_pread(r.get(), buf.data(), 65536, o);
    if (n < 0) {
      bad++;
      EXPECT_EQ(bd_get_errno(r.get()), VERR_DEV_IO);
    } else {
      ASSERT_EQ(n, 65536);
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + o));
    }
  }
  EXPECT_EQ(bad, 1);
  EXPECT_GT(faults.reads_failed(), 0);
}

}  // namespace
