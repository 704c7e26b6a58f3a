// Driver "curl" (type BD_DRV_CURL): a remote file read over ftp, ftps, http, https, scp or sftp
// as a read-only device, through libcurl's multi interface. The size is asked for without the
// body at open; reads are served from one transfer that runs ahead of them: a read that starts
// where the previous one ended takes the next bytes of the transfer under way (paused while no
// read waits), any other offset starts a new transfer there. A server that ignores ranges (an
// HTTP 200 to a range not at 0) and scp, where no range can be asked, are read from the start,
// dropping the bytes before the offset; a transfer that ends early is continued once per read
// from the offset reached, else the read fails. The data never lands at a wrong offset.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libpal/os/os_dl.h"
#include "libpal/string/url.h"
#include "libzqcli/zqcli.h"
#include "liblog/log2.h"

namespace {

// Protocol bits.
enum : int { P_HTTP = 1, P_HTTPS = 2, P_FTP = 4, P_FTPS = 8, P_SCP = 16, P_SFTP = 32 };

constexpr int kDefConnect = 6;
constexpr int kDefRead = 15;
constexpr int kSizeAttempts = 5;
constexpr long kRecvBuffer = 512 * 1024;

// The first field of the caller's cancel record (the engine's stop request sets it).
struct cancel_word {
  volatile int32_t cancel;
};

struct curl_state {
  bd_dev* dev = nullptr;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  const cancel_word* cancel = nullptr;
  int proto = 0;
  bool secure = false;
  std::string addr;       // the address handed to libcurl: no credentials, no tool parameters
  std::string shown;      // the masked form for log lines
  int connect_timeout = kDefConnect;
  int read_timeout = kDefRead;
  std::string user, pwd, cookie, ftpport, ca_file, known_hosts, ssh_key;
  bool debug = false;
  proxy_opts proxy{};
  bool has_proxy = false;
  int64_t fsize = -1;

  // The transfer under way.
  bool active = false;     // a transfer is attached to the multi handle
  bool finished = false;   // it has ended (result in xfer_result)
  CURLcode xfer_result = CURLE_OK;
  bool paused = false;
  bool checked = false;    // the first data of the transfer has been looked at
  bool ranges_ok = true;   // false once the server ignored a range (scp never has one)
  int64_t start = 0;       // offset the transfer was asked to start at
  int64_t pos = 0;         // offset of the next byte handed to a reader
  int64_t skip = 0;        // bytes still to drop before pos (the server started earlier)
  std::string pending;     // bytes received past the last read, at offset pos
  // The read request in progress.
  char* dst = nullptr;
  uint32_t want = 0;
  uint32_t got = 0;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// libcurl, loaded at the first open of a URL: a job that opens none never loads it nor the
// libraries it needs (TLS, SSH, LDAP, Kerberos, IDN ...).
struct curl_api {
  CURLcode (*global_init)(long flags);
  void (*global_cleanup)();
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* curl);
  void (*easy_cleanup)(CURL* curl);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  void (*easy_reset)(CURL* curl);
  CURLcode (*easy_pause)(CURL* handle, int bitmask);
  const char* (*easy_strerror)(CURLcode code);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_poll)(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* msgs_in_queue);
};

curl_api g_cu{};
void* g_cu_dl = nullptr;
std::string g_cu_why;  // why libcurl could not be used

