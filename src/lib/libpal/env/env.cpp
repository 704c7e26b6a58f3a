// Environment variables: typed reads and "$NAME" / "${NAME}" expansion.
#include "libpal/env/env.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/string/str.h"

const char* env_get(const char* name, const char* def) {
  if (!name) return def;
  const char* v = getenv(name);
  return v ? v : def;
}

int env_get_int(const char* name, int def) {
  const char* v = env_get(name, nullptr);
  if (!v) return def;
  char* end = nullptr;
  errno = 0;
  long r = strtol(v, &end, 10);
  if (end == v || errno == ERANGE || r < INT_MIN || r > INT_MAX) return def;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') end++;
  if (*end) return def;
  return (int)r;
}

uint64_t env_get_size(const char* name, uint64_t def) {
  const char* v = env_get(name, nullptr);
  if (!v || !v[0]) return def;
  return str_size_parse(v);
}

int env_set(const char* name, const char* value) {
  if (!name || !name[0] || !value) return -1;
  return setenv(name, value, 1) == 0 ? 0 : -1;
}

int str_expand_vars_imp(const char* text, char* out, size_t size, const char* replace) {
  if (!text || !out || size == 0) return -1;
  std::string r;
  int status = 0;
  const char* p = text;
  while (*p) {
    if (*p != '$') {
      r += *p++;
      continue;
    }
    std::string name;
    const char* next;
    if (p[1] == '{') {
      const char* close = strchr(p + 2, '}');
      if (!close) {
        LOG_ERR("pal", "[%s] syntax error", text);
        r += p;  // kept literally
        status = 1;
        break;
      }
      name.assign(p + 2, close);
      next = close + 1;
    } else {
      const char* e = p + 1;
      while (*e && !strchr("$-/:=\\", *e)) e++;
      name.assign(p + 1, e);
      next = e;
    }
    if (name.empty()) {
      r.append(p, next);
      p = next;
      continue;
    }
    if (replace) {
      r += replace;
    } else if (const char* v = getenv(name.c_str())) {
      r += v;
    } else {
      LOG_ERR("pal", "[%s] var=[%s] get_failed", text, name.c_str());
      r += "${" + name + "}";
      status = 1;
    }
    p = next;
  }
  if (str_copy(out, size, r.c_str()) != 0) return -1;
  return status;
}
