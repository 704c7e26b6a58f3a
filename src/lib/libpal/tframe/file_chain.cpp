// Chained reads and writes: the local executors of chain requests and the walks that pack a
// caller's list of items into chains and direct steps.
#include "libpal/tframe/file_chain.h"

#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"

// Packs scattered pieces into one request, unpacks the single answer, and also carries out such
// requests locally through a device's positioned read or write. A caller sets up a context with
// init, adds items, then starts a walk. The walk gathers small items in the request buffer, sends
// them when the next one would not fit, and moves the rest in direct steps. The pending chain
// lives in the context, so a context serves one walk at a time. A chain ends at its first short
// piece, so later pieces get no record and keep a done count of 0.
#define TAG "pal"

namespace {

// Chain records are little-endian whatever the host is.
inline void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_u64(uint8_t* p, uint64_t v) {
  put_u32(p, uint32_t(v));
  put_u32(p + 4, uint32_t(v >> 32));
}
inline uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

constexpr int kHead = 8;    // base offset
constexpr int kEntry = 8;   // relative offset + length
constexpr int kCount = 4;   // one answer count

// One wording serves each malformed length, so a request cut at 43 bytes is also reported with
// "<8". The tests compare this text.
int bad_lbs(errp* err, int lbs) {
  LOG_ERR(TAG, "lbs=%d <8\n", lbs);
  ERRP_SET(err, VERR_GENERAL, "invalid param lbs=%d <8", lbs);
  return -1;
}

// The name and value go to the log only; the caller's record gets the fixed text.
int bad_room(errp* err, const char* name, int len) {
  LOG_ERR(TAG, "%s=%d error: Data may be incorrect\n", name, len);
  ERRP_SET(err, VERR_GENERAL, "Data may be incorrect");
  return -1;
}

// base + rel, refused when it is negative or does not fit 64 bits (a hostile base).
bool piece_at(int64_t base, int32_t rel, uint32_t len, int64_t* at, errp* err) {
  // The first two tests run before base + rel is computed, because signed overflow is undefined.
  // The last one keeps the end of the piece in range too: base INT64_MAX - 2 with rel 2 gives
  // INT64_MAX, which leaves no room for 4 bytes.
  if ((rel < 0 && base < INT64_MIN - rel) || (rel > 0 && base > INT64_MAX - rel) || base + rel < 0 ||
      base + rel > INT64_MAX - int64_t(len)) {
    LOG_ERR(TAG, "base=%lld rel=%d: piece offset out of range\n", (long long)base, rel);
    ERRP_SET(err, VERR_INVALID_PARAM, "invalid param offset=%lld%+d", (long long)base, rel);
    return false;
  }
  *at = base + rel;
  return true;
}

// Without a copy function the record gets only the general device I/O code.
void copy_dev_err(file_chain_errcopy_fn ecp, void* dev, errp* err) {
  if (ecp)
    ecp(dev, err);
  else
    ERRP_SET(err, VERR_DEV_IO, "%s", "");
}

}  // namespace

int file_chain_cpread_buf(void* dev, file_chain_pread_fn rd, file_chain_errcopy_fn ecp, const void* req_v,
                          int req_len, void* ans_v, int ans_cap, errp* err) {
  const uint8_t* req = static_cast<const uint8_t*>(req_v);
  uint8_t* ans = static_cast<uint8_t*>(ans_v);
  // Read entries have a fixed size, so the length alone shows whether the last one is complete: 24
  // is a base and two entries, 20 is refused.
  if (!req || !ans || !rd || req_len < kHead || (req_len - kHead) % kEntry != 0) return bad_lbs(err, req_len);
  int64_t base = int64_t(get_u64(req));
  int used = 0;
  for (int p = kHead; p < req_len; p += kEntry) {
    int32_t rel = int32_t(get_u32(req + p));
    uint32_t len = get_u32(req + p + 4);
    // The full asked length must fit, even if the device would return less. Testing against
    // INT32_MAX first keeps the later casts to int in range.
    if (len > uint32_t(INT32_MAX) || int64_t(used) + kCount + int64_t(len) > int64_t(ans_cap))
      return bad_room(err, "len", int(len));
    int64_t at = 0;
    if (!piece_at(base, rel, len, &at, err)) return -1;
    // The data goes straight to its final place, after the 4 bytes left for its count. An empty
    // piece skips the device, answers 0 and does not end the chain.
    int got = len ? rd(dev, ans + used + kCount, int(len), at) : 0;
    if (got < 0) {
      copy_dev_err(ecp, dev, err);
      return -1;
    }
    if (uint32_t(got) > len) got = int(len);  // a read never hands back more than asked
    put_u32(ans + used, uint32_t(got));
    used += kCount + got;
    // The answer stops here, so the receiver tells a short chain by its missing records.
    if (uint32_t(got) < len) break;
  }
  return used;
}

