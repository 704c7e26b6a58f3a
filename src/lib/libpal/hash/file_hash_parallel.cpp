// The hash engine's parallel path. When the source answers positioned reads from several threads
// at once (a local file or disk), one runner job per pool worker takes units of the call's
// blocks in order from a shared counter, reads each block itself in cache-sized pieces into
// its own small buffer and digests it as it goes: reading is spread over the workers and the
// data is hashed while it is still in the core's cache. Otherwise the calling thread reads
// every block (through the read-ahead reader) into buffer slabs and deals one job per block.
// Both give the same per-block digests as reading the blocks one after the other: the runners
// take only the blocks the reading loop would read straight from the source, the first block
// that does not come back whole ends their share, and the rest of the call goes through the
// reading loop, which reports short reads and failures as always.
#include "libpal/hash/file_hash_int.h"

namespace fh {

// Adds a block digest at position k.
void mem_add_buf(mem_add* m, int k, const uint8_t* d) {
  std::lock_guard<std::mutex> lk(m->mu);
  pl_assert(k >= 0 && k < m->cap);
  memcpy(&m->records[(size_t)k * m->n], d, m->n);
  for (int i = 0; i < m->n; i++) m->sums[i] += d[i];
  m->count++;
  m->total++;
}

// Drops one reference to a slab; the last one puts it back on the free list.
void slab_put(file_hash* c, int slab) {
  if (c->slab_refs[slab].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    std::lock_guard<std::mutex> lk(c->slab_mu);
    c->slab_free[(c->free_head + c->free_count++) % c->nslabs] = slab;
  }
  c->slab_cv.notify_one();
}

// Takes a free slab (with the caller's reference), waiting for one until the deadline; -1 on
// the time-out.
int slab_get(file_hash* c, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(c->slab_mu);
  if (!c->slab_cv.wait_until(lk, deadline, [c] { return c->free_count > 0; })) return -1;
  int s = c->slab_free[c->free_head];
  c->free_head = (c->free_head + 1) % c->nslabs;
  c->free_count--;
  c->slab_refs[s].store(1, std::memory_order_relaxed);
  return s;
}

int block_job(void* arg) {
  blk_job* j = static_cast<blk_job*>(arg);
  file_hash* c = j->ctx;
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!c->lists[i]) continue;
    uint8_t d[FILE_HASH_DIGEST_MAX];
    alg(i)->digest(j->buf, j->len, d);
    mem_add_buf(c->lists[i], j->k, d);
  }
  slab_put(c, j->slab);
  return 0;
}

// Lowers first_bad to k.
void mark_bad(file_hash* c, int k) {
  int cur = c->first_bad.load(std::memory_order_relaxed);
  while (k < cur && !c->first_bad.compare_exchange_weak(cur, k, std::memory_order_relaxed)) {
  }
}

// Bytes of block k of the running call.
uint32_t run_block_len(const file_hash* c, int k) {
  uint64_t at = (uint64_t)k * c->hash_bs;
  return (uint32_t)std::min<uint64_t>(c->hash_bs, c->run_len - at);
}

// Block k (larger than one piece): read and digested piece by piece.
void run_big_block(file_hash* c, int k, uint8_t* buf, void** ctx) {
  uint32_t want = run_block_len(c, k);
  int64_t pos = c->run_off + (int64_t)k * c->hash_bs;
  for (int i = 0; i < HASH_ALG_COUNT; i++)
    if (ctx[i]) alg(i)->init(ctx[i]);
  uint32_t done = 0;
  while (done < want) {
    uint32_t n = std::min(kPiece, want - done);
    int r = read_whole(c, buf, n, pos + done);
    if (r < 0) {
      c->blk_got[k] = -1;
      mark_bad(c, k);
      return;
    }
    for (int i = 0; i < HASH_ALG_COUNT; i++)
      if (ctx[i] && r > 0) alg(i)->update(ctx[i], buf, (size_t)r);
    done += (uint32_t)r;
    if ((uint32_t)r < n) {
      c->blk_got[k] = (int32_t)done;  // short: the reading loop takes it from here
      mark_bad(c, k);
      return;
    }
  }
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!ctx[i]) continue;
    mem_add* m = c->lists[i];
    alg(i)->final(ctx[i], &m->records[(size_t)k * m->n]);
  }
  c->blk_got[k] = (int32_t)want;
}

