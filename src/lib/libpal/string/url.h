// Open strings: the URL record and its parser, scheme kinds, query parameters (read, set,
// delete), percent escaping, and the two display forms. Every text buffer is 8192 bytes
// (URL_MAX); longer texts are cut to 8191 characters. Failures log under the tag "pal".
//
// An open string is a plain path ("/dev/sda?sector_size=4096", "C:\img\a.zqz"), a URL
// ("zqps://user:pw@[::1]:6686/dev/sda?read_timeout=15#x") or a saved-connection name
// ("///lab/dev/sda", scheme "name").
//
// Never print an open string as it is, plain path or URL: it may hold a password or a cipher
// key. Use
//   LOG_INFO("pal", "open [%s]\n", url_masked(s).c_str());
// or url_mask(s, buf, size), which leave out the password and show the values of the
// secret parameters (alg, key, ...) as "_".
#pragma once
#include <cstddef>
#include <cstdint>

#define URL_MAX 8192

// Parsed open string. Every text is NUL-terminated and empty when absent.
struct url_rec {
  char protocol[64];   // scheme; "file" for a plain path, "name" for "///..."
  char user[512];
  char passwd[512];
  char host[1024];     // an IPv6 literal is stored without its brackets
  uint16_t port;       // 0 when absent
  char path[URL_MAX];  // "/" when a URL with an authority has none
  char query[URL_MAX]; // text after "?"
  char hash[URL_MAX];  // fragment, text after "#"
};

// Scheme kinds (url_kind).
enum : int {
  URL_KIND_OTHER = 0,  // any other scheme, or a string that does not parse
  URL_KIND_FILE = 1,   // "file"
  URL_KIND_HTTP = 3,   // "http", "https"
  URL_KIND_ZQP = 4,    // "zqp", "zqps"
  URL_KIND_FTP = 5,    // "ftp", "ftps"
  URL_KIND_DEV = 8,    // "dev"
  URL_KIND_NET = 9,    // "net"
  URL_KIND_NAME = 16,  // "name" (a string beginning with "///")
};

// url_set_query modes.
enum : int {
  URL_SET_ALWAYS = 1,     // "set_always": replace, or add when absent
  URL_SET_NOT_EXIST = 2,  // "set_not_exist": add only when absent
  URL_SET_EXIST = 3,      // "set_exist": replace only when present
  URL_DEL_EXIST = 4,      // "del_exist": delete when present
};

// In place: strips blanks at both ends and one pair of enclosing double or single quotes,
// repeated until nothing changes; then turns every "\" into "/".
void url_normalize(char* s);

// Parses a (normalised copy of the) string. Returns 0, or -1 (logged) when a piece does not
// fit its field or the string is malformed (no "]" after "[", a port above 65535). `out` is
// always zero-filled first.
// A URL needs a scheme name before "://" (a letter, then letters, digits, "+", "-", "."); any
// other string is a plain path. The authority ends at the first "/", "?" or "#" after "://",
// the user information at its last "@": a password may hold "@" and ":", while "/", "?", "#"
// and "%" in a user or password are written percent-escaped ("%2F"); the fields keep the text
// as written (the consumer decodes them). An "@" in the path or a parameter is not user
// information.
int url_parser_imp(const char* s, url_rec* out);

// Scheme kind of a string (URL_KIND_*); 0 for unknown schemes and strings that do not parse.
int url_kind(const char* s);
// Scheme text of a string: 0, or -1 when it does not parse.
int url_get_scheme(const char* s, char* out, size_t size);
// Host of a string: 0, or -1 when it does not parse or the host is empty.
int url_get_host(const char* s, char* out, size_t size);
// Path of a string: 0, or -1 when it does not parse or the path is empty.
int url_get_path(const char* s, char* out, size_t size);

// Scheme properties: "tcp|tcps|http|https|zqp|zqps" are network schemes, "tcps|https|zqps"
// run over TLS. Default port: 80 for http, 443 for https, 0 for any other scheme.
bool url_scheme_is_net(const char* scheme);
bool url_scheme_is_tls(const char* scheme);
int url_scheme_default_port(const char* scheme);

