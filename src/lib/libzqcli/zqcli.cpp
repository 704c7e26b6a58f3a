// Client configuration: locating "zq_client.ini", saved connections, the "///NAME" form of open
// strings and the time-out parameters added to every address.
#include "libzqcli/zqcli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/env/env.h"
#include "libpal/string/str.h"
#include "libpal/string/url.h"
#include "libpal/utils/pl_init.h"
#include "libzqcli/zqcli_int.h"

namespace {

constexpr int kDefConnectTimeout = 6;
constexpr int kDefReadTimeout = 15;
constexpr int kDefWriteTimeout = 8;

struct located {
  std::mutex mu;
  bool done = false;
  std::string file;  // "" when no directory holds the client file
};

located g_loc;

bool is_regular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies a value into a fixed field; false when it does not fit.
bool take(char* dst, size_t size, const char* val) { return str_copy(dst, size, val ? val : "") >= 0 &&
                                                            strlen(val ? val : "") < size; }

// Percent-escapes the characters that would end or split the user information of an address.
std::string escape_userinfo(const char* s) {
  std::string out;
  for (const unsigned char* p = (const unsigned char*)s; *p; p++) {
    if (*p <= 0x20 || *p >= 0x7f || strchr("%/?#@:&[]\\", *p)) {
      char b[4];
      snprintf(b, sizeof b, "%%%02X", *p);
      out += b;
    } else {
      out += (char)*p;
    }
  }
  return out;
}

std::string conf_file_locked() {
  std::lock_guard<std::mutex> lk(g_loc.mu);
  return g_loc.file;
}

}  // namespace

void zqcli_warn_readable(const char* path) {
  // Passwords are stored as written (other tools share the files); say so once per file when
  // others may read them.
  static std::mutex mu;
  static std::string warned;
  struct stat st;
  if (!path || stat(path, &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  std::lock_guard<std::mutex> lk(mu);
  std::string key = std::string("|") + path + "|";
  if (warned.find(key) != std::string::npos) return;
  warned += key;
  LOG_WARN(ZQCLI_LOG_TAG, "[%s] holds passwords and is readable by group or others\n", path);
}

int zqcli_conf_locate() {
  std::lock_guard<std::mutex> lk(g_loc.mu);
  if (g_loc.done) return g_loc.file.empty() ? -1 : 0;
  g_loc.done = true;
  std::string dirs[3];
  const char* env_dir = env_get(ZQ_ENV_CONF_DIR, "");
  if (env_dir && env_dir[0]) dirs[0] = env_dir;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd)) dirs[1] = cwd;
  char exe[PATH_MAX];
  if (pl_exe_dir(exe, sizeof exe) >= 0) dirs[2] = exe;
  for (const std::string& d : dirs) {
    if (d.empty()) continue;
    std::string f = d + "/" + ZQCLI_CONF_NAME;
    if (!is_regular(f)) continue;
    g_loc.file = f;
    std::string proxy = d + "/" + ZQCLI_PROXY_NAME;
    env_set(ZQ_ENV_PROXY_FILE, proxy.c_str());
    std::string cache = env_get(ZQ_ENV_CACHE, "");
    if (cache.empty()) {
      if (conf* c = conf_load(f.c_str())) {
        cache = conf_get_str(c, "conf", "cache_dir", "");
        conf_free(c);
      }
    }
    if (!cache.empty()) env_set(ZQ_ENV_CACHE, cache.c_str());
    LOG_DBG(ZQCLI_LOG_TAG, "client conf [%s]\n", f.c_str());
    return 0;
  }
  return -1;
}

void zqcli_conf_reset() {
  std::lock_guard<std::mutex> lk(g_loc.mu);
  g_loc.done = false;
  g_loc.file.clear();
}

const char* zqcli_conf_file() {
  static thread_local std::string copy;
  copy = conf_file_locked();
  return copy.c_str();
}

std::string zqcli_conf_value(const char* sec, const char* key) {
  std::string file = conf_file_locked();
  conf* c = file.empty() ? nullptr : conf_load(file.c_str());
  if (!c) return "";
  std::string v = conf_get_str(c, sec, key, "");
  conf_free(c);
  return v;
}