// Blocks [k, end) (each at most one piece): read a piece's worth at a time, digested one by
// one. Returns false once a block did not come back whole.
bool run_small_blocks(file_hash* c, int k, int end, uint8_t* buf) {
  uint32_t per = std::max<uint32_t>(1, kPiece / c->hash_bs);
  while (k < end) {
    if (k > c->first_bad.load(std::memory_order_relaxed)) return false;
    int n = std::min<int>(end - k, (int)per);
    uint32_t bytes = (uint32_t)(n - 1) * c->hash_bs + run_block_len(c, k + n - 1);
    int r = read_whole(c, buf, bytes, c->run_off + (int64_t)k * c->hash_bs);
    if (r < 0) {
      c->blk_got[k] = -1;
      mark_bad(c, k);
      return false;
    }
    for (int i = 0; i < n; i++) {
      uint32_t want = run_block_len(c, k + i);
      int64_t at = (int64_t)i * c->hash_bs;
      uint32_t have = r > at ? (uint32_t)std::min<int64_t>(want, r - at) : 0;
      if (have < want) {
        c->blk_got[k + i] = (int32_t)have;
        mark_bad(c, k + i);
        return false;
      }
      for (int a = 0; a < HASH_ALG_COUNT; a++) {
        mem_add* m = c->lists[a];
        if (m) alg(a)->digest(buf + at, want, &m->records[(size_t)(k + i) * m->n]);
      }
      c->blk_got[k + i] = (int32_t)want;
    }
    k += n;
  }
  return true;
}

// Runner job: takes units of blocks in order until none is left or one came back short.
int runner_job(void* arg) {
  file_hash* c = static_cast<file_hash*>(arg);
  int slot = c->next_slot.fetch_add(1);
  pl_assert(slot < c->runners);
  uint8_t* buf = c->run_bufs + (size_t)slot * kPiece;
  void** ctx = &c->run_ctx[(size_t)slot * HASH_ALG_COUNT];
  bool big = c->hash_bs > kPiece;
  for (;;) {
    int u = c->next_unit.fetch_add(1);
    if (u >= c->run_units) break;
    int k = u * c->run_unit;
    if (k > c->first_bad.load(std::memory_order_relaxed)) break;  // later units are not needed
    int end = std::min(k + c->run_unit, c->run_blocks);
    if (big) {
      run_big_block(c, k, buf, ctx);  // units of one block
    } else {
      run_small_blocks(c, k, end, buf);
    }
  }
  return 0;
}

// Waits until the pool has run every job; false (recorded) when the time-out counted from
// `start` passes first.
bool wait_pool(file_hash* c, int64_t start) {
  while (thread_pool_wait_idle(c->pool, 1) != 0) {
    if (os_mono_ms() - start >= c->timeout_ms) {
      ERRP_SET(c->err, VERR_TIMEOUT, "%s", kTimeout);
      return false;
    }
  }
  return true;
}

// Runners over the leading blocks of the call at off that the reading loop would read
// straight from the source (whole read-ahead groups of small blocks, or blocks of at least
// the read-ahead size), so that what the source sees read, and where a failed read leaves
// the call, stay as they are there. Returns the number of leading blocks that came back whole
// (now in the block lists), or -1 on the time-out (recorded).
int run_call(file_hash* c, int64_t off, uint32_t len, int64_t start) {
  uint32_t full = len / c->hash_bs;
  int take;
  if (c->hash_bs < c->ra_size) {
    uint32_t group = c->ra_size / c->hash_bs;
    take = group_blocks(c, 0, off, len) > 1 ? (int)(full / group * group) : 0;
  } else {
    take = (int)full + (len % c->hash_bs >= c->ra_size ? 1 : 0);
  }
  if (take == 0) return 0;
  c->ra_len = 0;  // as after the reading loop's direct reads
  c->run_off = off;
  c->run_len = len;
  c->run_blocks = take;
  c->run_unit = c->hash_bs > kPiece ? 1 : (int)std::max<uint32_t>(1, kUnitBytes / c->hash_bs);
  c->run_units = (c->run_blocks + c->run_unit - 1) / c->run_unit;
  std::fill(c->blk_got.get(), c->blk_got.get() + c->run_blocks, -2);
  c->next_unit.store(0);
  c->next_slot.store(0);
  c->first_bad.store(c->run_blocks);
  int n = std::min(c->runners, c->run_units);
  for (int i = 0; i < n; i++) {
    // A runner that cannot be queued runs here, taking what is left of the call.
    if (thead_ctx_create(c->pool, runner_job, c) != 0) {
      runner_job(c);
      break;
    }
  }
  if (!wait_pool(c, start)) return -1;
  int whole = 0;
  while (whole < c->run_blocks && c->blk_got[whole] == (int32_t)run_block_len(c, whole)) whole++;
  // A failed read of small blocks: the reading loop reads them a read-ahead's worth at a time
  // from the start of the call, and such a read fails as a whole. Its blocks are left to it.
  if (whole < c->run_blocks && c->blk_got[whole] == -1 && c->hash_bs < c->ra_size) {
    int group = (int)(c->ra_size / c->hash_bs);
    whole -= whole % group;
  }
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    mem_add* m = c->lists[i];
    if (!m) continue;
    std::lock_guard<std::mutex> lk(m->mu);
    for (int k = 0; k < whole; k++) {
      const uint8_t* d = &m->records[(size_t)k * m->n];
      for (int b = 0; b < m->n; b++) m->sums[b] += d[b];
    }
    m->count = whole;
    m->total += whole;
  }
  return whole;
}