// Loads libcurl and takes its functions. False with the reason in g_cu_why.
bool curl_load() {
  errp e;
  errp_clear(&e);
  for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4"}) {
    g_cu_dl = os_dlopen2(name, &e);
    if (g_cu_dl) break;
  }
  if (!g_cu_dl) {
    g_cu_why = std::string("libcurl: ") + errp_text(&e);
    return false;
  }
  struct sym {
    const char* name;
    void** slot;
  } syms[] = {
      {"curl_global_init", reinterpret_cast<void**>(&g_cu.global_init)},
      {"curl_global_cleanup", reinterpret_cast<void**>(&g_cu.global_cleanup)},
      {"curl_easy_init", reinterpret_cast<void**>(&g_cu.easy_init)},
      {"curl_easy_setopt", reinterpret_cast<void**>(&g_cu.easy_setopt)},
      {"curl_easy_perform", reinterpret_cast<void**>(&g_cu.easy_perform)},
      {"curl_easy_cleanup", reinterpret_cast<void**>(&g_cu.easy_cleanup)},
      {"curl_easy_getinfo", reinterpret_cast<void**>(&g_cu.easy_getinfo)},
      {"curl_easy_reset", reinterpret_cast<void**>(&g_cu.easy_reset)},
      {"curl_easy_pause", reinterpret_cast<void**>(&g_cu.easy_pause)},
      {"curl_easy_strerror", reinterpret_cast<void**>(&g_cu.easy_strerror)},
      {"curl_multi_init", reinterpret_cast<void**>(&g_cu.multi_init)},
      {"curl_multi_add_handle", reinterpret_cast<void**>(&g_cu.multi_add_handle)},
      {"curl_multi_remove_handle", reinterpret_cast<void**>(&g_cu.multi_remove_handle)},
      {"curl_multi_poll", reinterpret_cast<void**>(&g_cu.multi_poll)},
      {"curl_multi_perform", reinterpret_cast<void**>(&g_cu.multi_perform)},
      {"curl_multi_cleanup", reinterpret_cast<void**>(&g_cu.multi_cleanup)},
      {"curl_multi_info_read", reinterpret_cast<void**>(&g_cu.multi_info_read)},
  };
  for (const sym& y : syms) {
    *y.slot = os_dlsym(g_cu_dl, y.name);
    if (!*y.slot) {
      g_cu_why = std::string("libcurl lacks ") + y.name;
      os_dlclose(g_cu_dl);
      g_cu_dl = nullptr;
      g_cu = curl_api{};
      return false;
    }
  }
  return true;
}

std::once_flag g_global_once;
bool g_global_ok = false;
bool g_global_started = false;

void global_start() {
  std::call_once(g_global_once, [] {
    if (!curl_load()) return;
    g_global_ok = g_cu.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!g_global_ok) g_cu_why = "curl_global_init failed";
    g_global_started = g_global_ok;
  });
}

void bdrv_curl_exit() {
  if (g_global_started) {
    g_cu.global_cleanup();
    g_global_started = false;
  }
}

int proto_of(const char* scheme) {
  static const struct { const char* name; int bit; } kTab[] = {
      {"http", P_HTTP}, {"https", P_HTTPS}, {"ftp", P_FTP},
      {"ftps", P_FTPS}, {"scp", P_SCP},     {"sftp", P_SFTP},
  };
  for (const auto& t : kTab)
    if (strcmp(scheme, t.name) == 0) return t.bit;
  return 0;
}

int bdrv_curl_probe(const char* url, uint32_t, void*) {
  static const char* const kSchemes[] = {"ftp://", "ftps://", "http://", "https://", "scp://", "sftp://"};
  for (const char* s : kSchemes)
    if (strncmp(url, s, strlen(s)) == 0) return 0;
  return 1;
}

// Parameters this program reads from an open string: never sent to the server.
bool tool_param(const std::string& key) {
  static const char* const kKeys[] = {
      "connect_timeout", "read_timeout", "write_timeout", "username", "password", "passwd", "pwd",
      "cookie", "ftpport", "debug", "proxy_url", "proxy", "ssl_ca_file", "known_hosts", "ssh_key",
      "sector_size", "sector_off", "vol_idx", "flags", "fsize", "alg", "key", "acquiry_soft_ver",
      "retry_open", "wcache", "wcache_read", "wcache_max_size", "pack", "pack_level",
  };
  for (const char* k : kKeys)
    if (key == k) return true;
  return false;
}

