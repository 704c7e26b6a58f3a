// Hash engine: reads a stream through the caller's read function (with a read-ahead buffer) and
// digests it on the hash_cal thread (serial path: a ring of staging slots of one hash block,
// handed over and consumed in order) or on a thread pool (parallel path).
//
// The parallel path has two forms. When the source answers positioned reads from several
// threads at once (a local file or disk), one runner job per pool worker takes units of the
// call's blocks in order from a shared counter, reads each block itself in cache-sized pieces
// into its own small buffer and digests it as it goes: reading is spread over the workers and
// the data is hashed while it is still in the core's cache. Otherwise the calling thread reads
// every block (through the read-ahead reader) into buffer slabs and deals one job per block.
// Both give the same per-block digests as reading the blocks one after the other: the runners
// take only the blocks the reading loop would read straight from the source, the first block
// that does not come back whole ends their share, and the rest of the call goes through the
// reading loop, which reports short reads and failures as always.
#include "libpal/hash/file_hash.h"

#include <sys/mman.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/utils/pl_assert.h"
#include "libpal/hash/crc8.h"
#include "libpal/hash/file_hash_alg.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_thread.h"
#include "libpal/tframe/thread_pool.h"

#define TAG "pal"

namespace {

const char kEof[] = "Reached the end of the file.";
const char kNoMem[] = "Memory allocation failed.";
const char kTimeout[] = "Timeout.";
const char kInval[] = "Invalid parameter.";

// Bytes of the serial path's staging ring (at least two slots).
constexpr uint32_t kStageBytes = 8 * 1024 * 1024;
// Runners (parallel path, concurrent reads): bytes of one read, which stay in the core's
// cache until digested, and the least bytes of one unit of blocks taken at a time.
constexpr uint32_t kPiece = 256 * 1024;
constexpr uint32_t kUnitBytes = 1024 * 1024;

// Page-aligned buffer; null on failure. Large ones are aligned to 2 MiB and offered huge pages,
// which makes the copies into them from the page cache cheaper.
uint8_t* page_alloc(size_t n) {
  const size_t huge = 2 * 1024 * 1024;
  size_t align = n >= 4 * huge ? huge : 4096;
  size_t sz = (n + align - 1) / align * align;
  if (sz == 0) sz = 4096;
  void* p = aligned_alloc(align, sz);
#ifdef MADV_HUGEPAGE
  if (p && align == huge) madvise(p, sz, MADV_HUGEPAGE);
#endif
  return static_cast<uint8_t*>(p);
}

// Per-block digests of one parallel algorithm for the current call, and the running sums.
struct mem_add {
  int n = 0;                      // digest bytes
  uint32_t sums[FILE_HASH_DIGEST_MAX] = {};
  int cap = 0;                    // blocks per call
  std::vector<uint8_t> records;   // cap * n
  int count = 0;                  // digests added since last emptied
  int64_t total = 0;              // digests added since creation
  std::mutex mu;
};

// Adds a block digest at position k.
void mem_add_buf(mem_add* m, int k, const uint8_t* d) {
  std::lock_guard<std::mutex> lk(m->mu);
  pl_assert(k >= 0 && k < m->cap);
  memcpy(&m->records[(size_t)k * m->n], d, m->n);
  for (int i = 0; i < m->n; i++) m->sums[i] += d[i];
  m->count++;
  m->total++;
}

// Adds a digest at the next free position.
void mem_add_next(mem_add* m, const uint8_t* d) {
  std::lock_guard<std::mutex> lk(m->mu);
  pl_assert(m->count < m->cap);
  memcpy(&m->records[(size_t)m->count * m->n], d, m->n);
  for (int i = 0; i < m->n; i++) m->sums[i] += d[i];
  m->count++;
  m->total++;
}

struct blk_job {
  file_hash* ctx;
  const uint8_t* buf;
  uint32_t len;
  int k;
  int slab;  // slab the block lies in (reading loop)
};

void append_hex(std::string& s, const uint8_t* p, int n) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < n; i++) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
}

}  // namespace

struct file_hash {
  uint32_t modes = 0;
  void* src = nullptr;
  file_hash_read_fn read_fn = nullptr;
  file_hash_errcp_fn errcp_fn = nullptr;
  errp* err = nullptr;
  uint32_t hash_bs = 0;
  uint32_t bs_count = 0;
  uint32_t buf_len = 0;
  int32_t timeout_ms = 0;
  bool use_pool = false;
  bool concurrent_read = false;  // the source takes reads from several threads at once
  std::string init_state;
  bool has_init_state = false;

