// URL sources against real servers started here on 127.0.0.1: nginx (http, https with a test CA,
// a location without ranges, a chunked one without a length, a slow one), Python's http.server
// (whole file to every request), pyftpdlib (ftp) and sshd (scp, sftp).
// Copies and pieces are checked against the source bytes; refusals leave an existing output
// as it was.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "e2e_util.h"
#include "pki_util.h"
#include "server_util.h"

namespace {

using e2e::has;
using e2e::run_result;
using e2e::slurp;
using e2e::spit;

const std::string kZqdd = ZQDD_BIN;
const char* kPy = "/usr/bin/python3";

bool tool_exists(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

// A source of awkward size: mixed random and text.
std::string source_bytes(size_t n) {
  std::string s = e2e::seeded(n, 4242);
  for (size_t i = 0; i < n; i += 5000) s.replace(i, std::min<size_t>(100, n - i), std::string(std::min<size_t>(100, n - i), 'T'));
  return s;
}

struct url_env {
  e2e::tmp_dir tmp;
  std::string www;
  std::string data;
  explicit url_env(size_t n = 3 * 1024 * 1024 + 777) {
    www = tmp.file("www");
    mkdir(www.c_str(), 0755);
    data = source_bytes(n);
    spit(www + "/f.bin", data);
  }
  run_result zqdd(const std::string& words) {
    return e2e::run_sh(tmp.path, "env -u http_proxy -u https_proxy -u no_proxy '" + kZqdd + "' " + words);
  }
};

// nginx with an http server and https servers for each certificate of the test PKI.
struct nginx_fixture {
  e2e::server srv;
  int http = 0, https = 0, https_other = 0, https_expired = 0, https_self = 0;
  std::string dir, access;
  bool start(const std::string& d, const std::string& www, const e2e::pki& k) {
    dir = d;
    mkdir(d.c_str(), 0755);
    http = e2e::free_port();
    https = e2e::free_port();
    https_other = e2e::free_port();
    https_expired = e2e::free_port();
    https_self = e2e::free_port();
    access = d + "/access.log";
    auto ssl_server = [&](int port, const std::string& cert, const std::string& key) {
      return "server { listen 127.0.0.1:" + std::to_string(port) + " ssl; ssl_certificate " + cert +
             "; ssl_certificate_key " + key + "; root " + www + "; }\n";
    };
    std::string conf =
        "master_process off; daemon off; worker_processes 1;\n"
        "pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  log_format t '$request_uri $status $body_bytes_sent';\n"
        "  access_log " + access + " t;\n"
        "  client_body_temp_path " + d + "/cb; proxy_temp_path " + d + "/px; fastcgi_temp_path " + d +
        "/fc; uwsgi_temp_path " + d + "/uw; scgi_temp_path " + d + "/sc;\n"
        "  types { application/octet-stream bin; }\n"
        "  server { listen 127.0.0.1:" + std::to_string(http) + "; root " + www + ";\n"
        "    location /norange/ { alias " + www + "/; max_ranges 0; }\n"
        "    location /chunked/ { alias " + www + "/; sub_filter 'zz' 'yy'; sub_filter_once off;"
        " sub_filter_types *; }\n"
        "    location /slow/ { alias " + www + "/; limit_rate 400k; }\n"
        "  }\n" +
        ssl_server(https, k.cert, k.key) + ssl_server(https_other, k.other_cert, k.other_key) +
        ssl_server(https_expired, k.expired_cert, k.expired_key) +
        ssl_server(https_self, k.self_cert, k.self_key) + "}\n";
    spit(d + "/nginx.conf", conf);
    if (!srv.start({"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "user root;"}, d + "/out.log")) return false;
    return e2e::wait_port(http) && e2e::wait_port(https);
  }
  // Sum of the body bytes nginx sent for requests whose path contains `part`.
  int64_t bytes_sent(const std::string& part) const {
    std::ifstream f(access);
    std::string uri, status;
    int64_t n, sum = 0;
    while (f >> uri >> status >> n)
      if (has(uri, part)) sum += n;
    return sum;
  }
};

class UrlSource : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tool_exists("/usr/sbin/nginx") || !tool_exists("/usr/bin/openssl")) return;
    env_ = new url_env();
    mkdir(env_->tmp.file("pki").c_str(), 0700);
    pki_ = new e2e::pki(env_->tmp.file("pki"));
    nginx_ = new nginx_fixture();
    if (!pki_->ok || !nginx_->start(env_->tmp.file("nginx"), env_->www, *pki_)) {
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete pki_;
    delete env_;
    nginx_ = nullptr;
    pki_ = nullptr;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_) GTEST_SKIP() << "nginx did not start";
  }
  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_->http) + path;
  }
  static url_env* env_;
  static e2e::pki* pki_;
  static nginx_fixture* nginx_;
};