// The query without the tool's parameters.
std::string server_query(const char* query) {
  std::string out;
  const char* p = query;
  while (*p) {
    const char* amp = strchr(p, '&');
    std::string item(p, amp ? (size_t)(amp - p) : strlen(p));
    std::string key = item.substr(0, item.find('='));
    if (!item.empty() && !tool_param(key)) {
      if (!out.empty()) out += '&';
      out += item;
    }
    if (!amp) break;
    p = amp + 1;
  }
  return out;
}

// Percent-escapes bytes above 0x7F; refuses blanks and control bytes (a raw CR LF would split a
// request line). False on refusal.
bool wire_text(const char* in, std::string* out) {
  for (const unsigned char* p = (const unsigned char*)in; *p; p++) {
    if (*p <= 0x20 || *p == 0x7F) return false;
    if (*p >= 0x80) {
      char b[4];
      snprintf(b, sizeof b, "%%%02X", *p);
      *out += b;
    } else {
      *out += (char)*p;
    }
  }
  return true;
}

std::string unescape(const char* s) {
  std::string out(strlen(s) + 1, '\0');
  if (str_unescape_url_args(s, out.data(), out.size()) < 0) return s;
  out.resize(strlen(out.c_str()));
  return out;
}

// Debug output of libcurl with credentials masked.
int debug_cb(CURL*, curl_infotype type, char* data, size_t size, void* ud) {
  auto* st = static_cast<curl_state*>(ud);
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  std::string text(data, size);
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(b, e - b);
    b = e + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) continue;
    static const char* const kSecret[] = {"authorization:", "proxy-authorization:", "cookie:", "set-cookie:"};
    for (const char* k : kSecret) {
      if (strncasecmp(line.c_str(), k, strlen(k)) == 0) line = line.substr(0, strlen(k)) + " ***";
    }
    if (strncasecmp(line.c_str(), "PASS ", 5) == 0) line = "PASS ***";
    if (!st->pwd.empty()) {
      for (size_t at; (at = line.find(st->pwd)) != std::string::npos;) line.replace(at, st->pwd.size(), "***");
    }
    const char* dir = type == CURLINFO_HEADER_OUT ? "> " : type == CURLINFO_HEADER_IN ? "< " : "* ";
    fprintf(stderr, "curl %s%s\n", dir, line.c_str());
  }
  return 0;
}

// Accepts a host key only when the known-hosts file holds it for this host.
int ssh_key_cb(CURL*, const curl_khkey*, const curl_khkey*, enum curl_khmatch match, void* ud) {
  auto* st = static_cast<curl_state*>(ud);
  if (match == CURLKHMATCH_OK) return CURLKHSTAT_FINE;
  LOG_ERR(BD_LOG_TAG, "url=[%s] host key %s in [%s]\n", st->shown.c_str(),
          match == CURLKHMATCH_MISMATCH ? "changed" : "not known", st->known_hosts.c_str());
  return CURLKHSTAT_REJECT;
}

// Receives the transfer's bytes: drops what lies before the offset asked, fills the reader's
// buffer, keeps the rest of this one piece for the next read, and pauses while no read waits.
size_t write_cb(char* p, size_t sz, size_t n, void* ud) {
  auto* st = static_cast<curl_state*>(ud);
  size_t total = sz * n;
  if (!st->checked) {
    st->checked = true;
    if (st->proto & (P_HTTP | P_HTTPS)) {
      long code = 0;
      g_cu.easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &code);
      if (st->start > 0 && code != 206) {
        // The server sent the whole file, not the range: read it from the start.
        LOG_DBG(BD_LOG_TAG, "url=[%s] range ignored (%ld): reading from the start\n", st->shown.c_str(), code);
        st->ranges_ok = false;
        st->skip = st->start;
      }
    }
  }
  if (st->skip == 0 && st->got == st->want) return CURL_WRITEFUNC_PAUSE;
  size_t off = 0;
  if (st->skip > 0) {
    size_t drop = (size_t)std::min<int64_t>(st->skip, (int64_t)total);
    st->skip -= (int64_t)drop;
    off = drop;
  }
  size_t room = st->want - st->got;
  size_t take = std::min(room, total - off);
  if (take) {
    memcpy(st->dst + st->got, p + off, take);
    st->got += (uint32_t)take;
    off += take;
  }
  if (off < total) st->pending.append(p + off, total - off);
  return total;
}

