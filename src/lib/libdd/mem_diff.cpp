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
    for (int64_t i = 0; i < in_len; i++) {
      if (in[i] == out[i]) continue;
      d->count++;
      int r = mem_diff_push(d, mem_diff_entry{off + i, in[i], out[i]});
      if (r < 0) return r;
      mark_found(d);
    }
  }
  d->end = off + in_len;
  return 0;
}
