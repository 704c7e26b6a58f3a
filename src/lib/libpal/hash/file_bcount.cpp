// Byte-distribution counter: reads a stream through the caller's read function and counts the
// 256 byte values, either on a thread pool (one job per chunk, local tables merged under a mutex)
// or on one counting thread fed through a staging buffer cut into chunk-size slots.
#include "libpal/hash/file_bcount.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_thread.h"
#include "libpal/tframe/thread_pool.h"

#define TAG "pal"

namespace {

constexpr int kPoolTimeoutMs = 120000;
constexpr int kSerialTimeoutMs = 120000;

// Adds the byte counts of buf to out. Four interleaved 32-bit tables keep consecutive equal bytes
// from serialising on one counter; they are folded into out every 1 GiB at most.
void count_bytes(const uint8_t* p, size_t n, uint64_t out[256]) {
  uint32_t t[4][256];
  while (n) {
    size_t part = n < (size_t(1) << 30) ? n : (size_t(1) << 30);
    memset(t, 0, sizeof t);
    const uint8_t* q = p;
    const uint8_t* end32 = p + (part & ~size_t(31));
    for (; q < end32; q += 32) {
      uint64_t w[4];
      memcpy(w, q, 32);
      for (int k = 0; k < 4; k++) {
        uint64_t v = w[k];
        t[0][v & 0xff]++;
        t[1][(v >> 8) & 0xff]++;
        t[2][(v >> 16) & 0xff]++;
        t[3][(v >> 24) & 0xff]++;
        t[0][(v >> 32) & 0xff]++;
        t[1][(v >> 40) & 0xff]++;
        t[2][(v >> 48) & 0xff]++;
        t[3][v >> 56]++;
      }
    }
    for (const uint8_t* end = p + part; q < end; q++) t[0][*q]++;
    for (int v = 0; v < 256; v++) out[v] += uint64_t(t[0][v]) + t[1][v] + t[2][v] + t[3][v];
    p += part;
    n -= part;
  }
}

// Page-aligned buffers: the kernel copies file data into them several times faster than into
// merely 16-byte-aligned ones.
uint8_t* alloc_pages(size_t n) {
  void* p = nullptr;
  return posix_memalign(&p, 4096, n ? n : 1) == 0 ? static_cast<uint8_t*>(p) : nullptr;
}

}  // namespace

struct bcount_block {
  file_bcount* owner;
  uint8_t* buf;
  int len;
};

struct file_bcount {
  uint64_t counts[256];
  uint32_t chunk;
  void* src;
  file_bcount_read_fn read;
  file_bcount_errcopy_fn ecp;
  errp* err;
  bool parallel;
  int64_t max_len;  // the first call's length raised to whole chunks; 0 until then
  int nslots;       // chunks in max_len

  // parallel path
  thread_pool* pool;
  bool own_pool;
  std::mutex mu;
  std::vector<bcount_block> blocks;
  uint8_t* blockmem;

  // serial path: slots are handed over and consumed in order; seq % nslots is the slot.
  uint8_t* stage;
  std::vector<int> slot_len;
  std::atomic<uint64_t> handed;
  std::atomic<uint64_t> consumed;
  std::atomic<int> stop;
  std::atomic<int> ended;  // a short slot completed the stream; the thread has ended
  int64_t last_len;        // bytes the last successful call counted
  os_event filled_ev;
  os_event consumed_ev;
  bool events;
  os_thread* th;
  uint8_t* fallback;
};