int conf_client_get_info(const char* name, zqcli_conn* out, errp* e) {
  memset(out, 0, sizeof *out);
  std::string file = conf_file_locked();
  if (!name || !take(out->name, sizeof out->name, name)) {
    ERRP_SET(e, -1, "connection name too long");
    return -1;
  }
  conf* c = file.empty() ? nullptr : conf_load(file.c_str());
  if (!c) {
    ERRP_SET(e, -1, "conf_load [%s] failed", file.empty() ? ZQCLI_CONF_NAME : file.c_str());
    return -1;
  }
  std::string sec = std::string("session/") + name;
  std::string prot = conf_get_str(c, sec.c_str(), "prot", CONF_NOT_EXIST_VAL);
  int rc = 0;
  if (prot == CONF_NOT_EXIST_VAL) {
    ERRP_SET(e, -1, "'%s' does not exist", name);
    rc = -1;
  } else if (prot == "loc") {
    out->kind = ZQCLI_CONN_LOC;
  } else if (prot == "net") {
    out->kind = ZQCLI_CONN_NET;
  } else if (prot == "zqp") {
    out->kind = ZQCLI_CONN_ZQP;
    const char* ip = conf_get_str(c, sec.c_str(), "ip", CONF_NOT_EXIST_VAL);
    if (strcmp(ip, CONF_NOT_EXIST_VAL) == 0 || !ip[0]) {
      ERRP_SET(e, -1, "Failed to get ip");
      rc = -1;
    } else {
      const char* ssl = conf_get_str(c, sec.c_str(), "use_ssl", "0");
      out->use_ssl = strcmp(str_trim(std::string(ssl).data()), "1") == 0 ? 1 : 0;
      struct field { const char* key; char* dst; size_t size; } fields[] = {
          {"ip", out->host, sizeof out->host},       {"port", out->port, sizeof out->port},
          {"user", out->user, sizeof out->user},     {"pwd", out->pwd, sizeof out->pwd},
          {"proxy", out->proxy, sizeof out->proxy},
      };
      for (const field& f : fields) {
        if (!take(f.dst, f.size, conf_get_str(c, sec.c_str(), f.key, ""))) {
          ERRP_SET(e, -1, "'%s' key %s too long", name, f.key);
          rc = -1;
          break;
        }
      }
      if (rc == 0 && out->pwd[0]) zqcli_warn_readable(file.c_str());
    }
  } else {
    ERRP_SET(e, -1, "Unsupported protocol [%s]", prot.c_str());
    rc = -1;
  }
  conf_free(c);
  if (rc < 0) explicit_bzero(out->pwd, sizeof out->pwd);
  return rc;
}

int zqcli_conn_url(const char* name, char* out, size_t size, errp* e) {
  if (size) out[0] = 0;
  if (!name || !name[0]) return 0;
  zqcli_conn cn;
  if (conf_client_get_info(name, &cn, e) < 0) return -1;
  std::string u;
  switch (cn.kind) {
    case ZQCLI_CONN_LOC:
      u = "loc://";
      break;
    case ZQCLI_CONN_NET:
      u = std::string("net://") + name;
      break;
    default: {
      u = cn.use_ssl ? "zqps://" : "zqp://";
      if (cn.user[0]) {
        u += escape_userinfo(cn.user);
        if (cn.pwd[0]) u += ":" + escape_userinfo(cn.pwd);
        u += "@";
      }
      std::string host = cn.host;
      for (char& ch : host)
        if (ch == '_') ch = ':';
      u += host.find(':') != std::string::npos ? "[" + host + "]" : host;
      std::string port = str_trim(std::string(cn.port).data());
      const char* placeholder = cn.use_ssl ? "ZQPS_DEF_PORT" : "ZQP_DEF_PORT";
      if (!port.empty() && port != placeholder) u += ":" + port;
      if (cn.proxy[0]) {
        char esc[URL_MAX];
        if (str_escape_url_args(cn.proxy, esc, sizeof esc) < 0) {
          ERRP_SET(e, -1, "'%s' proxy too long", name);
          return -1;
        }
        u += std::string("?proxy=") + esc;
      }
    }
  }
  explicit_bzero(cn.pwd, sizeof cn.pwd);
  if (u.size() >= size) {
    explicit_bzero(u.data(), u.size());
    ERRP_SET(e, -1, "'%s' address too long", name);
    return -1;
  }
  memcpy(out, u.c_str(), u.size() + 1);
  explicit_bzero(u.data(), u.size());
  return 0;
}

