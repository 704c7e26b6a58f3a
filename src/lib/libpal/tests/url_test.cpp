// Open strings: parser, kinds, parameter reads and edits, escaping, display forms.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "libpal/string/str.h"
#include "libpal/string/url.h"
#include "liblog/log2_capture.h"

namespace {

struct parse_row {
  const char* in;
  int ret;
  const char* protocol;
  const char* user;
  const char* passwd;
  const char* host;
  int port;
  const char* path;
  const char* query;
  const char* hash;
};

const parse_row k_parse[] = {
    // All eight fields, bracketed IPv6 host stored without brackets.
    {"zqps://alice:s3cret@[fe80::1]:6686/dev/ada0?read_timeout=15&key=abc#part1", 0, "zqps",
     "alice", "s3cret", "fe80::1", 6686, "/dev/ada0", "read_timeout=15&key=abc", "part1"},
    // Windows-style path: a file string with forward slashes and its query.
    {"C:\\cases\\disk 1.img?sector_size=4096&vol_idx=1", 0, "file", "", "", "", 0,
     "C:/cases/disk 1.img", "sector_size=4096&vol_idx=1", ""},
    // http without a path gets "/".
    {"http://example.org", 0, "http", "", "", "example.org", 0, "/", "", ""},
    {"http://example.org:8080?x=1", 0, "http", "", "", "example.org", 8080, "/", "x=1", ""},
    // Quotes and blanks around the string are removed, repeatedly.
    {"  \"'/tmp/a.zqz'\"  ", 0, "file", "", "", "", 0, "/tmp/a.zqz", "", ""},
    {"/dev/sda", 0, "file", "", "", "", 0, "/dev/sda", "", ""},
    {"/tmp/a#b?c#d", 0, "file", "", "", "", 0, "/tmp/a#b", "c#d", ""},
    // Saved-connection names.
    {"///lab/dev/sda?read_timeout=15", 0, "name", "", "", "lab", 0, "/dev/sda", "read_timeout=15", ""},
    {"ftp://bob@files.local/pub/a.iso", 0, "ftp", "bob", "", "files.local", 0, "/pub/a.iso", "", ""},
    {"zqp://u:@h/x", 0, "zqp", "u", "", "h", 0, "/x", "", ""},
    {"tcp://10.0.0.1:514", 0, "tcp", "", "", "10.0.0.1", 514, "/", "", ""},
    {"zqp://h\\dev\\sda", 0, "zqp", "", "", "h", 0, "/dev/sda", "", ""},
    {"zqp://h/p??  a=1", 0, "zqp", "", "", "h", 0, "/p", "a=1", ""},
    {"http://h/p#frag?x", 0, "http", "", "", "h", 0, "/p", "", "frag?x"},
    {"file:///tmp/x", 0, "file", "", "", "", 0, "/tmp/x", "", ""},
    // An "@" in a parameter value is not user information.
    {"ftp://h/f?username=me@corp.com", 0, "ftp", "", "", "h", 0, "/f", "username=me@corp.com", ""},
    // The user information ends at the last "@" of the authority: a password may hold "@"
    // and ":"; "/" is written escaped; an "@" in the path is part of the path.
    {"zqp://u:a%2Fb:c@h:1/x", 0, "zqp", "u", "a%2Fb:c", "h", 1, "/x", "", ""},
    {"zqp://u:p@ss@h:1/x", 0, "zqp", "u", "p@ss", "h", 1, "/x", "", ""},
    {"zqp://h:1/dir@x/file", 0, "zqp", "", "", "h", 1, "/dir@x/file", "", ""},
    {"zqp://u@h/dir@x/f?m=a@b", 0, "zqp", "u", "", "h", 0, "/dir@x/f", "m=a@b", ""},
    {"http://h#a@b", 0, "http", "", "", "h", 0, "/", "", "a@b"},
    {"zqp://u:a/b:c@h:1/x", -1, "", "", "", "", 0, "", "", ""},
    {"zqp://host:70000/x", -1, "", "", "", "", 0, "", "", ""},
    {"zqp://[::1/x", -1, "", "", "", "", 0, "", "", ""},
    // "://" after text that is no scheme name does not make a URL.
    {"://x", 0, "file", "", "", "", 0, "://x", "", ""},
    {"/img/a.raw?note=http://x", 0, "file", "", "", "", 0, "/img/a.raw", "note=http://x", ""},
    {"svn+ssh://h/r", 0, "svn+ssh", "", "", "h", 0, "/r", "", ""},
};

TEST(UrlParse, FieldTable) {
  // One record for every row, dirty at first: each parse leaves no text of a record used before.
  auto u = std::make_unique<url_rec>();
  memset(u.get(), 'x', sizeof *u);
  u->port = 77;
  for (const parse_row& r : k_parse) {
    SCOPED_TRACE(r.in);
    log2_capture cap;  // failures log; keep them off the screen
    ASSERT_EQ(url_parser_imp(r.in, u.get()), r.ret);
    if (r.ret != 0) continue;
    EXPECT_STREQ(u->protocol, r.protocol);
    EXPECT_STREQ(u->user, r.user);
    EXPECT_STREQ(u->passwd, r.passwd);
    EXPECT_STREQ(u->host, r.host);
    EXPECT_EQ(u->port, r.port);
    EXPECT_STREQ(u->path, r.path);
    EXPECT_STREQ(u->query, r.query);
    EXPECT_STREQ(u->hash, r.hash);
  }
}

TEST(UrlParse, PiecesThatDoNotFitFailWithTheCheckLine) {
  auto u = std::make_unique<url_rec>();
  struct row {
    std::string in;
    const char* expr;
  } rows[] = {
      {"zqp://" + std::string(600, 'u') + ":p@h/x", "user && passwd && p"},
      {"zqp://" + std::string(1100, 'h') + "/x", "host && p"},
      {std::string(100, 's') + "://h/x", "p"},
  };
  for (const row& r : rows) {
    log2_capture cap;
    EXPECT_EQ(url_parser_imp(r.in.c_str(), u.get()), -1);
    EXPECT_TRUE(cap.has(std::string("expr[") + r.expr + "]: chk_assert failed\n", LOG2_ERR)) << cap.text();
    EXPECT_EQ(u->user[0] | u->passwd[0], 0) << "nothing half-filled is left";
  }
  // Texts longer than the buffers are cut, not overrun.
  std::string huge = "/p?" + std::string(20000, 'q');
  EXPECT_EQ(url_parser_imp(huge.c_str(), u.get()), 0);
  EXPECT_EQ(strlen(u->query), (size_t)URL_MAX - 1 - 3);
  EXPECT_EQ(url_parser_imp(nullptr, u.get()), -1);
}

TEST(UrlParse, NormaliseTable) {
  struct row {
    const char* in;
    const char* want;
  } rows[] = {
      {"  '\"/a b\"'  ", "/a b"},
      {"\"a\\b\\c\"", "a/b/c"},
      {"'x\"", "'x\""},  // quotes that do not pair stay
      {"\"\"", ""},
      {" \t\n", ""},
      {"\" 'q' \"", "q"},
  };
  for (const row& r : rows) {
    char b[64];
    strcpy(b, r.in);
    url_normalize(b);
    EXPECT_STREQ(b, r.want) << "[" << r.in << "]";
  }
}

TEST(UrlKind, SchemeKindsAndProperties) {
  struct row {
    const char* in;
    int kind;
  } rows[] = {
      {"/dev/sda", URL_KIND_FILE}, {"file:///x", URL_KIND_FILE}, {"http://h/", URL_KIND_HTTP},
      {"HTTPS://h", URL_KIND_HTTP}, {"zqp://h/d", URL_KIND_ZQP}, {"zqps://h", URL_KIND_ZQP},
      {"ftp://h", URL_KIND_FTP}, {"ftps://h", URL_KIND_FTP}, {"dev://mem0", URL_KIND_DEV},
      {"net://x", URL_KIND_NET}, {"///lab/x", URL_KIND_NAME}, {"gopher://h", URL_KIND_OTHER},
      {"zqp://[::1", URL_KIND_OTHER}, {"/a?u=zqp://h", URL_KIND_FILE},
  };
  log2_capture cap;
  for (const row& r : rows) EXPECT_EQ(url_kind(r.in), r.kind) << r.in;

  for (const char* s : {"tcp", "tcps", "http", "https", "zqp", "zqps"}) EXPECT_TRUE(url_scheme_is_net(s)) << s;
  for (const char* s : {"ftp", "file", "udp", "", "name"}) EXPECT_FALSE(url_scheme_is_net(s)) << s;
  for (const char* s : {"tcps", "https", "zqps"}) EXPECT_TRUE(url_scheme_is_tls(s)) << s;
  for (const char* s : {"tcp", "http", "zqp", "ftps"}) EXPECT_FALSE(url_scheme_is_tls(s)) << s;
  EXPECT_EQ(url_scheme_default_port("http"), 80);
  EXPECT_EQ(url_scheme_default_port("https"), 443);
  EXPECT_EQ(url_scheme_default_port("zqp"), 0);
}

TEST(UrlKind, SchemeHostPathAccessors) {
  char b[64];
  EXPECT_EQ(url_get_scheme("zqp://h/x", b, sizeof b), 0);
  EXPECT_STREQ(b, "zqp");
  EXPECT_EQ(url_get_host("zqp://u:p@[::1]:5/x", b, sizeof b), 0);
  EXPECT_STREQ(b, "::1");
  EXPECT_EQ(url_get_host("/dev/sda", b, sizeof b), -1);
  EXPECT_EQ(url_get_path("zqp://h", b, sizeof b), 0);
  EXPECT_STREQ(b, "/");
  EXPECT_EQ(url_get_path("?a=1", b, sizeof b), -1);
  log2_capture cap;
  EXPECT_EQ(url_get_scheme("zqp://[::1", b, sizeof b), -1);
}

struct param_row {
  const char* s;
  const char* key;
  bool found;
  const char* val;
};

const param_row k_params[] = {
    {"/dev/sda?sector_size=4096&vol_idx=2", "vol_idx", true, "2"},
    {"/dev/sda?sector_size=4096&vol_idx=2", "sector_size", true, "4096"},
    // A first token without "=" ends the search.
    {"/x?flag&key=abc", "key", false, ""},
    {"/x?a=1&&b= 2 ", "b", true, "2"},
    {"/x? a = v ", "a", true, "v"},
    {"/x?A=1", "a", false, ""},
    {"/x?a=1&a=2", "a", true, "1"},
    {"/x?ab=1&a=2", "a", true, "2"},
    {"/x?p=a%20b%26c%3d", "p", true, "a b&c="},
    {"/x?p=a+b", "p", true, "a+b"},
    {"/x?p=", "p", true, ""},
    {"read_timeout=5", "read_timeout", true, "5"},
    {"zqp://h/p?a=1#frag", "a", true, "1"},
    {"zqp://h/p#f?a=1", "a", false, ""},
    {"/x?a=1#b=2", "a", true, "1#b=2"},
    {"/x", "a", false, ""},
};

TEST(UrlParam, LookupTable) {
  for (const param_row& r : k_params) {
    SCOPED_TRACE(std::string(r.s) + " / " + r.key);
    char out[64] = "junk";
    int ret = url_get_param(r.s, r.key, "DEF", out, sizeof out);
    EXPECT_EQ(ret, r.found ? 0 : 1);
    EXPECT_STREQ(out, r.found ? r.val : "DEF");
    EXPECT_EQ(url_has_param(r.s, r.key), r.found);
  }
  char out[8];
  EXPECT_EQ(url_get_param("/x", "a", nullptr, out, sizeof out), 1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(url_get_param("/x?a=0123456789", "a", "", out, sizeof out), -1);
  EXPECT_STREQ(out, "0123456");
  EXPECT_TRUE(url_has_param("a=1", "a"));
  EXPECT_FALSE(url_has_param_q("a=1", "a"));
  EXPECT_TRUE(url_has_param_q("/x?a=1", "a"));
}

TEST(UrlParam, TypedReads) {
  const char* s = "/x?i=42&n=-7&e=&big=123456789012&huge=99999999999999999999&bs=1.5k&w=12abc";
  EXPECT_EQ(url_get_param_int(s, "i", 9), 42);
  EXPECT_EQ(url_get_param_int(s, "n", 9), -7);
  EXPECT_EQ(url_get_param_int(s, "e", 9), 9);
  EXPECT_EQ(url_get_param_int(s, "missing", 9), 9);
  EXPECT_EQ(url_get_param_int(s, "w", 9), 12);
  EXPECT_EQ(url_get_param_int64(s, "big", 0), 123456789012LL);
  EXPECT_EQ(url_get_param_int64(s, "e", -3), -3);
  {
    log2_capture cap;
    EXPECT_EQ(url_get_param_int(s, "big", 9), 9);
    EXPECT_EQ(url_get_param_int64(s, "huge", 5), 5);
    EXPECT_TRUE(cap.has("overflow")) << cap.text();
  }
  EXPECT_EQ(url_get_param_size(s, "bs", 1), 1536u);
  EXPECT_EQ(url_get_param_size(s, "e", 77), 77u);
  EXPECT_EQ(url_get_param_size("/x?size=1M", "size", 0), 1048576u);
}

TEST(UrlSetQuery, ModesOnAPlainPath) {
  char u[URL_MAX] = "/tmp/disk.img";
  ASSERT_EQ(url_set_query_int("read_timeout", u, 15, URL_SET_NOT_EXIST), 0);
  EXPECT_STREQ(u, "/tmp/disk.img?read_timeout=15");
  ASSERT_EQ(url_set_query_int("read_timeout", u, 20, URL_SET_NOT_EXIST), 0);
  EXPECT_STREQ(u, "/tmp/disk.img?read_timeout=15");
  ASSERT_EQ(url_set_query_int("read_timeout", u, 30, URL_SET_EXIST), 0);
  EXPECT_STREQ(u, "/tmp/disk.img?read_timeout=30");
  ASSERT_EQ(url_set_query("read_timeout", u, "", 0, URL_DEL_EXIST), 0);
  EXPECT_STREQ(u, "/tmp/disk.img");
  ASSERT_EQ(url_set_query("read_timeout", u, "5", 0, URL_SET_EXIST), 0);
  EXPECT_STREQ(u, "/tmp/disk.img");
  ASSERT_EQ(url_set_query("read_timeout", u, "5", 0, URL_DEL_EXIST), 0);
  EXPECT_STREQ(u, "/tmp/disk.img");
}

TEST(UrlSetQuery, TokenTable) {
  struct row {
    const char* url;
    const char* key;
    const char* val;
    int escape;
    int mode;
    const char* want;
  } rows[] = {
      {"/x?", "a", "1", 0, URL_SET_ALWAYS, "/x?a=1"},
      {"/x", "a", "1", 0, URL_SET_ALWAYS, "/x?a=1"},
      {"/x?a=1&b=2&c=3", "b", "", 0, URL_DEL_EXIST, "/x?a=1&c=3"},
      {"/x?a=1&b=2&c=3", "a", "", 0, URL_DEL_EXIST, "/x?b=2&c=3"},
      {"/x?a=1", "a", "", 0, URL_DEL_EXIST, "/x"},
      {"/x?a=1&b=2&c=3", "b", "9", 0, URL_SET_ALWAYS, "/x?a=1&b=9&c=3"},
      {"/x?a=1&b=2&c=3", "d", "4", 0, URL_SET_ALWAYS, "/x?a=1&b=2&c=3&d=4"},
      {"/x?a=1&b=2", "d", "4", 0, URL_SET_EXIST, "/x?a=1&b=2"},
      {"/x?a=1&b=2", "b", "4", 0, URL_SET_NOT_EXIST, "/x?a=1&b=2"},
      {"/x?ab=1", "a", "2", 0, URL_SET_NOT_EXIST, "/x?ab=1&a=2"},
      {"/x?a=1&&b=2", "c", "3", 0, URL_SET_ALWAYS, "/x?a=1&b=2&c=3"},
      {"/x?a=1", "p", "a b&c", 1, URL_SET_ALWAYS, "/x?a=1&p=a%20b%26c"},
      {"zqp://h/p?a=1#f", "b", "2", 0, URL_SET_ALWAYS, "zqp://h/p?a=1&b=2#f"},
      {"zqp://h/p#f", "a", "1", 0, URL_SET_NOT_EXIST, "zqp://h/p?a=1#f"},
      {"zqp://h/p?a=1#f", "a", "", 0, URL_DEL_EXIST, "zqp://h/p#f"},
  };
  for (const row& r : rows) {
    char u[URL_MAX];
    strcpy(u, r.url);
    EXPECT_EQ(url_set_query(r.key, u, r.val, r.escape, r.mode), 0) << r.url;
    EXPECT_STREQ(u, r.want) << r.url << " " << r.key << " mode " << r.mode;
  }
  char u[URL_MAX] = "/x";
  ASSERT_EQ(url_set_query_int64("fsize", u, 1099511627776LL, URL_SET_ALWAYS), 0);
  EXPECT_STREQ(u, "/x?fsize=1099511627776");
  char v[32];
  EXPECT_EQ(url_get_param(u, "fsize", "", v, sizeof v), 0);
  EXPECT_STREQ(v, "1099511627776");
}

TEST(UrlSetQuery, RefusalsLogAndChangeNothing) {
  struct row {
    const char* key;
    const char* val;
    int escape;
    int mode;
    const char* why;
  };
  std::string bad_key_msg = "key cannot contain [;/\\\"'?:@# &=]";
  std::vector<row> rows = {
      {nullptr, "1", 0, URL_SET_ALWAYS, "key or val cannot be null"},
      {"k", nullptr, 0, URL_SET_ALWAYS, "key or val cannot be null"},
      {"", "1", 0, URL_SET_ALWAYS, "key cannot be empty"},
      {"k", "", 0, URL_SET_ALWAYS, "val cannot be empty"},
      {"k", "", 1, URL_SET_NOT_EXIST, "val cannot be empty"},
      {"k", "a&b", 0, URL_SET_ALWAYS, "escape_val cannot contain [&]"},
      {"k", "1", 0, 9, "invalid mode"},
  };
  static std::string bad_keys[12];
  const char* chars = ";/\\\"'?:@# &=";
  for (int i = 0; i < 12; i++) {
    bad_keys[i] = std::string("a") + chars[i] + "b";
    rows.push_back({bad_keys[i].c_str(), "1", 0, URL_SET_ALWAYS, bad_key_msg.c_str()});
  }
  for (const row& r : rows) {
    char u[URL_MAX] = "/x?a=1";
    log2_capture cap;
    EXPECT_EQ(url_set_query(r.key, u, r.val, r.escape, r.mode), -1) << r.why;
    EXPECT_STREQ(u, "/x?a=1");
    EXPECT_TRUE(cap.has(std::string("error: ") + r.why + "\n", LOG2_ERR)) << cap.text();
  }
  // The whole refusal line, mode by name.
  char u[URL_MAX] = "/x?a=1";
  log2_capture cap;
  EXPECT_EQ(url_set_query("k", u, "", 1, URL_SET_NOT_EXIST), -1);
  EXPECT_EQ(cap.text(), "url=[/x?a=1] key=[k] val=[] escape=[1] mode=[set_not_exist] error: val cannot be empty\n");
  // Deleting needs no value.
  EXPECT_EQ(url_set_query("a", u, "", 0, URL_DEL_EXIST), 0);
  EXPECT_STREQ(u, "/x");
}

TEST(UrlSetQuery, TooLongResultIsRefused) {
  std::string base = "/x?" + std::string(URL_MAX - 10, 'q');
  char u[URL_MAX];
  strcpy(u, base.c_str());
  log2_capture cap;
  EXPECT_EQ(url_set_query("key2", u, "123456", 0, URL_SET_ALWAYS), -1);
  EXPECT_EQ(std::string(u), base);
  char small[16] = "/x";
  EXPECT_EQ(url_set_query2("abc", small, sizeof small, "0123456789", 0, URL_SET_ALWAYS), -1);
  EXPECT_STREQ(small, "/x");
  EXPECT_EQ(url_set_query2("abc", small, sizeof small, "01234567", 0, URL_SET_ALWAYS), 0);
  EXPECT_STREQ(small, "/x?abc=01234567");
}

TEST(UrlSetQuery, RefusalLinesHideSecrets) {
  char u[URL_MAX] = "zqp://u:topsecret@h/p?key=K3Y&alg=sm4";
  log2_capture cap;
  EXPECT_EQ(url_set_query("key", u, "NEW&KEY", 0, URL_SET_ALWAYS), -1);
  std::string t = cap.text();
  EXPECT_NE(t.find("escape_val cannot contain"), std::string::npos) << t;
  for (const char* secret : {"topsecret", "K3Y", "sm4", "NEW&KEY"}) EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in " << t;
}

TEST(UrlEdit, AppendAndJoin) {
  struct row {
    const char* url;
    const char* arg;
    const char* want;
  };
  const row appends[] = {
      {"/x", "a=1", "/x?a=1"},
      {"/x?b=2", "a=1", "/x?b=2&a=1"},
      {"/x?", "a=1", "/x?a=1"},
      {"zqp://h/p#f", "a=1", "zqp://h/p?a=1#f"},
      {"zqp://h/p?b=2#f", "a=1", "zqp://h/p?b=2&a=1#f"},
  };
  for (const row& r : appends) {
    char u[URL_MAX];
    strcpy(u, r.url);
    EXPECT_EQ(url_append_query(u, sizeof u, r.arg), 0);
    EXPECT_STREQ(u, r.want) << r.url;
  }
  const row joins[] = {
      {"zqp://h/dev?x=1", "sda", "zqp://h/dev/sda?x=1"},
      {"zqp://h/dev/", "sda", "zqp://h/dev/sda"},
      {"zqp://h", "/p", "zqp://h/p"},
      {"/a?x", "/b", "/a/b?x"},
      {"zqp://h/d#f", "e", "zqp://h/d/e#f"},
  };
  for (const row& r : joins) {
    char u[URL_MAX];
    strcpy(u, r.url);
    EXPECT_EQ(url_join_path(u, sizeof u, r.arg), 0);
    EXPECT_STREQ(u, r.want) << r.url;
  }
  char small[8] = "/x";
  log2_capture cap;
  EXPECT_EQ(url_append_query(small, sizeof small, "abcdef"), -1);
  EXPECT_STREQ(small, "/x");
  EXPECT_EQ(url_join_path(small, sizeof small, "abcdef"), -1);
  EXPECT_STREQ(small, "/x");
}

TEST(UrlEscape, EscapeTable) {
  struct row {
    const char* in;
    const char* want;
  } rows[] = {
      {"a b&c", "a%20b%26c"},
      {" #%&+;=?", "%20%23%25%26%2B%3B%3D%3F"},
      {"\x01\x1f\x7f\xc3\xa9", "%01%1F%7F%C3%A9"},
      {"AZaz09-_.~/:@!*'()", "AZaz09-_.~/:@!*'()"},
      {"", ""},
  };
  for (const row& r : rows) {
    char out[128];
    EXPECT_EQ(str_escape_url_args(r.in, out, sizeof out), 0);
    EXPECT_STREQ(out, r.want) << r.in;
    // Exactly enough room works; one byte less fails with the check line.
    size_t need = strlen(r.want) + 1;
    char fit[128];
    EXPECT_EQ(str_escape_url_args(r.in, fit, need), 0);
    if (need > 1) {
      log2_capture cap;
      EXPECT_EQ(str_escape_url_args(r.in, fit, need - 1), -1);
      EXPECT_TRUE(cap.has("expr[rlen<=bsize]: chk_assert failed\n")) << cap.text();
    }
  }
}

TEST(UrlEscape, UnescapeTable) {
  struct row {
    const char* in;
    const char* args;
    const char* uri;
  } rows[] = {
      {"a%20b", "a b", "a b"},
      {"%4a%4A", "JJ", "JJ"},
      {"100%", "100%", "100%"},
      {"%zz%2", "%zz%2", "%zz%2"},
      {"a+b", "a+b", "a+b"},
      {"/p%20q?x=%20", "/p q?x= ", "/p q?x=%20"},
      {"/p%3fx%20", "/p?x ", "/p?x%20"},
      {"/p%3Fx", "/p?x", "/p?x"},
  };
  for (const row& r : rows) {
    char out[64];
    EXPECT_EQ(str_unescape_url_args(r.in, out, sizeof out), 0);
    EXPECT_STREQ(out, r.args) << r.in;
    EXPECT_EQ(str_unescape_uri(r.in, out, sizeof out), 0);
    EXPECT_STREQ(out, r.uri) << r.in;
  }
  char out[4];
  log2_capture cap;
  EXPECT_EQ(str_unescape_url_args("abcd", out, sizeof out), -1);
  EXPECT_EQ(str_unescape_uri("abcd", out, sizeof out), -1);
  EXPECT_TRUE(cap.has("expr[len<=bsize]: chk_assert failed\n")) << cap.text();
}

TEST(UrlEscape, EveryByteRoundTrips) {
  char in[256], esc[256 * 3 + 1], back[256 * 3 + 1];
  for (int i = 1; i < 256; i++) in[i - 1] = (char)i;
  in[255] = 0;
  ASSERT_EQ(str_escape_url_args(in, esc, sizeof esc), 0);
  EXPECT_EQ(strpbrk(esc, " #&+;=?"), nullptr);
  ASSERT_EQ(str_unescape_url_args(esc, back, sizeof back), 0);
  EXPECT_STREQ(back, in);
  // As a parameter value it reads back unchanged.
  char u[URL_MAX] = "/x";
  ASSERT_EQ(url_set_query("v", u, in, 1, URL_SET_ALWAYS), 0);
  char got[300];
  EXPECT_EQ(url_get_param(u, "v", "", got, sizeof got), 0);
  EXPECT_STREQ(got, in) << "blanks at the ends are escaped, so none is stripped";
}

TEST(UrlText, FromRecord) {
  struct row {
    const char* in;
    const char* want;
  } rows[] = {
      {"/tmp/x?a=1", "file:///tmp/x"},
      {"zqps://u:p@[::1]:6686/d?q=1#h", "zqps://u:p@[::1]:6686/d?q=1#h"},
      {"http://bob@h", "http://bob@h/"},
      {"///lab/dev/sda", "name://lab/dev/sda"},
  };
  auto u = std::make_unique<url_rec>();
  for (const row& r : rows) {
    ASSERT_EQ(url_parser_imp(r.in, u.get()), 0) << r.in;
    char out[URL_MAX];
    EXPECT_EQ(url_to_text(u.get(), out, sizeof out), 0);
    EXPECT_STREQ(out, r.want) << r.in;
  }
  char tiny[8];
  ASSERT_EQ(url_parser_imp("zqp://host/long/path", u.get()), 0);
  EXPECT_EQ(url_to_text(u.get(), tiny, sizeof tiny), -1);
}

TEST(UrlDisplay, SafeHideAndMaskTable) {
  struct row {
    const char* in;
    const char* hide;
    const char* mask;
  } rows[] = {
      {"zqps://alice:pw1@[::1]:6686/dev/ada0?read_timeout=15&key=abc&alg=sm4#x",
       "zqps://user:pwd@host:port/dev/ada0?read_timeout=15&key=_&alg=_#hash",
       "zqps://alice@[::1]:6686/dev/ada0?read_timeout=15&key=_&alg=_#x"},
      {"C:\\img\\a.zqz?key=k&sector_size=512", "C:/img/a.zqz?key=_&sector_size=512",
       "C:/img/a.zqz?key=_&sector_size=512"},
      {"ftp://h/f?username=u&password=pp", "ftp://host/f?username=u&password=_",
       "ftp://h/f?username=u&password=_"},
      {"http://bob@h", "http://user@host/", "http://bob@h/"},
      {"///lab/dev/sda", "///host/dev/sda", "///lab/dev/sda"},
      {"/dev/sda", "/dev/sda", "/dev/sda"},
      {"/x?flag&key = v", "/x?flag&key =_", "/x?flag&key =_"},
      {"zqp://[::1", "url parser error", "url parser error"},
  };
  log2_capture cap;
  for (const row& r : rows) {
    char out[URL_MAX];
    EXPECT_STREQ(url_safe_hide_fmt(r.in, out, sizeof out), r.hide) << r.in;
    EXPECT_STREQ(url_mask(r.in, out, sizeof out), r.mask) << r.in;
    EXPECT_STREQ(url_masked(r.in).c_str(), r.mask);
  }
}

TEST(UrlDisplay, NoSecretSurvivesEitherForm) {
  const char* strings[] = {
      "zqps://admin:Pa55word@10.1.2.3:6686/dev/da0?key=DEADBEEF01&alg=aes-256-xts",
      "zqp://admin:Pa55word@host/dev/da0?read_timeout=15&key=DEADBEEF01",
      "/cases/x.zqz?alg=aes-256-xts&key=DEADBEEF01",
      "sftp://admin:Pa55word@h/x?password=Pa55word&proxy_url=c29ja3M1Oi8vdTpQYTU1d29yZEBo",
      "'zqps://admin:Pa55word@h/x?key=DEADBEEF01'",
  };
  for (const char* s : strings) {
    char a[URL_MAX], b[URL_MAX];
    std::string both = std::string(url_mask(s, a, sizeof a)) + " " + url_safe_hide_fmt(s, b, sizeof b);
    for (const char* secret : {"Pa55word", "DEADBEEF01", "aes-256-xts", "c29ja3M1"})
      EXPECT_EQ(both.find(secret), std::string::npos) << secret << " in " << both;
  }
  char small[10];
  url_mask("zqp://user:pw@verylonghost/x", small, sizeof small);
  EXPECT_EQ(strlen(small), 9u);
}

TEST(UrlAlias, SplitTable) {
  struct row {
    const char* in;
    bool keep;
    int ret;
    const char* name;
    const char* rest;
  } rows[] = {
      {"///lab/dev/sda", true, 1, "lab", "/dev/sda"},
      {"///lab/dev/sda", false, 1, "lab", "dev/sda"},
      {"///lab", true, 1, "lab", ""},
      {"///lab?read_timeout=15", false, 1, "lab", "?read_timeout=15"},
      {"/dev/sda", true, 0, "", "/dev/sda"},
      {"//x/y", false, 0, "", "//x/y"},
  };
  for (const row& r : rows) {
    char name[64] = "junk", rest[64] = "junk";
    EXPECT_EQ(url_alias_split(r.in, name, sizeof name, rest, sizeof rest, r.keep), r.ret) << r.in;
    EXPECT_STREQ(name, r.name) << r.in;
    EXPECT_STREQ(rest, r.rest) << r.in;
  }
  char name[4], rest[64];
  EXPECT_EQ(url_alias_split("///toolong/x", name, sizeof name, rest, sizeof rest, true), -1);
}

}  // namespace

namespace {

// Seeded random open strings: nothing crashes, secrets never reach a display form, and a
// value set with escaping reads back unchanged.
TEST(UrlFuzz, RandomStrings) {
  const char* pieces[] = {"zqp://", "zqps://", "http://", "///", "://", "u", "pw", ":", "@", "[",
                          "]", "::1", "/", "\\", "?", "&", "=", "#", " ", "\"", "'", "%", "%4",
                          "%41", "key=", "alg=", "password=", "h", "12", "99999", "\t", "a=b"};
  const size_t np = sizeof pieces / sizeof pieces[0];
  auto u = std::make_unique<url_rec>();
  log2_capture cap;
  for (unsigned seed = 1; seed <= 3000; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::string s;
    int n = (int)(rng() % 24);
    for (int i = 0; i < n; i++) s += pieces[rng() % np];
    char a[URL_MAX], b[URL_MAX];
    url_mask(s.c_str(), a, sizeof a);
    url_safe_hide_fmt(s.c_str(), b, sizeof b);
    // A password that stands nowhere else in the string (nor in the forms' own texts) must
    // not show.
    char norm[URL_MAX];
    str_copy(norm, sizeof norm, s.c_str());
    url_normalize(norm);
    if (url_parser_imp(s.c_str(), u.get()) == 0 && strlen(u->passwd) >= 3 &&
        !strstr("///user:pwd@host:port://#hash", u->passwd)) {
      const char* first = strstr(norm, u->passwd);
      if (first && !strstr(first + 1, u->passwd)) {
        EXPECT_EQ(strstr(a, u->passwd), nullptr) << s << " -> " << a;
        EXPECT_EQ(strstr(b, u->passwd), nullptr) << s << " -> " << b;
      }
    }
    char v[URL_MAX];
    if (url_get_param(s.c_str(), "key", "", v, sizeof v) == 0 && strlen(v) >= 2 &&
        strcmp(v, "_") != 0) {
      std::string shown = std::string("key=") + v;
      EXPECT_EQ(strstr(a, shown.c_str()), nullptr) << s << " -> " << a;
    }
    std::string val;
    for (int i = 0, m = (int)(rng() % 6) + 1; i < m; i++) val += pieces[rng() % np];
    char edit[URL_MAX];
    str_copy(edit, sizeof edit, s.c_str());
    url_normalize(edit);
    // When ours is the first parameter (a token without "=" before it would end the lookup),
    // the read gives the value back whole: blanks at its ends are escaped, not stripped.
    if (url_set_query("zz", edit, val.c_str(), 1, URL_SET_ALWAYS) == 0 && strstr(edit, "?zz=")) {
      char got[URL_MAX];
      EXPECT_EQ(url_get_param(edit, "zz", "ABSENT", got, sizeof got), 0) << edit;
      EXPECT_EQ(std::string(got), val) << edit;
    }
  }
}

}  // namespace
