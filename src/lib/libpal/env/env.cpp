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
  // The result points into the environment, so a later env_set of the same name can invalidate it.
  return v ? v : def;
}

int env_get_int(const char* name, int def) {
  const char* v = env_get(name, nullptr);
  if (!v) return def;
  char* end = nullptr;
  // strtol leaves errno alone on success, so a stale ERANGE would reject a good number.
  errno = 0;
  long r = strtol(v, &end, 10);
  // With a 64-bit long, 3000000000 parses but exceeds INT_MAX and yields def.
  if (end == v || errno == ERANGE || r < INT_MIN || r > INT_MAX) return def;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') end++;
  // "12 " gives 12, "12k" gives def.
  if (*end) return def;
  return (int)r;
}

uint64_t env_get_size(const char* name, uint64_t def) {
  const char* v = env_get(name, nullptr);
  if (!v || !v[0]) return def;
  // def does not replace malformed text: the parser's result is returned as is.
  return str_size_parse(v);
}

int env_set(const char* name, const char* value) {
  if (!name || !name[0] || !value) return -1;
  return setenv(name, value, 1) == 0 ? 0 : -1;
}

int str_expand_vars_imp(const char* text, char* out, size_t size, const char* replace) {
  return log2_expand_vars(text, out, size, replace);
}