  // Serial contexts and their final digests (a digest is kept once asked for).
  void* sctx[HASH_ALG_COUNT] = {};
  bool sdone[HASH_ALG_COUNT] = {};
  uint8_t sdigest[HASH_ALG_COUNT][FILE_HASH_DIGEST_MAX] = {};
  mem_add* lists[HASH_ALG_COUNT] = {};

  // Read-ahead reader.
  uint8_t* ra_buf = nullptr;
  uint32_t ra_size = 0;
  int64_t ra_off = 0;
  uint32_t ra_len = 0;   // valid bytes, 0 = empty
  uint32_t ra_used = 0;  // bytes handed out
  int64_t src_size = 0;

  // Parallel path.
  thread_pool* pool = nullptr;
  bool own_pool = false;
  std::vector<blk_job> jobs;
  // Reading loop: slabs of slab_blocks blocks each (one read-ahead's worth of small blocks, or
  // one block); a slab goes back to the free list once the caller moved on and its jobs ended.
  // The free list is taken oldest first: a slab just digested sits in another core's cache,
  // and writing into it there costs the single reader more than writing to memory.
  uint8_t* slab_mem = nullptr;
  size_t slab_bytes = 0;
  uint32_t slab_blocks = 0;
  int nslabs = 0;
  std::deque<int> slab_free;
  std::unique_ptr<std::atomic<int>[]> slab_refs;
  std::mutex slab_mu;
  std::condition_variable slab_cv;
  // Runners (concurrent reads).
  bool par_read = false;
  int runners = 0;                 // runner slots: one per pool worker
  uint8_t* run_bufs = nullptr;     // runners x kPiece
  std::vector<void*> run_ctx;      // runners x HASH_ALG_COUNT running contexts (parallel algs)
  std::vector<int32_t> blk_got;    // per block of the call: bytes read, -1 failed, -2 not read
  int64_t run_off = 0;             // the call being run
  uint32_t run_len = 0;
  int run_blocks = 0;
  int run_unit = 0;                // blocks per unit
  int run_units = 0;
  std::atomic<int> next_unit{0};
  std::atomic<int> next_slot{0};
  std::atomic<int> first_bad{0};   // lowest block that did not come back whole

  // Serial path.
  uint8_t* stage = nullptr;
  int slots = 0;     // slots of the staging ring (piece i of a call uses slot i % slots)
  std::vector<uint32_t> slot_len;
  int filled = 0;    // pieces handed over in this call (under stage_mu)
  int consumed = 0;  // pieces hashed in this call (under stage_mu)
  std::mutex stage_mu;
  os_event ev_filled{};
  os_event ev_consumed{};
  bool events = false;
  os_thread* th = nullptr;
  std::atomic<int> stop{0};
  std::atomic<int> hc_ended{0};
  uint8_t* fallback = nullptr;

  bool inited = false;  // buffers made
  uint32_t last_len = 0;  // bytes the last successful call took in
  std::string out;
};

namespace {

const hash_alg* alg(int i) { return &g_hash_algs[i]; }

// The state line for `name` in the initial state, without the name; false when absent.
bool find_state_line(const file_hash* c, const char* name, std::string& line) {
  if (!c->has_init_state) return false;
  const std::string& s = c->init_state;
  size_t nl = strlen(name);
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    if (end - pos > nl && s.compare(pos, nl, name) == 0 && s[pos + nl] == ' ') {
      line = s.substr(pos + nl + 1, end - pos - nl - 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line.size() <= 4095;
    }
    pos = end + 1;
  }
  return false;
}

bool set_sums(mem_add* m, const std::string& text) {
  uint32_t v[FILE_HASH_DIGEST_MAX];
  const char* p = text.c_str();
  for (int i = 0; i < m->n; i++) {
    char* end = nullptr;
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) return false;
    unsigned long long x = strtoull(p, &end, 16);
    if (end - p > 8 || x > 0xffffffffULL) return false;
    v[i] = (uint32_t)x;
    p = end;
    if (i + 1 < m->n) {
      if (*p != ',') return false;
      p++;
    }
  }
  if (*p != 0) return false;
  memcpy(m->sums, v, sizeof(uint32_t) * m->n);
  return true;
}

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

// Drops one reference to a slab; the last one puts it back on the free list.
void slab_put(file_hash* c, int slab) {
  if (c->slab_refs[slab].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    std::lock_guard<std::mutex> lk(c->slab_mu);
    c->slab_free.push_back(slab);
  }
  c->slab_cv.notify_one();
}