url_env* UrlSource::env_ = nullptr;
e2e::pki* UrlSource::pki_ = nullptr;
nginx_fixture* UrlSource::nginx_ = nullptr;

TEST_F(UrlSource, HttpCopiesAndPiecesEqualTheSource) {
  const std::string& d = env_->data;
  std::string out = env_->tmp.file("http.out");
  run_result r = env_->zqdd("if='" + http("/f.bin") + "' of='" + out + "' bs=1M");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(out), d);
  // Pieces at seeded offsets, and one at the end: fsize - 10 answers 10 bytes.
  std::mt19937 g(7);
  std::vector<std::pair<int64_t, int64_t>> pieces;
  for (int i = 0; i < 4; i++) pieces.push_back({(int64_t)(g() % d.size()), 1 + (int64_t)(g() % 300000)});
  pieces.push_back({(int64_t)d.size() - 10, 4096});
  for (auto [off, n] : pieces) {
    std::string o = env_->tmp.file("piece");
    run_result p = env_->zqdd("if='" + http("/f.bin") + "' of='" + o + "' bs=" + std::to_string(n) +
                              " skip=" + std::to_string(off) + " count=1 iflag=skip_bytes");
    ASSERT_EQ(p.status, 0) << off << " " << p.err;
    EXPECT_EQ(slurp(o), d.substr((size_t)off, (size_t)n)) << off;
  }
}

TEST_F(UrlSource, ServersThatIgnoreRangesAreReadFromTheStart) {
  const std::string& d = env_->data;
  int64_t before = nginx_->bytes_sent("/norange/");
  std::string out = env_->tmp.file("nr.out");
  run_result r = env_->zqdd("if='" + http("/norange/f.bin") + "' of='" + out + "' bs=256k");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(out), d);
  // One transfer served every read: the file crossed about once.
  EXPECT_LT(nginx_->bytes_sent("/norange/") - before, (int64_t)d.size() * 3 / 2);
  // A piece inside the file: the bytes before it are dropped, never taken for it.
  run_result p = env_->zqdd("if='" + http("/norange/f.bin") + "' of='" + out + "' bs=1000 skip=2000001 count=3 iflag=skip_bytes");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(slurp(out), d.substr(2000001, 3000));
  // Python's http.server answers every request with the whole file.
  int port = e2e::free_port();
  e2e::server py;
  ASSERT_TRUE(py.start({kPy, "-m", "http.server", "-b", "127.0.0.1", std::to_string(port), "-d", env_->www},
                       env_->tmp.file("py.log")));
  ASSERT_TRUE(e2e::wait_port(port));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f.bin";
  p = env_->zqdd("if='" + url + "' of='" + out + "' bs=64k skip=1234567 count=2 iflag=skip_bytes");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(slurp(out), d.substr(1234567, 2 * 65536));
  p = env_->zqdd("if='" + url + "' of='" + out + "' bs=1M");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(slurp(out), d);
}