// The reading loop of the parallel path from block k0 of the call: reads each block (through
// the read-ahead reader, or a read-ahead's worth of small blocks at once) into a free slab and
// deals one job per block.
int read_loop(file_hash* c, int k0, int64_t off, uint32_t len, int64_t start) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c->timeout_ms);
  bool fail = false;
  uint64_t taken = (uint64_t)k0 * c->hash_bs;  // the runners' blocks came back whole
  int cur = -1;       // slab being filled (the caller holds a reference)
  uint32_t used = 0;  // blocks placed in it
  uint32_t left = len;
  auto submit = [c](int k, uint8_t* p, uint32_t n, int slab) {
    c->slab_refs[slab].fetch_add(1, std::memory_order_relaxed);
    c->jobs[k] = blk_job{c, p, n, k, slab};
    // Hash it here rather than lose the block.
    if (thead_ctx_create(c->pool, block_job, &c->jobs[k]) != 0) block_job(&c->jobs[k]);
  };
  for (int k = k0; left > 0; k++) {
    if (k >= (int)c->bs_count) {
      LOG_ERR(TAG, "mbuf2_get_block failed\n");
      ERRP_SET(c->err, VERR_GENERAL, "mbuf2_get_block failed");
      fail = true;
      break;
    }
    if (cur < 0 || used == c->slab_blocks) {
      if (cur >= 0) slab_put(c, cur);
      cur = slab_get(c, deadline);
      used = 0;
      if (cur < 0) {
        ERRP_SET(c->err, VERR_TIMEOUT, "%s", kTimeout);
        fail = true;
        break;
      }
    }
    uint32_t piece = left < c->hash_bs ? left : c->hash_bs;
    uint8_t* dst = c->slab_mem + (size_t)cur * c->slab_bytes + (size_t)used * c->hash_bs;
    uint32_t group = used == 0 ? group_blocks(c, k, off, left) : 0;
    if (group > 1) {
      // Several small blocks in one read straight into their (adjacent) places: the source
      // sees the same large sequential reads as through the read-ahead buffer, and the data is
      // copied once. A short read ends the call as it would there.
      uint32_t last = 0;
      int n = read_group(c, dst, group, off, &last);
      if (n < 0) {
        fail = true;  // recorded
        break;
      }
      if (n == 0 && last == 0) {
        fail = end_at_piece(c, taken);
        break;
      }
      uint32_t full = (uint32_t)n;
      uint32_t blocks = full + (last ? 1 : 0);
      taken += (uint64_t)full * c->hash_bs + last;
      for (uint32_t i = 0; i < blocks; i++)
        submit(k + (int)i, dst + (size_t)i * c->hash_bs, i < full ? c->hash_bs : last, cur);
      if (last && last < c->hash_bs) break;  // a short block ends the call
      used = c->slab_blocks;  // the slab is taken; its gaps (a short group) stay unused
      k += (int)blocks - 1;
      off += (int64_t)blocks * c->hash_bs;
      left -= blocks * c->hash_bs;
      continue;
    }
    int r = read_piece(c, dst, piece, off);
    if (r < 0) {
      fail = true;  // recorded
      break;
    }
    if (r == 0) {
      fail = end_at_piece(c, taken);
      break;
    }
    taken += (uint32_t)r;
    used++;
    submit(k, dst, (uint32_t)r, cur);
    if ((uint32_t)r < c->hash_bs) break;
    off += r;
    left -= (uint32_t)r;
  }
  if (cur >= 0) slab_put(c, cur);
  if (!wait_pool(c, start)) return -1;
  c->last_len = fail ? 0 : (uint32_t)taken;
  return fail ? -1 : 0;
}

}  // namespace fh