// Takes a free slab (with the caller's reference), waiting for one until the deadline; -1 on
// the time-out.
int slab_get(file_hash* c, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(c->slab_mu);
  if (!c->slab_cv.wait_until(lk, deadline, [c] { return !c->slab_free.empty(); })) return -1;
  int s = c->slab_free.front();
  c->slab_free.pop_front();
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

// Reads len bytes at pos straight from the source (no set source size is passed), going on
// after short answers until the piece is full or the source answers nothing. Bytes, or a
// negative value on a failure (also after part of the piece was read).
int read_whole(file_hash* c, uint8_t* dst, uint32_t len, int64_t pos) {
  if (c->src_size > 0) {
    if (pos >= c->src_size) return 0;
    if ((int64_t)len > c->src_size - pos) len = (uint32_t)(c->src_size - pos);
  }
  uint32_t got = 0;
  while (got < len) {
    int r = c->read_fn(c->src, dst + got, len - got, pos + got);
    if (r < 0) return r;
    if (r == 0) break;
    got += (uint32_t)r > len - got ? len - got : (uint32_t)r;
  }
  return (int)got;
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

// The hash_cal thread: hashes the staged slots in order; a short slot ends the stream.
int hash_cal_thread(void* arg) {
  file_hash* c = static_cast<file_hash*>(arg);
  while (!c->stop.load()) {
    int idx = -1;
    uint32_t len = 0;
    {
      std::lock_guard<std::mutex> lk(c->stage_mu);
      if (c->consumed < c->filled) {
        idx = c->consumed;
        len = c->slot_len[idx % c->slots];
      }
    }
    if (idx < 0) {
      pcond_wait(&c->ev_filled, 1);
      continue;
    }
    hash_piece(c, c->stage + (size_t)(idx % c->slots) * c->hash_bs, len);
    {
      std::lock_guard<std::mutex> lk(c->stage_mu);
      c->consumed++;
    }
    os_event_set(&c->ev_consumed);
    if (len < c->hash_bs) break;
  }
  c->hc_ended.store(1);
  return 0;
}

void record_read_error(file_hash* c) {
  if (c->errcp_fn) c->errcp_fn(c->src, c->err);
  if (c->err && c->err->no == 0) ERRP_SET(c->err, VERR_DEV_IO, "read failed");
}

// Reads through the read-ahead buffer. Bytes, 0 at the end, or the read function's negative.
// Data already in the buffer that continues at pos is handed out first, whatever the length
// asked: a stream cannot be read twice, so what was read ahead must never be passed over.
int ra_read(file_hash* c, uint8_t* dst, uint32_t len, int64_t pos) {
  uint32_t got = 0;
  if (c->ra_len > 0 && pos == c->ra_off + c->ra_used && c->ra_used < c->ra_len) {
    uint32_t take = c->ra_len - c->ra_used;
    if (take > len) take = len;
    memcpy(dst, c->ra_buf + c->ra_used, take);
    c->ra_used += take;
    if (take == len) return (int)len;
    got = take;
    dst += take;
    pos += take;
    len -= take;
  }
  c->ra_len = 0;
  c->ra_used = 0;
  if (len >= c->ra_size) {
    if (c->src_size > 0) {
      if (pos >= c->src_size) return (int)got;
      if ((int64_t)len > c->src_size - pos) len = (uint32_t)(c->src_size - pos);
    }
    int r = c->read_fn(c->src, dst, len, pos);
    if (r < 0) return got ? (int)got : r;
    return (int)got + (r > (int)len ? (int)len : r);
  }
  uint32_t want = c->ra_size;
  if (c->src_size > 0) {
    if (pos >= c->src_size) return (int)got;
    if ((int64_t)want > c->src_size - pos) want = (uint32_t)(c->src_size - pos);
  }
  int r = c->read_fn(c->src, c->ra_buf, want, pos);
  if (r < 0) return r;
  if ((uint32_t)r > want) r = (int)want;
  c->ra_off = pos;
  c->ra_len = (uint32_t)r;
  uint32_t take = (uint32_t)r < len ? (uint32_t)r : len;
  memcpy(dst, c->ra_buf, take);
  c->ra_used = take;
  return (int)(got + take);
}

// Reads len bytes through the reader, going on after a short answer until the piece is full,
// the source answers nothing (its end) or fails. A source that hands out less than asked
// without being at its end (a pipe, a network stream) therefore never cuts a piece short, so a
// call never hashes less than it was asked for while reporting success.
int ra_read_full(file_hash* c, uint8_t* dst, uint32_t len, int64_t pos) {
  uint32_t got = 0;
  while (got < len) {
    int r = ra_read(c, dst + got, len - got, pos + got);
    if (r < 0) return r;
    if (r == 0) break;
    got += (uint32_t)r;
  }
  return (int)got;
}

void lists_empty(file_hash* c) {
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    mem_add* m = c->lists[i];
    if (!m) continue;
    std::lock_guard<std::mutex> lk(m->mu);
    m->count = 0;
  }
}

// Makes the running contexts (from the initial state when it has their line) and the block
// lists without their records. 0 or -1 (recorded).
int file_hash_make_contexts(file_hash* c) {
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!(c->modes & alg(i)->bit)) continue;
    c->sctx[i] = hash_alg_ctx_new(alg(i));
    if (!c->sctx[i]) {
      ERRP_SET(c->err, VERR_NO_MEMORY, "%s", kNoMem);
      return -1;
    }
    alg(i)->init(c->sctx[i]);
    std::string line;
    if (find_state_line(c, alg(i)->name, line) && alg(i)->state_get(c->sctx[i], line.c_str()) != 0) {
      // A state that does not parse: this algorithm starts fresh.
      LOG_ERR(TAG, "set_state [%s] failed\n", alg(i)->name);
      alg(i)->init(c->sctx[i]);
    }
    c->use_pool = false;
  }
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!(c->modes & alg(i)->pbit)) continue;
    mem_add* m = new (std::nothrow) mem_add;
    if (!m) {
      ERRP_SET(c->err, VERR_NO_MEMORY, "%s", kNoMem);
      return -1;
    }
    c->lists[i] = m;
    m->n = alg(i)->dsize;
    std::string line;
    if (find_state_line(c, alg(i)->pname, line) && !set_sums(m, line)) {
      LOG_ERR(TAG, "set_sum [%s] failed\n", line.c_str());
      memset(m->sums, 0, sizeof m->sums);
    }
  }
  return 0;
}