TEST_F(UrlSource, RefusalsLeaveTheOutputUntouched) {
  std::string out = env_->tmp.file("keep.out");
  std::string https = "https://127.0.0.1:";
  struct row {
    std::string url;
    std::string words;
    std::string text;
  } rows[] = {
      {http("/chunked/f.bin"), "", "Unknown file size or zero-length file"},
      {http("/nosuch.bin"), "", "404"},
      {https + std::to_string(nginx_->https) + "/f.bin", "", "certificate"},  // no CA given
      {https + std::to_string(nginx_->https_other) + "/f.bin?ssl_ca_file=" + pki_->ca, "", "127.0.0.1"},
      {https + std::to_string(nginx_->https_expired) + "/f.bin?ssl_ca_file=" + pki_->ca, "", "expired"},
      {https + std::to_string(nginx_->https) + "/f.bin?ssl_ca_file=" + pki_->other_ca, "", "certificate"},
      {https + std::to_string(nginx_->https_self) + "/f.bin?ssl_ca_file=" + pki_->ca, "", "certificate"},
      {http("/f bin"), "", "blank or control"},
  };
  for (const row& r : rows) {
    spit(out, "existing");
    run_result res = env_->zqdd("if='" + r.url + "' of='" + out + "' " + r.words);
    EXPECT_NE(res.status, 0) << r.url;
    EXPECT_TRUE(has(res.err, r.text) || has(res.out, r.text)) << r.url << "\n" << res.err;
    EXPECT_EQ(slurp(out), "existing") << r.url;
  }
  // Opening for writing.
  run_result w = env_->zqdd("if='" + out + "' of='" + http("/up.bin") + "'");
  EXPECT_NE(w.status, 0);
  EXPECT_TRUE(has(w.err, "Only read-only operations are supported")) << w.err;
}

TEST_F(UrlSource, HttpsVerifiesAgainstTheGivenTrust) {
  std::string out = env_->tmp.file("tls.out");
  // By address and by name; a self-signed certificate named as its own trust anchor.
  for (std::string url : {"https://127.0.0.1:" + std::to_string(nginx_->https) + "/f.bin?ssl_ca_file=" + pki_->ca,
                          "https://localhost:" + std::to_string(nginx_->https) + "/f.bin?ssl_ca_file=" + pki_->ca,
                          "https://127.0.0.1:" + std::to_string(nginx_->https_self) + "/f.bin?ssl_ca_file=" + pki_->self_cert}) {
    run_result r = env_->zqdd("if='" + url + "' of='" + out + "' bs=1M");
    ASSERT_EQ(r.status, 0) << url << "\n" << r.err;
    EXPECT_EQ(slurp(out), env_->data) << url;
  }
}

TEST_F(UrlSource, QueriesReachTheServerWithoutTheToolsParameters) {
  std::string out = env_->tmp.file("q.out");
  run_result r = env_->zqdd("if='" + http("/f.bin?v=1&read_timeout=9&password=hunter2&cookie=c1&x=%3F") +
                            "' of='" + out + "' bs=1M count=1");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string log = slurp(nginx_->access);
  EXPECT_TRUE(has(log, "/f.bin?v=1&x=%3F")) << log;
  EXPECT_FALSE(has(log, "hunter2"));
  EXPECT_FALSE(has(log, "read_timeout"));
  EXPECT_FALSE(has(log, "c1"));
}

TEST_F(UrlSource, OddPathsAreSentAsWritten) {
  struct row { std::string file, url_path; } rows[] = {
      {"a b.bin", "/a%20b.bin"},  {"a#b.bin", "/a%23b.bin"}, {"a?b.bin", "/a%3Fb.bin"},
      {"a@b.bin", "/a@b.bin"},    {"d\xc3\xa9j\xc3\xa0.bin", "/d\xc3\xa9j\xc3\xa0.bin"},
  };
  for (const row& r : rows) {
    std::string content = "content of " + r.file;
    spit(env_->www + "/" + r.file, content);
    std::string out = env_->tmp.file("odd.out");
    run_result res = env_->zqdd("if='" + http(r.url_path) + "' of='" + out + "'");
    EXPECT_EQ(res.status, 0) << r.url_path << "\n" << res.err;
    EXPECT_EQ(slurp(out), content) << r.url_path;
  }
}