namespace {

int bcount_job(void* arg) {
  bcount_block* b = static_cast<bcount_block*>(arg);
  uint64_t local[256] = {};
  count_bytes(b->buf, size_t(b->len), local);
  std::lock_guard<std::mutex> lk(b->owner->mu);
  for (int v = 0; v < 256; v++) b->owner->counts[v] += local[v];
  return 0;
}

int bcount_cal_thread(void* arg) {
  file_bcount* c = static_cast<file_bcount*>(arg);
  while (!c->stop.load(std::memory_order_acquire)) {
    uint64_t seq = c->consumed.load(std::memory_order_relaxed);
    if (seq == c->handed.load(std::memory_order_acquire)) {
      pcond_wait(&c->filled_ev, 1);
      continue;
    }
    int slot = int(seq % uint64_t(c->nslots));
    int len = c->slot_len[size_t(slot)];
    count_bytes(c->stage + size_t(slot) * c->chunk, size_t(len), c->counts);
    if (uint32_t(len) < c->chunk) c->ended.store(1, std::memory_order_release);
    c->consumed.store(seq + 1, std::memory_order_release);
    os_event_set(&c->consumed_ev);
    if (c->ended.load(std::memory_order_relaxed)) break;
  }
  return 0;
}

// One piece from the source, read on after short answers (a pipe hands out less than asked
// without being at its end) until it is full or the source ends: bytes read, 0 at the end, or
// -1 with the reason recorded.
int read_piece(file_bcount* c, uint8_t* dst, int len, int64_t off) {
  int done = 0;
  while (done < len) {
    int got = c->read ? c->read(c->src, dst + done, len - done, off + done)
                      : os_file_pread(static_cast<os_file*>(c->src), dst + done, uint32_t(len - done), off + done);
    if (got < 0) {
      if (c->read)
        c->ecp(c->src, c->err);
      else
        os_file_err_copy(c->src, c->err);
      return -1;
    }
    if (got == 0) break;
    done += got > len - done ? len - done : got;
  }
  return done;
}

// The source ended at a piece's start: the end of the call after the call's first byte, a
// failure ("Reached the end of the file.") before it.
int end_at_piece(file_bcount* c, int64_t done) {
  if (done > 0) return 0;
  ERRP_SET0(c->err, VERR_EOF);
  return -1;
}

int make_buffers(file_bcount* c, int64_t len) {
  int64_t n = (len + c->chunk - 1) / c->chunk;
  c->max_len = n * c->chunk;
  c->nslots = int(n);
  size_t bytes = size_t(c->max_len);
  if (c->parallel) {
    c->blockmem = alloc_pages(bytes);
    if (!c->blockmem) {
      ERRP_SET0(c->err, VERR_NO_MEMORY);
      return -1;
    }
    c->blocks.resize(size_t(n));
    for (int64_t k = 0; k < n; k++) c->blocks[size_t(k)] = bcount_block{c, c->blockmem + size_t(k) * c->chunk, 0};
    return 0;
  }
  c->stage = alloc_pages(bytes);
  if (c->stage) {
    c->slot_len.assign(size_t(n), 0);
    if (os_event_init(&c->filled_ev) == 0) {
      if (os_event_init(&c->consumed_ev) == 0) {
        c->events = true;
        c->th = os_thread_init2("bcount_cal", bcount_cal_thread, c, 0, nullptr);
        if (c->th) return 0;
        os_event_fini(&c->consumed_ev);
      }
      os_event_fini(&c->filled_ev);
      c->events = false;
    }
    free(c->stage);
    c->stage = nullptr;
  }
  LOG_ERR(TAG, "mbuf_init(bs=%d) failed\n", int(bytes));
  c->fallback = alloc_pages(c->chunk);
  if (!c->fallback) {
    ERRP_SET0(c->err, VERR_NO_MEMORY);
    return -1;
  }
  return 0;
}

int cal_parallel(file_bcount* c, int64_t off, int64_t len) {
  int rc = 0;
  int64_t done = 0;
  for (size_t k = 0; done < len; k++) {
    int piece = int(len - done < c->chunk ? len - done : c->chunk);
    bcount_block& b = c->blocks[k];
    int got = read_piece(c, b.buf, piece, off + done);
    if (got < 0) {
      rc = -1;
      break;
    }
    if (got == 0) {
      rc = end_at_piece(c, done);
      break;
    }
    b.len = got;
    // A job the pool cannot take is counted here rather than lost.
    if (thead_ctx_create(c->pool, bcount_job, &b) != 0) bcount_job(&b);
    done += got;
    if (got < piece) break;
  }
  if (thread_pool_wait_idle(c->pool, kPoolTimeoutMs) != 0) {
    LOG_ERR(TAG, "thread_pool_wait_idle timeout !!!\n");
    ERRP_SET0(c->err, VERR_TIMEOUT);
    return -1;
  }
  if (rc == 0) c->last_len = done;
  return rc;
}

int count_fallback(file_bcount* c, int64_t off, int64_t len) {
  int64_t done = 0;
  while (done < len) {
    int piece = int(len - done < c->chunk ? len - done : c->chunk);
    int got = read_piece(c, c->fallback, piece, off + done);
    if (got < 0) return -1;
    if (got == 0) {
      if (end_at_piece(c, done) < 0) return -1;
      break;
    }
    count_bytes(c->fallback, size_t(got), c->counts);
    done += got;
    if (got < piece) break;
  }
  c->last_len = done;
  return 0;
}

int cal_serial(file_bcount* c, int64_t off, int64_t len) {
  if (c->fallback) return count_fallback(c, off, len);
  int rc = 0;
  int64_t done = 0;
  while (done < len) {
    int piece = int(len - done < c->chunk ? len - done : c->chunk);
    uint64_t seq = c->handed.load(std::memory_order_relaxed);
    int slot = int(seq % uint64_t(c->nslots));
    int got = read_piece(c, c->stage + size_t(slot) * c->chunk, piece, off + done);
    if (got < 0) {
      rc = -1;
      break;
    }
    if (got == 0) {
      rc = end_at_piece(c, done);
      break;
    }
    c->slot_len[size_t(slot)] = got;
    c->handed.store(seq + 1, std::memory_order_release);
    os_event_set(&c->filled_ev);
    done += got;
    if (got < piece) break;
  }
  // The slots are reused by the next call: wait until every one handed over is counted.
  int64_t t0 = os_mono_ms();
  while (c->consumed.load(std::memory_order_acquire) != c->handed.load(std::memory_order_relaxed)) {
    if (c->stop.load(std::memory_order_acquire)) return -1;
    pcond_wait(&c->consumed_ev, 1);
    if (os_mono_ms() - t0 >= kSerialTimeoutMs) {
      ERRP_SET0(c->err, VERR_TIMEOUT);
      return -1;
    }
  }
  if (rc == 0) c->last_len = done;
  return rc;
}

}  // namespace