// Makes the block records and the buffers for buffer length c->buf_len. 0 or -1 (recorded).
int file_hash_init_env(file_hash* c) {
  c->bs_count = (uint32_t)(((uint64_t)c->buf_len + c->hash_bs - 1) / c->hash_bs);
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    mem_add* m = c->lists[i];
    if (!m) continue;
    std::lock_guard<std::mutex> lk(m->mu);
    m->cap = (int)c->bs_count;
    try {
      m->records.assign((size_t)m->cap * m->n, 0);
    } catch (const std::bad_alloc&) {
      m->cap = 0;
      ERRP_SET(c->err, VERR_NO_MEMORY, "%s", kNoMem);
      return -1;
    }
  }
  size_t blen = (size_t)c->bs_count * c->hash_bs;
  if (c->use_pool) {
    c->par_read = c->concurrent_read;
    if (!c->pool) {
      thread_pool_param tp{0, "phash_thread_pool"};
      c->pool = thread_pool_init(&tp);
      if (!c->pool) {
        LOG_ERR(TAG, "thread_pool_init failed\n");
        ERRP_SET(c->err, VERR_NO_MEMORY, "%s", kNoMem);
        return -1;
      }
      c->own_pool = true;
    }
    // Slabs for the reading loop: one per block of the call as the reader never waits for one
    // (fewer, reused within a call, measured slower); with runners only the rest of a call
    // after a short block or an unaligned tail comes this way.
    int workers = std::max(1, thread_pool_threads(c->pool));
    c->slab_blocks = c->hash_bs < c->ra_size ? c->ra_size / c->hash_bs : 1;
    c->slab_bytes = (size_t)c->slab_blocks * c->hash_bs;
    uint32_t need = (c->bs_count + c->slab_blocks - 1) / c->slab_blocks;
    c->nslabs = (int)(c->par_read ? std::min<uint32_t>(need, 4) : need);
    bool ok = (c->slab_mem = page_alloc(c->slab_bytes * c->nslabs)) != nullptr;
    if (ok && c->par_read) {
      c->runners = workers;
      ok = (c->run_bufs = page_alloc((size_t)c->runners * kPiece)) != nullptr;
    }
    try {
      c->jobs.resize(c->bs_count);
      c->slab_refs.reset(new std::atomic<int>[c->nslabs]);
      for (int i = 0; i < c->nslabs; i++) c->slab_free.push_back(i);
      if (c->par_read) {
        c->blk_got.assign(c->bs_count, -2);
        c->run_ctx.assign((size_t)c->runners * HASH_ALG_COUNT, nullptr);
        for (int r = 0; ok && r < c->runners; r++) {
          for (int i = 0; i < HASH_ALG_COUNT; i++) {
            if (!c->lists[i] || !c->lists[i]->n) continue;
            void*& x = c->run_ctx[(size_t)r * HASH_ALG_COUNT + i];
            if (!(x = hash_alg_ctx_new(alg(i)))) ok = false;
          }
        }
      }
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    if (!ok) {
      LOG_ERR(TAG, "mbuf_init(len=%d) failed\n", (int)blen);
      ERRP_SET(c->err, VERR_NO_MEMORY, "%s", kNoMem);
      return -1;
    }
  } else {
    // The ring needs only enough slots to keep reading ahead of hashing; a small one stays in
    // the CPU caches.
    uint32_t want = (kStageBytes + c->hash_bs - 1) / c->hash_bs;
    uint32_t group = c->hash_bs < c->ra_size ? c->ra_size / c->hash_bs : 1;
    want = (std::max<uint32_t>(want, 2) + group - 1) / group * group;  // whole groups
    c->slots = (int)std::min<uint32_t>(c->bs_count, want);
    blen = (size_t)c->slots * c->hash_bs;
    c->stage = page_alloc(blen);
    if (c->stage) {
      try {
        c->slot_len.assign(c->slots, 0);
      } catch (const std::bad_alloc&) {
        free(c->stage);
        c->stage = nullptr;
      }
    }
    if (c->stage) {
      if (os_event_init(&c->ev_filled) != 0 || os_event_init(&c->ev_consumed) != 0) {
        os_event_fini(&c->ev_filled);
        free(c->stage);
        c->stage = nullptr;
      } else {
        c->events = true;
        c->th = os_thread_init2("hash_cal", hash_cal_thread, c, 0, nullptr);
        if (!c->th) {
          os_event_fini(&c->ev_filled);
          os_event_fini(&c->ev_consumed);
          c->events = false;
          free(c->stage);
          c->stage = nullptr;
        }
      }
    }
    if (!c->stage) {
      LOG_ERR(TAG, "mbuf_init(len=%d) failed\n", (int)blen);
      c->fallback = page_alloc(c->hash_bs);
      if (!c->fallback) {
        ERRP_SET(c->err, VERR_NO_MEMORY, "%s", kNoMem);
        return -1;
      }
    }
  }
  c->inited = true;
  return 0;
}

