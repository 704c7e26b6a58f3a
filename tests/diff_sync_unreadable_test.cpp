// diff and sync over sources that cannot be read everywhere (the fault shim makes chosen
// sectors fail with EIO) and comparisons that are stopped: an unreadable range is never written
// to the destination and never taken as equal or as different; everything else is compared and
// synchronised as usual, the ranges are listed and the job ends with status 3. A stopped
// comparison gives no verdict of sameness.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "copy_test_util.h"

using namespace copyt;

namespace {

// cmp -l: 0-based offsets of the differing bytes.
std::vector<long long> cmp_offsets(const tmp_dir& d, const std::string& a, const std::string& b) {
  run_result r = run_sh(d, "cmp -l '" + a + "' '" + b + "'");
  std::vector<long long> v;
  std::istringstream is(r.out);
  long long off;
  std::string x, y;
  while (is >> off >> x >> y) v.push_back(off - 1);
  return v;
}

std::vector<long long> byte_offsets(const std::string& out) {
  std::vector<long long> v;
  std::regex re("0x([0-9a-f]+):\t [0-9a-f]{2} [0-9a-f]{2}");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
    v.push_back(std::stoll((*it)[1].str(), nullptr, 16));
  return v;
}

std::string with_changes(std::string s, const std::vector<long long>& offs) {
  for (long long o : offs)
    if (o < (long long)s.size()) s[size_t(o)] = char(~s[size_t(o)]);
  return s;
}

std::string shim(const std::string& file, const char* ranges) {
  return std::string("LD_PRELOAD='") + ZQ_FAULT_SHIM + "' ASAN_OPTIONS=verify_asan_link_order=0 ZQ_FAULT_FILE='" +
         file + "' ZQ_FAULT_RANGES=" + ranges + " ";
}

bool has(const std::string& s, const std::string& n) { return s.find(n) != std::string::npos; }

}  // namespace