void set_common(curl_state* st, CURL* h) {
  g_cu.easy_setopt(h, CURLOPT_URL, st->addr.c_str());
  g_cu.easy_setopt(h, CURLOPT_ERRORBUFFER, st->errbuf);
  if (st->secure && (st->proto & (P_HTTPS | P_FTPS))) {
    g_cu.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    g_cu.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!st->ca_file.empty()) g_cu.easy_setopt(h, CURLOPT_CAINFO, st->ca_file.c_str());
  }
  if (st->proto & (P_SCP | P_SFTP)) {
    g_cu.easy_setopt(h, CURLOPT_SSH_KNOWNHOSTS, st->known_hosts.c_str());
    g_cu.easy_setopt(h, CURLOPT_SSH_KEYFUNCTION, ssh_key_cb);
    g_cu.easy_setopt(h, CURLOPT_SSH_KEYDATA, st);
    g_cu.easy_setopt(h, CURLOPT_SSH_AUTH_TYPES, (long)(CURLSSH_AUTH_PUBLICKEY | CURLSSH_AUTH_PASSWORD |
                                                       CURLSSH_AUTH_KEYBOARD));
    if (!st->ssh_key.empty()) {
      g_cu.easy_setopt(h, CURLOPT_SSH_PRIVATE_KEYFILE, st->ssh_key.c_str());
      g_cu.easy_setopt(h, CURLOPT_SSH_PUBLIC_KEYFILE, "");
    }
  }
  if (!st->cookie.empty()) g_cu.easy_setopt(h, CURLOPT_COOKIE, st->cookie.c_str());
  g_cu.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, (long)st->connect_timeout);
  g_cu.easy_setopt(h, CURLOPT_AUTOREFERER, 1L);
  g_cu.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  g_cu.easy_setopt(h, CURLOPT_MAXREDIRS, 16L);
  g_cu.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  g_cu.easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Larger receive pieces: fewer callbacks per read (a piece past the read waits in pending).
  g_cu.easy_setopt(h, CURLOPT_BUFFERSIZE, kRecvBuffer);
  g_cu.easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  g_cu.easy_setopt(h, CURLOPT_WRITEDATA, st);
  if (st->proto & (P_FTP | P_FTPS)) {
    if (!st->user.empty() && !st->pwd.empty()) {
      std::string up = st->user + ":" + st->pwd;
      g_cu.easy_setopt(h, CURLOPT_USERPWD, up.c_str());
      explicit_bzero(up.data(), up.size());
    } else if (!st->user.empty()) {
      g_cu.easy_setopt(h, CURLOPT_USERNAME, st->user.c_str());
    }
    if (!st->ftpport.empty()) g_cu.easy_setopt(h, CURLOPT_FTPPORT, st->ftpport.c_str());
  } else {
    if (!st->user.empty()) g_cu.easy_setopt(h, CURLOPT_USERNAME, st->user.c_str());
    if (!st->pwd.empty()) g_cu.easy_setopt(h, CURLOPT_PASSWORD, st->pwd.c_str());
  }
  // The proxy is set on every handle, also "none", so libcurl never applies a rule of its own
  // from the environment.
  if (st->has_proxy) {
    char hp[1100];
    snprintf(hp, sizeof hp, strchr(st->proxy.host, ':') ? "[%s]:%d" : "%s:%d", st->proxy.host, st->proxy.port);
    g_cu.easy_setopt(h, CURLOPT_PROXY, hp);
    long type = st->proxy.kind == PROXY_KIND_SOCKS5   ? (long)CURLPROXY_SOCKS5_HOSTNAME
                : st->proxy.kind == PROXY_KIND_SOCKS4 ? (long)CURLPROXY_SOCKS4
                                                      : (long)CURLPROXY_HTTP;
    g_cu.easy_setopt(h, CURLOPT_PROXYTYPE, type);
    if (st->proxy.user[0]) g_cu.easy_setopt(h, CURLOPT_PROXYUSERNAME, st->proxy.user);
    if (st->proxy.pwd_len) g_cu.easy_setopt(h, CURLOPT_PROXYPASSWORD, st->proxy.pwd);
    if (st->secure) g_cu.easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  } else {
    g_cu.easy_setopt(h, CURLOPT_PROXY, "");
  }
  const char* protos = "http,https,ftp,ftps,scp,sftp";
  g_cu.easy_setopt(h, CURLOPT_PROTOCOLS_STR, protos);
  g_cu.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protos);
  if (st->debug) {
    g_cu.easy_setopt(h, CURLOPT_VERBOSE, 1L);
    g_cu.easy_setopt(h, CURLOPT_DEBUGFUNCTION, debug_cb);
    g_cu.easy_setopt(h, CURLOPT_DEBUGDATA, st);
  }
}

