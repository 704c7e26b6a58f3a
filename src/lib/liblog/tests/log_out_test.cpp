// The logger's outputs in-process: the log file's line layout, cap, recreation and pruning;
// the pcap form read back by the test's own reader; syslog datagrams and a tcp stream at
// receivers on 127.0.0.1; bsvlog records; the record layout and its cut; failures told once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "liblog/log2.h"
#include "liblog/log2_internal.h"
#include "liblog/testing/log_test_util.h"

namespace {

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

#define LOGC(c, lv, ...) log2_printf((c), (lv), "tst", "src/x.cpp", 7, "fn", __VA_ARGS__)

// A loopback UDP socket that keeps the datagrams it gets.
struct udp_receiver {
  int fd = -1;
  int port = 0;
  udp_receiver() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    bind(fd, (sockaddr*)&a, sizeof a);
    getsockname(fd, (sockaddr*)&a, &l);
    port = ntohs(a.sin_port);
  }
  ~udp_receiver() { close(fd); }
  std::vector<std::string> take(int want, int ms = 2000) {
    std::vector<std::string> got;
    while ((int)got.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      char buf[9000];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, (size_t)n);
    }
    return got;
  }
};

struct pcap_packet {
  uint32_t sec, nsec;
  std::string data;
};

// The test's own pcap reader: header fields, then every packet.
bool read_pcap(const std::string& bytes, std::vector<pcap_packet>* out) {
  if (bytes.size() < 24) return false;
  uint32_t magic, snap, link;
  uint16_t major, minor;
  memcpy(&magic, bytes.data(), 4);
  memcpy(&major, bytes.data() + 4, 2);
  memcpy(&minor, bytes.data() + 6, 2);
  memcpy(&snap, bytes.data() + 16, 4);
  memcpy(&link, bytes.data() + 20, 4);
  if (magic != 0xa1b23c4d || major != 2 || minor != 4 || snap != 65535 || link != 147) return false;
  size_t off = 24;
  while (off < bytes.size()) {
    if (off + 16 > bytes.size()) return false;
    uint32_t h[4];
    memcpy(h, bytes.data() + off, 16);
    if (h[2] != h[3] || off + 16 + h[2] > bytes.size()) return false;
    out->push_back({h[0], h[1], bytes.substr(off + 16, h[2])});
    off += 16 + h[2];
  }
  return true;
}

struct record {
  uint64_t sec;
  uint32_t nsec, pid, tid;
  uint8_t level;
  std::vector<std::string> texts;
};

record parse_record(const std::string& r) {
  record x{};
  memcpy(&x.sec, r.data(), 8);
  memcpy(&x.nsec, r.data() + 8, 4);
  memcpy(&x.pid, r.data() + 12, 4);
  memcpy(&x.tid, r.data() + 16, 4);
  x.level = (uint8_t)r[20];
  size_t p = 21;
  while (p < r.size()) {
    size_t e = r.find('\0', p);
    if (e == std::string::npos) break;
    x.texts.push_back(r.substr(p, e - p));
    p = e + 1;
  }
  return x;
}

struct outputs : ::testing::Test {
  temp_dir tmp;
  log2_ctx* c = nullptr;
  void SetUp() override { c = fresh_logger(); }
  void TearDown() override { log2_fini(c); }
  int on(int code) {
    int v = 1;
    return log2_ioctl(c, code, &v, sizeof v);
  }
};

TEST_F(outputs, FileLinesHaveTheirLayout) {
  std::string f = tmp.file("a.log");
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_OPEN, (void*)f.c_str(), 0), 0);
  ASSERT_EQ(on(LOG2_IOC_FILE), 0);
  LOGC(c, LOG2_ERR, "disk %d failed\n", 3);
  LOGC(c, LOG2_INFO, "no newline");
  std::string big(9000, 'm');
  LOGC(c, LOG2_WARN, "%s\n", big.c_str());
  std::string text = slurp(f);
  std::regex line1("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} ERROR " + std::to_string(getpid()) +
                   " --- \\[[^\\]]+\\] tst fn\\(\\): disk 3 failed\n");
  EXPECT_TRUE(std::regex_search(text, line1)) << text.substr(0, 200);
  EXPECT_NE(text.find(" INFO  "), std::string::npos);
  EXPECT_NE(text.find("fn(): no newline\n"), std::string::npos);
  // A message over 8191 bytes reaches the file whole.
  EXPECT_NE(text.find(big + "\n"), std::string::npos);
}