// Whole hash blocks (at most one read-ahead's worth) that can be read in one direct read at
// off: 0 or 1 when the read-ahead path applies.
uint32_t group_blocks(const file_hash* c, int k, int64_t off, uint32_t left) {
  if (c->hash_bs >= c->ra_size) return 0;  // blocks are read directly anyway
  if (c->ra_len > 0 && off == c->ra_off + c->ra_used) return 0;  // buffered data continues here
  uint32_t n = c->ra_size / c->hash_bs;
  // Only a full read-ahead's worth: a shorter rest of the call goes through the buffer, which
  // reads ahead past the call.
  if (left / c->hash_bs < n || c->bs_count - (uint32_t)k < n) return 0;
  return n;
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

// After a direct read of `got` bytes into blocks at dst (file offset off): a block left part
// filled is completed through the read-ahead reader, as a read through the buffer would have
// gone on (a pipe hands out less than asked without being at its end). Returns the length of
// that last block (rest plus what the reader gave), 0 when got ends on a block boundary, or -1
// after a failed read (recorded). A short result therefore still ends the call.
int top_up(file_hash* c, uint8_t* dst, uint32_t got, int64_t off) {
  uint32_t rest = got % c->hash_bs;
  if (!rest) return 0;
  int r = ra_read_full(c, dst + got, c->hash_bs - rest, off + got);
  if (r < 0) {
    record_read_error(c);
    return -1;
  }
  return (int)(rest + (uint32_t)r);
}

// Reads one block's piece at off through the read-ahead reader. Returns its length (0 at the
// end of the source), or -1 with the reason recorded.
int read_piece(file_hash* c, uint8_t* dst, uint32_t piece, int64_t off) {
  int r = ra_read_full(c, dst, piece, off);
  if (r < 0) {
    record_read_error(c);
    return -1;
  }
  return r;
}

// The source ended at a piece's start: the end of the call when it already took bytes in (a
// stream that ends on a block boundary), a failure when it is the call's first piece.
bool end_at_piece(file_hash* c, uint64_t taken) {
  if (taken > 0) return false;
  ERRP_SET(c->err, VERR_EOF, "%s", kEof);
  return true;
}

// Reads a group of small blocks at off straight into their adjacent places at dst, then tops
// up a last block left part filled. Returns the number of whole blocks read, with *last the
// length of a following last block (0 when the read ended on a block boundary; both 0 at the
// end of the source), or -1 with the reason recorded.
int read_group(file_hash* c, uint8_t* dst, uint32_t group, int64_t off, uint32_t* last) {
  uint32_t want = group * c->hash_bs;
  if (c->src_size > 0 && (int64_t)want > c->src_size - off) want = (uint32_t)(c->src_size - off);
  c->ra_len = 0;
  int r = want ? c->read_fn(c->src, dst, want, off) : 0;
  if (r < 0) {
    record_read_error(c);
    return -1;
  }
  if ((uint32_t)r > want) r = (int)want;
  uint32_t got = (uint32_t)r;
  if (got == 0) {
    *last = 0;
    return 0;
  }
  int t = top_up(c, dst, got, off);
  if (t < 0) return -1;
  *last = got % c->hash_bs ? (uint32_t)t : 0;
  return (int)(got / c->hash_bs);
}

// Serial path of one call.
int file_hash_cal_loop(file_hash* c, int64_t off, uint32_t len) {
  if (c->stage) {
    std::lock_guard<std::mutex> lk(c->stage_mu);
    c->filled = 0;
    c->consumed = 0;
    os_event_clear(&c->ev_filled);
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
      os_event_set(&c->ev_filled);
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
      os_event_set(&c->ev_filled);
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
    bool all;
    {
      std::lock_guard<std::mutex> lk(c->stage_mu);
      all = c->consumed == c->filled;
    }
    if (all) return fail ? -1 : 0;
    // The stream was completed by an earlier short piece: nobody will take these slots.
    if (c->hc_ended.load() || os_mono_ms() - start >= c->timeout_ms) {
      ERRP_SET(c->err, VERR_TIMEOUT, "%s", kTimeout);
      return -1;
    }
    pcond_wait(&c->ev_consumed, 1);
  }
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
  std::fill(c->blk_got.begin(), c->blk_got.begin() + c->run_blocks, -2);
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

}  // namespace

file_hash* file_hash_open(const file_hash_param* p, errp* e) {
  if (!p) {
    ERRP_SET(e, VERR_INVALID_PARAM, "%s", kInval);
    return nullptr;
  }
  if (p->modes > FILE_HASH_ALL) {
    LOG_ERR(TAG, "flag=0x%x\n", p->modes);
    ERRP_SET(e, VERR_NOT_SUPPORTED, "Not supported.");
    return nullptr;
  }
  if (p->modes == 0 || p->src_size < 0 || p->hash_bs == 0 || p->timeout_ms < 0) {
    ERRP_SET(e, VERR_INVALID_PARAM, "%s", kInval);
    return nullptr;
  }
  if (p->read_fn && !p->errcp_fn) {
    ERRP_SET(e, VERR_INVALID_PARAM, "an error-copy function is required with a read function");
    return nullptr;
  }
  uint64_t blen = (uint64_t)p->hash_bs * p->bs_count;
  if (blen > 0x7fffffffULL) {
    ERRP_SET(e, VERR_INVALID_PARAM, "hash_bs=%u x %u too large", p->hash_bs, p->bs_count);
    return nullptr;
  }
  file_hash* c = new (std::nothrow) file_hash;
  if (!c) {
    ERRP_SET(e, VERR_NO_MEMORY, "%s", kNoMem);
    return nullptr;
  }
  c->modes = p->modes;
  c->src = p->src;
  if (p->read_fn) {
    c->read_fn = p->read_fn;
    c->errcp_fn = p->errcp_fn;
  } else {
    c->read_fn = os_file_pread_fn;
    c->errcp_fn = os_file_err_copy;
    // Positioned reads of a regular file or a disk do not depend on each other.
    struct stat st;
    int fd = os_file_fd(static_cast<os_file*>(p->src));
    c->concurrent_read = fd >= 0 && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  }
  if (p->concurrent_read) c->concurrent_read = true;
  c->err = e;
  c->timeout_ms = p->timeout_ms ? p->timeout_ms : FILE_HASH_DEF_TIMEOUT_MS;
  c->src_size = p->src_size;
  c->ra_size = p->ra_size ? p->ra_size : FILE_HASH_DEF_RA_SIZE;
  c->hash_bs = p->hash_bs;
  c->bs_count = p->bs_count;
  c->buf_len = (uint32_t)blen;
  c->use_pool = p->use_pool != 0;
  c->pool = p->pool;
  if (p->init_state) {
    c->init_state = p->init_state;
    c->has_init_state = true;
  }
  c->ra_buf = page_alloc(c->ra_size);
  if (!c->ra_buf) {
    ERRP_SET(e, VERR_NO_MEMORY, "%s", kNoMem);
    file_hash_close(c);
    return nullptr;
  }
  if (file_hash_make_contexts(c) != 0) {
    file_hash_close(c);
    return nullptr;
  }
  if (c->buf_len != 0 && file_hash_init_env(c) != 0) {
    file_hash_close(c);
    return nullptr;
  }
  return c;
}

int file_hash_cal(file_hash* c, int64_t off, uint32_t len) {
  if (!c) return -1;
  if (len == 0) {
    ERRP_SET(c->err, VERR_EOF, "%s", kEof);
    return -1;
  }
  if (c->buf_len == 0) {
    uint64_t blen = ((uint64_t)len + c->hash_bs - 1) / c->hash_bs * c->hash_bs;
    if (blen > 0x7fffffffULL) {
      ERRP_SET(c->err, VERR_INVALID_PARAM, "len=%u too large", len);
      return -1;
    }
    c->buf_len = (uint32_t)blen;
    if (file_hash_init_env(c) != 0) return -1;
  } else if (len > c->buf_len) {
    LOG_ERR(TAG, "len=%u > max_len=%u\n", len, c->buf_len);
    ERRP_SET(c->err, VERR_INVALID_PARAM, "len=%u > max_len=%u", len, c->buf_len);
    return -1;
  } else if (!c->inited) {
    return -1;
  }
  lists_empty(c);
  c->last_len = 0;
  if (!c->use_pool) return file_hash_cal_loop(c, off, len);

  if (thread_pool_busy(c->pool) != 0) {
    LOG_ERR(TAG, "thread_pool must empty");
    ERRP_SET(c->err, VERR_GENERAL, "thread_pool must empty");
    return -1;
  }
  int64_t start = os_mono_ms();
  int k0 = 0;
  if (c->par_read) {
    k0 = run_call(c, off, len, start);
    if (k0 < 0) return -1;  // recorded
    if ((uint64_t)k0 * c->hash_bs >= len) {
      c->last_len = len;
      return 0;
    }
    // The rest from the first block that did not come back whole, read in order.
    off += (int64_t)k0 * c->hash_bs;
    len -= (uint32_t)k0 * c->hash_bs;
  }
  return read_loop(c, k0, off, len, start);
}

uint32_t file_hash_last_len(const file_hash* c) { return c ? c->last_len : 0; }

int file_hash_get_digest(file_hash* c, uint32_t mode, void* out, int size) {
  if (!c || !out) return -1;
  uint32_t m = mode & c->modes;
  if (!m) return -1;
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!(m & alg(i)->bit)) continue;
    if (size < alg(i)->dsize || !c->sctx[i]) return -1;
    if (!c->sdone[i]) {
      alg(i)->final(c->sctx[i], c->sdigest[i]);
      // Keep a valid context so that a later call cannot trip over a wiped one.
      alg(i)->init(c->sctx[i]);
      c->sdone[i] = true;
    }
    memcpy(out, c->sdigest[i], alg(i)->dsize);
    return 0;
  }
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!(m & alg(i)->pbit)) continue;
    mem_add* l = c->lists[i];
    if (size < alg(i)->dsize) return -1;
    uint32_t sums[FILE_HASH_DIGEST_MAX] = {};
    if (l) {
      std::lock_guard<std::mutex> lk(l->mu);
      memcpy(sums, l->sums, sizeof sums);
    }
    uint8_t* o = static_cast<uint8_t*>(out);
    for (int k = 0; k < alg(i)->dsize; k++) {
      uint8_t le[4] = {(uint8_t)sums[k], (uint8_t)(sums[k] >> 8), (uint8_t)(sums[k] >> 16),
                       (uint8_t)(sums[k] >> 24)};
      o[k] = crc8_update(0, le, 4);
    }
    return 0;
  }
  return -1;
}

