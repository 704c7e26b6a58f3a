// The difference recorder of diff and sync: byte entries (offset, input byte, output byte) or
// block entries (offset), a count of differences and the comparison's state.
#pragma once
#include <cstdint>
#include <vector>

enum : int32_t {
  MDIFF_STOP_FULL = 1,   // stop when the list is full (never set by the command line)
  MDIFF_BYTE_MODE = 2,   // byte entries
  MDIFF_BS_MODE = 4,     // block entries
};

enum : int32_t {
  MDIFF_SAME = 0,
  MDIFF_NOMEM = -1,
  MDIFF_LEN = -2,        // the lengths differ
  MDIFF_FOUND = -3,
  MDIFF_FULL_STOP = -4,
};

struct mem_diff_entry {
  int64_t off;
  uint8_t in, out;       // byte entries only
};

struct mem_diff {
  int32_t flags;
  int64_t max;           // entries kept at most (at least one)
  int64_t count;         // differences seen
  int32_t state;         // MDIFF_*
  int64_t end;           // end offset of the last range handed in
  bool full;
  std::vector<mem_diff_entry> list;
};

void mem_diff_init(mem_diff* d, int32_t flags, int64_t max);
// The first index from i on (i <= n) where a and b differ, n when they agree up to n.
int64_t mem_diff_next(const uint8_t* a, const uint8_t* b, int64_t i, int64_t n);
// Compares two ranges at offset. Returns 0, or the negative state it set (-1, -2, -4).
int mem_diff_cmp(mem_diff* d, int64_t off, const uint8_t* in, int64_t in_len, const uint8_t* out,
                 int64_t out_len, bool walk_always);
// Records one differing block (block mode only). Returns 0 or a negative state.
int mem_diff_add_bs(mem_diff* d, int64_t off, int64_t len);
