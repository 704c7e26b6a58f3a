// The hash engine's serial path: the calling thread reads each hash block into a ring of
// staging slots, handed over in order to the lanes: each selected algorithm digests every slot
// on a thread of its own, so a set of digests takes about as long as its slowest one.
#include "libpal/hash/file_hash_int.h"

namespace fh {

void hash_piece(file_hash* c, const uint8_t* p, uint32_t n) {
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (c->sctx[i] && !c->sdone[i]) alg(i)->update(c->sctx[i], p, n);
  }
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!c->lists[i]) continue;
    uint8_t d[FILE_HASH_DIGEST_MAX];
    alg(i)->digest(p, n, d);
    mem_add_next(c->lists[i], d);
  }
}

static void hash_piece_lane(file_hash* c, const hash_lane& l, const uint8_t* p, uint32_t n) {
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if ((l.algs & (1u << i)) && c->sctx[i] && !c->sdone[i]) alg(i)->update(c->sctx[i], p, n);
  }
  if (!l.lists) return;
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!c->lists[i]) continue;
    uint8_t d[FILE_HASH_DIGEST_MAX];
    alg(i)->digest(p, n, d);
    mem_add_next(c->lists[i], d);
  }
}

// A lane's thread ("hash_cal"): hashes the staged slots in order; a short slot ends the stream.
static int hash_lane_thread(void* arg) {
  hash_lane* l = static_cast<hash_lane*>(arg);
  file_hash* c = l->c;
  while (!c->stop.load()) {
    int idx = -1;
    uint32_t len = 0;
    {
      std::lock_guard<std::mutex> lk(c->stage_mu);
      if (l->done < c->filled) {
        idx = l->done;
        len = c->slot_len[idx % c->slots];
      }
    }
    if (idx < 0) {
      pcond_wait(&l->ev, 1);
      continue;
    }
    hash_piece_lane(c, *l, c->stage + (size_t)(idx % c->slots) * c->hash_bs, len);
    {
      std::lock_guard<std::mutex> lk(c->stage_mu);
      l->done++;
      int m = l->done;
      for (int k = 0; k < c->nlanes; k++) m = std::min(m, c->lanes[k].done);
      c->consumed = m;
    }
    os_event_set(&c->ev_consumed);
    if (len < c->hash_bs) break;
  }
  if (c->lanes_ended.fetch_add(1) + 1 == c->nlanes) c->hc_ended.store(1);
  return 0;
}

static void wake_lanes(file_hash* c) {
  for (int k = 0; k < c->nlanes; k++) os_event_set(&c->lanes[k].ev);
}

int start_lanes(file_hash* c) {
  int algs = 0;
  bool lists = false;
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (c->sctx[i]) algs++;
    if (c->lists[i]) lists = true;
  }
  int want = std::max(1, algs + (lists ? 1 : 0));
  int n = std::min(want, std::max(1, os_cpu_count() - 1));
  for (int k = 0; k < n; k++) {
    hash_lane& l = c->lanes[k];
    l.c = c;
    l.algs = 0;
    l.lists = false;
    l.done = 0;
    if (os_event_init(&l.ev) != 0) n = k;
  }
  int k = 0;
  for (int i = 0; i < HASH_ALG_COUNT && n > 0; i++)
    if (c->sctx[i]) c->lanes[k++ % n].algs |= 1u << i;
  if (n > 0) c->lanes[k % n].lists = lists;
  // The lanes count is fixed before any thread runs: each reads it.
  c->nlanes = n;
  int started = 0;
  for (; started < n; started++) {
    hash_lane& l = c->lanes[started];
    l.th = os_thread_init2("hash_cal", hash_lane_thread, &l, 0, nullptr);
    if (!l.th) break;
  }
  if (started == n && n > 0) return 0;
  stop_lanes(c);
  return -1;
}

void stop_lanes(file_hash* c) {
  c->stop.store(1);
  for (int k = 0; k < fh::kMaxLanes; k++) {
    hash_lane& l = c->lanes[k];
    if (l.th) os_thread_wait_kill_exit(l.th, 1000, nullptr);
    l.th = nullptr;
    if (l.c) os_event_fini(&l.ev);
    l.c = nullptr;
  }
  c->nlanes = 0;
}

// Waits until the ring slot of piece `last` is free (piece last - slots hashed). False on stop,
// on the end of hash_cal or on the time-out.
bool wait_slot(file_hash* c, int last) {
  int64_t t0 = os_mono_ms();
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(c->stage_mu);
      if (last - c->consumed < c->slots) return true;
    }
    if (c->stop.load() || c->hc_ended.load() || os_mono_ms() - t0 >= c->timeout_ms) return false;
    pcond_wait(&c->ev_consumed, 1);
  }
}

bool hash_inline(const file_hash* c) { return c->modes == FILE_HASH_XXH3; }

