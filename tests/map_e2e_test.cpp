// The built zqdd with map=: the rescue map of a damaged source (fault shim), checked by
// ddrescuelog; the retry pass of conv=resume with the fault still there and gone; refusals that
// leave map and output alone; a copy killed with SIGKILL and resumed from its map.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "copy_test_util.h"

namespace {

using namespace copyt;

#ifdef ZQ_FAULT_SHIM

struct range {
  int64_t pos, size;
  char st;
  bool operator==(const range& o) const { return pos == o.pos && size == o.size && st == o.st; }
};

std::ostream& operator<<(std::ostream& os, const range& r) {
  return os << "{" << r.pos << "," << r.size << "," << r.st << "}";
}

// The range lines of a mapfile (comments and the status line left out).
std::vector<range> map_ranges(const std::string& text) {
  std::vector<range> out;
  std::istringstream in(text);
  std::string line;
  bool status_seen = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (!status_seen) {
      status_seen = true;
      continue;
    }
    std::istringstream w(line);
    std::string a, b, c;
    w >> a >> b >> c;
    out.push_back({std::stoll(a, nullptr, 0), std::stoll(b, nullptr, 0), c.empty() ? ' ' : c[0]});
  }
  return out;
}

// The ranges of one status.
std::vector<range> with_status(const std::vector<range>& all, char st) {
  std::vector<range> out;
  for (const range& r : all)
    if (r.st == st) out.push_back(r);
  return out;
}

const int64_t kSize = 5 * 65536;
// Sector 10; sectors 126-129, across the first 64 KiB block boundary; the last sector.
const char* const kFaults = "ZQ_FAULT_RANGES=5120+512,64512+2048,327168+512";
const std::vector<range> kBadSectors = {{5120, 512, '-'}, {64512, 2048, '-'}, {327168, 512, '-'}};

std::string shim(const std::string& file, const std::string& extra) {
  return "LD_PRELOAD='" ZQ_FAULT_SHIM "' ASAN_OPTIONS=verify_asan_link_order=0 ZQ_FAULT_FILE='" +
         file + "' " + extra + " ";
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// "N B" after the label in ddrescuelog -t's output, or -1.
int64_t total_of(const std::string& t, const std::string& label) {
  size_t at = t.find(label + ":");
  if (at == std::string::npos) return -1;
  return std::stoll(t.substr(at + label.size() + 1));
}

// ddrescuelog reads our map and agrees: its totals, and its list of bad 512-byte sectors.
void expect_ddrescuelog(const tmp_dir& t, const std::string& map, const std::vector<range>& bad) {
  run_result r = run_sh(t, "ddrescuelog -t " + q(map));
  ASSERT_EQ(r.status, 0) << r.err;
  int64_t nbad = 0;
  std::string sectors;
  for (const range& b : bad) {
    nbad += b.size;
    for (int64_t s = b.pos / 512; s < (b.pos + b.size + 511) / 512; s++) sectors += std::to_string(s) + "\n";
  }
  EXPECT_EQ(total_of(r.out, "bad-sector"), nbad) << r.out;
  EXPECT_EQ(total_of(r.out, "rescued"), kSize - nbad) << r.out;
  EXPECT_EQ(total_of(r.out, "non-tried"), 0) << r.out;
  r = run_sh(t, "ddrescuelog -l- " + q(map));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, sectors);
}

// The input with the bad ranges replaced by zeros.
std::string zeroed(std::string s, const std::vector<range>& bad) {
  for (const range& b : bad) s.replace((size_t)b.pos, (size_t)b.size, (size_t)b.size, '\0');
  return s;
}