int file_chain_cpwrite_buf(void* dev, file_chain_pwrite_fn wr, file_chain_errcopy_fn ecp, const void* req_v,
                           int req_len, void* ans_v, int ans_cap, errp* err) {
  const uint8_t* req = static_cast<const uint8_t*>(req_v);
  uint8_t* ans = static_cast<uint8_t*>(ans_v);
  if (!req || !ans || !wr || req_len < kHead) return bad_lbs(err, req_len);
  int64_t base = int64_t(get_u64(req));
  // The whole request is checked before the first piece is written: a malformed one writes
  // nothing.
  int pieces = 0;
  for (int p = kHead; p < req_len; pieces++) {
    if (req_len - p < kEntry) return bad_lbs(err, req_len);
    int32_t rel = int32_t(get_u32(req + p));
    uint32_t len = get_u32(req + p + 4);
    p += kEntry;
    // p is not past req_len here, so the unsigned difference is the number of bytes left. Passing
    // this test also means len fits an int.
    if (len > uint32_t(req_len - p)) return bad_lbs(err, req_len);
    int64_t at = 0;
    if (!piece_at(base, rel, len, &at, err)) return -1;
    p += int(len);
  }
  // Each piece needs one count, so two pieces need 8 bytes. This is settled before writing because
  // a refusal afterwards would leave data on the device with no answer.
  if (int64_t(pieces) * kCount > int64_t(ans_cap)) return bad_room(err, "olen", ans_cap);
  int used = 0;
  int p = kHead;
  while (p < req_len) {
    int32_t rel = int32_t(get_u32(req + p));
    uint32_t len = get_u32(req + p + 4);
    p += kEntry;
    // The sum needs no range check here, since the loop above has passed each piece. If the device
    // fails at a later piece, the earlier ones stay written although the result is -1.
    int put = len ? wr(dev, req + p, int(len), base + rel) : 0;
    if (put < 0) {
      copy_dev_err(ecp, dev, err);
      return -1;
    }
    if (uint32_t(put) > len) put = int(len);
    put_u32(ans + used, uint32_t(put));
    used += kCount;
    p += int(len);
    if (uint32_t(put) < len) break;
  }
  return used;
}

int file_chain_init(file_chain_ctx* c, int32_t bs, const file_chain_dev_ops* ops, uint8_t chain_on, errp* err) {
  // 16 bytes is the smallest request with one entry: the base (8) and the entry (8).
  if (!c || !ops || bs < 16) {
    ERRP_SET0(err, VERR_INVALID_PARAM);
    return -1;
  }
  // Releases what an earlier init made, including the item list, so items must be added after
  // init. The context must be zero-filled before its first init, or stray pointers would be freed
  // here.
  file_chain_free(c);
  c->req = static_cast<uint8_t*>(malloc(size_t(bs)));
  c->ans = static_cast<uint8_t*>(malloc(size_t(bs)));
  if (!c->req || !c->ans) {
    file_chain_free(c);
    ERRP_SET0(err, VERR_NO_MEMORY);
    return -1;
  }
  c->bs = bs;
  c->ops = *ops;
  // One flag covers both directions, so chains stay off unless both functions are present.
  c->chain_on = chain_on && ops->cpread && ops->cpwrite;
  c->err = err;
  return 0;
}

void file_chain_free(file_chain_ctx* c) {
  if (!c) return;
  free(c->req);
  c->req = nullptr;
  free(c->ans);
  c->ans = nullptr;
  free(c->items);
  c->items = nullptr;
  c->count = c->cap = 0;
  c->req_len = c->ans_len = c->first = c->n = 0;
}

void file_chain_items_reset(file_chain_ctx* c) {
  // The bytes and requests totals are left alone and keep adding up over several lists.
  c->count = 0;
  c->req_len = c->ans_len = c->first = c->n = 0;
}