// The call in the reader's thread: pieces of kPiece bytes read straight from the source and
// digested while they are in the core's cache. A short piece is the end of the source. As on
// the hashing thread, a call that took in a short last block completed the stream: later calls
// fail with the time-out error.
static int cal_inline(file_hash* c, int64_t off, uint32_t len) {
  if (c->hc_ended.load()) {
    ERRP_SET(c->err, VERR_TIMEOUT, "%s", kTimeout);
    c->last_len = 0;
    return -1;
  }
  uint64_t taken = 0;
  bool fail = false;
  while (taken < len) {
    if (c->stop.load()) {
      fail = true;
      break;
    }
    uint32_t want = (uint32_t)std::min<uint64_t>(len - taken, kPiece);
    int r = read_whole(c, c->inline_buf, want, off + (int64_t)taken);
    if (r < 0) {
      record_read_error(c);
      fail = true;
      break;
    }
    if (r == 0) {
      fail = end_at_piece(c, taken);
      break;
    }
    hash_piece(c, c->inline_buf, (uint32_t)r);
    taken += (uint32_t)r;
    if ((uint32_t)r < want) break;
  }
  c->last_len = fail ? 0 : (uint32_t)taken;
  if (!fail && taken % c->hash_bs != 0) c->hc_ended.store(1);
  return fail ? -1 : 0;
}

// Serial path of one call.
int file_hash_cal_loop(file_hash* c, int64_t off, uint32_t len) {
  if (c->inline_buf) return cal_inline(c, off, len);
  if (c->stage) {
    std::lock_guard<std::mutex> lk(c->stage_mu);
    c->filled = 0;
    c->consumed = 0;
    for (int k = 0; k < c->nlanes; k++) {
      c->lanes[k].done = 0;
      os_event_clear(&c->lanes[k].ev);
    }
    os_event_clear(&c->ev_consumed);
  }
  bool fail = false;
  uint32_t left = len;
  uint64_t taken = 0;  // bytes of this call handed to the digests
  for (int k = 0; left > 0; k++) {
    uint32_t piece = left < c->hash_bs ? left : c->hash_bs;
    uint8_t* dst = c->fallback;
    uint32_t group = c->stage ? group_blocks(c, k, off, left) : 0;
    if (group > 1 && (k % c->slots) + (int)group > c->slots) group = 0;  // must not wrap
    if (c->stage) {
      if (!wait_slot(c, k + (group > 1 ? (int)group - 1 : 0))) {
        if (!c->stop.load()) ERRP_SET(c->err, VERR_TIMEOUT, "%s", kTimeout);
        fail = true;
        break;
      }
      dst = c->stage + (size_t)(k % c->slots) * c->hash_bs;
    }
    if (group > 1) {
      // A read-ahead's worth of pieces read at once into adjacent free slots (see the
      // parallel path).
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
      taken += (uint64_t)full * c->hash_bs + last;
      {
        std::lock_guard<std::mutex> lk(c->stage_mu);
        for (uint32_t i = 0; i < full + (last ? 1 : 0); i++) {
          c->slot_len[(k + (int)i) % c->slots] = i < full ? c->hash_bs : last;
          c->filled++;
        }
      }
      wake_lanes(c);
      if (last && last < c->hash_bs) break;  // a short piece completes the stream
      uint32_t done = (full + (last ? 1 : 0)) * c->hash_bs;
      k += (int)(full + (last ? 1 : 0)) - 1;
      off += done;
      left -= done;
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
    if (c->stage) {
      {
        std::lock_guard<std::mutex> lk(c->stage_mu);
        c->slot_len[k % c->slots] = (uint32_t)r;
        c->filled++;
      }
      wake_lanes(c);
    } else {
      hash_piece(c, dst, (uint32_t)r);
    }
    if ((uint32_t)r < c->hash_bs) break;
    off += r;
    left -= (uint32_t)r;
  }
  c->last_len = fail ? 0 : (uint32_t)taken;
  if (!c->stage) return fail ? -1 : 0;
  int64_t start = os_mono_ms();
  for (;;) {
    if (c->stop.load()) return -1;
    // The end of the lanes is read before their counts: lanes that ended after hashing this
    // call's last (short) piece have counted it by then.
    const bool ended = c->hc_ended.load();
    bool all;
    {
      std::lock_guard<std::mutex> lk(c->stage_mu);
      all = c->consumed == c->filled;
    }
    if (all) return fail ? -1 : 0;
    // The stream was completed by an earlier short piece: nobody will take these slots.
    if (ended || os_mono_ms() - start >= c->timeout_ms) {
      ERRP_SET(c->err, VERR_TIMEOUT, "%s", kTimeout);
      return -1;
    }
    pcond_wait(&c->ev_consumed, 1);
  }
}

}  // namespace fh