bool cancelled(const curl_state* st) {
  return st->cancel && __atomic_load_n(&st->cancel->cancel, __ATOMIC_RELAXED) != 0;
}

void stop_transfer(curl_state* st) {
  if (st->active) g_cu.multi_remove_handle(st->multi, st->easy);
  st->active = false;
  st->finished = false;
  st->paused = false;
  st->pending.clear();
}

// Starts a transfer that delivers bytes from offset on.
int start_transfer(curl_state* st, int64_t offset) {
  stop_transfer(st);
  g_cu.easy_reset(st->easy);
  set_common(st, st->easy);
  st->start = offset;
  st->pos = offset;
  st->skip = 0;
  st->checked = false;
  st->errbuf[0] = 0;
  if (offset > 0) {
    if (!st->ranges_ok) {
      st->start = 0;
      st->skip = offset;
    } else if (st->proto & (P_HTTP | P_HTTPS)) {
      char r[48];
      snprintf(r, sizeof r, "%" PRId64 "-", offset);
      g_cu.easy_setopt(st->easy, CURLOPT_RANGE, r);
    } else {
      g_cu.easy_setopt(st->easy, CURLOPT_RESUME_FROM_LARGE, (curl_off_t)offset);
    }
  }
  if (g_cu.multi_add_handle(st->multi, st->easy) != CURLM_OK) {
    ERRP_SET(&st->dev->err, -1, "curl_multi_add_handle failed");
    return -1;
  }
  st->active = true;
  return 0;
}

// Drives the transfer until the read request is full, the transfer ends, the deadline passes or
// the job is stopped. Returns 0, or -1 for a time-out or a stop (the reason in dev->err).
int drive(curl_state* st, std::chrono::steady_clock::time_point deadline) {
  while (st->got < st->want && st->active && !st->finished) {
    if (cancelled(st)) {
      ERRP_SET0(&st->dev->err, VERR_CANCELLED);
      return -1;
    }
    if (st->paused) {
      st->paused = false;
      g_cu.easy_pause(st->easy, CURLPAUSE_CONT);
    }
    int running = 0;
    g_cu.multi_perform(st->multi, &running);
    int left = 0;
    while (CURLMsg* m = g_cu.multi_info_read(st->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        st->finished = true;
        st->xfer_result = m->data.result;
      }
    }
    if (st->got >= st->want || st->finished) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ERRP_SET(&st->dev->err, VERR_TIMEOUT, "read_timeout=%d s passed", st->read_timeout);
      return -1;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    g_cu.multi_poll(st->multi, nullptr, 0, (int)std::min<long long>(ms, 200), nullptr);
  }
  if (st->active && !st->finished && st->got >= st->want) {
    // No read waits: hold the transfer where it is.
    g_cu.easy_pause(st->easy, CURLPAUSE_RECV);
    st->paused = true;
  }
  return 0;
}

const char* xfer_text(const curl_state* st) {
  return st->errbuf[0] ? st->errbuf : g_cu.easy_strerror(st->xfer_result);
}

