// Bounded copies, trimming, size texts with unit suffixes and glob-style name patterns.
#include "libpal/string/str.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

// A null src counts as empty. A cut copy is still usable: "abcd" into 4 bytes leaves "abc" and
// returns -1.
int str_copy(char* dst, size_t size, const char* src) {
  if (!dst || size == 0) return -1;
  if (!src) src = "";
  size_t n = strlen(src);
  int r = 0;
  if (n >= size) {
    n = size - 1;
    r = -1;
  }
  memcpy(dst, src, n);
  dst[n] = 0;
  return r;
}

char* str_trim(char* s) {
  if (!s) return s;
  size_t n = strlen(s);
  while (n > 0 && isspace((unsigned char)s[n - 1])) n--;
  s[n] = 0;
  size_t b = 0;
  while (b < n && isspace((unsigned char)s[b])) b++;
  // The regions overlap, hence memmove; the extra byte is the terminator.
  if (b) memmove(s, s + b, n - b + 1);
  return s;
}

namespace {

struct size_unit {
  const char* text;
  uint64_t mul;
};

// Matched in this order, without regard to case; an entry matches when the rest of the
// suffix begins with its text.
const size_unit k_units[] = {
    {"c", 1ULL},
    {"w", 2ULL},
    {"b", 512ULL},
    {"kB", 1000ULL},
    {"kD", 1000ULL},
    {"k", 1024ULL},
    {"KB", 1000ULL},
    {"KD", 1000ULL},
    {"K", 1024ULL},
    {"MB", 1000000ULL},
    {"MD", 1000000ULL},
    {"M", 1048576ULL},
    {"GB", 1000000000ULL},
    {"GD", 1000000000ULL},
    {"G", 1073741824ULL},
    {"TB", 1000000000000ULL},
    {"T", 1099511627776ULL},
    {"PB", 1000000000000000ULL},
    {"P", 1125899906842624ULL},
};

// When s is the shorter one, its terminator differs from the prefix character and ends the loop,
// so nothing beyond it is read.
bool starts_nocase(const char* s, const char* prefix) {
  for (; *prefix; s++, prefix++)
    if (tolower((unsigned char)*s) != tolower((unsigned char)*prefix)) return false;
  return true;
}

}  // namespace

// Splits the trailing letters from the number, reads the number with strtold and multiplies it by
// each unit found. "1.5M" becomes 1.5 times 1048576, which is 1572864; a fraction left over is
// dropped.
uint64_t str_size_parse(const char* s) {
  if (!s) return 0;
  size_t n = strlen(s);
  // The limit also keeps the number within num below.
  if (n == 0 || n > 256) return 0;
  // strtold would skip leading blanks and take a sign, so both are refused beforehand.
  if (isspace((unsigned char)s[0]) || s[0] == '+' || s[0] == '-') return 0;
  size_t letters = 0;
  while (letters < 3 && letters < n && isalpha((unsigned char)s[n - 1 - letters])) letters++;
  if (letters == n) return 0;  // letters only
  if (letters == 3) return 0;  // the last three characters are all letters
  char num[260];
  memcpy(num, s, n - letters);
  num[n - letters] = 0;
  char* end = nullptr;
  long double v = strtold(num, &end);
  if (end == num || *end != 0) return 0;
  const char* suf = s + n - letters;
  while (*suf) {
    const size_unit* hit = nullptr;
    // The two-letter units stand before their one-letter beginnings. Were "k" tried first, "kB"
    // would read as 1024 times 512 instead of 1000.
    for (const size_unit& u : k_units)
      if (starts_nocase(suf, u.text)) {
        hit = &u;
        break;
      }
    if (!hit) return 0;
    v *= (long double)hit->mul;
    suf += strlen(hit->text);
  }
  if (!std::isfinite(v) || v < 0) return 0;
  // Converting a value of 2^64 or more to uint64_t would be undefined, so the check must precede
  // the cast.
  if (v >= 18446744073709551616.0L) return 0;  // does not fit 64 bits
  return (uint64_t)v;
}

