// Log outputs of real zqdd runs: a copy of the built program in a scratch folder with a zqdd.ini
// beside it (the program reads the INI file next to itself), so that no other test's run sees
// the settings. Log file lines, pruning over several runs, a pcap log read by tshark, syslog and
// bsvlog at receivers on 127.0.0.1, and the record of a fatal signal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "e2e_util.h"

namespace {

using e2e::has;
using e2e::slurp;
using e2e::spit;

// zqdd copied into a scratch folder, with its own zqdd.ini.
struct zqdd_with_ini {
  e2e::tmp_dir tmp;
  std::string bin;
  zqdd_with_ini() {
    bin = tmp.file("zqdd");
    std::filesystem::copy_file(ZQDD_BIN, bin);
    std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  }
  void ini(const std::string& text) { spit(tmp.file("zqdd.ini"), text); }
  e2e::run_result run(const std::string& words, const std::string& env = "") {
    return e2e::run_sh(tmp.path, env + " '" + bin + "' " + words);
  }
};

struct udp_rx {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  udp_rx() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    bind(fd, (sockaddr*)&a, sizeof a);
    getsockname(fd, (sockaddr*)&a, &l);
    port = ntohs(a.sin_port);
  }
  ~udp_rx() { close(fd); }
  std::vector<std::string> all(int ms = 300) {
    std::vector<std::string> got;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      char buf[9000];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, (size_t)n);
    }
    return got;
  }
};

TEST(LogOutputs, LogFileLinesAndPruningOverRuns) {
  zqdd_with_ini z;
  z.ini("[log]\nfile_dir=" + z.tmp.file("logs") + "\nfile=run_${ZQT_RUN}.log\nmax_num_file=2\nlevel=info\n");
  std::string src = z.tmp.file("src"), out = z.tmp.file("out");
  spit(src, e2e::seeded(100000, 1));
  spit(z.tmp.file("logs_other"), "");
  for (int i = 1; i <= 4; i++) {
    e2e::run_result r = z.run("if=" + src + " of=" + out, "ZQT_RUN=" + std::to_string(i));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string dir = z.tmp.file("logs");
  EXPECT_FALSE(std::filesystem::exists(dir + "/run_1.log"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/run_2.log"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/run_3.log"));
  std::string text = slurp(dir + "/run_4.log");
  std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} (INFO |WARN |ERROR|DEBUG|NOTI ) \\d+ --- \\[[^\\]]+\\] \\S+ ");
  EXPECT_TRUE(std::regex_search(text, line)) << text.substr(0, 300);
  EXPECT_TRUE(has(text, "open [")) << text.substr(0, 300);
}

TEST(LogOutputs, PcapLogCountsTheSameInTshark) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark missing";
  zqdd_with_ini z;
  std::string pcap = z.tmp.file("zq.pcap");
  z.ini("[log]\nfile=" + pcap + "\nlevel=dbg\n");
  std::string src = z.tmp.file("src");
  spit(src, e2e::seeded(10000, 2));
  e2e::run_result r = z.run("if=" + src + " of=" + z.tmp.file("out"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string bytes = slurp(pcap);
  ASSERT_GT(bytes.size(), 24u);
  size_t packets = 0;
  for (size_t off = 24; off + 16 <= bytes.size(); packets++) {
    uint32_t incl;
    memcpy(&incl, bytes.data() + off + 8, 4);
    off += 16 + incl;
  }
  e2e::run_result t = e2e::run_sh(z.tmp.path, "tshark -r '" + pcap +
                                                  "' -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"data\",\"0\",\"\",\"0\",\"\"' "
                                                  "-T fields -e data 2>/dev/null | wc -l");
  EXPECT_EQ((size_t)std::stoul(t.out), packets);
  EXPECT_GT(packets, 2u);
}

TEST(LogOutputs, SyslogAndFatalSignalRecord) {
  zqdd_with_ini z;
  udp_rx sys, bsv;
  z.ini("[log]\nsyslog=udp://127.0.0.1:" + std::to_string(sys.port) + "\nbsvlog=udp://127.0.0.1:" +
        std::to_string(bsv.port) + "\nlevel=info\n");
  std::string src = z.tmp.file("src");
  spit(src, e2e::seeded(5000, 3));
  e2e::run_result r = z.run("if=" + src + " of=" + z.tmp.file("out"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = sys.all();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("^<1[0-5]>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\S+ \\S+\\[\\d+\\]: ")))
      << lines[0];
  // A copy that runs until stopped, then SIGSEGV: exit 254 and a crit record of that process.
  std::string st = z.tmp.file("st"), pidf = z.tmp.file("pid");
  e2e::run_sh(z.tmp.path, "( '" + z.bin + "' if=/dev/zero of=/dev/null bs=64k & echo $! > " + pidf +
                              "; wait $!; echo $? > " + st + " ) >/dev/null 2>&1 &");
  for (int i = 0; i < 50 && slurp(pidf).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pid_t pid = atoi(slurp(pidf).c_str());
  ASSERT_GT(pid, 0);
  // Time for the start-up (the bsvlog socket is opened by a thread of its own), also on a
  // loaded machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  bsv.all(50);
  kill(pid, SIGSEGV);
  for (int i = 0; i < 100 && slurp(st).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(atoi(slurp(st).c_str()), 254) << "[" << slurp(st) << "] " << pid;
  bool found = false;
  for (const std::string& rec : bsv.all(500)) {
    uint32_t rpid;
    memcpy(&rpid, rec.data() + 12, 4);
    if (rec.size() > 21 && rpid == (uint32_t)pid && (uint8_t)rec[20] == 2) found = true;
  }
  EXPECT_TRUE(found);
}

TEST(LogOutputs, NoSecretInDiagnostics) {
  zqdd_with_ini z;
  z.ini("[log]\nkey=LogK3y-secret\nsyslog=udp://admin:Sysl0gPw@127.0.0.1:9\nbsvlog=udp://u:Bsvl0gPw@127.0.0.1:9\n"
        "file=" + z.tmp.file("k.log") + "\n");
  std::string src = z.tmp.file("src");
  spit(src, "x");
  e2e::run_result r = z.run("if=" + src + " of=" + z.tmp.file("out") + " level=verb", "ZQ_LOG_DBG=1 ZQ_SH_DBG=1");
  std::string all = r.out + r.err + slurp(z.tmp.file("k.log"));
  for (const char* s : {"LogK3y-secret", "Sysl0gPw", "Bsvl0gPw"}) EXPECT_FALSE(has(all, s)) << s;
  EXPECT_TRUE(has(r.err, "log.key=_")) << r.err;
  EXPECT_TRUE(has(r.err, "written in clear")) << r.err;
}

}  // namespace