// Copies c->out without its last character, cut to size.
static void emit(const std::string& s, char* out, int size) {
  if (!out || size <= 0) return;
  size_t n = s.empty() ? 0 : s.size() - 1;
  if (n > (size_t)size - 1) n = (size_t)size - 1;
  memcpy(out, s.data(), n);
  out[n] = 0;
}

int file_hash_get_state(file_hash* c, char* out, int size) {
  if (!c) {
    if (out && size > 0) out[0] = 0;
    return 0;
  }
  std::string& s = c->out;
  s.clear();
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!(c->modes & alg(i)->bit)) continue;
    s += alg(i)->name;
    s += ' ';
    alg(i)->state_put(c->sctx[i], s);
    s += '\n';
  }
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!(c->modes & alg(i)->pbit)) continue;
    s += alg(i)->pname;
    s += ' ';
    mem_add* l = c->lists[i];
    uint32_t sums[FILE_HASH_DIGEST_MAX] = {};
    if (l) {
      std::lock_guard<std::mutex> lk(l->mu);
      memcpy(sums, l->sums, sizeof sums);
    }
    char tmp[16];
    for (int k = 0; k < alg(i)->dsize; k++) {
      snprintf(tmp, sizeof tmp, k ? ",%x" : "%x", sums[k]);
      s += tmp;
    }
    s += '\n';
  }
  emit(s, out, size);
  return 0;
}