TEST_F(UrlSource, DroppedServerFailsAndRetryOpenCompletes) {
  // A slow location; the server stops mid-copy. With one reopen allowed the copy fails and every
  // byte written is a source byte at its offset; with reopens and the server back, it completes.
  auto restart = [&] {
    return nginx_->srv.start({"/usr/sbin/nginx", "-p", nginx_->dir, "-c", nginx_->dir + "/nginx.conf", "-g", "user root;"},
                             nginx_->dir + "/out.log") &&
           e2e::wait_port(nginx_->http);
  };
  for (bool come_back : {false, true}) {
    std::string out = env_->tmp.file("drop.out"), st = env_->tmp.file("drop.status");
    unlink(st.c_str());
    std::string words = come_back ? "retry_open=30 retry_delay_seconds=1" : "retry_open=1 retry_delay_seconds=1";
    std::string cmd = "( env -u http_proxy '" + kZqdd + "' if='" + http("/slow/f.bin") + "?read_timeout=2' of='" + out +
                      "' bs=64k " + words + " >" + env_->tmp.file("drop.log") + " 2>&1; echo $? > " + st + " ) & echo $!";
    run_result bg = e2e::run_sh(env_->tmp.path, cmd);
    ASSERT_GT(atoi(bg.out.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    nginx_->srv.stop();
    if (come_back) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      ASSERT_TRUE(restart());
    }
    for (int i = 0; i < 600 && slurp(st).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(slurp(st).empty()) << "zqdd did not end";
    std::string got = slurp(out);
    if (come_back) {
      EXPECT_EQ(atoi(slurp(st).c_str()), 0) << slurp(env_->tmp.file("drop.log"));
      EXPECT_EQ(got, env_->data);
    } else {
      EXPECT_NE(atoi(slurp(st).c_str()), 0) << slurp(env_->tmp.file("drop.log"));
      EXPECT_LT(got.size(), env_->data.size());
      EXPECT_EQ(got, env_->data.substr(0, got.size()));
      ASSERT_TRUE(restart());
    }
  }
}

TEST_F(UrlSource, DebugOutputShowsNoSecret) {
  std::string out = env_->tmp.file("dbg.out");
  run_result r = env_->zqdd("if='http://alice:Pa55word@127.0.0.1:" + std::to_string(nginx_->http) +
                            "/f.bin?debug=1&cookie=sessionsecret' of='" + out + "' bs=1M count=1 level=verb");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string all = r.out + r.err;
  EXPECT_TRUE(has(all, "curl >")) << "no debug output";
  for (std::string s : {"Pa55word", "sessionsecret", "YWxpY2U6UGE1NXdvcmQ="}) EXPECT_FALSE(has(all, s)) << s << "\n" << all;
}

// ---- ftp, ftps, scp, sftp ----

TEST(UrlSourceFtp, PyftpdlibCopiesAndRefusesAWrongPassword) {
  if (!tool_exists(kPy) || e2e::run_sh("/tmp", std::string(kPy) + " -c 'import pyftpdlib'").status != 0)
    GTEST_SKIP() << "pyftpdlib missing";
  url_env env(1000003);
  int port = e2e::free_port();
  e2e::server ftp;
  ASSERT_TRUE(ftp.start({kPy, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "us@r", "-P",
                         "p@ss", "-d", env.www},
                        env.tmp.file("ftp.log")));
  ASSERT_TRUE(e2e::wait_port(port));
  std::string base = "ftp://us%40r:p%40ss@127.0.0.1:" + std::to_string(port);
  std::string out = env.tmp.file("ftp.out");
  run_result r = env.zqdd("if='" + base + "/f.bin' of='" + out + "' bs=64k");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(out), env.data);
  r = env.zqdd("if='" + base + "/f.bin' of='" + out + "' bs=1000 skip=777777 count=5 iflag=skip_bytes");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(out), env.data.substr(777777, 5000));
  spit(out, "existing");
  r = env.zqdd("if='ftp://127.0.0.1:" + std::to_string(port) + "/f.bin?username=us@r&password=wrong' of='" + out + "'");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "Login") || has(r.err, "login") || has(r.err, "530")) << r.err;
  EXPECT_EQ(slurp(out), "existing");
  EXPECT_FALSE(has(r.err + r.out, "wrong"));
}