int bdrv_curl_read(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t len) {
  auto* st = static_cast<curl_state*>(priv);
  st->dev = dev;
  if (offset < 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "offset=%lld", (long long)offset);
    return VERR_INVALID_PARAM;
  }
  if (offset >= st->fsize || len == 0) return 0;
  if ((int64_t)len > st->fsize - offset) len = (uint32_t)(st->fsize - offset);
  st->dst = static_cast<char*>(buf);
  st->want = len;
  st->got = 0;
  if (st->active && offset == st->pos) {
    size_t take = std::min<size_t>(st->pending.size(), len);
    memcpy(st->dst, st->pending.data(), take);
    st->pending.erase(0, take);
    st->got = (uint32_t)take;
  } else if (start_transfer(st, offset) < 0) {
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(st->read_timeout);
  bool continued = false;
  int rc = 0;
  while (rc == 0 && st->got < st->want) {
    rc = drive(st, deadline);
    if (rc < 0 || st->got >= st->want) break;
    // The transfer ended before the request was full, inside the file: one new transfer
    // from the offset reached, then a failure.
    int64_t reached = offset + st->got;
    if (st->finished && st->xfer_result == CURLE_OK && reached >= st->fsize) break;
    const char* why = st->finished ? xfer_text(st) : "transfer ended";
    if (continued) {
      LOG_ERR(BD_LOG_TAG, "error=%s\n", why);
      ERRP_SET(&dev->err, -1, "%s (read ended at %lld of %lld)", why, (long long)reached,
               (long long)(offset + len));
      rc = -1;
      break;
    }
    LOG_WARN(BD_LOG_TAG, "url=[%s] transfer ended at %lld (%s): continuing\n", st->shown.c_str(),
             (long long)reached, why);
    continued = true;
    char* dst = st->dst;
    uint32_t got = st->got;
    if (start_transfer(st, reached) < 0) return -1;
    st->dst = dst;
    st->want = len;
    st->got = got;
  }
  st->pos = offset + st->got;
  st->dst = nullptr;
  st->want = 0;
  if (rc < 0) {
    stop_transfer(st);
    return -1;
  }
  if (st->finished && st->pending.empty()) {
    // The transfer has handed over all it brought; a later read starts a new one.
    stop_transfer(st);
  }
  return (int)st->got;
}