int file_hash_get_blocks(file_hash* c, char* out, int size) {
  if (!c) {
    if (out && size > 0) out[0] = 0;
    return 0;
  }
  if (out) {
    std::string& s = c->out;
    s.clear();
    for (int i = 0; i < HASH_ALG_COUNT; i++) {
      if (!(c->modes & alg(i)->pbit)) continue;
      s += alg(i)->pname;
      s += ' ';
      if (mem_add* l = c->lists[i]) {
        std::lock_guard<std::mutex> lk(l->mu);
        for (int k = 0; k < l->count; k++) {
          if (k) s += '|';
          append_hex(s, &l->records[(size_t)k * l->n], l->n);
        }
      }
      s += '\n';
    }
    emit(s, out, size);
  }
  lists_empty(c);
  return 0;
}

int file_hash_close(file_hash* c) {
  if (!c) return 0;
  if (c->th) {
    c->stop.store(1);
    os_thread_wait_kill_exit(c->th, 1000, nullptr);
    c->th = nullptr;
  }
  if (c->own_pool) thread_ctx_exit(c->pool);
  c->pool = nullptr;
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (c->sctx[i]) {
      memset(c->sctx[i], 0, alg(i)->ctx_size);
      hash_alg_ctx_free(c->sctx[i]);
    }
    c->sctx[i] = nullptr;
    delete c->lists[i];
    c->lists[i] = nullptr;
  }
  if (c->events) {
    os_event_fini(&c->ev_filled);
    os_event_fini(&c->ev_consumed);
  }
  free(c->stage);
  free(c->fallback);
  for (void* x : c->run_ctx) hash_alg_ctx_free(x);
  free(c->run_bufs);
  free(c->slab_mem);
  free(c->ra_buf);
  delete c;
  return 0;
}