namespace {

int fold(int c, bool nocase) { return nocase ? tolower(c) : c; }

// Matches a "[...]" set at p against c; sets *next past the set. False when malformed.
bool match_set(const char* p, int c, bool nocase, const char** next, bool* hit) {
  p++;  // '['
  bool neg = false;
  if (*p == '!' || *p == '^') {
    neg = true;
    p++;
  }
  bool found = false;
  bool first = true;
  // A "]" in first place is a member and not the end, so "[]a]" matches "]" or "a".
  while (*p && (*p != ']' || first)) {
    first = false;
    int lo = (unsigned char)*p;
    int hi = lo;
    // A "-" just before the closing "]" is an ordinary member: "[a-]" matches "a" or "-".
    if (p[1] == '-' && p[2] && p[2] != ']') {
      hi = (unsigned char)p[2];
      p += 3;
    } else {
      p++;
    }
    int cc = fold(c, nocase);
    if (fold(lo, nocase) <= cc && cc <= fold(hi, nocase)) found = true;
    // The plain comparison is needed besides the folded one: with nocase the range "Z-a" folds to
    // "z-a", which is empty, yet "_" lies inside it as written.
    if (c >= lo && c <= hi) found = true;
  }
  if (*p != ']') return false;
  *next = p + 1;
  *hit = found != neg;
  return true;
}

// Iterative match with one back-tracking point (the last "*"): linear in practice and never
// exponential, whatever the pattern.
bool glob_imp(const char* p, const char* s, bool nocase) {
  // star_p is the pattern just after the last "*", star_s the place in the name where that star's
  // run currently ends.
  const char* star_p = nullptr;
  const char* star_s = nullptr;
  while (*s) {
    if (*p == '*') {
      while (*p == '*') p++;
      if (!*p) return true;
      star_p = p;
      star_s = s;
      continue;
    }
    bool ok = false;
    const char* np = p + 1;
    if (*p == '?') {
      ok = true;
    } else if (*p == '[') {
      const char* next = nullptr;
      bool hit = false;
      if (match_set(p, (unsigned char)*s, nocase, &next, &hit)) {
        ok = hit;
        np = next;
      } else {
        ok = *s == '[';  // a lone "[" matches itself
      }
    } else if (*p) {
      ok = fold((unsigned char)*p, nocase) == fold((unsigned char)*s, nocase);
    }
    if (ok) {
      p = np;
      s++;
      continue;
    }
    if (!star_p) return false;
    // On a mismatch the last star takes one more character and matching resumes behind it. With
    // "a*bc" and "abbc", the first try fails at the second "b"; the star then takes one "b" and
    // "bc" fits.
    p = star_p;
    s = ++star_s;
  }
  while (*p == '*') p++;
  return *p == 0;
}

}  // namespace

bool str_glob_match(const char* pattern, const char* name, bool nocase) {
  if (!pattern || !name) return false;
  return glob_imp(pattern, name, nocase);
}

// Tries the patterns from left to right and stops at the first match. Empty pieces, and those of
// 1024 or more characters, match nothing.
bool str_glob_match_list(const char* patterns, const char* seps, const char* name, bool nocase) {
  if (!patterns || !name) return false;
  if (!seps) seps = "|";
  const char* p = patterns;
  while (true) {
    size_t n = strcspn(p, seps);
    if (n > 0 && n < 1024) {
      char one[1024];
      memcpy(one, p, n);
      one[n] = 0;
      if (glob_imp(one, name, nocase)) return true;
    }
    if (!p[n]) break;
    p += n + 1;
  }
  return false;
}

int str_path_normalize(const char* path, char* out, size_t size) {
  if (!path || !path[0] || !out || size == 0) return -1;
  std::string full;
  // Only "~" alone or "~/..." means the home folder; "~name" is taken as a relative path.
  if (path[0] == '~' && (path[1] == 0 || path[1] == '/')) {
    const char* home = getenv("HOME");
    if (!home || !home[0]) return -1;
    full = std::string(home) + "/" + (path + 1);
  } else if (path[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    full = std::string(cwd) + "/" + path;
  } else {
    full = path;
  }
  // The path is rebuilt from its parts, and ".." removes the part before it: "/a/./b//../c"
  // becomes "/a/c". As this is done on the text alone, ".." after a symbolic link drops the link's
  // name.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string r;
  for (const std::string& p : parts) r += "/" + p;
  if (r.empty()) r = "/";
  return str_copy(out, size, r.c_str());
}
