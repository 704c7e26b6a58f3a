// Small string helpers of the platform layer: bounded copies, trimming, size texts with unit
// suffixes, and glob-style name patterns.
#pragma once
#include <cstddef>
#include <cstdint>

// Copies src into dst (size bytes), always NUL-terminated. Returns 0, or -1 when it was cut.
int str_copy(char* dst, size_t size, const char* src);
// Strips C-locale white space at both ends, in place. Returns s.
char* str_trim(char* s);

// Size with an optional unit suffix (at most three letters, case-insensitive, multiplying:
// c 1, w 2, b 512, kB/kD 1000, k 1024, MB 10^6, M 2^20, GB 10^9, G 2^30, TB 10^12, T 2^40,
// PB 10^15, P 2^50; "1kk" is 1048576). The number may have a fraction ("1.5M").
// An empty, invalid or out-of-range text gives 0.
uint64_t str_size_parse(const char* s);

// Glob match of a whole name: "*" any run, "?" one character, "[...]" a set ("!" or "^"
// negates, ranges a-z). nocase compares letters without regard to case.
bool str_glob_match(const char* pattern, const char* name, bool nocase);
// True when name matches one of the patterns of a list separated by any of the characters
// in seps (e.g. "*.ini|*.cfg" with "|", "*.000;*.001" with ";").
bool str_glob_match_list(const char* patterns, const char* seps, const char* name, bool nocase);

// Absolute, normalised form of a path: a leading "~" is $HOME, a relative path is taken in the
// current directory, "." and ".." are resolved (never above "/"), repeated "/" are removed, and
// there is no trailing "/" (except for "/" itself). Nothing is looked up on disk. Returns 0, or
// -1 when out is too small, the home or current directory is unknown, or path is empty.
int str_path_normalize(const char* path, char* out, size_t size);