struct sshd_fixture {
  e2e::server srv;
  int port = 0;
  std::string dir, user_key, known_hosts, other_known;
  bool start(const std::string& d) {
    dir = d;
    mkdir(d.c_str(), 0700);
    passwd* pw = getpwuid(geteuid());
    if (!pw) return false;
    port = e2e::free_port();
    user_key = d + "/id_ecdsa";
    std::string cmd = "set -e; cd '" + d + "'; ssh-keygen -q -t ecdsa -m PEM -N '' -f host_key; "
                      "ssh-keygen -q -t ecdsa -m PEM -N '' -f other_host; "
                      "ssh-keygen -q -t ecdsa -m PEM -N '' -f id_ecdsa; cp id_ecdsa.pub authorized_keys; "
                      "chmod 600 authorized_keys; "
                      "printf '[127.0.0.1]:" + std::to_string(port) + " %s\\n' \"$(cut -d' ' -f1,2 host_key.pub)\" > known_hosts; "
                      "printf '[127.0.0.1]:" + std::to_string(port) + " %s\\n' \"$(cut -d' ' -f1,2 other_host.pub)\" > other_known";
    if (e2e::run_sh(d, cmd).status != 0) return false;
    known_hosts = d + "/known_hosts";
    other_known = d + "/other_known";
    spit(d + "/sshd_config", "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + d +
                                 "/host_key\nAuthorizedKeysFile " + d + "/authorized_keys\nUsePAM no\n"
                                 "PasswordAuthentication no\nStrictModes no\nPidFile " + d + "/sshd.pid\n"
                                 "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n");
    mkdir("/run/sshd", 0755);
    if (!srv.start({"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"}, d + "/sshd.log")) return false;
    return e2e::wait_port(port, 5000);
  }
};

TEST(UrlSourceSsh, ScpAndSftpCheckTheHostKey) {
  if (!tool_exists("/usr/sbin/sshd") || !tool_exists("/usr/bin/ssh-keygen")) GTEST_SKIP() << "openssh missing";
  url_env env(2 * 1024 * 1024 + 333);
  chmod(env.tmp.path.c_str(), 0755);
  sshd_fixture s;
  if (!s.start(env.tmp.file("ssh"))) GTEST_SKIP() << "sshd did not start: " << slurp(env.tmp.file("ssh/sshd.log"));
  std::string user = getpwuid(geteuid())->pw_name;
  std::string out = env.tmp.file("ssh.out");
  for (std::string scheme : {"sftp", "scp"}) {
    std::string url = scheme + "://" + user + "@127.0.0.1:" + std::to_string(s.port) + env.www + "/f.bin";
    std::string auth = "known_hosts=" + s.known_hosts + "&ssh_key=" + s.user_key;
    run_result r = env.zqdd("if='" + url + "?" + auth + "' of='" + out + "' bs=1M");
    ASSERT_EQ(r.status, 0) << scheme << "\n" << r.err << slurp(s.dir + "/sshd.log");
    EXPECT_EQ(slurp(out), env.data) << scheme;
    r = env.zqdd("if='" + url + "?" + auth + "' of='" + out + "' bs=4096 skip=1000001 count=3 iflag=skip_bytes");
    ASSERT_EQ(r.status, 0) << scheme << "\n" << r.err;
    EXPECT_EQ(slurp(out), env.data.substr(1000001, 3 * 4096)) << scheme;
    // An empty known-hosts file and a changed host key are refused.
    spit(env.tmp.file("empty_known"), "");
    for (std::string kh : {env.tmp.file("empty_known"), s.other_known}) {
      spit(out, "existing");
      r = env.zqdd("if='" + url + "?known_hosts=" + kh + "&ssh_key=" + s.user_key + "' of='" + out + "'");
      EXPECT_NE(r.status, 0) << scheme << " " << kh;
      EXPECT_EQ(slurp(out), "existing");
    }
  }
}

// ---- through proxies ----

