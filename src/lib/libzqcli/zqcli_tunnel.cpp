// Proxy hand-shakes over an already connected socket: HTTP CONNECT, SOCKS4/4a and SOCKS5.
// Every reply is outside input: lengths are fixed or bounded, unknown codes are refusals.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/string/base64.h"
#include "libzqcli/zqcli.h"

namespace {

constexpr size_t kHeaderMax = 64 * 1024;  // an HTTP reply header block longer than this fails

// A short write counts as failure; there is no retry, so the write callback must take the whole
// buffer.
int put_all(const proxy_io* io, const void* buf, size_t len) {
  return io->write(io->ctx, buf, (uint32_t)len) == (int)len ? 0 : -1;
}

// Returns the callback's count, which callers compare with len. They ask for no more than the
// reply holds, because bytes after it already belong to the tunnelled connection.
int get_exact(const proxy_io* io, void* buf, size_t len) { return io->read(io->ctx, buf, (uint32_t)len); }

// Relies on host coming without a port: a colon then occurs only in an IPv6 address.
bool is_ipv6_text(const char* h) { return strchr(h, ':') != nullptr; }

// Sends CONNECT, requires a 2xx status and reads up to the end of the reply header, so the next
// read on the socket gets the target's first byte.
int http_init(const proxy_opts* p, const char* host, uint16_t port, const proxy_io* io, errp* e) {
  const char* fmt = is_ipv6_text(host) ? "CONNECT [%s]:%d HTTP/1.1\r\nHost: [%s]:%d\r\n"
                                       : "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n";
  char head[2400];
  snprintf(head, sizeof head, fmt, host, port, host, port);
  // Two copies are built side by side: req goes to the proxy, shown goes to the log with the
  // credentials masked.
  std::string req = head, shown = head;
  if (p->user[0]) {
    std::string cred = std::string(p->user) + ":" + std::string(p->pwd, p->pwd_len);
    std::string token = str_base64_encode(cred.data(), cred.size());
    req += "Proxy-Authorization: Basic " + token + "\r\n";
    shown += "Proxy-Authorization: ***\r\n";
    explicit_bzero(cred.data(), cred.size());
    explicit_bzero(token.data(), token.size());
  }
  req += "\r\n";
  shown += "\r\n";
  LOG_VERB(ZQCLI_LOG_TAG, "[%s]\n", shown.c_str());
  int rc = put_all(io, req.data(), req.size());
  // Wiped before rc is tested, so a failed send leaves no credentials behind either.
  explicit_bzero(req.data(), req.size());
  if (rc < 0) {
    ERRP_SET(e, -1, "proxy send error");
    return -1;
  }
  // "HTTP/1.1 200" is exactly 12 characters; the 13th byte keeps the text terminated for the log.
  char st[13] = {0};
  int n = get_exact(io, st, 12);
  if (n != 12) {
    LOG_DBG(ZQCLI_LOG_TAG, "net_read ret=%d !=12 error\n", n);
    ERRP_SET(e, -1, "proxy recv len error");
    return -1;
  }
  // Index 7, the minor version, is left open so that HTTP/1.0 replies pass too. The status digits
  // sit at 9 to 11.
  bool shape = memcmp(st, "HTTP/1.", 7) == 0 && st[8] == ' ' && st[9] >= '0' && st[9] <= '9' &&
               st[10] >= '0' && st[10] <= '9' && st[11] >= '0' && st[11] <= '9';
  // Runs after the shape test and only prepares the text for the log: bytes outside printable
  // ASCII become dots.
  for (char& c : st)
    if (c && (c < 0x20 || c > 0x7e)) c = '.';
  if (!shape || st[9] != '2') {
    LOG_DBG(ZQCLI_LOG_TAG, "net_read [%s] buf[9]=%c !=2 error\n", st, st[9]);
    // Any well-formed 4xx status gets the user or password text, 403 as well as 407.
    ERRP_SET(e, -1, shape && st[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
    return -1;
  }
  // The rest of the header block, byte by byte up to the empty line (a CR before LF is skipped).
  int lfs = 0;
  // lfs counts line feeds in a row, and any other character except CR resets it. Reading single
  // bytes avoids taking tunnelled data that follows the empty line; total starts at 12 for the
  // bytes already read.
  for (size_t total = 12; lfs < 2; total++) {
    char c;
    if (total > kHeaderMax || get_exact(io, &c, 1) != 1) {
      ERRP_SET(e, -1, "proxy read return error");
      return -1;
    }
    if (c == '\r') continue;
    lfs = c == '\n' ? lfs + 1 : 0;
  }
  LOG_DBG(ZQCLI_LOG_TAG, "proxy init ok!!\n");
  return 0;
}

// SOCKS4 carries an IPv4 address, so the name is resolved here, and only the first result of the
// lookup is used.
int sock4_init(const proxy_opts* p, const char* host, uint16_t port, const proxy_io* io, errp* e) {
  if (is_ipv6_text(host)) {
    ERRP_SET(e, -1, "SOCK4 does not support IPv6");
    return -1;
  }
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
    ERRP_SET(e, -2, "addrinfo_addr %s error", host);
    return -1;
  }
  bool v6 = res->ai_family != AF_INET;
  in_addr a{};
  // The address is copied out because freeaddrinfo releases res on the next line.
  if (!v6) a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  if (v6) {
    ERRP_SET(e, -1, "SOCK4 does not support IPv6");
    return -1;
  }
  // Version 4, command 1 (connect), then the port with its high byte first: 443 is sent as 1, 187.
  std::vector<uint8_t> req = {4, 1, (uint8_t)(port >> 8), (uint8_t)port};
  bool v4a = a.s_addr == INADDR_BROADCAST;
  const uint8_t* ip = reinterpret_cast<const uint8_t*>(&a.s_addr);
  static const uint8_t kV4a[4] = {0, 0, 0, 1};
  if (v4a) {
    LOG_VERB(ZQCLI_LOG_TAG, "use socks4a\n");
    ip = kV4a;
  }
  req.insert(req.end(), ip, ip + 4);
  // The + 1 sends the terminating zero, which the protocol needs even for an empty user. The
  // password is not sent, as SOCKS4 has no field for it.
  req.insert(req.end(), p->user, p->user + strlen(p->user) + 1);
  if (v4a) req.insert(req.end(), host, host + strlen(host) + 1);
  if (put_all(io, req.data(), req.size()) < 0) {
    ERRP_SET(e, -1, "proxy send error");
    return -1;
  }
  uint8_t rep[8];
  int n = get_exact(io, rep, 8);
  // The reply starts with 0, and 90 means granted. The other six bytes are unused but have to be
  // read off the stream.
  if (n != 8 || rep[0] != 0 || rep[1] != 90) {
    LOG_DBG(ZQCLI_LOG_TAG, "ret=%d error\n", n == 8 ? rep[1] : n);
    ERRP_SET(e, -1, "proxy read return error");
    return -1;
  }
  return 0;
}

// Returns null for 0 and for codes above 8; the caller then prints the number instead.
const char* socks5_reply_text(int rep) {
  static const char* const kText[] = {
      nullptr,
      "General SOCKS server failure!",
      "Connection not allowed by ruleset!",
      "Network unreachable!",
      "Host unreachable!",
      "Connection refused!",
      "TTL (packet time to live) expired!",
      "SOCKS Command not supported!",
      "Address type not supported!",
  };
  return rep >= 1 && rep <= 8 ? kText[rep] : nullptr;
}

// Runs up to three exchanges in fixed order: method choice, user and password if the proxy asks
// for them, then the connect request.
int sock5_init(const proxy_opts* p, const char* host, uint16_t port, const proxy_io* io, errp* e) {
  size_t ulen = strlen(p->user), hlen = strlen(host);
  // Each length travels in one byte: refuse what does not fit before anything is sent.
  if (ulen > 255 || p->pwd_len > 255 || hlen > 255) {
    ERRP_SET(e, -2, "SOCKS5 user name, password and host are at most 255 bytes each");
    return -1;
  }
  bool auth = ulen > 0;
  // Version, number of methods, methods: 5, 1, 0 without a user and 5, 2, 0, 2 with one. The 2
  // offers user and password.
  uint8_t greet[4] = {5, (uint8_t)(auth ? 2 : 1), 0, 2};
  if (put_all(io, greet, auth ? 4 : 3) < 0) {
    ERRP_SET(e, -1, "proxy send error");
    return -1;
  }
  uint8_t r[2] = {0, 0};
  int n = get_exact(io, r, 2);
  // A short read is mapped to 255, the protocol's own code for no acceptable method.
  int method = n == 2 ? r[1] : 255;
  if (method != 0 && !(auth && method == 2)) method = 255;  // a method not offered
  if (n != 2 || r[0] != 5 || method == 255) {
    LOG_DBG(ZQCLI_LOG_TAG, "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", n, r[0], r[1]);
    ERRP_SET(e, -2, "Proxy read return error");
    return -1;
  }
  // The proxy may pick method 0 even when credentials were offered; this exchange is then skipped.
  if (method == 2) {
    std::vector<uint8_t> a = {1, (uint8_t)ulen};
    a.insert(a.end(), p->user, p->user + ulen);
    a.push_back((uint8_t)p->pwd_len);
    a.insert(a.end(), p->pwd, p->pwd + p->pwd_len);
    int rc = put_all(io, a.data(), a.size());
    explicit_bzero(a.data(), a.size());
    if (rc < 0 || get_exact(io, r, 2) != 2 || r[1] != 0) {
      ERRP_SET(e, -2, "Proxy password or user name error");
      return -1;
    }
  }
  std::vector<uint8_t> req = {5, 1, 0};
  uint8_t bin[16];
  // Literal addresses travel in binary as type 1 or 4. Anything else goes as type 3 with a length
  // byte, and the proxy resolves the name.
  if (inet_pton(AF_INET, host, bin) == 1) {
    req.push_back(1);
    req.insert(req.end(), bin, bin + 4);
  } else if (inet_pton(AF_INET6, host, bin) == 1) {
    req.push_back(4);
    req.insert(req.end(), bin, bin + 16);
  } else {
    req.push_back(3);
    req.push_back((uint8_t)hlen);
    req.insert(req.end(), host, host + hlen);
  }
  req.push_back((uint8_t)(port >> 8));
  req.push_back((uint8_t)port);
  if (put_all(io, req.data(), req.size()) < 0) {
    ERRP_SET(e, -1, "proxy send error");
    return -1;
  }
  uint8_t h[4] = {0, 0, 0, 0};
  n = get_exact(io, h, 4);
  // The four bytes are version, reply code, a reserved byte and the type of the address that
  // follows.
  if (n != 4 || h[0] != 5 || h[1] != 0) {
    const char* t = n == 4 && h[0] == 5 ? socks5_reply_text(h[1]) : nullptr;
    if (t) ERRP_SET(e, -1, "%s", t);
    else if (n == 4 && h[0] == 5) ERRP_SET(e, -1, "proxy unkown error: %d", h[1]);
    else ERRP_SET(e, -1, "Proxy read return error");
    return -1;
  }
  uint8_t rest[258];
  size_t need;
  if (h[3] == 1) {
    // 4 address bytes plus 2 for the port; the IPv6 case below is 16 + 2.
    need = 6;
  } else if (h[3] == 4) {
    need = 18;
  } else if (h[3] == 3) {
    uint8_t l;
    if (get_exact(io, &l, 1) != 1) {
      ERRP_SET(e, -1, "Proxy read return error");
      return -1;
    }
    // At most 255 + 2 = 257 bytes, which fits in rest.
    need = (size_t)l + 2;
  } else {
    ERRP_SET(e, -1, "Proxy read return error");
    return -1;
  }
  // The bound address is not used, but leaving part of it unread would make it look like the
  // target's first data.
  if (get_exact(io, rest, need) != (int)need) {
    ERRP_SET(e, -1, "Proxy read return error");
    return -1;
  }
  return 0;
}

}  // namespace

// io must already be connected to the proxy. After 0 it carries the target's stream; after -1 it
// may stand in the middle of an exchange, so it cannot be used for another attempt.
int proxy_handshake(const proxy_opts* p, const char* host, uint16_t port, const proxy_io* io,
                    errp* e) {
  switch (p->kind) {
    case PROXY_KIND_HTTP:
      return http_init(p, host, port, io, e);
    case PROXY_KIND_SOCKS4:
      return sock4_init(p, host, port, io, e);
    case PROXY_KIND_SOCKS5:
      return sock5_init(p, host, port, io, e);
    default:
      ERRP_SET(e, -1, "Unsupported proxy type=%d", p->kind);
      return -1;
  }
}
