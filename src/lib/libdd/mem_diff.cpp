// Difference recorder: keeps at most max entries, counts every difference.
#include "libdd/mem_diff.h"

#include <cstring>
#include <new>

#include "libpal/utils/pl_assert.h"

void mem_diff_init(mem_diff* d, int32_t flags, int64_t max) {
  d->flags = flags;
  d->max = max;
  d->count = 0;
  d->state = MDIFF_SAME;
  d->end = 0;
  d->full = false;
  d->list.clear();
}

// A difference found; lengths that differ stay the verdict (the sizes were cut to the common
// length, whose differences are still listed).
static void mark_found(mem_diff* d) {
  if (d->state != MDIFF_LEN) d->state = MDIFF_FOUND;
}

// Appends one entry unless the list is full; marks it full when count reaches max.
static int mem_diff_push(mem_diff* d, const mem_diff_entry& e) {
  if (!d->full) {
    try {
      d->list.push_back(e);
    } catch (const std::bad_alloc&) {
      d->state = MDIFF_NOMEM;
      return MDIFF_NOMEM;
    }
    if (d->count >= d->max) {
      d->full = true;
      if (d->flags & MDIFF_STOP_FULL) {
        d->state = MDIFF_FULL_STOP;
        return MDIFF_FULL_STOP;
      }
    }
  }
  return 0;
}

int mem_diff_add_bs(mem_diff* d, int64_t off, int64_t len) {
  if (!(d->flags & MDIFF_BS_MODE)) pl_assert_fail("ctx->flag & MDIFF_BS_MODE", LOG2_SRC_FILE, __LINE__, __func__);
  d->count++;
  d->end = off + len;
  int r = mem_diff_push(d, mem_diff_entry{off, 0, 0});
  if (r < 0) return r;
  mark_found(d);
  return 0;
}

int64_t mem_diff_next(const uint8_t* a, const uint8_t* b, int64_t i, int64_t n) {
  // Equal stretches go by in pieces of 256 bytes (memcmp's vector loop), then by words.
  while (n - i >= 256 && memcmp(a + i, b + i, 256) == 0) i += 256;
  while (n - i >= 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      return i + (__builtin_ctzll(x ^ y) >> 3);
#else
      return i + (__builtin_clzll(x ^ y) >> 3);
#endif
    }
    i += 8;
  }
  while (i < n && a[i] == b[i]) i++;
  return i;
}

int mem_diff_cmp(mem_diff* d, int64_t off, const uint8_t* in, int64_t in_len, const uint8_t* out,
                 int64_t out_len, bool walk_always) {
  if (in_len != out_len) {
    d->state = MDIFF_LEN;
    return MDIFF_LEN;
  }
  bool differ = memcmp(in, out, (size_t)in_len) != 0;
  if (d->flags & MDIFF_BS_MODE) {
    if (differ) return mem_diff_add_bs(d, off, in_len);
    d->end = off + in_len;
    return 0;
  }
  if (walk_always || differ) {
    for (int64_t i = mem_diff_next(in, out, 0, in_len); i < in_len; i = mem_diff_next(in, out, i + 1, in_len)) {
      d->count++;
      int r = mem_diff_push(d, mem_diff_entry{off + i, in[i], out[i]});
      if (r < 0) return r;
      mark_found(d);
    }
  }
  d->end = off + in_len;
  return 0;
}