// Finds the size without the body (HEAD, SIZE, stat); for scp, from the head of the transfer
// that then serves the first reads.
int find_size(curl_state* st) {
  if (st->proto & P_SCP) {
    st->ranges_ok = false;
    for (int attempt = 0; attempt < kSizeAttempts; attempt++) {
      if (start_transfer(st, 0) < 0) return -1;
      st->dst = nullptr;
      st->want = 0;
      st->got = 0;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(st->read_timeout);
      curl_off_t n = -1;
      while (!st->finished && std::chrono::steady_clock::now() < deadline && !cancelled(st)) {
        int running = 0;
        g_cu.multi_perform(st->multi, &running);
        int left = 0;
        while (CURLMsg* m = g_cu.multi_info_read(st->multi, &left)) {
          if (m->msg == CURLMSG_DONE) {
            st->finished = true;
            st->xfer_result = m->data.result;
          }
        }
        if (g_cu.easy_getinfo(st->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n) == CURLE_OK && n >= 0) break;
        g_cu.multi_poll(st->multi, nullptr, 0, 100, nullptr);
      }
      LOG_DBG(BD_LOG_TAG, "CONTENT_LENGTH_DOWNLOAD ret=%d d=%ld\n", 0, (long)n);
      if (n > 0) {
        g_cu.easy_pause(st->easy, CURLPAUSE_RECV);
        st->paused = true;
        st->fsize = n;
        return 0;
      }
      if (st->finished && st->xfer_result != CURLE_OK) {
        LOG_ERR(BD_LOG_TAG, "error: %s\n", xfer_text(st));
        ERRP_SET(&st->dev->err, -1, "%s", xfer_text(st));
        stop_transfer(st);
        return -1;
      }
      stop_transfer(st);
      if (cancelled(st)) break;
    }
    ERRP_SET(&st->dev->err, -1, "Unknown file size or zero-length file");
    return -1;
  }
  for (int attempt = 0; attempt < kSizeAttempts; attempt++) {
    CURL* h = g_cu.easy_init();
    if (!h) {
      ERRP_SET0(&st->dev->err, VERR_NO_MEMORY);
      return -1;
    }
    st->errbuf[0] = 0;
    set_common(st, h);
    g_cu.easy_setopt(h, CURLOPT_NOBODY, 1L);
    g_cu.easy_setopt(h, CURLOPT_TIMEOUT, (long)st->read_timeout);
    CURLcode rc = g_cu.easy_perform(h);
    if (rc != CURLE_OK && rc != CURLE_OPERATION_TIMEDOUT) {
      std::string text = st->errbuf[0] ? st->errbuf : g_cu.easy_strerror(rc);
      g_cu.easy_cleanup(h);
      LOG_ERR(BD_LOG_TAG, "error: %s\n", text.c_str());
      ERRP_SET(&st->dev->err, -1, "%s", text.c_str());
      return -1;
    }
    curl_off_t n = -1;
    CURLcode ic = g_cu.easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n);
    LOG_DBG(BD_LOG_TAG, "CONTENT_LENGTH_DOWNLOAD ret=%d d=%ld\n", (int)ic, (long)n);
    g_cu.easy_cleanup(h);
    if (rc == CURLE_OK && ic == CURLE_OK && n != -1) {
      if (n <= 0) break;
      st->fsize = n;
      return 0;
    }
    if (rc == CURLE_OK || cancelled(st)) break;
  }
  ERRP_SET(&st->dev->err, -1, "Unknown file size or zero-length file");
  return -1;
}

void free_state(curl_state* st) {
  if (!st) return;
  stop_transfer(st);
  if (st->easy) g_cu.easy_cleanup(st->easy);
  if (st->multi) g_cu.multi_cleanup(st->multi);
  explicit_bzero(st->pwd.data(), st->pwd.size());
  explicit_bzero(st->cookie.data(), st->cookie.size());
  explicit_bzero(&st->proxy, sizeof st->proxy);
  delete st;
}

// Reads the parameters and builds the address sent to the server. 0 or -1 (reason in dev->err).
int take_params(curl_state* st, const char* url) {
  bd_dev* dev = st->dev;
  url_rec* u = new (std::nothrow) url_rec;
  if (!u) {
    ERRP_SET0(&dev->err, VERR_NO_MEMORY);
    return -1;
  }
  std::unique_ptr<url_rec> owner(u);
  if (url_parser_imp(url, u) != 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "url [%s] syntax error", url_masked(url).c_str());
    return -1;
  }
  st->proto = proto_of(u->protocol);
  st->secure = (st->proto & (P_HTTPS | P_FTPS | P_SCP | P_SFTP)) != 0;
  auto param = [&](const char* key, std::string* out) {
    std::string v(URL_MAX, '\0');
    if (url_get_param(url, key, "", v.data(), v.size()) == 0) {
      v.resize(strlen(v.c_str()));
      *out = v;
      return true;
    }
    return false;
  };
  st->connect_timeout = url_get_param_int(url, "connect_timeout", kDefConnect);
  if (st->connect_timeout <= 0) st->connect_timeout = kDefConnect;
  st->read_timeout = url_get_param_int(url, "read_timeout", kDefRead);
  if (st->read_timeout <= 0) st->read_timeout = kDefRead;
  st->user = unescape(u->user);
  st->pwd = unescape(u->passwd);
  param("username", &st->user);
  if (!param("password", &st->pwd)) param("passwd", &st->pwd);
  param("cookie", &st->cookie);
  param("ftpport", &st->ftpport);
  st->debug = url_get_param_int(url, "debug", 0) != 0;
  if (!param("ssl_ca_file", &st->ca_file)) st->ca_file = zqcli_conf_value("conf", "ssl_ca_file");
  if (!param("known_hosts", &st->known_hosts)) {
    const char* home = getenv("HOME");
    st->known_hosts = std::string(home ? home : "") + "/.ssh/known_hosts";
  }
  param("ssh_key", &st->ssh_key);
  std::string purl, pname;
  param("proxy_url", &purl);
  param("proxy", &pname);
  errp pe;
  errp_clear(&pe);
  int pr = conf_proxy_get(purl.c_str(), pname.c_str(), u->host, &st->proxy, &pe);
  explicit_bzero(purl.data(), purl.size());
  if (pr < 0) {
    errp_copy(&dev->err, &pe);
    return -1;
  }
  st->has_proxy = pr == 0;
  // The address: no credentials, the query only for http(s) and without the tool's parameters.
  std::string a = std::string(u->protocol) + "://";
  a += strchr(u->host, ':') ? "[" + std::string(u->host) + "]" : std::string(u->host);
  if (u->port) a += ":" + std::to_string(u->port);
  bool ok = wire_text(u->path, &a);
  if (ok && (st->proto & (P_HTTP | P_HTTPS))) {
    std::string q = server_query(u->query);
    if (!q.empty()) {
      a += "?";
      ok = wire_text(q.c_str(), &a);
    }
  }
  if (!ok || !u->host[0]) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "url [%s] holds a blank or control character, or no host",
             url_masked(url).c_str());
    return -1;
  }
  st->addr = a;
  st->shown = url_masked(a.c_str()).c_str();
  explicit_bzero(u, sizeof *u);
  return 0;
}

