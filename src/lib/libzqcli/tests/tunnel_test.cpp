// Proxy hand-shakes against scripted replies: each kind's request bytes, every refusal text,
// short, malformed and early-closed replies, and the bounds on what is sent and read.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "libpal/string/base64.h"
#include "libzqcli/zqcli.h"
#include "liblog/log2_capture.h"

namespace {

// Exact reads on a socket with a 2 s bound, as the network layer's reads are bounded.
int fd_read(void* ctx, void* buf, uint32_t len) {
  int fd = *static_cast<int*>(ctx);
  uint32_t got = 0;
  while (got < len) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = read(fd, static_cast<char*>(buf) + got, len - got);
    if (n <= 0) break;
    got += (uint32_t)n;
  }
  return (int)got;
}

int fd_write(void* ctx, const void* buf, uint32_t len) {
  int fd = *static_cast<int*>(ctx);
  return send(fd, buf, len, MSG_NOSIGNAL) == (ssize_t)len ? (int)len : -1;
}

struct run_result {
  int rc;
  std::string err;
  std::string sent;  // what the proxy received
};

// Runs one hand-shake with the reply bytes queued (and the proxy's end closed after them when
// close_after is set).
run_result run(const proxy_opts& p, const char* host, uint16_t port, const std::string& reply,
               bool close_after = true) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(write(sv[1], reply.data(), reply.size()), (ssize_t)reply.size());
  if (close_after) shutdown(sv[1], SHUT_WR);
  proxy_io io{&sv[0], fd_read, fd_write};
  errp e;
  errp_clear(&e);
  run_result r;
  r.rc = proxy_handshake(&p, host, port, &io, &e);
  r.err = errp_text(&e);
  close(sv[0]);
  char buf[4096];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0) r.sent.append(buf, (size_t)n);
  close(sv[1]);
  return r;
}

proxy_opts opts(int kind, const char* user = "", const char* pwd = "") {
  proxy_opts p;
  memset(&p, 0, sizeof p);
  p.kind = kind;
  strcpy(p.host, "proxy");
  p.port = 1;
  strcpy(p.user, user);
  strcpy(p.pwd, pwd);
  p.pwd_len = (uint32_t)strlen(pwd);
  return p;
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += (char)b;
  return s;
}

