// The fatal-signal dump and the logger's diagnostics show no password or key of an open string
// or of zqdd.ini.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "e2e_util.h"

namespace {

const char* const kSecrets[] = {"SECRETKEY1", "PASSW0RD", "DEADBEEF99"};

// The recent lines that a fatal signal dumps hold the same display forms.
TEST(SecretsMaskE2E, FatalSignalDumpShowsNoSecret) {
  e2e::tmp_dir d;
  std::string p = d.file("p");
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  e2e::spit(d.file("in"), e2e::seeded(1 << 20, 2));
  // The job fills the FIFO, which nobody reads, and waits; the fatal signal comes meanwhile.
  e2e::run_result r = e2e::run_sh(
      d.path, "'" + std::string(ZQDD_BIN) + "' 'if=" + d.file("in") + "?key=SECRETKEY1&password=PASSW0RD' of='" +
                  p + "' bs=64k level=verb & sleep 1; kill -SEGV $!; wait $!");
  EXPECT_EQ(r.status, 254) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "signo=11")) << r.err;
  for (const char* s : kSecrets) EXPECT_FALSE(e2e::has(r.err + r.out, s)) << r.err;
}

// The logger's own diagnostics (ZQ_LOG_DBG) show the "log" section of zqdd.ini masked: the
// file key as "_", the syslog address without its password.
TEST(SecretsMaskE2E, LoggerDiagnosticsShowNoSecret) {
  e2e::tmp_dir d;
  std::string exe = d.file("zqdd");
  ASSERT_EQ(std::system(("cp '" + std::string(ZQDD_BIN) + "' '" + exe + "'").c_str()), 0);
  e2e::spit(d.file("zqdd.ini"), "[log]\nkey=SECRETKEY1\nsyslog=udp://bob:PASSW0RD@127.0.0.1:9\n");
  e2e::spit(d.file("in"), "data");
  e2e::run_result r = e2e::run_sh(d.path, "ZQ_LOG_DBG=1 '" + exe + "' if='" + d.file("in") + "' of='" + d.file("o") + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "log.key=_")) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "log.syslog=udp://bob@127.0.0.1:9")) << r.err;
  for (const char* s : kSecrets) EXPECT_FALSE(e2e::has(r.err + r.out, s)) << r.err;
}

}  // namespace