int zqcli_resolve(const char* s, char* out, size_t size, errp* e) {
  if (!s || size == 0) {
    ERRP_SET(e, -1, "open string is null");
    return -1;
  }
  std::string in = s;
  str_trim(in.data());
  in.resize(strlen(in.c_str()));
  for (char& ch : in)
    if (ch == '\\') ch = '/';
  if (in.compare(0, 3, "///") != 0) {
    if (in.size() >= size) {
      ERRP_SET(e, -1, "open string too long");
      return -1;
    }
    memcpy(out, in.c_str(), in.size() + 1);
    return 0;
  }
  size_t slash = in.find('/', 3);
  std::string name = in.substr(3, slash == std::string::npos ? std::string::npos : slash - 3);
  std::string rest = slash == std::string::npos ? "" : in.substr(slash);
  std::string addr(URL_MAX, '\0');
  if (zqcli_conn_url(name.c_str(), addr.data(), addr.size(), e) < 0) return -1;
  addr.resize(strlen(addr.c_str()));
  if (strncasecmp(addr.c_str(), "loc://", 6) == 0) addr.erase(0, 6);
  std::string params;
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    params = rest.substr(q + 1);
    rest.erase(q);
  }
  std::string buf(URL_MAX, '\0');
  memcpy(buf.data(), addr.c_str(), addr.size() + 1);
  bool ok = (params.empty() || url_append_query(buf.data(), buf.size(), params.c_str()) == 0) &&
            (rest.empty() || url_join_path(buf.data(), buf.size(), rest.c_str()) == 0);
  explicit_bzero(addr.data(), addr.size());
  if (!ok) {
    explicit_bzero(buf.data(), buf.size());
    ERRP_SET(e, -1, "'%s' address too long", name.c_str());
    return -1;
  }
  std::string res = buf.c_str();
  explicit_bzero(buf.data(), buf.size());
  str_trim(res.data());
  res.resize(strlen(res.c_str()));
  for (char& ch : res)
    if (ch == '\\') ch = '/';
  if (res.size() >= size) {
    explicit_bzero(res.data(), res.size());
    ERRP_SET(e, -1, "'%s' address too long", name.c_str());
    return -1;
  }
  memcpy(out, res.c_str(), res.size() + 1);
  explicit_bzero(res.data(), res.size());
  return 0;
}

int zqcli_add_timeouts(char* url, size_t size, errp* e) {
  struct item { const char* key; int def; int val; } items[] = {
      {"connect_timeout", kDefConnectTimeout, 0},
      {"read_timeout", kDefReadTimeout, 0},
      {"write_timeout", kDefWriteTimeout, 0},
  };
  std::string file = conf_file_locked();
  conf* c = file.empty() ? nullptr : conf_load(file.c_str());
  int rc = 0;
  for (item& it : items) {
    it.val = it.def;
    if (!c) continue;
    const char* v = conf_get_str(c, "conf", it.key, CONF_NOT_EXIST_VAL);
    if (strcmp(v, CONF_NOT_EXIST_VAL) == 0) continue;
    std::string t = v;
    str_trim(t.data());
    char* end = nullptr;
    errno = 0;
    long n = strtol(t.c_str(), &end, 10);
    if (t.c_str()[0] == 0 || *end || errno || n < 0 || n > INT_MAX / 1000) {
      ERRP_SET(e, VERR_INVALID_PARAM, "[%s] conf %s=[%s] invalid", file.c_str(), it.key, v);
      rc = -1;
      break;
    }
    it.val = (int)n;
  }
  if (c) conf_free(c);
  if (rc < 0) return -1;
  for (const item& it : items) {
    if (url_has_param(url, it.key)) continue;
    char text[32];
    snprintf(text, sizeof text, "%s=%d", it.key, it.val);
    if (url_append_query(url, size, text) != 0) {
      ERRP_SET(e, VERR_INVALID_PARAM, "open string [%s] cannot take its parameters",
               url_masked(url).c_str());
      return -1;
    }
  }
  return 0;
}