// With the walk, exactly the unreadable sectors are '-'; without it, the whole blocks that were
// filled, and the job ends with exit status 9. The same with the copy reading ahead on a thread
// of its own and without.
TEST(MapE2E, ListsExactlyTheFilledRanges) {
  tmp_dir t;
  const std::string in = t.file("in"), out = t.file("out"), map = t.file("disk.map");
  const std::string src = seeded(kSize, 16);
  spit(in, src);
  struct row {
    const char* words;
    int status;
    std::vector<range> bad;
    const char* bad_text;
  };
  const row rows[] = {
      {"conv=bad_read bad_skip_sectors=1", 0, kBadSectors, "bad_bytes: 3072 (3.0K)"},
      {"", 9, {{0, 131072, '-'}, {262144, 65536, '-'}}, "bad_bytes: 196608 (192.0K)"},
  };
  for (const char* pipe : {"ZQ_PIPE=0", "ZQ_PIPE=1"})
  for (const row& w : rows) {
    SCOPED_TRACE(std::string(pipe) + " " + w.words);
    unlink(map.c_str());
    unlink(out.c_str());
    run_result r = run_sh(t, shim(in, std::string(kFaults) + " " + pipe) + zqdd() + " if=" + q(in) + " of=" + q(out) + " bs=64k map=" +
                                 q(map) + " " + w.words);
    EXPECT_EQ(r.status, w.status) << r.err;
    EXPECT_NE(r.err.find(w.bad_text), std::string::npos) << r.err;
    const std::string text = slurp(map);
    EXPECT_EQ(with_status(map_ranges(text), '-'), w.bad) << text;
    EXPECT_TRUE(with_status(map_ranges(text), '?').empty()) << text;
    expect_ddrescuelog(t, map, w.bad);
    EXPECT_EQ(run_sh(t, "ls " + q(t.path) + " | grep -c 'disk.map.tmp'").out, "0\n");  // no temporary left
    if (std::string(w.words).empty()) {
      EXPECT_EQ(slurp(out), zeroed(src, w.bad));
    }
  }
}

// conv=resume with the map reads the '-' ranges again: with the fault still there the map stays
// as it was (or is narrowed down to the sectors that really fail) and the bad bytes are counted
// again; with the fault gone the output becomes the input, the map all '+'.
TEST(MapE2E, RetryPass) {
  tmp_dir t;
  const std::string in = t.file("in"), out = t.file("out"), map = t.file("disk.map");
  const std::string src = seeded(kSize, 17);
  spit(in, src);
  struct row {
    const char* words;
    int faulty_status;  // first run and a resume with the fault still there
    int64_t first_bad;
  };
  const row rows[] = {
      {"conv=bad_read bad_skip_sectors=1", 0, 3072},
      {"", 9, 196608},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.words);
    unlink(map.c_str());
    unlink(out.c_str());
    const std::string cmd = zqdd() + " if=" + q(in) + " of=" + q(out) + " bs=64k map=" + q(map) + " ";
    const std::string bad_read = std::string(w.words).empty() ? "" : ",bad_read bad_skip_sectors=1";
    run_result r = run_sh(t, shim(in, kFaults) + cmd + w.words);
    ASSERT_EQ(r.status, w.faulty_status) << r.err;
    const std::string first_map = slurp(map);

    r = run_sh(t, shim(in, kFaults) + cmd + "conv=resume" + bad_read);
    EXPECT_EQ(r.status, w.faulty_status) << r.err;
    EXPECT_NE(r.err.find("bad_bytes: 3072 (3.0K)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bytes read again, 3072 bytes still unreadable"), std::string::npos) << r.err;
    const std::vector<range> now = map_ranges(slurp(map));
    EXPECT_EQ(with_status(now, '-'), kBadSectors);
    if (!bad_read.empty()) {
      EXPECT_EQ(now, map_ranges(first_map));
    }
    expect_ddrescuelog(t, map, kBadSectors);
    if (bad_read.empty()) {
      EXPECT_EQ(slurp(out), zeroed(src, kBadSectors));
    }

    // The digest of a resume covers the whole output, read back after the retry pass changed it.
    r = run_sh(t, cmd + "conv=resume" + bad_read + " status=md5");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string md5 = run_sh(t, "md5sum < " + q(in)).out.substr(0, 32);
    EXPECT_NE(r.out.find("MD5: " + md5), std::string::npos) << r.out << r.err;
    if (bad_read.empty()) {
      EXPECT_EQ(r.err.find("bad_bytes"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("bad_bytes: 0 (0)"), std::string::npos) << r.err;
    }
    EXPECT_EQ(run_sh(t, "cmp " + q(in) + " " + q(out)).status, 0);
    EXPECT_EQ(map_ranges(slurp(map)), (std::vector<range>{{0, kSize, '+'}}));
    expect_ddrescuelog(t, map, {});

    // Nothing left to do: the map and the output stay.
    r = run_sh(t, cmd + "conv=resume");
    EXPECT_EQ(r.status, 7) << r.err;
  }
}