TEST_F(outputs, CapKeepsTheNewestHalfFromALineBoundary) {
  std::string f = tmp.file("cap.log");
  int cap = 2048;
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_SIZE, &cap, sizeof cap), 0);
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_OPEN, (void*)f.c_str(), 0), 0);
  ASSERT_EQ(on(LOG2_IOC_FILE), 0);
  for (int i = 0; i < 200; i++) {
    LOGC(c, LOG2_INFO, "line %03d of the capped log\n", i);
    std::string t = slurp(f);
    ASSERT_LT(t.size(), 2048u + 200) << i;
    ASSERT_TRUE(t.empty() || t[0] == '2') << i << ": " << t.substr(0, 40);  // starts at a line
  }
  std::string t = slurp(f);
  EXPECT_NE(t.find("line 199"), std::string::npos);
  EXPECT_EQ(t.find("line 000"), std::string::npos);
  EXPECT_FALSE(exists(f + ".cut"));
}

TEST_F(outputs, DeletedFileIsMadeAgainAndFailuresAreToldOnce) {
  std::string f = tmp.file("gone.log");
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_OPEN, (void*)f.c_str(), 0), 0);
  ASSERT_EQ(on(LOG2_IOC_FILE), 0);
  LOGC(c, LOG2_INFO, "first\n");
  unlink(f.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  LOGC(c, LOG2_INFO, "second\n");
  EXPECT_NE(slurp(f).find("second"), std::string::npos);
  // A full device: one line on standard error, the logger goes on.
  stderr_capture cap;
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_OPEN, (void*)"/dev/full", 0), 0);
  for (int i = 0; i < 5; i++) LOGC(c, LOG2_INFO, "lost %d\n", i);
  std::string err = cap.text();
  const std::string told = "log file [/dev/full] cannot be written";
  size_t first = err.find(told);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(told, first + told.size()), std::string::npos) << err;
  // A folder under a regular file cannot be made.
  write_file(tmp.file("plain"), "x");
  stderr_capture cap2;
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FILE_DIR, (void*)tmp.file("plain/logs").c_str(), 0), -1);
  EXPECT_NE(cap2.text().find("cannot be made"), std::string::npos);
}

TEST_F(outputs, NamesExpandAndPruningKeepsTheNewest) {
  std::string dir = tmp.file("logs");
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_DIR, (void*)dir.c_str(), 0), 0);
  // Files of the program's pattern, another file, a link and a folder that match nothing else.
  for (const char* n : {"run_1.log", "run_2.log", "run_3.log", "notes.txt"}) write_file(dir + "/" + n, "old");
  ASSERT_EQ(symlink((dir + "/run_1.log").c_str(), (dir + "/run_0.log").c_str()), 0);
  setenv("ZQT_RUN", "4", 1);
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_OPEN, (void*)"run_${ZQT_RUN}.log", 0), 0);
  int keep = 2;
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_PRUNE, &keep, sizeof keep), 0);
  EXPECT_TRUE(exists(dir + "/run_4.log"));
  EXPECT_TRUE(exists(dir + "/run_3.log"));
  EXPECT_FALSE(exists(dir + "/run_2.log"));
  EXPECT_FALSE(exists(dir + "/run_1.log"));
  EXPECT_TRUE(exists(dir + "/notes.txt"));
  struct stat st;
  EXPECT_EQ(lstat((dir + "/run_0.log").c_str(), &st), 0);  // links are skipped
  // One kept means nothing pruned; a name of variables only prunes nothing.
  keep = 1;
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_PRUNE, &keep, sizeof keep), 0);
  EXPECT_TRUE(exists(dir + "/run_3.log"));
  stderr_capture cap;
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_OPEN, (void*)"${ZQT_RUN}", 0), 0);
  keep = 2;
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_PRUNE, &keep, sizeof keep), 0);
  EXPECT_TRUE(exists(dir + "/run_3.log"));
  EXPECT_TRUE(exists(dir + "/notes.txt"));
  unsetenv("ZQT_RUN");
}

