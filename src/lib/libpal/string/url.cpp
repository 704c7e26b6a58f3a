// Open strings: parser, scheme kinds, query parameters, escaping and the display forms.
#include "libpal/string/url.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "liblog/log2.h"
#include "libpal/string/str.h"
#include "libpal/utils/pl_assert.h"

namespace {

constexpr size_t npos = (size_t)-1;

// A piece that does not fit: the platform's chk_assert report (log line and stack dump).
#define chk_failed(expr) pl_chk_assert_fail((expr), __FILE__, __LINE__, __func__)

// Copies n bytes into a field of cap bytes. False when they do not fit.
bool put(char* dst, size_t cap, const char* b, size_t n) {
  // A text of exactly cap bytes is refused as well, because the terminator needs one. On false dst
  // is left untouched.
  if (n >= cap) return false;
  memcpy(dst, b, n);
  dst[n] = 0;
  return true;
}

bool ieq(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool is_blank(char c) { return isspace((unsigned char)c) != 0; }

// The "://" that ends a scheme: the first one, when the text before it is a scheme name
// (a letter, then letters, digits, "+", "-" or "."). Otherwise null: a path such as
// "/img/a.raw?note=http://x" is a plain path, not a URL with the scheme "/img/a.raw?note=http".
const char* scheme_end(const char* s) {
  // Only the first "://" is considered, so one inside a parameter value cannot become a scheme
  // separator.
  const char* sep = strstr(s, "://");
  if (!sep || sep == s || !isalpha((unsigned char)s[0])) return nullptr;
  for (const char* c = s; c < sep; c++)
    if (!isalnum((unsigned char)*c) && *c != '+' && *c != '-' && *c != '.') return nullptr;
  return sep;
}

// Positions of the query and fragment in an (unparsed) open string, by the parser's rules:
// a plain path has no fragment; in a URL the query ends at the fragment, and a "?" inside the
// fragment starts no query.
struct url_split {
  size_t len;
  size_t qmark;  // index of the "?" that starts the query, npos when none
  size_t qe;     // end of the query (index of "#" or len)
  size_t frag;   // index of the fragment's "#" (len when none)
};

url_split split_url(const char* s) {
  url_split r{};
  r.len = strlen(s);
  // Start of the part after the scheme; it stays npos for a plain path.
  size_t auth = npos;
  if (strncmp(s, "///", 3) == 0) {
    auth = 3;
  } else if (const char* p = scheme_end(s)) {
    auth = (size_t)(p - s) + 3;
  }
  if (auth == npos) {
    const char* q = strchr(s, '?');
    r.qmark = q ? (size_t)(q - s) : npos;
    // In a plain path "#" is an ordinary character, so the query runs to the end of the text.
    r.qe = r.len;
    r.frag = r.len;
    return r;
  }
  const char* q = strchr(s + auth, '?');
  size_t lim = q ? (size_t)(q - s) : r.len;
  const char* at = (const char*)memchr(s + auth, '@', lim - auth);
  size_t start = at ? (size_t)(at - s) + 1 : auth;
  const char* h = strchr(s + start, '#');
  r.frag = h ? (size_t)(h - s) : r.len;
  if (q && (size_t)(q - s) > r.frag) q = nullptr;
  r.qmark = q ? (size_t)(q - s) : npos;
  r.qe = r.frag;
  return r;
}

std::string trim_view(const char* b, const char* e) {
  while (b < e && is_blank(*b)) b++;
  while (e > b && is_blank(e[-1])) e--;
  return std::string(b, e);
}

// Parameter lookup: tokens of the query split at "&", empty ones skipped; a token without
// "=" ends the search; key and value are trimmed; the key compares exactly; first match wins.
bool find_param(const char* s, const char* key, std::string* val) {
  if (!s || !key) return false;
  url_split sp = split_url(s);
  // Without a "?" the whole string is searched, which lets a bare "a=1&b=2" be read like a query.
  // The masking functions below depend on this rule.
  const char* b = sp.qmark != npos ? s + sp.qmark + 1 : s;
  const char* e = sp.qmark != npos ? s + sp.qe : s + sp.len;
  while (b < e) {
    const char* t = (const char*)memchr(b, '&', (size_t)(e - b));
    if (!t) t = e;
    if (t > b) {
      const char* eq = (const char*)memchr(b, '=', (size_t)(t - b));
      if (!eq) return false;
      if (trim_view(b, eq) == key) {
        // The value is handed out still escaped; the readers decode it. A null val only asks
        // whether the key exists.
        if (val) *val = trim_view(eq + 1, t);
        return true;
      }
    }
    b = t + 1;
  }
  return false;
}

// The query with the values of secret parameters replaced by "_".
std::string mask_query(const char* q) {
  std::string out;
  const char* b = q;
  const char* e = q + strlen(q);
  bool first = true;
  // The end is tested after a token is written, not before, so empty tokens and a trailing "&"
  // survive: "a=1&&pwd=x" becomes "a=1&&pwd=_".
  while (true) {
    const char* t = (const char*)memchr(b, '&', (size_t)(e - b));
    if (!t) t = e;
    if (!first) out += '&';
    first = false;
    const char* eq = (const char*)memchr(b, '=', (size_t)(t - b));
    if (eq && url_param_is_secret(trim_view(b, eq).c_str())) {
      // The name is copied as it was written, escapes included; only the value is replaced.
      out.append(b, eq);
      out += "=_";
    } else {
      out.append(b, t);
    }
    if (t >= e) break;
    b = t + 1;
  }
  return out;
}

// Puts back the brackets that the parser removed; a colon in the host marks an IPv6 literal.
void host_text(std::string& out, const char* host) {
  if (strchr(host, ':')) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
}

// Cuts the text to the room given and returns out, so the display functions can be used directly
// as a log argument.
const char* finish(const std::string& text, char* out, size_t size) {
  if (!out || size == 0) return out;
  str_copy(out, size, text.c_str());
  return out;
}

const char* mode_name(int mode) {
  switch (mode) {
    case URL_SET_ALWAYS: return "set_always";
    case URL_SET_NOT_EXIST: return "set_not_exist";
    case URL_SET_EXIST: return "set_exist";
    case URL_DEL_EXIST: return "del_exist";
    default: return "unknown";
  }
}

int hexval(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" from in into out (room checked by the caller); stops at a "?" when uri is set
// and copies the rest unchanged.
void unescape_imp(const char* in, char* out, bool uri) {
  char* o = out;
  while (*in) {
    if (uri && *in == '?') {
      strcpy(o, in);
      return;
    }
    // The second digit is looked at only when the first is a hex digit, so a "%" at the end of the
    // text reads nothing past the terminator. A "%" without two hex digits is copied as it is.
    if (*in == '%' && hexval((unsigned char)in[1]) >= 0 && hexval((unsigned char)in[2]) >= 0) {
      int c = hexval((unsigned char)in[1]) * 16 + hexval((unsigned char)in[2]);
      // An escaped "?" starts the unchanged rest too: "a%3Fb%20c" becomes "a?b%20c".
      if (uri && c == '?') {
        *o++ = '?';
        strcpy(o, in + 3);
        return;
      }
      *o++ = (char)c;
      in += 3;
      continue;
    }
    *o++ = *in++;
  }
  *o = 0;
}

}  // namespace

// Strips blanks and matching outer quotes in place, then turns backslashes into slashes throughout
// the text, query included.
void url_normalize(char* s) {
  if (!s) return;
  bool changed = true;
  // Removing quotes may uncover more blanks or another pair, so the passes repeat until nothing is
  // removed from the front.
  while (changed) {
    changed = false;
    size_t n = strlen(s);
    size_t b = 0;
    while (b < n && is_blank(s[b])) b++;
    while (n > b && is_blank(s[n - 1])) n--;
    if (n - b >= 2 && (s[b] == '"' || s[b] == '\'') && s[n - 1] == s[b]) {
      b++;
      n--;
      changed = true;
    }
    if (b > 0 || s[n] != 0) {
      memmove(s, s + b, n - b);
      s[n - b] = 0;
      if (b > 0) changed = true;
    }
  }
  for (char* p = s; *p; p++)
    if (*p == '\\') *p = '/';
}

int url_parser_imp(const char* s, url_rec* u) {
  if (!u) {
    chk_failed("p");
    return -1;
  }
  // Every text starts empty; the rest of each buffer is not cleared (the record is some 26 KiB,
  // parsed several times per open: clearing it all cost more than the parse).
  u->protocol[0] = u->user[0] = u->passwd[0] = u->host[0] = 0;
  u->path[0] = u->query[0] = u->hash[0] = 0;
  // The record is emptied before s is checked, so a null s leaves empty texts and port 0.
  u->port = 0;
  if (!s) {
    chk_failed("p");
    return -1;
  }
  // url_normalize edits in place, so it gets a copy and the caller's string stays as it was.
  char buf[URL_MAX];
  str_copy(buf, sizeof buf, s);
  url_normalize(buf);
  const char* p = buf;

  if (strncmp(p, "///", 3) == 0) {
    // "///cam/x" has no scheme of its own: it gets the protocol "name", and "cam" then goes
    // through the host step below.
    strcpy(u->protocol, "name");
    p += 3;
  } else if (const char* sep = scheme_end(p)) {
    if (!put(u->protocol, sizeof u->protocol, p, (size_t)(sep - p))) {
      chk_failed("p");
      return -1;
    }
    p = sep + 3;
  } else {
    // A plain path: everything up to the first "?" is the path, the rest the query.
    strcpy(u->protocol, "file");
    const char* q = strchr(p, '?');
    size_t n = q ? (size_t)(q - p) : strlen(p);
    if (!put(u->path, sizeof u->path, p, n)) {
      chk_failed("path && p");
      return -1;
    }
    if (q && !put(u->query, sizeof u->query, q + 1, strlen(q + 1))) {
      chk_failed("query && p");
      return -1;
    }
    return 0;
  }

  // User information: the authority ends at the first "/", "?" or "#", and the user
  // information at its last "@"; so an "@" in the path or in a parameter value
  // (username=me@corp) is never user information, and a password may hold "@" itself. A user
  // or password holding "/", "?", "#" or "%" is written percent-escaped.
  const char* lim = p + strcspn(p, "/?#");
  const char* at = nullptr;
  // No break here, as the last "@" is the one that counts.
  for (const char* q = p; q < lim; q++)
    if (*q == '@') at = q;
  if (at) {
    // The first colon ends the user, so a password may hold colons: "u:a:b@h" gives the password
    // "a:b".
    const char* colon = (const char*)memchr(p, ':', (size_t)(at - p));
    bool ok;
    if (colon)
      ok = put(u->user, sizeof u->user, p, (size_t)(colon - p)) &&
           put(u->passwd, sizeof u->passwd, colon + 1, (size_t)(at - colon - 1));
    else
      ok = put(u->user, sizeof u->user, p, (size_t)(at - p));
    if (!ok) {
      u->passwd[0] = 0;
      chk_failed("user && passwd && p");
      return -1;
    }
    p = at + 1;
  }

  // Host, bracketed for an IPv6 literal.
  if (*p == '[') {
    // The host is stored without its brackets, so that its colons are not taken for the port's.
    const char* close = strchr(p, ']');
    if (!close || !put(u->host, sizeof u->host, p + 1, (size_t)(close - p - 1))) {
      chk_failed("host && p");
      return -1;
    }
    p = close + 1;
  } else {
    const char* e = p;
    while (*e && !is_blank(*e) && !strchr("&/:?#\\", *e)) e++;
    if (!put(u->host, sizeof u->host, p, (size_t)(e - p))) {
      chk_failed("host && p");
      return -1;
    }
    p = e;
  }

  if (*p == ':') {
    p++;
    uint64_t port = 0;
    int digits = 0;
    while (digits < 12 && isdigit((unsigned char)*p)) {
      port = port * 10 + (uint64_t)(*p - '0');
      p++;
      digits++;
    }
    if (*p && !strchr("/?#", *p) && !is_blank(*p)) {
      LOG_ERR("pal", "port syntax error\n");
      return -1;
    }
    if (port > 65535) {
      LOG_ERR("pal", "port=%" PRIu64 " out of range\n", port);
      return -1;
    }
    u->port = (uint16_t)port;
  }

  while (is_blank(*p)) p++;
  {
    const char* e = p;
    while (*e && *e != '#' && *e != '?') e++;
    size_t n = (size_t)(e - p);
    if (n == 0) {
      strcpy(u->path, "/");
    } else {
      if (!put(u->path, sizeof u->path, p, n)) {
        chk_failed("path && p");
        return -1;
      }
      for (char* c = u->path; *c; c++)
        if (*c == '\\') *c = '/';
    }
    p = e;
  }

  if (*p == '?') {
    while (*p == '?' || is_blank(*p)) p++;
    const char* e = strchr(p, '#');
    if (!e) e = p + strlen(p);
    if (!put(u->query, sizeof u->query, p, (size_t)(e - p))) {
      chk_failed("query && p");
      return -1;
    }
    p = e;
  }
  if (*p == '#') {
    p++;
    // The fragment is the rest of the text, with any "?" or "#" in it.
    if (!put(u->hash, sizeof u->hash, p, strlen(p))) {
      chk_failed("p");
      return -1;
    }
  }
  return 0;
}

// Classifies by the parsed scheme without regard to case; a plain path counts as "file" and "///x"
// as "name". A string that cannot be parsed, or a lack of memory, gives URL_KIND_OTHER.
int url_kind(const char* s) {
  // The record is large, so it lives on the heap and not on the stack; nothrow turns a failed
  // allocation into an ordinary result.
  std::unique_ptr<url_rec> u(new (std::nothrow) url_rec);
  if (!u || url_parser_imp(s, u.get()) != 0) return URL_KIND_OTHER;
  const char* p = u->protocol;
  if (ieq(p, "file")) return URL_KIND_FILE;
  if (ieq(p, "http") || ieq(p, "https")) return URL_KIND_HTTP;
  if (ieq(p, "zqp") || ieq(p, "zqps")) return URL_KIND_ZQP;
  if (ieq(p, "ftp") || ieq(p, "ftps")) return URL_KIND_FTP;
  if (ieq(p, "dev")) return URL_KIND_DEV;
  if (ieq(p, "net")) return URL_KIND_NET;
  if (ieq(p, "name")) return URL_KIND_NAME;
  return URL_KIND_OTHER;
}

// A string without a scheme still succeeds, with "file" or "name" as the parser sets them. -1 can
// also mean that out was too small and holds a cut text.
int url_get_scheme(const char* s, char* out, size_t size) {
  std::unique_ptr<url_rec> u(new (std::nothrow) url_rec);
  if (!u || url_parser_imp(s, u.get()) != 0) return -1;
  return str_copy(out, size, u->protocol);
}

// A missing host is an error here, so a plain path gives -1.
int url_get_host(const char* s, char* out, size_t size) {
  std::unique_ptr<url_rec> u(new (std::nothrow) url_rec);
  if (!u || url_parser_imp(s, u.get()) != 0 || !u->host[0]) return -1;
  return str_copy(out, size, u->host);
}

// The path comes as written, escapes included. Only a plain path can be empty and so give -1,
// since the parser supplies "/" for a URL.
int url_get_path(const char* s, char* out, size_t size) {
  std::unique_ptr<url_rec> u(new (std::nothrow) url_rec);
  if (!u || url_parser_imp(s, u.get()) != 0 || !u->path[0]) return -1;
  return str_copy(out, size, u->path);
}

bool url_scheme_is_net(const char* sc) {
  if (!sc) return false;
  for (const char* n : {"tcp", "tcps", "http", "https", "zqp", "zqps"})
    if (ieq(sc, n)) return true;
  return false;
}

bool url_scheme_is_tls(const char* sc) {
  if (!sc) return false;
  return ieq(sc, "tcps") || ieq(sc, "https") || ieq(sc, "zqps");
}

// 0 means that no default is known, which holds for the other network schemes as well.
int url_scheme_default_port(const char* sc) {
  if (!sc) return 0;
  if (ieq(sc, "http")) return 80;
  if (ieq(sc, "https")) return 443;
  return 0;
}

// Returns 0 when the parameter was found, 1 when def was used and -1 when the text did not fit. A
// parameter that is present but empty gives an empty text and 0, not def.
int url_get_param(const char* s, const char* key, const char* def, char* out, size_t size) {
  if (!out || size == 0) return -1;
  std::string v;
  if (!find_param(s, key, &v)) {
    return str_copy(out, size, def ? def : "") == 0 ? 1 : -1;
  }
  // Decoding never lengthens a text, so the size of the value plus a terminator is enough.
  std::string dec(v.size() + 1, '\0');
  unescape_imp(v.c_str(), dec.data(), false);
  return str_copy(out, size, dec.c_str());
}

// Lenient reading: strtoll stops at the first character that is no digit, so "10ms" gives 10 and
// "abc" gives 0. An absent, empty or overflowing value gives def. url_get_param_num is the strict
// form.
int64_t url_get_param_int64(const char* s, const char* key, int64_t def) {
  std::string v;
  if (!find_param(s, key, &v) || v.empty()) return def;
  std::string dec(v.size() + 1, '\0');
  unescape_imp(v.c_str(), dec.data(), false);
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  long long r = strtoll(dec.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    LOG_WARN("pal", "param %s=[%s] overflow\n", key, url_param_is_secret(key) ? "_" : dec.c_str());
    return def;
  }
  return r;
}

// Reads in 64 bits first, so that a value beyond int is noticed and replaced by def instead of
// being cut.
int url_get_param_int(const char* s, const char* key, int def) {
  int64_t v = url_get_param_int64(s, key, def);
  if (v < INT_MIN || v > INT_MAX) {
    // A secret's value must not reach the log, so it is shown as "_".
    if (url_param_is_secret(key))
      LOG_WARN("pal", "param %s=[_] overflow\n", key);
    else
      LOG_WARN("pal", "param %s=%lld overflow\n", key, (long long)v);
    return def;
  }
  return (int)v;
}

// Returns 0 for a number, 1 when the parameter is absent or empty and -1 when it is present but
// not a whole decimal number or out of range. Except on 0, out holds def.
int url_get_param_num(const char* s, const char* key, int64_t def, int64_t* out) {
  *out = def;
  std::string v;
  if (!find_param(s, key, &v) || v.empty()) return 1;
  std::string dec(v.size() + 1, '\0');
  unescape_imp(v.c_str(), dec.data(), false);
  std::string t = trim_view(dec.c_str(), dec.c_str() + strlen(dec.c_str()));
  const char* p = t.c_str();
  if (*p == '+' || *p == '-') p++;
  // A sign alone, or nothing but blanks, is no number.
  if (!*p) return -1;
  for (const char* c = p; *c; c++)
    if (!isdigit((unsigned char)*c)) return -1;
  errno = 0;
  long long r = strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return -1;
  *out = r;
  return 0;
}

// Finds the first token without "=" and copies it to bad, cut if need be. Such a token ends the
// search in find_param, so the parameters after it would go unseen: in "f?x&a=1" the key "a" is
// not found.
int url_query_check(const char* s, char* bad, size_t size) {
  if (bad && size) bad[0] = 0;
  if (!s) return 0;
  url_split sp = split_url(s);
  if (sp.qmark == npos) return 0;
  const char* b = s + sp.qmark + 1;
  const char* e = s + sp.qe;
  while (b < e) {
    const char* t = (const char*)memchr(b, '&', (size_t)(e - b));
    if (!t) t = e;
    if (t > b && !memchr(b, '=', (size_t)(t - b))) {
      if (bad && size) str_copy(bad, size, std::string(b, t).c_str());
      return -1;
    }
    b = t + 1;
  }
  return 0;
}

// def stands in only for an absent or empty parameter. A value that is no size gives 0, as
// str_size_parse does.
uint64_t url_get_param_size(const char* s, const char* key, uint64_t def) {
  std::string v;
  if (!find_param(s, key, &v) || v.empty()) return def;
  std::string dec(v.size() + 1, '\0');
  unescape_imp(v.c_str(), dec.data(), false);
  return str_size_parse(dec.c_str());
}

bool url_has_param(const char* s, const char* key) { return find_param(s, key, nullptr); }

// Asks for a "?" in the string first, so "a=1" alone has no parameter here, while url_has_param
// finds "a" in it.
bool url_has_param_q(const char* s, const char* key) {
  return s && strchr(s, '?') && find_param(s, key, nullptr);
}

// Sets, replaces or deletes one parameter according to mode. The new text is built in res and
// copied back only when it fits, so a refused call leaves url unchanged. When the mode leaves
// nothing to do, the result is still 0.
int url_set_query2(const char* key, char* url, size_t url_size, const char* val, int escape, int mode) {
  // Logs the refused call with the URL masked and a secret value hidden, and supplies the -1 that
  // the checks return.
  auto refuse = [&](const char* why) {
    char shown[URL_MAX];
    bool secret = key && url_param_is_secret(key);
    LOG_ERR("pal", "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n",
            url ? url_mask(url, shown, sizeof shown) : "(null)", key ? key : "(null)",
            val ? (secret ? "_" : val) : "(null)", escape, mode_name(mode), why);
    return -1;
  };
  static const char k_bad_key[] = ";/\\\"'?:@# &=";
  if (!key || !val) return refuse("key or val cannot be null");
  if (!url || url_size == 0) return refuse("url cannot be null");
  if (!key[0]) return refuse("key cannot be empty");
  if (strpbrk(key, k_bad_key)) {
    char why[64];
    snprintf(why, sizeof why, "key cannot contain [%s]", k_bad_key);
    return refuse(why);
  }
  if (mode < URL_SET_ALWAYS || mode > URL_DEL_EXIST) return refuse("invalid mode");
  std::string ev;
  if (escape) {
    // Each byte becomes at most the three characters of "%XX".
    std::string tmp(strlen(val) * 3 + 1, '\0');
    if (str_escape_url_args(val, tmp.data(), tmp.size()) != 0) return refuse("escape val failed");
    ev = tmp.c_str();
  } else {
    // Without escaping, an "&" in the value would split it into two parameters.
    if (strchr(val, '&')) return refuse("escape_val cannot contain [&]");
    ev = val;
  }
  // A deletion does not use the value, so only there may it be empty.
  if (ev.empty() && mode != URL_DEL_EXIST) return refuse("val cannot be empty");

  url_split sp = split_url(url);
  // The fragment is set aside and put back behind the new query; for a plain path it is empty.
  std::string head, tail(url + sp.frag);
  std::string res;
  // A "?" with nothing behind it is handled like no query. Cutting head at that "?" keeps the
  // result from getting two.
  if (sp.qmark == npos || sp.qmark + 1 >= sp.qe) {
    if (mode == URL_SET_EXIST || mode == URL_DEL_EXIST) return 0;
    head.assign(url, sp.qmark == npos ? sp.frag : sp.qmark);
    res = head + "?" + key + "=" + ev + tail;
  } else {
    res.assign(url, sp.qmark);
    // With the "=" included, the key "a" does not match "ab=1".
    std::string prefix = std::string(key) + "=";
    const char* b = url + sp.qmark + 1;
    const char* e = url + sp.qe;
    bool matched = false;
    int n = 0;
    // The first token kept brings the "?", so deleting the only parameter removes the "?" too:
    // "h?x=1" becomes "h".
    auto add = [&](const std::string& tok) {
      res += n++ == 0 ? '?' : '&';
      res += tok;
    };
    while (b < e) {
      const char* t = (const char*)memchr(b, '&', (size_t)(e - b));
      if (!t) t = e;
      std::string tok(b, t);
      if (!tok.empty()) {
        if (tok.compare(0, prefix.size(), prefix) == 0) {
          matched = true;
          // Matches are rewritten where they stand, duplicates as well: setting a to 9 in
          // "u?a=1&b=2&a=3" gives "u?a=9&b=2&a=9". For URL_DEL_EXIST neither branch adds the
          // token, which is what deletes it.
          if (mode == URL_SET_ALWAYS || mode == URL_SET_EXIST)
            add(prefix + ev);
          else if (mode == URL_SET_NOT_EXIST)
            add(tok);
        } else {
          add(tok);
        }
      }
      b = t + 1;
    }
    if (!matched && (mode == URL_SET_ALWAYS || mode == URL_SET_NOT_EXIST)) add(prefix + ev);
    res += tail;
  }
  // The length equal to url_size is refused too, since the copy below includes the terminator.
  if (res.size() >= url_size) return refuse("url too long");
  memcpy(url, res.c_str(), res.size() + 1);
  return 0;
}

// url must be a buffer of URL_MAX bytes, because that size is assumed here.
int url_set_query(const char* key, char* url, const char* val, int escape, int mode) {
  return url_set_query2(key, url, URL_MAX, val, escape, mode);
}

int url_set_query_int(const char* key, char* url, int val, int mode) {
  char b[32];
  snprintf(b, sizeof b, "%d", val);
  // Digits and a minus sign need no escaping. url must have URL_MAX bytes here too.
  return url_set_query2(key, url, URL_MAX, b, 0, mode);
}

int url_set_query_int64(const char* key, char* url, int64_t val, int mode) {
  char b[32];
  snprintf(b, sizeof b, "%lli", (long long)val);
  return url_set_query2(key, url, URL_MAX, b, 0, mode);
}

int url_append_query(char* url, size_t url_size, const char* text) {
  if (!url || !text) return -1;
  url_split sp = split_url(url);
  std::string res;
  if (sp.qmark == npos) {
    res.assign(url, sp.frag);
    res += '?';
  } else {
    res.assign(url, sp.qe);
    // After a bare "?" no "&" is needed.
    if (sp.qmark + 1 < sp.qe) res += '&';
  }
  res += text;
  res += url + sp.frag;
  if (res.size() >= url_size) {
    LOG_ERR("pal", "url_append_query: result too long (%zu)\n", res.size());
    return -1;
  }
  memcpy(url, res.c_str(), res.size() + 1);
  return 0;
}

int url_join_path(char* url, size_t url_size, const char* path) {
  if (!url || !path) return -1;
  url_split sp = split_url(url);
  size_t at = sp.qmark != npos ? sp.qmark : sp.frag;
  std::string res(url, at);
  if (path[0] != '/' && (res.empty() || res.back() != '/')) res += '/';
  res += path;
  res += url + at;
  if (res.size() >= url_size) {
    LOG_ERR("pal", "url_join_path: result too long (%zu)\n", res.size());
    return -1;
  }
  memcpy(url, res.c_str(), res.size() + 1);
  return 0;
}

// Measures first and writes second, so when the room is short out becomes empty instead of holding
// half an escape. "a b&c" becomes "a%20b%26c"; "/" and ":" are kept.
int str_escape_url_args(const char* val, char* out, size_t size) {
  if (!val || !out) return -1;
  static const char hex[] = "0123456789ABCDEF";
  size_t rlen = 0;
  for (const unsigned char* p = (const unsigned char*)val; *p; p++)
    rlen += (*p < 0x20 || *p >= 0x7F || strchr(" #%&+;=?", *p)) ? 3 : 1;
  if (rlen + 1 > size) {
    chk_failed("rlen<=bsize");
    if (size) out[0] = 0;
    return -1;
  }
  char* o = out;
  for (const unsigned char* p = (const unsigned char*)val; *p; p++) {
    if (*p < 0x20 || *p >= 0x7F || strchr(" #%&+;=?", *p)) {
      *o++ = '%';
      *o++ = hex[*p >> 4];
      *o++ = hex[*p & 15];
    } else {
      *o++ = (char)*p;
    }
  }
  *o = 0;
  return 0;
}

// Unescapes into out when it can hold the text (an unescaped text is never longer).
static int unescape_checked(const char* val, char* out, size_t size, bool uri) {
  if (!val || !out) return -1;
  // Asks for room for the escaped text, although the result may be shorter: "%41" needs 4 bytes
  // for a single "A".
  if (strlen(val) + 1 > size) {
    chk_failed("len<=bsize");
    if (size) out[0] = 0;
    return -1;
  }
  unescape_imp(val, out, uri);
  return 0;
}

int str_unescape_url_args(const char* val, char* out, size_t size) { return unescape_checked(val, out, size, false); }

int str_unescape_uri(const char* val, char* out, size_t size) { return unescape_checked(val, out, size, true); }

// Builds the string from a parsed record. User and password appear in full, unlike in url_mask.
int url_to_text(const url_rec* u, char* out, size_t size) {
  if (!u || !out || size == 0) return -1;
  std::string t;
  if (strcmp(u->protocol, "file") == 0) {
    t = std::string("file://") + u->path;
  } else {
    t = std::string(u->protocol) + "://";
    if (u->user[0]) {
      t += u->user;
      if (u->passwd[0]) {
        t += ':';
        t += u->passwd;
      }
      t += '@';
    }
    host_text(t, u->host);
    // Port 0 means that none was given, so nothing is written for it.
    if (u->port) t += ":" + std::to_string(u->port);
    t += u->path;
    if (u->query[0]) t += std::string("?") + u->query;
    if (u->hash[0]) t += std::string("#") + u->hash;
  }
  return str_copy(out, size, t.c_str());
}

bool url_param_is_secret(const char* key) {
  if (!key) return false;
  // The name as a reader of the string may take it: escapes decoded, blanks trimmed, any
  // letter case.
  std::string dec(strlen(key) + 1, '\0');
  // Decoding first makes "p%77d" count as "pwd", the same name a reader would see after
  // unescaping.
  unescape_imp(key, dec.data(), false);
  std::string k = trim_view(dec.c_str(), dec.c_str() + strlen(dec.c_str()));
  for (const char* n : {"alg", "key", "password", "passwd", "pwd", "proxy_url", "cookie"})
    if (strcasecmp(k.c_str(), n) == 0) return true;
  return false;
}

// Masks one "name=value" word. The value of a secret name becomes "_"; another value may itself be
// a URL with secrets, so it goes through url_mask. A word without "=" is shown unchanged.
const char* url_mask_word(const char* word, char* out, size_t size) {
  if (!out || size == 0) return out;
  if (!word) return finish("", out, size);
  const char* eq = strchr(word, '=');
  if (!eq) return finish(word, out, size);
  std::string name(word, eq);
  if (url_param_is_secret(name.c_str())) return finish(name + "=_", out, size);
  char* m = new (std::nothrow) char[URL_MAX];
  // Without memory to mask the value it is hidden altogether instead of being shown as it is.
  if (!m) return finish(name + "=_", out, size);
  std::string t = name + "=" + url_mask(eq + 1, m, URL_MAX);
  delete[] m;
  return finish(t, out, size);
}

const char* url_safe_hide_fmt(const char* s, char* out, size_t size) {
  url_rec* u = new (std::nothrow) url_rec;
  if (!u) return finish("url parser error", out, size);
  std::string t;
  if (url_parser_imp(s, u) != 0) {
    t = "url parser error";
  } else {
    if (strcmp(u->protocol, "name") == 0)
      t = "///";
    else if (strcmp(u->protocol, "file") != 0)
      t = std::string(u->protocol) + "://";
    if (u->user[0]) t += u->passwd[0] ? "user:pwd@" : "user@";
    if (u->host[0]) t += "host";
    if (u->port) t += ":port";
    // Without a "?" find_param would read parameters from the path itself, so the path is masked
    // like a query: "pwd=x&a=1" becomes "pwd=_&a=1".
    t += split_url(s).qmark == npos ? mask_query(u->path) : std::string(u->path);
    if (u->query[0]) t += "?" + mask_query(u->query);
    if (u->hash[0]) t += "#hash";
  }
  delete u;
  return finish(t, out, size);
}

const char* url_mask(const char* s, char* out, size_t size) {
  url_rec* u = new (std::nothrow) url_rec;
  if (!u) return finish("url parser error", out, size);
  std::string t;
  if (url_parser_imp(s, u) != 0) {
    t = "url parser error";
  } else {
    // Without a query the parameter reads take the whole string, so every piece that could
    // hold "key=..." is masked the same way; a fragment always is.
    bool whole = split_url(s).qmark == npos;
    auto piece = [&](const char* text) { return whole ? mask_query(text) : std::string(text); };
    if (strcmp(u->protocol, "file") == 0) {
      t = piece(u->path);
    } else {
      t = strcmp(u->protocol, "name") == 0 ? std::string("///") : std::string(u->protocol) + "://";
      if (u->user[0]) t += piece(u->user) + "@";
      host_text(t, u->host);
      if (u->port) t += ":" + std::to_string(u->port);
      t += piece(u->path);
    }
    if (u->query[0]) t += "?" + mask_query(u->query);
    if (u->hash[0]) t += "#" + mask_query(u->hash);
  }
  delete u;
  return finish(t, out, size);
}

// Splits "///name/rest" without running the parser. Returns 1 with an alias, 0 without one (rest
// is then all of s) and -1 on bad arguments or lack of room. "///cam/a/b" gives "cam" and "a/b",
// or "/a/b" with keep_slash.
int url_alias_split(const char* s, char* name, size_t name_size, char* rest, size_t rest_size,
                    bool keep_slash) {
  if (!s || !name || !rest || name_size == 0 || rest_size == 0) return -1;
  if (strncmp(s, "///", 3) != 0) {
    name[0] = 0;
    return str_copy(rest, rest_size, s) == 0 ? 0 : -1;
  }
  const char* b = s + 3;
  // A "?" ends the name as well and stays in rest: "///cam?x=1" gives "cam" and "?x=1".
  size_t n = strcspn(b, "/?");
  if (!put(name, name_size, b, n)) {
    // put writes nothing on failure, so both outputs are emptied here to leave no old text behind.
    name[0] = 0;
    rest[0] = 0;
    return -1;
  }
  const char* r = b + n;
  if (!keep_slash && *r == '/') r++;
  return str_copy(rest, rest_size, r) == 0 ? 1 : -1;
}