int file_bcount_parse_state(const char* s, uint64_t out[256]) {
  if (!s) return -1;
  uint64_t v[256];
  int n = 0;
  const char* p = s;
  for (;;) {
    if (n == 256) return -1;
    uint64_t x = 0;
    int digits = 0;
    for (;; p++, digits++) {
      int d;
      if (*p >= '0' && *p <= '9')
        d = *p - '0';
      else if (*p >= 'a' && *p <= 'f')
        d = *p - 'a' + 10;
      else if (*p >= 'A' && *p <= 'F')
        d = *p - 'A' + 10;
      else
        break;
      if (digits == 16) return -1;
      x = x << 4 | uint64_t(d);
    }
    if (digits == 0) return -1;
    v[n++] = x;
    if (*p != ',') break;
    p++;
  }
  while (*p == '\n' || *p == '\r' || *p == ' ' || *p == '\t') p++;
  if (*p != '\0' || n != 256) return -1;
  memcpy(out, v, sizeof v);
  return 0;
}

file_bcount* file_bcount_open(const file_bcount_param* p, errp* err) {
  if (!p || (!p->read && !p->src) || (p->read && !p->ecp)) {
    ERRP_SET0(err, VERR_INVALID_PARAM);
    return nullptr;
  }
  file_bcount* c = new (std::nothrow) file_bcount();
  if (!c) {
    ERRP_SET0(err, VERR_NO_MEMORY);
    return nullptr;
  }
  c->chunk = p->chunk ? p->chunk : FILE_BCOUNT_CHUNK_DEFAULT;
  if (c->chunk > uint32_t(INT32_MAX)) c->chunk = uint32_t(INT32_MAX) & ~uint32_t(4095);
  c->src = p->src;
  c->read = p->read;
  c->ecp = p->ecp;
  c->err = err;
  c->parallel = p->parallel != 0;
  if (c->parallel && p->pool) {
    c->pool = p->pool;
  } else if (c->parallel) {
    c->own_pool = true;
    thread_pool_param tp{0, "bcount_thread_pool"};
    c->pool = thread_pool_init(&tp);
    if (!c->pool) {
      LOG_ERR(TAG, "thread_pool_init failed\n");
      ERRP_SET0(err, VERR_NO_MEMORY);
      delete c;
      return nullptr;
    }
  }
  if (p->init_counts) {
    uint64_t init[256];
    if (file_bcount_parse_state(p->init_counts, init) == 0)
      memcpy(c->counts, init, sizeof init);
    else
      LOG_DBG(TAG, "init counts ignored: not 256 items\n");
  }
  return c;
}