TEST_F(outputs, PcapFileHoldsEveryRecord) {
  std::string f = tmp.file("log.pcap");
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_OPEN, (void*)f.c_str(), 0), 0);
  ASSERT_EQ(on(LOG2_IOC_FILE), 0);
  LOGC(c, LOG2_ERR, "rec %d\n", 1);
  LOGC(c, LOG2_INFO | LOG2_RECORD_ONLY, "only a record");
  log2_printf(c, LOG2_INFO, "net", "x.cpp", 1, "f", "no record for net\n");
  std::vector<pcap_packet> pk;
  ASSERT_TRUE(read_pcap(slurp(f), &pk));
  ASSERT_EQ(pk.size(), 2u);
  record r = parse_record(pk[0].data);
  EXPECT_EQ(r.pid, (uint32_t)getpid());
  EXPECT_EQ(r.level, LOG2_ERR);
  ASSERT_EQ(r.texts.size(), 6u);
  EXPECT_EQ(r.texts[0], "tst");
  EXPECT_EQ(r.texts[2], "src/x.cpp");
  EXPECT_EQ(r.texts[3], "7");
  EXPECT_EQ(r.texts[4], "fn");
  EXPECT_EQ(r.texts[5], "rec 1\n");
  EXPECT_EQ(pk[0].sec, (uint32_t)r.sec);
  EXPECT_EQ(parse_record(pk[1].data).texts[5], "only a record");
  // The cut: a message too long for the record is cut and terminated; the record stays in 1472.
  LOGC(c, LOG2_WARN, "%s", std::string(3000, 'z').c_str());
  pk.clear();
  ASSERT_TRUE(read_pcap(slurp(f), &pk));
  EXPECT_LE(pk.back().data.size(), 1472u);
  EXPECT_EQ(pk.back().data.back(), '\0');
  // "a" appends to this form only; another file is left alone.
  log2_ioctl(c, LOG2_IOC_FILE_OPEN, (void*)tmp.file("other.log").c_str(), 0);
  c->file_mode = 'a';
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_OPEN, (void*)f.c_str(), 0), 0);
  LOGC(c, LOG2_ERR, "appended\n");
  pk.clear();
  ASSERT_TRUE(read_pcap(slurp(f), &pk));
  EXPECT_EQ(parse_record(pk.back().data).texts[5], "appended\n");
  std::string foreign = tmp.file("foreign.pcap");
  write_file(foreign, "this is text, not a capture\n");
  stderr_capture cap;
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FILE_OPEN, (void*)foreign.c_str(), 0), -1);
  EXPECT_NE(cap.text().find("is not a pcap log"), std::string::npos);
  EXPECT_EQ(slurp(foreign), "this is text, not a capture\n");
}

TEST_F(outputs, PcapCapDropsWholePacketsFromTheFront) {
  std::string f = tmp.file("cap.pcap");
  int cap = 4096;
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_SIZE, &cap, sizeof cap), 0);
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_OPEN, (void*)f.c_str(), 0), 0);
  ASSERT_EQ(on(LOG2_IOC_FILE), 0);
  for (int i = 0; i < 100; i++) LOGC(c, LOG2_INFO, "packet %03d\n", i);
  std::vector<pcap_packet> pk;
  ASSERT_TRUE(read_pcap(slurp(f), &pk));
  EXPECT_LT(slurp(f).size(), 4096u + 200);
  EXPECT_EQ(parse_record(pk.back().data).texts[5], "packet 099\n");
}

TEST_F(outputs, SyslogDatagramsAndStream) {
  udp_receiver rx;
  std::string url = "udp://127.0.0.1:" + std::to_string(rx.port);
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SYSLOG_OPEN, (void*)url.c_str(), 0), 0);
  ASSERT_EQ(on(LOG2_IOC_SYSLOG), 0);
  int lv = LOG2_VERB;
  log2_ioctl(c, LOG2_IOC_SET_LEVEL, &lv, sizeof lv);
  const int levels[] = {LOG2_CRIT | LOG2_NO_EXIT, LOG2_ERR, LOG2_WARN, LOG2_NOTI, LOG2_INFO, LOG2_DBG, LOG2_VERB};
  for (int l : levels) LOGC(c, (uint32_t)l, "level %d\n", l & 0xff);
  std::vector<std::string> got = rx.take(7);
  ASSERT_EQ(got.size(), 7u);
  const int pri[] = {10, 11, 12, 13, 14, 15, 15};
  std::regex shape("^<(\\d+)>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\S+ tst\\[" + std::to_string(getpid()) +
                   "\\]: .*level \\d+$");
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_FALSE(got[i].empty());
    EXPECT_EQ(got[i].back(), '\0');  // sent with its NUL
    std::string t = got[i].substr(0, got[i].size() - 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t, m, shape)) << t;
    EXPECT_EQ(std::stoi(m[1]), pri[i]) << t;
  }
  // A stream receiver.
  int lsn = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  ASSERT_EQ(bind(lsn, (sockaddr*)&a, sizeof a), 0);
  listen(lsn, 4);
  getsockname(lsn, (sockaddr*)&a, &al);
  url = "tcp://u:pw@127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SYSLOG_OPEN, (void*)url.c_str(), 0), 0);
  ASSERT_EQ(on(LOG2_IOC_SYSLOG), 0);
  LOGC(c, LOG2_WARN, "over tcp\n");
  int s = accept(lsn, nullptr, nullptr);
  ASSERT_GE(s, 0);
  char buf[2048];
  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  ssize_t n = recv(s, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string t(buf, (size_t)n);
  EXPECT_EQ(t.substr(0, 4), "<12>");
  EXPECT_NE(t.find("over tcp"), std::string::npos);
  close(s);
  close(lsn);
  // The receiver is gone: the job goes on (no signal ends it), at most a line on standard error.
  stderr_capture cap;
  for (int i = 0; i < 3; i++) LOGC(c, LOG2_WARN, "after close %d\n", i);
  EXPECT_EQ(cap.text().find("pw"), std::string::npos);
}

