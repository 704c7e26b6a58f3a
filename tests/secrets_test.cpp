// No output of zqdd (start-up lines, error lines, debug lines on the screen) shows a password or
// a key that an open string carries, whatever the failure.
#include <gtest/gtest.h>

#include "e2e_util.h"
#include "zqsd_fixture.h"

namespace {

const char* const kSecrets[] = {"SECRETKEY1", "PASSW0RD", "DEADBEEF99"};

TEST(SecretsE2E, NoPasswordOrKeyInAnyOutput) {
  e2e::tmp_dir d;
  e2e::spit(d.file("in"), e2e::seeded(10000, 1));
  const std::string in = d.file("in");
  const std::string rows[] = {
      "if='file:///nonexistent/x?alg=aes256&key=SECRETKEY1' of=" + d.file("o1"),
      "if='file://" + in + "?key=SECRETKEY1' of=" + d.file("o2"),
      "if='zqp://bob:PASSW0RD@127.0.0.1:1/dev/x' of=" + d.file("o3"),
      "if=" + in + " of='file:///nonexistent-dir/y?key=DEADBEEF99'",
      "if=" + in + " of='sftp://bob:PASSW0RD@127.0.0.1:1/tmp/y'",
      "if='file://" + in + "?password=PASSW0RD' hash_mode=md5",
      // Plain paths and image paths carry parameters too.
      "if='" + in + "?alg=aes&key=SECRETKEY1' of=" + d.file("o4"),
      "if='" + d.file("x.zqz") + "?alg=aes&key=SECRETKEY1' of=" + d.file("o5"),
      "if=" + in + " of='" + d.file("o6") + "?key=DEADBEEF99'",
      // Every password-like name, repeated, blank-padded, escaped or in capitals.
      "if='" + in + "?password=PASSW0RD&password=PASSW0RD' of=" + d.file("o7"),
      "if='" + in + "?pwd=PASSW0RD&passwd=PASSW0RD' of=" + d.file("o8"),
      "if='" + in + "? password = PASSW0RD' of=" + d.file("o9"),
      "if='" + in + "?pass%77ord=PASSW0RD&%6Bey=SECRETKEY1' of=" + d.file("o10"),
      "if='" + in + "?Password=PASSW0RD&KEY=SECRETKEY1' of=" + d.file("o11"),
      // The proxy address of the command line.
      "if='http://127.0.0.1:1/x' of=" + d.file("o12") + " proxy_url=socks5://bob:PASSW0RD@127.0.0.1:1",
      "if=" + in + " of=" + d.file("o13") + " proxy_url=PASSW0RD",
  };
  for (const std::string& words : rows) {
    SCOPED_TRACE(words);
    for (const char* env : {"", "ZQ_SH_DBG=1 "}) {
      e2e::run_result r = e2e::run_sh(d.path, std::string(env) + "'" + ZQDD_BIN + "' " + words + " level=verb");
      for (const char* s : kSecrets) {
        EXPECT_FALSE(e2e::has(r.err, s)) << env << r.err;
        EXPECT_FALSE(e2e::has(r.out, s)) << env << r.out;
      }
    }
  }
}

// Encrypted devices and the job's cipher, in jobs that work and in jobs that are refused: the
// key is in no output, whichever debug switches are on.
TEST(SecretsE2E, NoCipherKeyInAnyOutput) {
  e2e::tmp_dir d;
  const std::string in = d.file("in"), odd = d.file("odd"), out = d.file("out");
  e2e::spit(in, e2e::seeded(8192, 2));
  e2e::spit(odd, e2e::seeded(1000, 3));
  const std::string k = "?alg=aes&key=DEADBEEF99";
  const std::string rows[] = {
      "if=" + in + " of='" + out + k + "' status=md5",
      "if='" + out + k + "' of=" + d.file("back"),
      "if='" + out + k + "' of=" + d.file("back") + " ibs=1000",
      "if=" + odd + " of='" + out + k + "'",
      "if=" + in + " of='" + out + "?alg=des&key=DEADBEEF99'",
      "if=" + in + " of='/nonexistent-dir/x" + k + "'",
      "if='" + in + k + "' hash_mode=md5",
  };
  const std::string jobs[] = {"", "ZQ_CRYPT_NAME=aes ZQ_CRYPT_KEY=SECRETKEY1 ",
                              "ZQ_CRYPT_NAME=des ZQ_CRYPT_KEY=SECRETKEY1 "};
  for (const std::string& words : rows) {
    for (const std::string& job : jobs) {
      for (const char* env : {"", "ZQ_SH_DBG=1 ", "ZQ_LOG_DBG=1 "}) {
        SCOPED_TRACE(env + job + words);
        e2e::run_result r =
            e2e::run_sh(d.path, std::string(env) + job + "'" + ZQDD_BIN + "' " + words + " level=verb");
        for (const char* s : kSecrets) {
          EXPECT_FALSE(e2e::has(r.err, s)) << r.err;
          EXPECT_FALSE(e2e::has(r.out, s)) << r.out;
        }
      }
    }
  }
}

// Refused logins at a real daemon: the refusal is told, the password shows nowhere (neither in
// zqdd's output nor in the daemon's log).
TEST(SecretsE2E, RefusedRemoteLoginShowsNoPassword) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"login_delay=50", "level=verb"})) << s.ready;
  e2e::tmp_dir d;
  e2e::spit(d.file("in"), "data");
  const std::string rows[] = {
      "if='" + s.url("/x", "alice:PASSW0RD") + "' of=" + d.file("o1"),      // wrong password
      "if='" + s.url("/x", "mallory:PASSW0RD") + "' of=" + d.file("o2"),    // unknown user
      "if=" + d.file("in") + " of='" + s.url("/y", "alice:PASSW0RD") + "'",
  };
  for (const std::string& words : rows) {
    SCOPED_TRACE(words);
    for (const char* env : {"", "ZQ_SH_DBG=1 "}) {
      e2e::run_result r = e2e::run_sh(d.path, std::string(env) + "'" + ZQDD_BIN + "' " + words + " level=verb");
      EXPECT_NE(0, r.status);
      EXPECT_TRUE(e2e::has(r.err, "Access denied.")) << r.err;
      for (const char* sec : kSecrets) {
        EXPECT_FALSE(e2e::has(r.err, sec)) << env << r.err;
        EXPECT_FALSE(e2e::has(r.out, sec)) << env << r.out;
      }
    }
  }
  s.stop();
  const std::string log = s.log_text();
  EXPECT_TRUE(e2e::has(log, "login refused")) << log;
  EXPECT_FALSE(e2e::has(log, "PASSW0RD")) << log;
}

}  // namespace
