// One input of the rescue map reader's fuzz target (map_fuzz.cpp), also replayed by the suite
// (dd_map_test.cpp): a map the reader takes must cover 0 .. size without gaps in ranges of '+',
// '-' or '?' and read back the same from its own text; anything else must be refused with a
// reason. A failure aborts.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libdd/dd_map.h"

namespace map_fuzz {

inline void run_one(const uint8_t* data, size_t size) {
  int line = -1;
  std::string why;
  dd_map* m = dd_map_parse("fuzz", reinterpret_cast<const char*>(data), size, &line, &why);
  if (!m) {
    if (why.empty() || line < 0) abort();
    return;
  }
  int64_t pos = 0;
  for (size_t i = 0; i < dd_map_count(m); i++) {
    dd_map_range r{};
    if (!dd_map_range_at(m, i, &r) || r.pos != pos || r.size <= 0) abort();
    if (r.status != '+' && r.status != '-' && r.status != '?') abort();
    pos += r.size;
  }
  if (pos != dd_map_size(m)) abort();
  const std::string text = dd_map_text(m, 0, '?', -1, -1);
  dd_map* back = dd_map_parse("fuzz", text.data(), text.size(), &line, &why);
  if (!back || dd_map_count(back) != dd_map_count(m) || dd_map_size(back) != dd_map_size(m)) abort();
  for (size_t i = 0; i < dd_map_count(m); i++) {
    dd_map_range a{}, b{};
    dd_map_range_at(m, i, &a);
    dd_map_range_at(back, i, &b);
    if (a.pos != b.pos || a.size != b.size || a.status != b.status) abort();
  }
  dd_map_delete(back);
  dd_map_delete(m);
}

}  // namespace map_fuzz
