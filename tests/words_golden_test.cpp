// The command line as users see it, pinned: a table of word lines (good and bad) is run through
// the built zqdd in a fresh folder, and its exit status, standard output, standard error (clock
// times, rates and process ids masked) and the output file it leaves are compared with
// words_golden.txt beside this file. The golden file was written by the program before its
// option reading moved onto one table; any change of a message, a status or an output byte of
// these lines shows here.
//
// ZQDD_GOLDEN_WRITE=1 writes the file from the program under test instead of comparing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

// Words are split at blanks; no value here holds one.
const char* const k_lines[] = {
    // copies
    "if=in.bin of=out.bin bs=1k",
    "if=in.bin of=out.bin ibs=512 obs=1536 count=5",
    "if=in.bin of=out.bin bs=512 skip=2 seek=1",
    "if=in.bin of=old.bin bs=512 skip=2 seek=1 conv=notrunc",
    "if=in.bin of=old.bin bs=1k conv=resume",
    "if=in.bin of=out.bin offset=100",
    "if=in.bin of=out.bin offset=3 bs=1k conv=off_blocks",
    "if=in.bin of=out.bin bs=1000 conv=sync,swab",
    "if=in.bin of=out.bin bs=1k count=1.5k iflag=skip_bytes,file oflag=seek_bytes,file skip=7 seek=9",
    "if=in.bin of=out.bin status=noxfer",
    "if=in.bin of=out.bin status=none",
    "if=in.bin of=out.bin status=md5,sha1 bs=4k",
    "if=in.bin of=out.bin conv=fsync,noerror level=warn",
    "if=in.bin of=out.bin bs=1k bad_fill_str=AB conv=bad_read bad_skip_sectors=1 bad_retry_count=2",
    "if=in.bin of=out.bin retry_open=2 retry_delay_seconds=1 cool_down=1-1 disable_os_hibernate=0",
    "if=in.bin of=out.bin retry_timeout_minutes=2 disable_pack_transport=1 proxy=p1",
    "if=in.bin of=out.bin proxy_url=http://127.0.0.1:9",
    "-- if=in.bin of=out.bin bs=2k --",
    "bs=1k count=0",
    "if=in.bin of=out.bin bs=1k record=rec.json",
    // other modes
    "if=in.bin hash_mode=md5,sha256 bs=1k",
    "if=in.bin hash_mode=sha1 bs_count=2 bs=512 conv=cal_one_task",
    "if=in.bin hash_mode=xxh3 count=3 bs=1k",
    "if=in.bin bcount_mode=u8 bs=4k",
    "of=old.bin clear_mode=AA bs=1k count=2 conv=notrunc",
    "of=old.bin clear_mode=00 bs=1k",
    "if=in.bin of=same.bin diff_mode=byte",
    "if=in.bin of=in2.bin diff_mode=byte diff_max_count=2",
    "if=in.bin of=in2.bin diff_mode=bs mbs=4k",
    "if=in.bin of=in2.bin diff_mode=bin",
    "if=in.bin of=old.bin diff_mode=byte",
    "if=in.bin of=sync.bin sync_mode=auto",
    "if=in.bin of=sync.bin sync_mode=auto mbs=1k bs_count=3",
    // refusals and usage
    "-v",
    "-v x=1",
    "x=1",
    "noequals",
    "Bs=1",
    "retry=3",
    "proxy_name=p",
    "=1",
    "cool_down=10",
    "diff_mode=auto",
    "hash_mode=md6",
    "hash_mode=",
    "clear_mode=zz",
    "clear_mode=-1",
    "if=in.bin of=out.bin seek=4x",
    "if=in.bin of=out.bin bs=4G",
    "if=in.bin of=out.bin count=16E",
    "if=in.bin of=out.bin ibs=",
    "if=in.bin of=out.bin disable_os_hibernate=256",
    "if=in.bin of=out.bin bs_count=8k",
    "if=in.bin of=out.bin cool_down=1-x",
    "if=in.bin of=out.bin conv=notrunc,",
    "if=in.bin of=out.bin iflag=seek_bytes",
    "if=in.bin of=out.bin oflag=vss",
    "if=in.bin of=out.bin status=MD5",
    "if=in.bin of=out.bin bs=0",
    "if=in.bin of=out.bin obs=0",
    "if=missing.bin of=out.bin",
    "if=in.bin of=old.bin bs=1k skip=99 conv=resume",
    "level=nosuch if=in.bin of=out.bin bs=4k",
};

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

