// Value words of the command line: sizes with multiplying unit suffixes, signed 32-bit
// integers with their warnings, and comma-separated word lists.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "zqdd_opts.h"

namespace {

bool is_blank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}
bool is_letter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

struct size_unit {
  const char* text;
  double mul;
};

// Matched in this order, without regard to letter case, by prefix of the remaining suffix.
const size_unit k_units[] = {
    {"c", 1.0},
    {"w", 2.0},
    {"b", 512.0},
    {"kB", 1000.0},
    {"kD", 1000.0},
    {"k", 1024.0},
    {"KB", 1000.0},
    {"KD", 1000.0},
    {"K", 1024.0},
    {"MB", 1000000.0},
    {"MD", 1000000.0},
    {"M", 1048576.0},
    {"GB", 1000000000.0},
    {"GD", 1000000000.0},
    {"G", 1073741824.0},
    {"TB", 1000000000000.0},
    {"T", 1099511627776.0},
    {"PB", 1000000000000000.0},
    {"P", 1125899906842624.0},
};

// A plain decimal number: digits with at most one point (at least one digit), then an
// optional exponent "e" with an optional sign and digits. Rejects what strtod would also take
// (hexadecimal, "inf", "nan", leading blanks) so that only decimal sizes pass.
bool is_decimal_number(const char* s, size_t n) {
  size_t i = 0, digits = 0;
  bool point = false;
  for (; i < n; i++) {
    if (is_digit(s[i])) {
      digits++;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i == n) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  i++;
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  size_t exp_digits = 0;
  for (; i < n && is_digit(s[i]); i++) exp_digits++;
  return exp_digits > 0 && i == n;
}

}  // namespace

int zqdd_size_word(const char* text, uint64_t* out) {
  *out = 0;
  if (!text) return ZQDD_WORD_BAD;
  size_t len = strlen(text);
  if (len == 0 || len > 256) return ZQDD_WORD_BAD;
  if (is_blank(text[0]) || text[0] == '+' || text[0] == '-') return ZQDD_WORD_BAD;

  // Up to three trailing letters are the suffix; three letters, or letters only, are no size.
  size_t n = len;
  int letters = 0;
  while (n > 0 && letters < 3 && is_letter(text[n - 1])) {
    n--;
    letters++;
  }
  if (letters == 3 || n == 0) return ZQDD_WORD_BAD;
  if (!is_decimal_number(text, n)) return ZQDD_WORD_BAD;

  // The multiplier of the suffix, exact (every unit is an integer).
  uint64_t mul = 1;
  bool mul_over = false;
  for (const char* suffix = text + n; *suffix;) {
    const size_unit* hit = nullptr;
    for (const size_unit& u : k_units) {
      if (strncasecmp(suffix, u.text, strlen(u.text)) == 0) {
        hit = &u;
        break;
      }
    }
    if (!hit) return ZQDD_WORD_BAD;
    if (__builtin_mul_overflow(mul, (uint64_t)hit->mul, &mul)) mul_over = true;
    suffix += strlen(hit->text);
  }

  // Digits only: exact integer arithmetic, so that every value up to 2^64 - 1 is kept whole.
  bool plain = true;
  for (size_t i = 0; i < n; i++) plain = plain && is_digit(text[i]);
  if (plain) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
      if (__builtin_mul_overflow(v, (uint64_t)10, &v) ||
          __builtin_add_overflow(v, (uint64_t)(text[i] - '0'), &v))
        return ZQDD_WORD_RANGE;
    }
    if (v == 0) return 0;
    if (mul_over || __builtin_mul_overflow(v, mul, out)) {
      *out = 0;
      return ZQDD_WORD_RANGE;
    }
    return 0;
  }

  // A fraction or an exponent: truncated toward zero.
  std::string number(text, n);
  double value = strtod(number.c_str(), nullptr);
  if (value == 0) return 0;
  if (mul_over) return ZQDD_WORD_RANGE;
  value *= (double)mul;
  // 2^64 and above (or an exponent that overflowed) do not fit.
  if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0) return ZQDD_WORD_RANGE;
  *out = (uint64_t)value;
  return 0;
}

uint64_t zqdd_parse_size(const char* text) {
  uint64_t v = 0;
  int r = zqdd_size_word(text, &v);
  if (r == ZQDD_WORD_BAD && text && *text) LOG_WARN("tag", "invalid size [%s]\n", text);
  if (r == ZQDD_WORD_RANGE) LOG_WARN("tag", "size out of range [%s]\n", text);
  return r == 0 ? v : 0;
}

int zqdd_int_word(const char* text, int32_t* out) {
  *out = 0;
  if (!text) text = "";
  const char* b = text;
  const char* e = text + strlen(text);
  while (b < e && is_blank(*b)) b++;
  while (e > b && is_blank(e[-1])) e--;
  if (b == e) return ZQDD_WORD_EMPTY;
  bool neg = false;
  if (*b == '+' || *b == '-') {
    neg = *b == '-';
    b++;
  }
  if (b == e) return ZQDD_WORD_BAD;
  int64_t v = 0;
  bool overflow = false;
  for (const char* p = b; p < e; p++) {
    if (!is_digit(*p)) return ZQDD_WORD_BAD;
    if (!overflow) {
      v = v * 10 + (*p - '0');
      if (v > 2147483648LL) overflow = true;
    }
  }
  if (neg) v = -v;
  if (overflow || v > 2147483647LL || v < -2147483648LL) return ZQDD_WORD_RANGE;
  *out = (int32_t)v;
  return 0;
}

int32_t zqdd_parse_int(const char* text) {
  int32_t v = 0;
  switch (zqdd_int_word(text, &v)) {
    case ZQDD_WORD_EMPTY:
      LOG_WARN("pal", "null str [%s]\n", text ? text : "");
      break;
    case ZQDD_WORD_BAD:
      LOG_WARN("pal", "illegal char [%s]\n", text);
      break;
    case ZQDD_WORD_RANGE:
      LOG_ERR("pal", "overflow [%s]\n", text);
      break;
    default:
      break;
  }
  return v;
}

int64_t zqdd_parse_word_list(const char* value, const char* const* list, int n, std::string* bad) {
  int64_t bits = 0;
  const char* p = value ? value : "";
  for (;;) {
    const char* comma = strchr(p, ',');
    size_t len = comma ? (size_t)(comma - p) : strlen(p);
    int hit = -1;
    for (int i = 0; i < n; i++) {
      if (strlen(list[i]) == len && strncmp(list[i], p, len) == 0) {
        hit = i;
        break;
      }
    }
    if (hit < 0) {
      if (bad) bad->assign(p, len);
      return -1;
    }
    bits |= (int64_t)1 << hit;
    if (!comma) break;
    p = comma + 1;
  }
  return bits;
}
