// Proxy choice: a proxy URL, an entry of the proxy file "zq_proxy.ini", or the variable
// http_proxy (unless no_proxy lists the target).
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/env/env.h"
#include "libpal/string/base64.h"
#include "libpal/string/str.h"
#include "libpal/string/url.h"
#include "libzqcli/zqcli.h"
#include "libzqcli/zqcli_int.h"

namespace {

// Accepts digits in either case ('b' and 'B' both give 11) and answers -1 for any other character,
// so callers test the sign.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills out from a parsed proxy URL; user and password percent-decoded.
int from_url(const url_rec& u, proxy_opts* out, errp* e) {
  // The kind is settled before the first field is written, so an unsupported scheme leaves out
  // unchanged; conf_proxy_2_id has then set the error.
  int kind = conf_proxy_2_id(u.protocol, e);
  if (kind < 0) return -1;
  out->kind = kind;
  str_copy(out->host, sizeof out->host, u.host);
  out->port = u.port;
  if (str_unescape_url_args(u.user, out->user, sizeof out->user) < 0 ||
      str_unescape_url_args(u.passwd, out->pwd, sizeof out->pwd) < 0) {
    ERRP_SET(e, -2, "proxy user or password too long");
    return -1;
  }
  // The HTTP and SOCKS5 hand-shakes take the password by pwd_len, so it must be set together with
  // pwd.
  out->pwd_len = (uint32_t)strlen(out->pwd);
  return 0;
}

// conf_proxy_get runs this last for all three sources. conf_proxy_load alone accepts an entry with
// an empty ip or port 0.
int check_host_port(const proxy_opts* p, errp* e) {
  if (!p->host[0]) {
    ERRP_SET(e, -2, "proxy ip is empty");
    return -1;
  }
  if (p->port == 0) {
    ERRP_SET(e, -2, "proxy port is empty");
    return -1;
  }
  return 0;
}

// Parses a proxy URL text; 0 or -1 with the given refusal text.
int parse_url(const char* text, const char* refusal, url_rec* u, errp* e) {
  // refusal is used as a printf format and must hold one %s, which receives the masked URL because
  // the text may carry a password.
  if (url_parser_imp(text, u) != 0 || strcmp(u->protocol, "file") == 0) {
    ERRP_SET(e, -2, refusal, url_masked(text).c_str());
    return -1;
  }
  return 0;
}

}  // namespace

// The comparison is case-sensitive, and a null text counts as an empty one, which is refused. The
// result also indexes the scheme table in conf_proxy_load.
int conf_proxy_2_id(const char* text, errp* e) {
  const char* t = text ? text : "";
  if (strcmp(t, "http") == 0) return PROXY_KIND_HTTP;
  if (strcmp(t, "socks4") == 0 || strcmp(t, "sock4") == 0) return PROXY_KIND_SOCKS4;
  if (strcmp(t, "socks5") == 0 || strcmp(t, "sock5") == 0) return PROXY_KIND_SOCKS5;
  ERRP_SET(e, -2, "proxy protocol [%s] Unsupported\n", t);
  return -1;
}

// Reads one section of the proxy file into out and, if url_out is given, writes the same entry as
// a URL. After -1 out may be partly filled, so use it only after 0.
int conf_proxy_load(const char* file, const char* name, proxy_opts* out, char* url_out,
                    size_t url_size, errp* e) {
  memset(out, 0, sizeof *out);
  if (url_out && url_size) url_out[0] = 0;
  conf* c = file ? conf_load(file) : nullptr;
  if (!c) {
    ERRP_SET(e, -2, "conf_load [%s] failed", file ? file : "");
    return -1;
  }
  // The loop body runs once: a break leaves rc at -1 and still reaches conf_free.
  int rc = -1;
  do {
    if (!name || !conf_has_section(c, name)) {
      ERRP_SET(e, -2, "proxy name [%s] does not exist", name ? name : "");
      break;
    }
    char proto[32];
    str_copy(proto, sizeof proto, conf_get_str(c, name, "proto", ""));
    int kind = conf_proxy_2_id(proto, e);
    if (kind < 0) break;
    out->kind = kind;
    str_copy(out->host, sizeof out->host, conf_get_str(c, name, "ip", ""));
    std::string port = conf_get_str(c, name, "port", "0");
    // Trimming works on the characters and cannot change the string's own size, so the port is
    // read through c_str() from here on.
    str_trim(port.data());
    char* end = nullptr;
    long pn = strtol(port.c_str(), &end, 10);
    if (port.c_str()[0] == 0) pn = 0;
    // "8080x" stops at the x and is refused, as is 70000. An empty port counts as 0, which passes
    // here and is left to check_host_port.
    if ((port.c_str()[0] && *end) || pn < 0 || pn > 65535) {
      ERRP_SET(e, -2, "proxy port [%s] invalid", port.c_str());
      break;
    }
    out->port = (uint16_t)pn;
    str_copy(out->user, sizeof out->user, conf_get_str(c, name, "user", ""));
    const char* hex = conf_get_str(c, name, "pwd", "");
    size_t n = strlen(hex);
    // Two hex digits make one byte: "4a" gives 4 * 16 + 10 = 74. A "00" pair is refused because a
    // zero byte would end the password early wherever it is read as a C string.
    bool ok = n <= 255 && n % 2 == 0;
    for (size_t i = 0; ok && i < n; i += 2) {
      int hi = hex_val(hex[i]), lo = hex_val(hex[i + 1]);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) ok = false;
      else out->pwd[i / 2] = (char)(hi * 16 + lo);
    }
    if (!ok) {
      // The text is an encoded password: show its length only.
      ERRP_SET(e, -2, "proxy pwd [%s] invalid", std::string(n, '_').c_str());
      // Pairs before the bad one are already decoded, so they are wiped.
      explicit_bzero(out->pwd, sizeof out->pwd);
      break;
    }
    out->pwd_len = (uint32_t)(n / 2);
    if (n) zqcli_warn_readable(file);
    if (url_out && url_size) {
      // The entry as URL text (user and password escaped); it holds the password: mask it
      // before any display.
      char user[3 * 4096], pwd[3 * 256];
      // Escaping can turn one byte into three, such as @ into %40, hence the factor 3 in the
      // buffer sizes.
      str_escape_url_args(out->user, user, sizeof user);
      str_escape_url_args(out->pwd, pwd, sizeof pwd);
      // Indexed by kind, so the order must follow the PROXY_KIND values.
      const char* kinds[] = {"", "http", "socks4", "socks5"};
      // An entry with a user but no password gives a URL without credentials; out->user still
      // holds the name.
      if (out->user[0] && out->pwd[0])
        snprintf(url_out, url_size, "%s://%s:%s@%s:%d", kinds[kind], user, pwd, out->host,
                 out->port);
      else
        snprintf(url_out, url_size, "%s://%s:%d", kinds[kind], out->host, out->port);
      explicit_bzero(pwd, sizeof pwd);
    }
    rc = 0;
  } while (false);
  conf_free(c);
  return rc;
}