#ifdef ZQ_FAULT_SHIM
namespace {

// One failing range of 512 bytes at 1,000,000 touches the sectors 999936 .. 1000960.
constexpr long long kBadFrom = 999936, kBadTo = 1000960;

struct Dest {
  const char* label;
  size_t len;                       // destination length (the source has 8 MiB)
  std::vector<long long> changes;   // bytes that differ from the source
};

const Dest kDests[] = {
    {"equal", 8u << 20, {}},
    {"different", 8u << 20, {100, 1000100, 1001000, 6000000}},
    {"shorter", 2u << 20, {100, 1000100, 1001000}},
};

TEST(DiffSyncUnreadable, SyncNeverWritesWhatItCouldNotRead) {
  tmp_dir d;
  const std::string src_data = seeded(8u << 20, 71);
  const std::string src = d.file("src"), dst = d.file("dst");
  spit(src, src_data);
  for (bool in_side : {true, false}) {
    for (const Dest& k : kDests) {
      for (const char* words : {"bs=64k", "bs=1M mbs=4096", "bs=64k conv=cal_one_task"}) {
        SCOPED_TRACE(std::string(in_side ? "input" : "output") + " unreadable, " + k.label + ", " + words);
        const std::string before = with_changes(src_data.substr(0, k.len), k.changes);
        spit(dst, before);
        run_result r = run_sh(d, shim(in_side ? src : dst, "1000000+512") + zqdd() + " if=" + src + " of=" + dst +
                                     " sync_mode=1 " + words);
        EXPECT_EQ(3, r.status) << r.err;
        EXPECT_TRUE(has(r.err, "offset=999936 len=1024: not compared, not written")) << r.err;
        EXPECT_TRUE(has(r.err, "1024 bytes (1.0K) in 1 range(s) could not be read")) << r.err;
        std::string after = slurp(dst);
        ASSERT_EQ(after.size(), src_data.size());
        for (long long o = 0; o < (long long)after.size(); o++) {
          bool unknown = o >= kBadFrom && o < kBadTo;
          // What could not be read stays as it was (a destination that ended before it has a
          // gap there, never the source's bytes read as zeros by mistake... nor anything else).
          char want = unknown ? (o < (long long)before.size() ? before[size_t(o)] : '\0') : src_data[size_t(o)];
          if (after[size_t(o)] != want) {
            ADD_FAILURE() << "byte " << o << (unknown ? " (unreadable)" : "");
            break;
          }
        }
      }
    }
  }
}

TEST(DiffSyncUnreadable, DiffListsUnreadableRangesAsUnknown) {
  tmp_dir d;
  const std::string src_data = seeded(8u << 20, 72);
  const std::string src = d.file("src"), dst = d.file("dst");
  spit(src, src_data);
  for (bool in_side : {true, false}) {
    for (const Dest& k : kDests) {
      if (k.len != src_data.size()) continue;  // lengths that differ have tests of their own
      spit(dst, with_changes(src_data, k.changes));
      std::vector<long long> want;
      for (long long o : cmp_offsets(d, src, dst))
        if (o < kBadFrom || o >= kBadTo) want.push_back(o);
      for (const char* mode : {"diff_mode=byte", "diff_mode=bin", "diff_mode=bs", "diff_mode=byte mbs=4096 bs=1M"}) {
        SCOPED_TRACE(std::string(in_side ? "input" : "output") + " unreadable, " + k.label + ", " + mode);
        run_result r = run_sh(d, shim(in_side ? src : dst, "1000000+512") + zqdd() + " if=" + src + " of=" + dst +
                                     " " + (has(mode, "bs=1M") ? "" : "bs=64k ") + mode);
        EXPECT_EQ(3, r.status) << r.err;
        if (!has(mode, "=bs")) {
          EXPECT_EQ(byte_offsets(r.out), want) << r.out;
        }
        if (has(mode, "=bs")) {
          // Block entries: the 64 KiB blocks that hold a difference outside the unknown range.
          std::vector<long long> blocks, got;
          for (long long o : want)
            if (blocks.empty() || blocks.back() != o / 65536 * 65536) blocks.push_back(o / 65536 * 65536);
          std::regex re("m0x([0-9a-f]+)\n");
          for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it)
            got.push_back(std::stoll((*it)[1].str(), nullptr, 16));
          EXPECT_EQ(got, blocks) << r.out;
        }
        EXPECT_TRUE(has(r.out, "Unknown (unreadable):")) << r.out;
        EXPECT_TRUE(has(r.out, std::string(in_side ? "in" : "out") + " 0xf4200+1024")) << r.out;
        EXPECT_FALSE(has(r.out, "diff_same=[YES]")) << r.out;
        EXPECT_TRUE(has(r.out, want.empty() ? "diff_same=[Unknown]" : "diff_same=[NO not same!!!]")) << r.out;
      }
    }
  }
}

}  // namespace
#endif

namespace {

// Stopped before its first difference: no "YES", the report says it was stopped, status 8.
TEST(DiffSyncUnreadable, StoppedComparisonGivesNoVerdictOfSameness) {
  tmp_dir d;
  ASSERT_EQ(0, run_sh(d, "truncate -s 64G '" + d.file("a") + "' '" + d.file("b") + "'").status);
  for (const char* mode : {"diff_mode=bs", "diff_mode=byte", "diff_mode=bin"}) {
    SCOPED_TRACE(mode);
    const std::string out = d.file(std::string(mode) + ".out"), err = d.file(std::string(mode) + ".err");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fo, 1);
      dup2(fe, 2);
      std::string i = "if=" + d.file("a"), o = "of=" + d.file("b");
      execl(ZQDD_BIN, "zqdd", i.c_str(), o.c_str(), mode, (char*)nullptr);
      _exit(127);
    }
    // Once both sides are open the comparison runs (its start-up lines are out): stop it then,
    // however loaded the machine is (at most 20 s of waiting).
    for (int i = 0; i < 400 && !has(slurp(err), "out type="); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGINT);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st)) << "signal " << WTERMSIG(st) << "\n" << slurp(err);
    EXPECT_EQ(8, WEXITSTATUS(st));
    std::string text = slurp(out);
    EXPECT_FALSE(has(text, "diff_same=[YES]")) << text;
    EXPECT_TRUE(has(text, "diff_same=[Stopped]")) << text;
    EXPECT_TRUE(has(text, "Stopped: the comparison did not reach the end")) << text;
  }
}

}  // namespace
