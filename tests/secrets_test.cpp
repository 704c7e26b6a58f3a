// No output of zqdd (start-up lines, error lines, debug lines on the screen) shows a password or
// a key that an open string carries, whatever the failure; over TLS neither a login password nor
// the daemon's private key shows in zqdd's output or the daemon's log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "e2e_util.h"
#include "pki_util.h"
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

// TLS at level=verb on both sides: copies that work, refused handshakes, a refused login and a
// missing file over zqps show neither the login password nor any line of the daemon's private
// key, in zqdd's output or in the daemon's log.
TEST(SecretsE2E, TlsCopiesShowNoKeyOrPassword) {
  e2e::tmp_dir pki_dir;
  e2e::pki pki(pki_dir.path);
  ASSERT_TRUE(pki.ok);
  chmod(pki.key.c_str(), 0600);
  e2e::zqsd_server s;
  e2e::spit(s.users, "carol:rw:PASSW0RD\n");
  chmod(s.users.c_str(), 0600);
  e2e::tmp_dir d;
  e2e::spit(s.root + "/f.bin", e2e::seeded(300000, 4));
  e2e::spit(d.file("in"), e2e::seeded(100000, 5));
  ASSERT_TRUE(s.start({"cert=" + pki.cert, "key=" + pki.key, "tls_port=0", "level=verb"})) << s.log_text();
  // Every line of the key file but its armour lines.
  std::vector<std::string> key_lines;
  {
    std::string k = e2e::slurp(pki.key), line;
    for (char ch : k) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      if (line.find("-----") == std::string::npos && line.size() >= 16) key_lines.push_back(line);
      line.clear();
    }
  }
  ASSERT_GT(key_lines.size(), 10u);
  const std::string ca = "ssl_ca_file=" + pki.ca;
  const std::string rows[] = {
      "if='" + s.tls_url("/f.bin", "127.0.0.1", ca, "carol:PASSW0RD") + "' of=" + d.file("o1"),
      "if='" + s.tls_url("/f.bin", "localhost", ca + "&pack=none", "carol:PASSW0RD") + "' of=" + d.file("o2"),
      "if=" + d.file("in") + " of='" + s.tls_url("/up.bin", "127.0.0.1", ca, "carol:PASSW0RD") + "'",
      // Refused: an untrusted chain, no CA for the private one, a wrong password, a missing file.
      "if='" + s.tls_url("/f.bin", "127.0.0.1", "ssl_ca_file=" + pki.other_ca, "carol:PASSW0RD") + "' of=" + d.file("o3"),
      "if='" + s.tls_url("/f.bin", "127.0.0.1", "", "carol:PASSW0RD") + "' of=" + d.file("o4"),
      "if='" + s.tls_url("/f.bin", "127.0.0.1", ca, "carol:PASSW0RDX") + "' of=" + d.file("o5"),
      "if='" + s.tls_url("/nope.bin", "127.0.0.1", ca, "carol:PASSW0RD") + "' of=" + d.file("o6"),
      // The key file named where a CA file belongs.
      "if='" + s.tls_url("/f.bin", "127.0.0.1", "ssl_ca_file=" + pki.key, "carol:PASSW0RD") + "' of=" + d.file("o7"),
  };
  int worked = 0;
  for (const std::string& words : rows) {
    for (const char* env : {"", "ZQ_SH_DBG=1 "}) {
      SCOPED_TRACE(env + words);
      e2e::run_result r = e2e::run_sh(d.path, std::string("env -u http_proxy ") + env + "'" + ZQDD_BIN + "' " + words +
                                                  " level=verb");
      worked += r.status == 0;
      for (const std::string* txt : {&r.err, &r.out}) {
        EXPECT_FALSE(e2e::has(*txt, "PASSW0RD")) << *txt;
        EXPECT_FALSE(e2e::has(*txt, "PRIVATE KEY")) << *txt;
        for (const std::string& l : key_lines) EXPECT_FALSE(e2e::has(*txt, l)) << *txt;
      }
    }
  }
  EXPECT_EQ(worked, 6) << "the three good rows, twice";
  s.stop();
  const std::string log = s.log_text();
  EXPECT_TRUE(e2e::has(log, "login refused")) << log;
  EXPECT_FALSE(e2e::has(log, "PASSW0RD")) << log;
  EXPECT_FALSE(e2e::has(log, "PRIVATE KEY")) << log;
  for (const std::string& l : key_lines) EXPECT_FALSE(e2e::has(log, l)) << log;
}

}  // namespace