// 64-bit FNV-1a of a file's bytes.
uint64_t fnv(const std::string& d) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : d) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string file_state(const std::string& path) {
  if (access(path.c_str(), F_OK) != 0) return "absent";
  std::string d = e2e::slurp(path);
  char line[64];
  snprintf(line, sizeof line, "%zu %016llx", d.size(), (unsigned long long)fnv(d));
  return line;
}

// Clock times, elapsed seconds, rates and process ids differ from run to run.
std::string mask(const std::string& s) {
  static const std::regex clock(R"(\d\d:\d\d:\d\d \[\d+\])");
  // A slow run (a loaded machine, conv=fsync) takes a second or more: "seconds".
  static const std::regex secs(R"(\[\d+\.\d+ seconds?\])");
  static const std::regex rate(R"(, [0-9.]+[KMGTP]?B/S)");
  std::string r = std::regex_replace(s, clock, "HH:MM:SS [PID]");
  r = std::regex_replace(r, secs, "[S second]");
  return std::regex_replace(r, rate, ", RATE/S");
}

// One line run in a fresh folder holding in.bin (5000 bytes), in2.bin (one byte changed),
// same.bin (a copy), old.bin (7000 other bytes) and sync.bin (3000 other bytes).
std::string run_line(const std::string& line) {
  e2e::tmp_dir d;
  std::string in = e2e::seeded(5000, 14);
  e2e::spit(d.file("in.bin"), in);
  std::string in2 = in;
  in2[3000] = (char)(in2[3000] ^ 0x5a);
  e2e::spit(d.file("in2.bin"), in2);
  e2e::spit(d.file("same.bin"), in);
  e2e::spit(d.file("old.bin"), e2e::seeded(7000, 15));
  e2e::spit(d.file("sync.bin"), e2e::seeded(3000, 16));
  std::vector<std::string> words = split_words(line);
  std::string out = d.file(".o"), err = d.file(".e");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(d.path.c_str()) != 0) _exit(126);
    if (!freopen("/dev/null", "r", stdin) || !freopen(out.c_str(), "w", stdout) ||
        !freopen(err.c_str(), "w", stderr))
      _exit(126);
    std::vector<char*> argv;
    std::string prog = ZQDD_BIN;
    argv.push_back(prog.data());
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ostringstream r;
  r << "== " << line << "\n";
  r << "status " << status << "\n";
  for (const char* f : {"out.bin", "old.bin", "sync.bin", "in2.bin"})
    r << f << " " << file_state(d.file(f)) << "\n";
  r << "-- stdout\n" << mask(e2e::slurp(out)) << "\n-- stderr\n" << mask(e2e::slurp(err)) << "\n";
  return r.str();
}

std::string golden_path() { return ZQ_WORDS_GOLDEN; }

// The golden file cut into one record per line ("== " starts a record).
std::vector<std::string> records(const std::string& all) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < all.size()) {
    size_t next = all.find("\n== ", p);
    size_t end = next == std::string::npos ? all.size() : next + 1;
    v.push_back(all.substr(p, end - p));
    p = end;
  }
  return v;
}

TEST(WordsGolden, OutputsStatusesAndFilesAsBefore) {
  const char* w = getenv("ZQDD_GOLDEN_WRITE");
  if (w && strcmp(w, "1") == 0) {
    std::ofstream f(golden_path(), std::ios::binary | std::ios::trunc);
    for (const char* line : k_lines) f << run_line(line);
    GTEST_SKIP() << "wrote " << golden_path();
  }
  std::string all = e2e::slurp(golden_path());
  ASSERT_FALSE(all.empty()) << golden_path();
  std::vector<std::string> want = records(all);
  ASSERT_EQ(want.size(), sizeof k_lines / sizeof k_lines[0]);
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(run_line(k_lines[i]), want[i]);
}

}  // namespace