void* bdrv_curl_open(const char* url, bd_open_ctx* ctx) {
  bd_dev* dev = ctx->dev;
  if ((ctx->flags & 7) != BD_OPEN_READ) {
    ERRP_SET(&dev->err, -1, "Only read-only operations are supported");
    return nullptr;
  }
  global_start();
  if (!g_global_ok) {
    ERRP_SET(&dev->err, -1, "%s", g_cu_why.c_str());
    return nullptr;
  }
  auto* st = new (std::nothrow) curl_state;
  if (!st) {
    ERRP_SET0(&dev->err, VERR_NO_MEMORY);
    return nullptr;
  }
  st->dev = dev;
  st->cancel = static_cast<const cancel_word*>(ctx->open_arg);
  if (take_params(st, url) < 0) {
    free_state(st);
    return nullptr;
  }
  LOG_INFO(BD_LOG_TAG, "url=[%s]\n", url_masked(url).c_str());
  st->multi = g_cu.multi_init();
  st->easy = g_cu.easy_init();
  if (!st->multi || !st->easy) {
    ERRP_SET0(&dev->err, VERR_NO_MEMORY);
    free_state(st);
    return nullptr;
  }
  if (st->proto & P_SCP) st->ranges_ok = false;
  if (find_size(st) < 0) {
    free_state(st);
    return nullptr;
  }
  dev->fsize = st->fsize;
  return st;
}

int bdrv_curl_close(void* priv) {
  free_state(static_cast<curl_state*>(priv));
  return 0;
}

int64_t bdrv_curl_size(bd_dev*, void* priv) { return static_cast<curl_state*>(priv)->fsize; }

int bdrv_curl_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t payload_len) {
  return bd_bdev_ioctl(dev, code, payload, payload_len, static_cast<curl_state*>(priv)->fsize, static_cast<curl_state*>(priv)->pos, 512, "curl");
}

}  // namespace

const bd_drv bd_drv_curl = {
    .type = BD_DRV_CURL,
    .probe_ctx = nullptr,
    .name = "curl",
    .exts = "",
    .support_open = 0,
    .caps = 0,
    .priv_size = 0,
    .bdrv_probe = bdrv_curl_probe,
    .bdrv_open = bdrv_curl_open,
    .bdrv_close = bdrv_curl_close,
    .bdrv_read = bdrv_curl_read,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_curl_size,
    .bdrv_ioctl = bdrv_curl_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = bdrv_curl_exit,
};