// Parameter reads. The value of the first parameter `key` (exact, case-sensitive),
// URL-unescaped into out, or a copy of `def` (null def: empty text) when absent.
// Returns 0 when found, 1 when the default was used, -1 when the value was cut to fit `size`.
int url_get_param(const char* s, const char* key, const char* def, char* out, size_t size);
// Decimal value; the default when the parameter is absent or empty.
int url_get_param_int(const char* s, const char* key, int def);
int64_t url_get_param_int64(const char* s, const char* key, int64_t def);
// Strict decimal value: after unescaping, optional blanks, an optional sign and decimal digits,
// nothing else. Returns 0 with *out set, 1 when the parameter is absent or empty (*out = def),
// -1 when the value is not such a number or does not fit 64 bits (*out = def).
int url_get_param_num(const char* s, const char* key, int64_t def, int64_t* out);
// Checks the shape of the query: every parameter between "&" is key=value. Returns 0, or -1
// with the first other piece copied into bad (a string without a query passes).
int url_query_check(const char* s, char* bad, size_t size);
// Size with a unit suffix (str_size_parse); the default when absent or empty.
uint64_t url_get_param_size(const char* s, const char* key, uint64_t def);
// True when a parameter `key` with "=" exists. The _q form also requires a "?" in the string.
bool url_has_param(const char* s, const char* key);
bool url_has_param_q(const char* s, const char* key);

// Sets, adds or deletes the parameter `key` in `url` (a buffer of `url_size` bytes, changed in
// place) per `mode`. With `escape` the value is percent-escaped, else it must not contain "&".
// Returns 0, or -1 after logging the refusal (nothing is changed then).
int url_set_query2(const char* key, char* url, size_t url_size, const char* val, int escape, int mode);
// The same on a buffer of URL_MAX bytes (the URL text has at most 8191 characters).
int url_set_query(const char* key, char* url, const char* val, int escape, int mode);
int url_set_query_int(const char* key, char* url, int val, int mode);        // "%d"
int url_set_query_int64(const char* key, char* url, int64_t val, int mode);  // "%lli"

// Appends a query text: "&text" when the string has a query, else "?text". 0 or -1 (too long).
int url_append_query(char* url, size_t url_size, const char* text);
// Inserts `path` before the string's query, with a "/" between when needed. 0 or -1.
int url_join_path(char* url, size_t url_size, const char* path);

// Percent escaping of a parameter value: 0, or -1 when the result would not fit.
int str_escape_url_args(const char* val, char* out, size_t size);
// "%XX" (either case) becomes the byte; other text is copied. 0, or -1 when out is smaller
// than the input.
int str_unescape_url_args(const char* val, char* out, size_t size);
// Like str_unescape_url_args up to the first "?" (literal or %3F), which is written as "?";
// the rest from there is copied unchanged.
int str_unescape_uri(const char* val, char* out, size_t size);

// URL text of a record: "file://path" for file, else scheme://[user[:pw]@]host[:port]path
// [?query][#hash]. Contains the password: never log it. 0, or -1 when it does not fit.
int url_to_text(const url_rec* u, char* out, size_t size);

// Shape-only display form ("zqp://user:pwd@host:port/path?query"): placeholders instead of
// user, password, host and port; secret parameter values shown as "_". Returns out.
const char* url_safe_hide_fmt(const char* s, char* out, size_t size);
// Masked display form: the real address without the password, the values of the secret
// parameters (alg, key, and password-like ones) shown as "_". Returns out; "url parser error"
// when the string does not parse. This is the form for log lines and the screen.
const char* url_mask(const char* s, char* out, size_t size);
// True for the parameter names whose values the display forms hide (alg, key, password, passwd,
// pwd, proxy_url, cookie), also blank-padded, percent-escaped or in another letter case.
bool url_param_is_secret(const char* key);
// Display form of one "name=value" word (a command-line word, a configuration entry): a secret
// name shows "name=_", any other value its masked form (url_mask). Returns out.
const char* url_mask_word(const char* word, char* out, size_t size);

// Masked form held in a temporary, for one log call:
//   LOG_INFO("block2", "open [%s]\n", url_masked(s).c_str());
struct url_masked {
  explicit url_masked(const char* s) { url_mask(s, text, sizeof text); }
  const char* c_str() const { return text; }
  char text[URL_MAX];
};

// Alias split: for a string beginning with "///", the name up to the next "/" and the rest
// (with its leading "/" when keep_slash is set); otherwise an empty name and the whole string.
// Returns 1 for an alias, 0 otherwise, -1 when a piece does not fit.
int url_alias_split(const char* s, char* name, size_t name_size, char* rest, size_t rest_size,
                    bool keep_slash);