int file_bcount_cal(file_bcount* c, int64_t off, int64_t len) {
  if (!c) return -1;
  if (len <= 0) {
    ERRP_SET0(c->err, len == 0 ? VERR_EOF : VERR_INVALID_PARAM);
    return -1;
  }
  if (c->max_len == 0 && make_buffers(c, len) < 0) return -1;
  if (len > c->max_len) {
    LOG_ERR(TAG, "alloc_wait_wctx failed\n");
    ERRP_SET(c->err, VERR_GENERAL, "len=%" PRId64 " > max_len=%" PRId64, len, c->max_len);
    return -1;
  }
  c->last_len = 0;
  if (c->parallel) return cal_parallel(c, off, len);
  if (c->ended.load(std::memory_order_acquire)) {
    // A short piece completed the stream; nothing follows it.
    ERRP_SET0(c->err, VERR_EOF);
    return -1;
  }
  return cal_serial(c, off, len);
}

int file_bcount_get_state(file_bcount* c, char* out, int size) {
  if (!c || !out || size <= 0) return 0;
  std::string s;
  s.reserve(FILE_BCOUNT_STATE_MAX);
  char item[24];
  {
    std::lock_guard<std::mutex> lk(c->mu);
    for (int v = 0; v < 256; v++) {
      int n = snprintf(item, sizeof item, v ? ",%" PRIx64 : "%" PRIx64, c->counts[v]);
      s.append(item, size_t(n));
    }
  }
  size_t n = s.size() < size_t(size - 1) ? s.size() : size_t(size - 1);
  memcpy(out, s.data(), n);
  out[n] = '\0';
  return int(n);
}

const uint64_t* file_bcount_counts(const file_bcount* c) { return c ? c->counts : nullptr; }

int64_t file_bcount_last_len(const file_bcount* c) { return c ? c->last_len : 0; }

char* file_bcount_report(const char* state) {
  uint64_t v[256];
  if (file_bcount_parse_state(state, v) < 0) return nullptr;
  uint64_t total = 0;
  for (uint64_t x : v) total += x;
  std::string s = "Hex\tDec\tChr\tNo\t%\n";
  char line[96];
  for (int b = 0; b < 256; b++) {
    // An empty source has no share to show: every line says 0.00%.
    double pct = total ? double(v[b]) * 100.0 / double(total) : 0.0;
    int n = snprintf(line, sizeof line, "%02X\t%d\t%c\t%llu\t%0.2f%%\n", b, b, b >= 32 && b <= 126 ? b : '.',
                     (unsigned long long)v[b], pct);
    s.append(line, size_t(n));
  }
  char* out = static_cast<char*>(malloc(s.size() + 1));
  if (out) memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

int file_bcount_close(file_bcount* c) {
  if (!c) return 0;
  if (c->pool && c->own_pool) thread_ctx_exit(c->pool);
  c->pool = nullptr;
  free(c->blockmem);
  c->blockmem = nullptr;
  if (c->th) {
    // The thread reads the stage and waits on the events freed below: it must be gone first,
    // however long a busy machine takes to run it (it sees the stop within one piece).
    c->stop.store(1, std::memory_order_release);
    os_event_set(&c->filled_ev);
    os_thread_wait(c->th, -1, nullptr);
    os_thread_release(c->th);
    c->th = nullptr;
  }
  if (c->events) {
    os_event_fini(&c->filled_ev);
    os_event_fini(&c->consumed_ev);
    c->events = false;
  }
  free(c->stage);
  c->stage = nullptr;
  free(c->fallback);
  c->fallback = nullptr;
  delete c;
  return 0;
}