int file_chain_item_add(file_chain_ctx* c, int64_t off, int32_t len, void* buf) {
  if (len < 0) {
    ERRP_SET0(c->err, VERR_INVALID_PARAM);
    return -1;
  }
  if (c->count == c->cap) {
    int32_t cap = c->cap ? c->cap * 2 : 64;
    // Growth may move the list, so keep indices rather than item pointers across adds. On failure
    // the old list is still in place and usable.
    void* p = realloc(c->items, size_t(cap) * sizeof(file_chain_item));
    if (!p) {
      ERRP_SET0(c->err, VERR_NO_MEMORY);
      return -1;
    }
    c->items = static_cast<file_chain_item*>(p);
    c->cap = cap;
  }
  // Only the pointer is kept; the buffer must stay valid until the walk has ended.
  c->items[c->count] = file_chain_item{off, len, buf, 0};
  return c->count++;
}

namespace {

enum Dir { kRead, kWrite };
constexpr const char* kIncomplete = "Data may be incorrect or incomplete";

// One pass over the context's list in one direction. run() picks the route of each item, append()
// and send() handle the chain, and direct() handles the rest.
struct Walk {
  file_chain_ctx* c;
  void* dev;
  int64_t base;
  Dir dir;

  const char* op_direct() const { return dir == kRead ? "pread" : "pwrite"; }
  const char* op_chain() const { return dir == kRead ? "cpread" : "cpwrite"; }

  void fail_transfer(const char* op, int64_t off) {
    // The reason is copied before the callback runs, so on_error can already read it from the
    // context's record.
    if (c->ops.errcopy && c->err) c->ops.errcopy(dev, c->err);
    if (c->cb.on_error) c->cb.on_error(c->cb.arg, op, off);
  }

  // A bad answer is not a failed transfer: on_error is not called, and the reason is written
  // straight into the context's record.
  int malformed(const char* what, int v, const char* msg) {
    LOG_ERR(TAG, "%s=%d error: %s\n", what, v, msg);
    ERRP_SET(c->err, VERR_GENERAL, "%s", msg);
    return -1;
  }

  // A large item (or any item without chains): steps of at most bs bytes, ending at a short one.
  int direct(file_chain_item& it) {
    it.done = 0;
    while (it.done < it.len) {
      // With bs 4096, an item of 9000 bytes goes in steps of 4096, 4096 and 808.
      int step = it.len - it.done < c->bs ? it.len - it.done : c->bs;
      int64_t off = base + it.off + it.done;
      uint8_t* p = static_cast<uint8_t*>(it.buf) + it.done;
      // A dry run keeps this value, so done, bytes and progress advance as if each step were
      // complete.
      int got = step;
      if (!c->dry_run) {
        got = dir == kRead ? c->ops.pread(dev, p, step, off) : c->ops.pwrite(dev, p, step, off);
        c->requests++;
      }
      // done still holds the bytes of the earlier steps when a later one fails.
      if (got < 0) {
        fail_transfer(op_direct(), off);
        return -1;
      }
      if (got > step) got = step;
      it.done += got;
      c->bytes += got;
      if (c->cb.progress) c->cb.progress(c->cb.arg, got);
      if (got < step) break;
    }
    return 0;
  }

  // A read item travels in a chain when its length plus its count is below the block size. A
  // write item carries its data in the request, so it must also fit a request of its own: base,
  // entry and data within the block size (length plus 12 below it would still let up to three
  // bytes run past the request buffer).
  bool is_small(const file_chain_item& it) const {
    // An entry stores the offset in 32 bits, so an item farther from the base must go directly.
    if (!c->chain_on || it.off < INT32_MIN || it.off > INT32_MAX) return false;
    if (dir == kRead) return int64_t(it.len) + kCount < c->bs;
    return int64_t(it.len) + kHead + kEntry <= c->bs;
  }

  // Both sides must fit: the request being built and the answer it will bring. With bs 4096 a read
  // request holds at most 511 entries (8 + 511 * 8 = 4096), however short they are. An item
  // accepted by is_small() always fits an empty chain, so run() can append right after a send.
  bool fits(const file_chain_item& it) const {
    int64_t req_add = dir == kRead ? kEntry : kEntry + int64_t(it.len);
    int64_t ans_add = dir == kRead ? kCount + int64_t(it.len) : kCount;
    int64_t req = c->req_len ? c->req_len : kHead;
    return req + req_add <= c->bs && c->ans_len + ans_add <= c->bs;
  }