TEST_F(outputs, SyslogHostsThatDoNotResolveAreToldAndMasked) {
  stderr_capture cap;
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SYSLOG_OPEN, (void*)"udp://nobody:Secr3t@no-such-host.invalid", 0), 0);
  ASSERT_EQ(on(LOG2_IOC_SYSLOG), 0);
  LOGC(c, LOG2_ERR, "x\n");
  LOGC(c, LOG2_ERR, "y\n");
  std::string err = cap.text();
  EXPECT_NE(err.find("failed to resolve name no-such-host.invalid port syslog"), std::string::npos) << err;
  EXPECT_EQ(err.find("Secr3t"), std::string::npos) << err;
}

TEST_F(outputs, BsvlogSendsOnlyItsRecords) {
  udp_receiver rx;
  std::string url = "udp://127.0.0.1:" + std::to_string(rx.port);
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_BSV_OPEN, (void*)url.c_str(), 0), 0);
  for (int i = 0; i < 100 && c->bsv.fd.load() < 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  LOGC(c, LOG2_ERR, "plain line\n");
  LOGC(c, LOG2_ERR | LOG2_BSV, "to bsv\n");
  LOGC(c, LOG2_INFO | LOG2_RECORD_ONLY, "record only");
  std::vector<std::string> got = rx.take(3, 500);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(parse_record(got[0]).texts[5], "to bsv\n");
  EXPECT_EQ(parse_record(got[1]).texts[5], "record only");
  // The fatal path's record.
  log2_ctx* d = log2_default_ctx();
  ASSERT_EQ(log2_ioctl(d, LOG2_IOC_BSV_OPEN, (void*)url.c_str(), 0), 0);
  for (int i = 0; i < 100 && d->bsv.fd.load() < 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  log2_panic_record("pal", "[recent lines]");
  got = rx.take(1, 1000);
  ASSERT_EQ(got.size(), 1u);
  record r = parse_record(got[0]);
  EXPECT_EQ(r.level, 2);
  EXPECT_EQ(r.pid, (uint32_t)getpid());
  EXPECT_EQ(r.texts[5], "[recent lines]");
  log2_bsv_close(d);
  // "udps" is refused, never sent in clear.
  stderr_capture cap;
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_BSV_OPEN, (void*)"udps://u:pw@127.0.0.1", 0), -1);
  std::string err = cap.text();
  EXPECT_NE(err.find("udps"), std::string::npos);
  EXPECT_EQ(err.find("pw"), std::string::npos);
}

TEST(Flog, AppendsAndCaps) {
  temp_dir tmp;
  std::string f = tmp.file("f.log");
  flog* l = flog_open(f.c_str(), 1024, 1);
  ASSERT_NE(l, nullptr);
  for (int i = 0; i < 100; i++) flog_printf(l, "entry %03d\n", i);
  flog_close(l);
  std::string t = slurp(f);
  EXPECT_LT(t.size(), 1024u + 64);
  EXPECT_NE(t.find("entry 099"), std::string::npos);
  EXPECT_TRUE(std::regex_search(t, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d entry")));
  EXPECT_EQ(flog_open(tmp.file("no/such/dir.log").c_str(), 0, 0), nullptr);
}

}  // namespace