bool proxy_no_proxy_match(const char* no_proxy, const char* host) {
  if (!no_proxy || !host || !host[0]) return false;
  std::string h = host;
  // "host." and "host" name the same host, so the final dot is dropped here and from the entries
  // below.
  if (!h.empty() && h.back() == '.') h.pop_back();
  std::string list = no_proxy;
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find_first_of(", \t", i);
    if (j == std::string::npos) j = list.size();
    std::string ent = list.substr(i, j - i);
    // Steps over one separator; in "a, b" the space after the comma then yields an empty entry,
    // which is skipped.
    i = j + 1;
    if (ent.empty()) continue;
    if (ent == "*") return true;
    // ".example.com" is treated as "example.com", so it also covers the bare domain.
    if (ent.front() == '.') ent.erase(0, 1);
    if (!ent.empty() && ent.back() == '.') ent.pop_back();
    // The host is compared without brackets, so "[::1]" must be reduced to "::1".
    if (ent.size() >= 2 && ent.front() == '[' && ent.back() == ']') ent = ent.substr(1, ent.size() - 2);
    if (ent.empty()) continue;
    if (strcasecmp(ent.c_str(), h.c_str()) == 0) return true;
    // For "a.example.com" (13) and "example.com" (11) the character at 13 - 11 - 1 = 1 must be a
    // dot. The size test comes first to keep that index from going below zero.
    if (h.size() > ent.size() && h[h.size() - ent.size() - 1] == '.' &&
        strcasecmp(h.c_str() + h.size() - ent.size(), ent.c_str()) == 0)
      return true;
  }
  return false;
}

// The URL wins over the name, and the name over the environment. Returns 0 with out filled, 1 when
// no proxy applies and -1 on error; out is written only on 0.
int conf_proxy_get(const char* proxy_url, const char* proxy_name, const char* target_host,
                   proxy_opts* out, errp* e) {
  proxy_opts p;
  memset(&p, 0, sizeof p);
  url_rec u;
  if (proxy_url && proxy_url[0]) {
    // The parameter's own form is Base64 text of the URL; a plain URL is taken as it is.
    std::string text = proxy_url;
    if (!strstr(proxy_url, "://")) {
      std::string dec;
      if (!str_base64_decode(proxy_url, &dec) || dec.find("://") == std::string::npos) {
        // The text is not shown, since it could not be read as a URL and so could not be masked.
        ERRP_SET(e, -2, "proxy url [_] invalid");
        return -1;
      }
      text = dec;
      explicit_bzero(dec.data(), dec.size());
    }
    // The outcome is kept in bad so that text is wiped on both paths.
    int bad = parse_url(text.c_str(), "proxy url [%s] invalid", &u, e) < 0 || from_url(u, &p, e) < 0;
    explicit_bzero(text.data(), text.size());
    if (bad) {
      explicit_bzero(&u, sizeof u);
      return -1;
    }
  } else if (proxy_name && proxy_name[0]) {
    const char* file = env_get(ZQ_ENV_PROXY_FILE, "");
    if (!file || !file[0]) {
      ERRP_SET(e, -2, "%%ZQ_ENV_PROXY_FILE%% Is NULL");
      return -1;
    }
    char text[URL_MAX];
    if (conf_proxy_load(file, proxy_name, &p, text, sizeof text, e) < 0) return -1;
    LOG_DBG(ZQCLI_LOG_TAG, "use proxy=%s [%s]\n", proxy_name, url_masked(text).c_str());
    explicit_bzero(text, sizeof text);
  } else {
    const char* env = env_get(ZQ_ENV_HTTP_PROXY, "");
    if (!env || !env[0]) return 1;
    const char* np = env_get("no_proxy", "");
    // The upper-case variable counts only when the lower-case one is unset or empty.
    if (!np || !np[0]) np = env_get("NO_PROXY", "");
    if (proxy_no_proxy_match(np, target_host)) return 1;
    if (parse_url(env, "env url [%s] invalid", &u, e) < 0 || from_url(u, &p, e) < 0) {
      explicit_bzero(&u, sizeof u);
      return -1;
    }
    LOG_DBG(ZQCLI_LOG_TAG, "use http_proxy=%s\n", url_masked(env).c_str());
  }
  explicit_bzero(&u, sizeof u);
  if (check_host_port(&p, e) < 0) {
    explicit_bzero(&p, sizeof p);
    return -1;
  }
  *out = p;
  explicit_bzero(&p, sizeof p);
  return 0;
}