  void append(int idx) {
    file_chain_item& it = c->items[idx];
    if (c->n == 0) {
      c->first = idx;
      put_u64(c->req, uint64_t(base));
      c->req_len = kHead;
      c->ans_len = 0;
    }
    uint8_t* p = c->req + c->req_len;
    put_u32(p, uint32_t(int32_t(it.off)));
    put_u32(p + 4, uint32_t(it.len));
    c->req_len += kEntry;
    if (dir == kWrite) {
      if (it.len) memcpy(c->req + c->req_len, it.buf, size_t(it.len));
      c->req_len += it.len;
      c->ans_len += kCount;
    } else {
      c->ans_len += kCount + it.len;
    }
    // Clears a count from an earlier walk, since a piece the answer does not reach is not touched
    // again.
    it.done = 0;
    c->n++;
  }

  void reset_chain() { c->req_len = c->ans_len = c->n = 0; }

  // Sends the pending chain and hands the answer's counts (and data) to its items.
  int send() {
    if (c->n == 0) return 0;
    // Saved because reset_chain() clears n before the answer is read. Resetting that early leaves
    // no pending chain behind on the failure returns below.
    int first = c->first, n = c->n;
    int alen;
    if (c->dry_run) {
      for (int k = 0; k < n; k++) {
        c->items[first + k].done = c->items[first + k].len;
        c->bytes += c->items[first + k].len;
      }
      reset_chain();
      return 0;
    }
    file_chain_exec_fn exec = dir == kRead ? c->ops.cpread : c->ops.cpwrite;
    alen = exec(dev, c->req, c->req_len, c->ans, c->bs);
    c->requests++;
    reset_chain();
    if (alen < 0) {
      fail_transfer(op_chain(), base);
      return -1;
    }
    // ans holds bs bytes, so a greater length would make the loop read past it.
    if (alen > c->bs) return malformed("len", alen, kIncomplete);
    int pos = 0, idx = 0;
    while (pos < alen) {
      int rest = alen - pos;
      if (rest < kCount) return malformed("blen", rest, "Not Enough Data");
      // A record without a piece would index past the chain, into items it does not own.
      if (idx >= n) return malformed("idx", idx, "Too much Data");
      uint32_t cnt = get_u32(c->ans + pos);
      pos += kCount;
      file_chain_item& it = c->items[first + idx];
      // A count beyond the piece's own length would overrun the caller's buffer.
      if (cnt > uint32_t(it.len)) return malformed("len", int(cnt), kIncomplete);
      if (dir == kRead) {
        if (cnt > uint32_t(alen - pos)) return malformed("len", int(cnt), kIncomplete);
        if (cnt) memcpy(it.buf, c->ans + pos, cnt);
        pos += int(cnt);
      }
      it.done = int32_t(cnt);
      c->bytes += cnt;
      idx++;
    }
    // An answer with fewer records than pieces is a success; the caller finds the shortfall in the
    // done counts.
    return 0;
  }

  int run() {
    // The direct function is required even when the whole list would travel in chains.
    if (!c || !c->req || (dir == kRead ? !c->ops.pread : !c->ops.pwrite)) {
      if (c) ERRP_SET0(c->err, VERR_INVALID_PARAM);
      return -1;
    }
    reset_chain();
    for (int i = 0; i < c->count; i++) {
      file_chain_item& it = c->items[i];
      if (is_small(it)) {
        // The pending chain is sent only when this item does not fit; the order of the tests
        // matters, since send() has side effects.
        if (c->n && !fits(it) && send() < 0) return -1;
        append(i);
      } else {
        // Sends the pending chain first, so the device sees the items in list order.
        if (send() < 0) return -1;
        if (direct(it) < 0) return -1;
      }
      if (c->cb.stop && c->cb.stop(c->cb.arg)) {
        reset_chain();  // items of an unsent chain keep done = 0
        return 0;
      }
    }
    // The last chain has no following item to push it out.
    return send();
  }
};

}  // namespace

int file_chain_read_items(file_chain_ctx* c, void* dev, int64_t base) { return Walk{c, dev, base, kRead}.run(); }

int file_chain_write_items(file_chain_ctx* c, void* dev, int64_t base) { return Walk{c, dev, base, kWrite}.run(); }