// Refused before anything is written: the map and the output are left as they were.
TEST(MapE2E, Refusals) {
  tmp_dir t;
  const std::string in = t.file("in"), other = t.file("other"), map = t.file("disk.map");
  const std::string out = t.file("out"), zqz = t.file("out.zqz");
  spit(in, seeded(kSize, 18));
  spit(other, seeded(4096, 19));
  // A ZQZ image of the damaged input, with its map.
  run_result r = run_sh(t, shim(in, kFaults) + zqdd() + " if=" + q(in) + " of=" + q(zqz) +
                               " bs=64k conv=bad_read bad_skip_sectors=1 map=" + q(map));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string good_map = slurp(map), image = slurp(zqz);
  // A map of a copy that skipped the first block of the input.
  const std::string skip_map = t.file("skip.map");
  r = run_sh(t, zqdd() + " if=" + q(in) + " of=" + q(t.file("skipped")) + " bs=64k skip=1 map=" + q(skip_map));
  ASSERT_EQ(r.status, 0) << r.err;
  struct row {
    const char* name;
    std::string map_text;  // empty: the map of the ZQZ copy
    std::string words;
    std::string message;
    const char* target;  // the output that must stay as it is (absent when null)
  };
  const row rows[] = {
      {"malformed", "# map\n0 ?\n0 512 +\n512 0x4fe00 ?\nzz\n", "if=" + q(in) + " of=" + q(out) + " conv=resume",
       "map [" + map + "] line 5 error: a range needs a position", nullptr},
      {"another input", "", "if=" + q(other) + " of=" + q(out) + " conv=resume",
       "a map of another input", nullptr},
      {"other offsets", slurp(skip_map), "if=" + q(in) + " of=" + q(out) + " conv=resume",
       "with the output -65536 bytes off the input's offsets", nullptr},
      {"no resume", "", "if=" + q(in) + " of=" + q(out), "the map exists; conv=resume goes on with it", nullptr},
      {"zqz retry", "", "if=" + q(in) + " of=" + q(zqz) + " conv=resume,bad_read",
       "cannot be rewritten in place: the retry pass over 3072 unreadable or untried bytes is Not supported.",
       "zqz"},
      {"hash mode", "", "if=" + q(in) + " hash_mode=md5", "Not supported. (a map is kept by copies only)",
       nullptr},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    spit(map, w.map_text.empty() ? good_map : w.map_text);
    const std::string before = slurp(map);
    r = run_sh(t, zqdd() + " bs=64k map=" + q(map) + " " + w.words);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(w.message), std::string::npos) << r.err;
    EXPECT_EQ(slurp(map), before);
    if (w.target)
      EXPECT_EQ(slurp(zqz), image);
    else
      EXPECT_EQ(access(out.c_str(), F_OK), -1);
  }
  // A map that cannot be written ends the job before anything is copied.
  const std::string nowhere = t.file("no/such/folder.map");
  r = run_sh(t, zqdd() + " if=" + q(in) + " of=" + q(out) + " bs=64k map=" + q(nowhere));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("map [" + nowhere + "] write error"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(out).size(), 0u);
}

