// record=FILE: the JSON record of a job, written at its end whatever the end (success, failure,
// refusal, stop), parsed with python3's json and checked field by field against the job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "modes_util.h"

namespace {

using namespace modes;

using Fields = std::map<std::string, std::string>;

// Every leaf of the record as "path" -> JSON text of the value ("input.size" -> "1048676",
// "command_line[1]" -> "\"if=...\""); empty when the file is not valid JSON.
Fields fields(const TmpDir& d, const std::string& rec) {
  Fields f;
  if (sh("python3 -m json.tool " + q(rec) + " >/dev/null", d.path).status != 0) return f;
  const char* walk =
      "import json,sys\n"
      "def walk(p,v):\n"
      "  if isinstance(v,dict):\n"
      "    for k,x in v.items(): walk(p+'.'+k if p else k,x)\n"
      "  elif isinstance(v,list):\n"
      "    if not v: print(p+'=[]')\n"
      "    for i,x in enumerate(v): walk(p+'['+str(i)+']',x)\n"
      "  else: print(p+'='+json.dumps(v))\n"
      "walk('',json.load(open(sys.argv[1])))\n";
  spit(d.file("walk.py"), walk);
  Result r = sh("python3 " + q(d.file("walk.py")) + " " + q(rec), d.path);
  for (const std::string& l : lines(r.out)) {
    size_t eq = l.find('=');
    if (eq != std::string::npos) f[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return f;
}

std::string js(const std::string& s) { return "\"" + s + "\""; }
std::string js(int64_t n) { return std::to_string(n); }

std::string utc_now() {
  time_t t = time(nullptr);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char b[40];
  strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  return b;
}

// The whole record of a copy with skip, seek, count and a digest.
TEST(Record, CopyRecordHoldsEveryField) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin"), out = d.file("out.bin"), rec = d.file("rec.json");
  spit(src, e2e::seeded((1u << 20) + 100, 81));
  const std::string before = utc_now();
  const std::vector<std::string> words = {"if=" + src, "of=" + out, "bs=4k", "skip=2", "seek=3",
                                          "count=100", "status=md5", "record=" + rec};
  std::string cmd;
  for (const std::string& w : words) cmd += " " + q(w);
  Result r = sh(q(ZQDD_BIN) + cmd, d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string after = utc_now();
  Fields f = fields(d, rec);
  ASSERT_FALSE(f.empty()) << slurp(rec);

  EXPECT_EQ(f["format"], "1");
  EXPECT_EQ(f["tool"], js("zqdd"));
  EXPECT_EQ(f["version"], js(lines(sh(q(ZQDD_BIN) + " -v", d.path).out).at(0)));
  EXPECT_EQ(f["command_line[0]"], js(ZQDD_BIN));
  for (size_t i = 0; i < words.size(); i++) EXPECT_EQ(f["command_line[" + std::to_string(i + 1) + "]"], js(words[i]));
  EXPECT_EQ(f.count("command_line[" + std::to_string(words.size() + 1) + "]"), 0u);
  const std::regex iso("\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\"");
  for (const char* k : {"start_time", "end_time"}) {
    EXPECT_TRUE(std::regex_match(f[k], iso)) << f[k];
    EXPECT_GE(f[k].substr(1, 19), before);
    EXPECT_LE(f[k].substr(1, 19), after);
  }
  EXPECT_LE(f["start_time"], f["end_time"]);
  EXPECT_EQ(f["mode"], js("copy"));

  const Fields want = {
      {"input.open_string", js(src)},      {"input.type", js("file")},
      {"input.size", js((1 << 20) + 100)}, {"input.size_type", js("extensible size type")},
      {"input.sector_size", "512"},        {"input.description", js("regular file")},
      {"input.start_offset", js(8192)},    {"input.end_offset", js(8192 + 409600)},
      {"output.open_string", js(out)},     {"output.type", js("file")},
      {"output.size", "0"},                {"output.sector_size", "512"},
      {"output.description", js("regular file")},
      {"output.start_offset", js(12288)},  {"output.end_offset", js(12288 + 409600)},
      {"skip", "2"},                       {"seek", "3"},
      {"count", "100"},                    {"ibs", "4096"},
      {"obs", "4096"},                     {"resume", "false"},
      {"bytes_copied", "409600"},          {"records_in.full", "100"},
      {"records_in.partial", "0"},         {"records_out.full", "100"},
      {"records_out.partial", "0"},        {"bad_bytes", "0"},
      {"map_file", "null"},                {"unreadable_ranges", "[]"},
      {"digests[0].algorithm", js("md5")}, {"digests[0].offset", "12288"},
      {"digests[0].length", "409600"},     {"digests[0].covers", js("data written")},
      {"exit_status", "0"},                {"exit_text", js("success")},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(f[k], v) << k;
  const std::string md5 = peer("dd if=" + q(src) + " bs=4k skip=2 count=100 2>/dev/null | md5sum", d.path);
  EXPECT_EQ(f["digests[0].value"], js(md5));
  EXPECT_EQ(digests(r.out)["MD5"], md5);
  EXPECT_EQ(f.count("digests[1].algorithm"), 0u);
  // Written in one step: no temporary file is left beside it.
  EXPECT_EQ(sh("ls -a " + q(d.path) + " | grep -c tmp", d.path).out, "0\n");
}

// Jobs that end otherwise: the record says how, with the exit status the process ends with.
TEST(Record, EveryEndIsRecorded) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin"), rec = d.file("rec.json");
  spit(src, e2e::seeded(300000, 82));
  spit(d.file("whole.bin"), slurp(src));
  const struct {
    const char* what;
    std::string words;
    int status;
    const char* text;
    const char* input_type;  // JSON text
  } rows[] = {
      {"missing input", "if=" + q(d.file("none.bin")) + " of=" + q(d.file("o1")), 1, "usage or set-up error", "null"},
      {"refused block size", "if=" + q(src) + " of=" + q(d.file("o2")) + " bs=0", 1, "usage or set-up error", "null"},
      {"resume of a whole output", "if=" + q(src) + " of=" + q(d.file("whole.bin")) + " conv=resume", 7,
       "nothing to do", "\"file\""},
      {"hash mode", "if=" + q(src) + " hash_mode=sha1", 0, "success", "\"file\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    unlink(rec.c_str());
    Result r = zqdd(row.words + " record=" + q(rec), d.path);
    EXPECT_EQ(r.status, row.status) << r.err;
    Fields f = fields(d, rec);
    ASSERT_FALSE(f.empty()) << slurp(rec);
    EXPECT_EQ(f["exit_status"], std::to_string(r.status));
    EXPECT_EQ(f["exit_text"], js(row.text));
    EXPECT_EQ(f["input.type"], row.input_type);
    EXPECT_EQ(f["bytes_copied"], row.status == 0 ? "300000" : "0");
  }
  // The hash mode's digest is recorded with the range of the input it covers.
  Fields h = fields(d, rec);
  EXPECT_EQ(h["mode"], js("hash"));
  EXPECT_EQ(h["digests[0].algorithm"], js("sha1"));
  EXPECT_EQ(h["digests[0].value"], js(peer("sha1sum <" + q(src), d.path)));
  EXPECT_EQ(h["digests[0].length"], "300000");
}

#ifdef ZQ_FAULT_SHIM
// Unreadable input filled: the record counts the bad bytes, lists where they are when the job
// keeps a rescue map (input offsets), says it does not know without one, and carries the exit
// status 9 of a fill the user did not ask for.
TEST(Record, FilledInputIsCountedAndPlaced) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin"), out = d.file("out.bin"), rec = d.file("rec.json"), map = d.file("map");
  spit(src, e2e::seeded(200000, 83));
  const std::string env = "LD_PRELOAD='" ZQ_FAULT_SHIM "' ASAN_OPTIONS=verify_asan_link_order=0 ZQ_FAULT_FILE=" +
                          q(src) + " ZQ_FAULT_RANGES=5000+10,70000+600";
  const std::string walk = " conv=bad_read bad_skip_sectors=1";
  const struct {
    const char* what;
    std::string words;
    int status;
    const char* bad;
    // JSON texts of the fields (a missing field reads "").
    std::vector<std::pair<std::string, std::string>> want;
  } rows[] = {
      // Sector 9 (4608-5119) and sectors 136-137 (69632-70655).
      {"walk with a map", walk + " map=" + q(map), 0, "1536",
       {{"map_file", js(map)}, {"unreadable_bytes", "1536"}, {"unreadable_range_count", "2"},
        {"unreadable_ranges[0].offset", "4608"}, {"unreadable_ranges[0].length", "512"},
        {"unreadable_ranges[1].offset", "69632"}, {"unreadable_ranges[1].length", "1024"},
        {"unreadable_ranges[2].offset", ""}, {"exit_text", js("success")}}},
      {"walk without a map", walk, 0, "1536", {{"map_file", "null"}, {"unreadable_ranges", "null"}}},
      // Without the walk both 64 KiB blocks are filled with zeros: status 9.
      {"zeros with a map", " skip=0 map=" + q(map), 9, "131072",
       {{"unreadable_ranges[0].offset", "0"}, {"unreadable_ranges[0].length", "131072"},
        {"unreadable_ranges[1].offset", ""}, {"exit_text", js("completed, unreadable input filled with zeros")}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    unlink(map.c_str());
    unlink(rec.c_str());
    Result r = zqdd("if=" + q(src) + " of=" + q(out) + " bs=64k record=" + q(rec) + row.words, d.path, env);
    EXPECT_EQ(r.status, row.status) << r.err;
    Fields f = fields(d, rec);
    ASSERT_FALSE(f.empty()) << r.err;
    EXPECT_EQ(f["exit_status"], std::to_string(r.status));
    EXPECT_EQ(f["bad_bytes"], row.bad);
    EXPECT_EQ(f["bytes_copied"], "200000");
    for (const auto& [k, v] : row.want) EXPECT_EQ(f[k], v) << k;
  }
}
#endif

// A stop (SIGTERM) while the job waits for its input: status 8, recorded with what was copied.
TEST(Record, StopIsRecorded) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string fifo = d.file("in.fifo"), out = d.file("out.bin"), rec = d.file("rec.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::string cmd = "exec " + q(ZQDD_BIN) + " if=" + q(fifo) + " of=" + q(out) + " bs=4k record=" + q(rec) +
                      " >/dev/null 2>&1";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string data = e2e::seeded(40960, 84);
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  for (int i = 0; i < 500 && file_size(out) < int64_t(data.size()); i++) usleep(10000);
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  close(fd);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 8);
  Fields f = fields(d, rec);
  ASSERT_FALSE(f.empty()) << slurp(rec);
  EXPECT_EQ(f["exit_status"], "8");
  EXPECT_EQ(f["exit_text"], js("stopped by a signal"));
  EXPECT_EQ(f["bytes_copied"], "40960");
  EXPECT_EQ(f["records_in.full"], "10");
  EXPECT_EQ(f["output.end_offset"], "40960");
}

// Secrets of open strings and words are in no field; a record that could not be written is
// refused before the job touches anything.
TEST(Record, NoSecretAndRefusedPlaces) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin"), out = d.file("out.bin"), rec = d.file("rec.json");
  spit(src, e2e::seeded(10000, 85));
  Result r = zqdd("if='file://" + src + "?password=PASSW0RD' of='" + out +
                      "?key=SECRETKEY1' proxy_url=socks5://bob:PXPASS99@127.0.0.1:1 record=" + q(rec),
                  d.path);
  const std::string body = slurp(rec);
  ASSERT_FALSE(body.empty()) << r.err;
  for (const char* s : {"PASSW0RD", "SECRETKEY1", "PXPASS99"}) EXPECT_FALSE(has(body, s)) << body;
  Fields f = fields(d, rec);
  EXPECT_EQ(f["exit_status"], std::to_string(r.status));
  EXPECT_TRUE(has(f["input.open_string"], "password=_")) << f["input.open_string"];
  EXPECT_EQ(f["command_line[3]"], js("proxy_url=_"));

  // A missing folder, a folder, and the job's own output or input.
  for (const std::string& place : {d.file("no/such/dir/rec.json"), d.path, d.file("fresh.bin"), src}) {
    SCOPED_TRACE(place);
    const std::string fresh = d.file("fresh.bin");
    Result p = zqdd("if=" + q(src) + " of=" + q(fresh) + " record=" + q(place), d.path);
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_TRUE(has(p.err, "record=[" + place + "] error: ")) << p.err;
    EXPECT_EQ(file_size(fresh), -1);
    EXPECT_EQ(file_size(src), 10000);
  }
}

}  // namespace