TEST(ProxyTunnel, HttpConnect) {
  struct row { const char* reply; int rc; const char* err; } rows[] = {
      {"HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\n", 0, ""},
      {"HTTP/1.0 200 OK\n\n", 0, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", -1, "proxy user or pwd error"},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", -1, "proxy user or pwd error"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", -1, "proxy read return error"},
      {"SSH-2.0-OpenSSH_9.2\r\n", -1, "proxy read return error"},
      {"HTTP/1.1 2", -1, "proxy recv len error"},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", -1, "proxy read return error"},  // closed in the headers
      {"", -1, "proxy recv len error"},
  };
  for (const row& r : rows) {
    run_result res = run(opts(PROXY_KIND_HTTP), "target.example", 6688, r.reply);
    EXPECT_EQ(res.rc, r.rc) << r.reply;
    EXPECT_NE(res.err.find(r.err), std::string::npos) << r.reply << ": " << res.err;
    EXPECT_EQ(res.sent, "CONNECT target.example:6688 HTTP/1.1\r\nHost: target.example:6688\r\n\r\n");
  }
  // Authorisation, an IPv6 target, and the logged request without the token.
  log2_capture cap;
  run_result res = run(opts(PROXY_KIND_HTTP, "alice", "s3cr:et"), "::1", 80, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(res.rc, 0) << res.err;
  std::string token = str_base64_encode("alice:s3cr:et", 13);
  EXPECT_EQ(res.sent, "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\nProxy-Authorization: Basic " + token +
                          "\r\n\r\n");
  EXPECT_EQ(cap.text().find(token), std::string::npos);
  EXPECT_EQ(cap.text().find("s3cr"), std::string::npos);
}

TEST(ProxyTunnel, HttpHeaderBlockIsBounded) {
  // A proxy that never ends its header block: refused after 64 KiB, not read for ever.
  std::string reply = "HTTP/1.1 200 OK\r\n" + std::string(70 * 1024, 'x');
  run_result res = run(opts(PROXY_KIND_HTTP), "t", 1, reply);
  EXPECT_EQ(res.rc, -1);
  EXPECT_NE(res.err.find("proxy read return error"), std::string::npos) << res.err;
}

TEST(ProxyTunnel, Socks4And4a) {
  run_result res = run(opts(PROXY_KIND_SOCKS4, "bob"), "127.0.0.1", 0x1234, bytes({0, 90, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(res.rc, 0) << res.err;
  EXPECT_EQ(res.sent, bytes({4, 1, 0x12, 0x34, 127, 0, 0, 1, 'b', 'o', 'b', 0}));
  // A target resolving to 255.255.255.255 goes in the 4a form with its name.
  res = run(opts(PROXY_KIND_SOCKS4), "255.255.255.255", 80, bytes({0, 90, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(res.rc, 0) << res.err;
  EXPECT_EQ(res.sent, bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "255.255.255.255" + std::string(1, '\0'));
  struct row { std::string reply; const char* host; const char* err; } rows[] = {
      {bytes({0, 91, 0, 0, 0, 0, 0, 0}), "127.0.0.1", "proxy read return error"},
      {bytes({4, 90, 0, 0, 0, 0, 0, 0}), "127.0.0.1", "proxy read return error"},
      {bytes({0, 90, 0}), "127.0.0.1", "proxy read return error"},
      {"", "::1", "SOCK4 does not support IPv6"},
      {"", "no-such-host.invalid", "addrinfo_addr no-such-host.invalid error"},
  };
  for (const row& r : rows) {
    res = run(opts(PROXY_KIND_SOCKS4), r.host, 80, r.reply);
    EXPECT_EQ(res.rc, -1) << r.host;
    EXPECT_NE(res.err.find(r.err), std::string::npos) << r.host << ": " << res.err;
  }
}

TEST(ProxyTunnel, Socks5) {
  const std::string ok4 = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  // No authentication, a host name target.
  run_result res = run(opts(PROXY_KIND_SOCKS5), "files.lab", 443, bytes({5, 0}) + ok4);
  EXPECT_EQ(res.rc, 0) << res.err;
  EXPECT_EQ(res.sent, bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "files.lab" + bytes({1, 0xBB}));
  // User and password; IPv4 and IPv6 targets; domain and IPv6 bound addresses in the reply.
  res = run(opts(PROXY_KIND_SOCKS5, "u", "pw"), "10.0.0.2", 80,
            bytes({5, 2, 1, 0, 5, 0, 0, 3, 4}) + "abcd" + bytes({0, 1}));
  EXPECT_EQ(res.rc, 0) << res.err;
  EXPECT_EQ(res.sent, bytes({5, 2, 0, 2, 1, 1, 'u', 2, 'p', 'w', 5, 1, 0, 1, 10, 0, 0, 2, 0, 80}));
  res = run(opts(PROXY_KIND_SOCKS5), "::1", 80, bytes({5, 0, 5, 0, 0, 4}) + std::string(18, '\0'));
  EXPECT_EQ(res.rc, 0) << res.err;
  EXPECT_EQ(res.sent.substr(3, 4), bytes({5, 1, 0, 4}));
  struct row { proxy_opts p; std::string reply; const char* err; } rows[] = {
      {opts(PROXY_KIND_SOCKS5), bytes({5, 2}), "Proxy read return error"},  // auth asked, no user
      {opts(PROXY_KIND_SOCKS5), bytes({5, 0xFF}), "Proxy read return error"},
      {opts(PROXY_KIND_SOCKS5), bytes({4, 0}), "Proxy read return error"},
      {opts(PROXY_KIND_SOCKS5, "u", "p"), bytes({5, 1}), "Proxy read return error"},  // not offered
      {opts(PROXY_KIND_SOCKS5), bytes({5}), "Proxy read return error"},
      {opts(PROXY_KIND_SOCKS5, "u", "p"), bytes({5, 2, 1, 1}), "Proxy password or user name error"},
      {opts(PROXY_KIND_SOCKS5), bytes({5, 0, 5, 1, 0, 1}), "General SOCKS server failure!"},
      {opts(PROXY_KIND_SOCKS5), bytes({5, 0, 5, 2, 0, 1}), "Connection not allowed by ruleset!"},
      {opts(PROXY_KIND_SOCKS5), bytes({5, 0, 5, 3, 0, 1}), "Network unreachable!"},
      {opts(PROXY_KIND_SOCKS5), bytes({5, 0, 5, 4, 0, 1}), "Host unreachable!"},
      {opts(PROXY_KIND_SOCKS5), bytes({5, 0, 5, 5, 0, 1}), "Connection refused!"},
      {opts(PROXY_KIND_SOCKS5), bytes({5, 0, 5, 6, 0, 1}), "TTL (packet time to live) expired!"},
      {opts(PROXY_KIND_SOCKS5), bytes({5, 0, 5, 7, 0, 1}), "SOCKS Command not supported!"},
      {opts(PROXY_KIND_SOCKS5), bytes({5, 0, 5, 8, 0, 1}), "Address type not supported!"},
      {opts(PROXY_KIND_SOCKS5), bytes({5, 0, 5, 9, 0, 1}), "proxy unkown error: 9"},
      {opts(PROXY_KIND_SOCKS5), bytes({5, 0, 5, 0, 0, 7}), "Proxy read return error"},  // address type
      {opts(PROXY_KIND_SOCKS5), bytes({5, 0, 5, 0, 0, 1, 1, 2}), "Proxy read return error"},  // short
      {opts(PROXY_KIND_SOCKS5), bytes({5, 0, 5, 0}), "Proxy read return error"},
  };
  for (const row& r : rows) {
    res = run(r.p, "t", 1, r.reply);
    EXPECT_EQ(res.rc, -1);
    EXPECT_NE(res.err.find(r.err), std::string::npos) << r.err << " got: " << res.err;
  }
}

TEST(ProxyTunnel, Socks5LengthsOver255AreRefusedBeforeSending) {
  std::string long_name(256, 'h');
  proxy_opts p = opts(PROXY_KIND_SOCKS5, std::string(256, 'u').c_str(), "p");
  for (auto [po, host] : {std::pair{p, "t"}, std::pair{opts(PROXY_KIND_SOCKS5), long_name.c_str()}}) {
    run_result res = run(po, host, 1, bytes({5, 0}));
    EXPECT_EQ(res.rc, -1);
    EXPECT_TRUE(res.sent.empty());
    EXPECT_NE(res.err.find("255"), std::string::npos) << res.err;
  }
}

TEST(ProxyTunnel, UnknownKind) {
  run_result res = run(opts(7), "t", 1, "");
  EXPECT_EQ(res.rc, -1);
  EXPECT_NE(res.err.find("Unsupported proxy type=7"), std::string::npos);
}

TEST(Base64, RoundTripsAndRefusesOtherText) {
  struct row { std::string in, out; } rows[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(str_base64_encode(r.in.data(), r.in.size()), r.out);
    std::string back;
    EXPECT_TRUE(str_base64_decode(r.out.c_str(), &back));
    EXPECT_EQ(back, r.in);
  }
  std::string out;
  EXPECT_TRUE(str_base64_decode("Zm9v\nYg", &out));
  EXPECT_EQ(out, "foob");
  for (const char* bad : {"Zm9v!", "Z", "Zm=9", "Zm9vY"}) EXPECT_FALSE(str_base64_decode(bad, &out)) << bad;
}

}  // namespace