// Runs argv with the environment extra added; standard streams to files in dir. The child's pid.
pid_t spawn(const std::string& dir, const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
  std::vector<char*> av, ev;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  // extra replaces what the environment holds under the same names.
  for (char** e = environ; *e; e++) {
    bool replaced = false;
    for (const std::string& x : extra)
      if (strncmp(*e, x.c_str(), x.find('=') + 1) == 0) replaced = true;
    if (!replaced) ev.push_back(*e);
  }
  for (const std::string& e : extra) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  const std::string log = dir + "/.kout";
  int o = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int n = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    if (o >= 0) {
      dup2(o, 1);
      dup2(o, 2);
    }
    if (n >= 0) dup2(n, 0);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  if (o >= 0) close(o);
  if (n >= 0) close(n);
  return pid;
}

// A stop (SIGTERM) or SIGKILL during a copy with map=: the map on disk is a whole map (written at
// the stop; after SIGKILL the last timed save) that claims no more than the output holds, and a
// resume with it makes the output the input.
TEST(MapE2E, StoppedOrKilledCopyResumes) {
  tmp_dir t;
  const std::string in = t.file("in"), out = t.file("out"), map = t.file("disk.map");
  const int64_t size = 96 * 65536;
  spit(in, seeded((size_t)size, 20));
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    unlink(out.c_str());
    unlink(map.c_str());
    // 96 reads of 160 ms: the copy would take about 15 s; the first timed save comes after 10 s.
    pid_t pid = spawn(t.path, {zqdd(), "if=" + in, "of=" + out, "bs=64k", "map=" + map},
                      {"LD_PRELOAD=" ZQ_FAULT_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                       "ZQ_FAULT_FILE=" + in, "ZQ_FAULT_DELAY_MS=160"});
    ASSERT_GT(pid, 0);
    auto t0 = std::chrono::steady_clock::now();
    if (sig == SIGTERM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      // Written before the copy started: nothing finished yet.
      EXPECT_EQ(map_ranges(slurp(map)), (std::vector<range>{{0, size, '?'}}));
    } else {
      // The first timed save, 10 s in.
      while (with_status(map_ranges(slurp(map)), '+').empty() &&
             std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, sig);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    if (sig == SIGTERM) {
      ASSERT_TRUE(WIFEXITED(st)) << slurp(t.file(".kout"));
      EXPECT_EQ(WEXITSTATUS(st), 8) << slurp(t.file(".kout"));
    } else {
      ASSERT_TRUE(WIFSIGNALED(st)) << "the copy ended before the kill: " << slurp(t.file(".kout"));
    }
    const std::string text = slurp(map);
    run_result r = run_sh(t, "ddrescuelog -t " + q(map));
    ASSERT_EQ(r.status, 0) << r.err << text;
    const std::vector<range> rs = map_ranges(text);
    ASSERT_EQ(rs.size(), 2u) << text;
    EXPECT_EQ(rs[0].st, '+');
    EXPECT_EQ(rs[1].st, '?');
    EXPECT_EQ(rs[1].pos + rs[1].size, size);
    EXPECT_GT(rs[0].size, 0);
    if (sig == SIGTERM) {
      EXPECT_EQ(rs[0].size, (int64_t)slurp(out).size());  // saved once the output was closed
    } else {
      EXPECT_LE(rs[0].size, (int64_t)slurp(out).size());
    }

    r = run_sh(t, zqdd() + " if=" + q(in) + " of=" + q(out) + " bs=64k conv=resume map=" + q(map));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_sh(t, "cmp " + q(in) + " " + q(out)).status, 0);
    EXPECT_EQ(map_ranges(slurp(map)), (std::vector<range>{{0, size, '+'}}));
  }
}

#else
TEST(MapE2E, NeedsTheFaultShim) { GTEST_SKIP() << "the fault shim was not built"; }
#endif

}  // namespace