TEST_F(UrlSource, HttpThroughTinyproxyAndDante) {
  std::string out = env_->tmp.file("px.out");
  if (tool_exists("/usr/bin/tinyproxy")) {
    int port = e2e::free_port();
    std::string conf = env_->tmp.file("tiny.conf");
    spit(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Info\n");
    e2e::server tp;
    ASSERT_TRUE(tp.start({"/usr/bin/tinyproxy", "-d", "-c", conf}, env_->tmp.file("tiny.log")));
    ASSERT_TRUE(e2e::wait_port(port));
    run_result r = env_->zqdd("if='" + http("/f.bin") + "?proxy_url=http://127.0.0.1:" + std::to_string(port) +
                              "' of='" + out + "' bs=1M");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out), env_->data);
    EXPECT_TRUE(has(slurp(env_->tmp.file("tiny.log")), "f.bin")) << slurp(env_->tmp.file("tiny.log"));
  }
  if (tool_exists("/usr/sbin/danted")) {
    int port = e2e::free_port();
    std::string conf = env_->tmp.file("danted.conf");
    spit(conf, "logoutput: " + env_->tmp.file("dante.log") + "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                   "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                   "user.unprivileged: root\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                   "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
    e2e::server dt;
    ASSERT_TRUE(dt.start({"/usr/sbin/danted", "-f", conf, "-N", "1"}, env_->tmp.file("dante.out")));
    ASSERT_TRUE(e2e::wait_port(port)) << slurp(env_->tmp.file("dante.out"));
    // The Base64 form of the proxy_url parameter.
    std::string b64 = e2e::run_sh(env_->tmp.path, "printf 'socks5://127.0.0.1:" + std::to_string(port) + "' | base64 -w0").out;
    run_result r = env_->zqdd("if='" + http("/f.bin") + "?proxy_url=" + b64 + "' of='" + out + "' bs=1M");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out), env_->data);
    EXPECT_TRUE(has(slurp(env_->tmp.file("dante.log")), "connect")) << slurp(env_->tmp.file("dante.log"));
  }
}

}  // namespace

namespace {

// A server that sends at most 300000 bytes of what it announces, then closes: reads continue
// from the offset reached, and no read is short inside the file.
TEST(UrlSourceScripted, CutTransfersAreContinuedNeverShort) {
  url_env env(1000000);
  int port = e2e::free_port();
  std::string script = env.tmp.file("half.py");
  spit(script,
       "import http.server, re, sys\n"
       "data = open(sys.argv[2], 'rb').read()\n"
       "class H(http.server.BaseHTTPRequestHandler):\n"
       "    protocol_version = 'HTTP/1.0'\n"
       "    def log_message(self, *a): pass\n"
       "    def do_HEAD(self):\n"
       "        self.send_response(200); self.send_header('Content-Length', str(len(data))); self.end_headers()\n"
       "    def do_GET(self):\n"
       "        m = re.match(r'bytes=(\\d+)-', self.headers.get('Range', 'bytes=0-'))\n"
       "        a = int(m.group(1))\n"
       "        self.send_response(206 if a else 200)\n"
       "        self.send_header('Content-Range', 'bytes %d-%d/%d' % (a, len(data) - 1, len(data)))\n"
       "        self.send_header('Content-Length', str(len(data) - a)); self.end_headers()\n"
       "        half = min(300000, len(data) - a)\n"
       "        self.wfile.write(data[a:a + half]); self.wfile.flush()\n"
       "        self.close_connection = True\n"
       "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
  e2e::server srv;
  ASSERT_TRUE(srv.start({kPy, script, std::to_string(port), env.www + "/f.bin"}, env.tmp.file("half.log")));
  ASSERT_TRUE(e2e::wait_port(port));
  std::string out = env.tmp.file("half.out");
  run_result r = env.zqdd("if='http://127.0.0.1:" + std::to_string(port) + "/f.bin' of='" + out + "' bs=64k");
  ASSERT_EQ(r.status, 0) << r.err << slurp(env.tmp.file("half.log"));
  EXPECT_EQ(slurp(out), env.data);
  // One read larger than two such transfers: the continuation still ends short, so the read
  // fails clearly instead of answering a short count.
  r = env.zqdd("if='http://127.0.0.1:" + std::to_string(port) + "/f.bin' of='" + out +
               "' bs=1000000 retry_open=1 retry_delay_seconds=1");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "read ended at")) << r.err;
}

}  // namespace