int32_t file_hash_mode_parse(const char* text) {
  if (!text) return -1;
  uint32_t m = 0;
  const char* p = text;
  for (;;) {
    const char* end = strchr(p, ',');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    for (int i = 0; i < HASH_ALG_COUNT; i++) {
      const hash_alg* a = alg(i);
      if (strlen(a->name) == n && memcmp(a->name, p, n) == 0) m |= a->bit;
      if (strlen(a->pname) == n && memcmp(a->pname, p, n) == 0) m |= a->pbit;
    }
    if (!end) break;
    p = end + 1;
  }
  return m ? (int32_t)m : -1;
}

const char* file_hash_mode_names(uint32_t modes) {
  static char text[512];
  std::string s;
  for (int i = 0; i < HASH_ALG_COUNT; i++)
    if (modes & alg(i)->bit) (s += alg(i)->name) += '|';
  for (int i = 0; i < HASH_ALG_COUNT; i++)
    if (modes & alg(i)->pbit) (s += alg(i)->pname) += '|';
  if (!s.empty()) s.pop_back();
  snprintf(text, sizeof text, "%s", s.c_str());
  return text;
}

int file_hash_digest_size(uint32_t modes) {
  for (int i = 0; i < HASH_ALG_COUNT; i++)
    if (modes & alg(i)->bit) return alg(i)->dsize;
  for (int i = 0; i < HASH_ALG_COUNT; i++)
    if (modes & alg(i)->pbit) return alg(i)->dsize;
  return 0;
}
