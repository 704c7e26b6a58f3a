// Read-ahead and write-behind of the copy. A reader thread ("dd_read") runs the read step into a
// small ring of block buffers while the worker takes the blocks in order, converts, writes and
// counts them exactly as the one-thread loop does; the digests of status=md5 / status=sha1 and
// the serial ones of hash_mode= each run on a thread of their own ("dd_md5", "dd_sha1",
// "dd_digest") over the same buffers once a block is written. A slot goes back to the reader only when the writer and every digest are past it.
//
// Everything the job counts stays the worker's: the reader reads at an offset of its own, keeps
// the bytes it filled with the damaged-sector pattern in the slot (added when the worker takes
// the block) and only publishes the offset of a walk for the progress line. A run that fails
// throws away what was read ahead; the next run reads again from the job's input offset, so
// retries, reopens and resume see the state of the one-thread loop.
//
// The ring holds max(16 MiB, 4 blocks) (at most 32 slots), besides the job's own buffers; blocks
// below 64 KiB or above 64 MiB, one-core machines and devices that cannot be served from a
// thread of their own run the one-thread loop. ZQ_PIPE=0 forces that loop, ZQ_PIPE=1 the ring wherever the devices
// allow it (tests compare both).
#include <openssl/evp.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "libdd/dd_int.h"
#include "libdd/dd_modes.h"
#include "libdd/dd_record.h"
#include "liblog/log2.h"
#include "libpal/env/env.h"
#include "libpal/os/os_sys.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/url.h"

namespace {

constexpr size_t kRingBytes = 16u << 20;
constexpr int kMinSlots = 4;
constexpr int kMaxSlots = 32;
constexpr int32_t kMaxBlock = 64 << 20;
// Below this the hand-over of every block costs more than the overlap wins on fast devices.
constexpr int32_t kMinBlock = 64 << 10;
constexpr int kDigests = 8;  // status=md5, status=sha1 and the six serial ones of hash_mode=

struct pipe_slot {
  uint8_t* buf = nullptr;
  int32_t c = 0;          // read step's result: bytes, 0 at the end, or a job result
  uint32_t zero = 0;      // stored length of a packed block
  int64_t bad = 0;        // bytes the read step filled with the pattern
  std::vector<std::pair<int64_t, int64_t>> bad_at;  // with map=: the filled pieces (offset, length)
  const uint8_t* dptr = nullptr;  // bytes written from this slot, for the digests
  int32_t dlen = 0;
};

// A run reads ahead (PIPE), reads one block at a time (SERIAL), or copies file to file inside
// the kernel with the loop's own read and write for a block the kernel could not copy (RANGE).
enum run_state { RUN_IDLE, RUN_SERIAL, RUN_PIPE, RUN_RANGE };

}  // namespace

struct dd_pipe {
  dd_ctx* ctx = nullptr;
  int nslots = 0;
  size_t cap = 0;  // bytes of each slot buffer
  std::unique_ptr<pipe_slot[]> slots;
  run_state state = RUN_IDLE;
  bool range_off = false;   // the kernel cannot copy between these two: never asked again
  bool first_read = false;  // the job's first block was read (by the worker itself)
  uint8_t* ibuf = nullptr;  // the job's own read buffer, put back when the run ends
  pipe_slot* cur = nullptr;  // the block the worker is on

  std::mutex mu;
  std::condition_variable cv_room;    // reader (room) and a draining worker (digests done)
  std::condition_variable cv_data;    // worker: a block was read
  std::condition_variable cv_commit;  // digests: a block was written
  int64_t filled = 0;     // slots the reader handed over in this run
  int64_t taken = 0;      // slots the worker took
  int64_t committed = 0;  // slots the worker is done with
  int ndig = 0;
  int dig_of[kDigests] = {};  // -2 status=md5, -1 status=sha1, else the hash_mode= digest
  int64_t dig_done[kDigests] = {};
  std::atomic<bool> abort{false};  // the run ends: the reader stops
  bool dig_quit = false;  // the digests stop once every committed slot is digested

  os_thread* reader = nullptr;
  os_thread* dig_th[kDigests] = {};
  int64_t r_off = 0;       // reader: next input offset
  int64_t r_left = -1;     // reader: blocks it may still read (-1: until the end)
  std::atomic<int64_t> bad_off{-1};  // offset of a damaged-sector walk under way
  int64_t cur_bad = 0;     // reader thread: pattern bytes of the block being read
  pipe_slot* r_slot = nullptr;  // reader thread: the slot being read into
};

namespace {

thread_local dd_pipe* t_reader = nullptr;  // set on the reader thread
std::atomic<int64_t> g_runs{0};            // runs that read ahead, for the tests
std::atomic<int64_t> g_range_blocks{0};    // blocks the kernel copied, for the tests

int64_t released(const dd_pipe* p) {
  int64_t r = p->committed;
  for (int i = 0; i < p->ndig; i++) r = std::min(r, p->dig_done[i]);
  return r;
}

int reader_main(void* arg) {
  auto* p = static_cast<dd_pipe*>(arg);
  dd_ctx* ctx = p->ctx;
  t_reader = p;
  for (int64_t seq = 0;; seq++) {
    {
      std::unique_lock<std::mutex> lk(p->mu);
      p->cv_room.wait(lk, [&] { return p->abort || seq - released(p) < p->nslots; });
      if (p->abort) break;
    }
    pipe_slot& s = p->slots[seq % p->nslots];
    s.bad = 0;
    s.bad_at.clear();
    s.zero = 0;
    s.dptr = nullptr;
    s.dlen = 0;
    int c;
    if (p->r_left == 0) {
      c = 0;
    } else if (dd_stopped(ctx)) {
      c = DD_ERR_STOP;
    } else {
      p->cur_bad = 0;
      p->r_slot = &s;
      c = dd_block_read_at(ctx, s.buf, p->r_off, &s.zero);
      s.bad = p->cur_bad;
      p->bad_off.store(-1);
    }
    s.c = c;
    {
      std::lock_guard<std::mutex> lk(p->mu);
      if (p->abort) break;  // a read cut short by the end of the run is nobody's
      p->filled = seq + 1;
    }
    p->cv_data.notify_one();
    if (c <= 0) break;
    p->r_off += c;
    if (p->r_left > 0) p->r_left--;
  }
  t_reader = nullptr;
  return 0;
}

struct dig_arg {
  dd_pipe* p;
  int i;
};

void digest_one(dd_ctx* ctx, int of, const uint8_t* buf, size_t len) {
  if (of == -2)
    EVP_DigestUpdate(ctx->md5, buf, len);
  else if (of == -1)
    EVP_DigestUpdate(ctx->sha1, buf, len);
  else
    dd_rec_digest_one(ctx, of, buf, len);
}

int digest_main(void* arg) {
  std::unique_ptr<dig_arg> a(static_cast<dig_arg*>(arg));
  dd_pipe* p = a->p;
  const int i = a->i;
  for (int64_t seq = 0;; seq++) {
    {
      std::unique_lock<std::mutex> lk(p->mu);
      p->cv_commit.wait(lk, [&] { return seq < p->committed || p->dig_quit; });
      if (seq >= p->committed) break;
    }
    const pipe_slot& s = p->slots[seq % p->nslots];
    if (s.dlen > 0) digest_one(p->ctx, p->dig_of[i], s.dptr, (size_t)s.dlen);
    {
      std::lock_guard<std::mutex> lk(p->mu);
      p->dig_done[i] = seq + 1;
    }
    p->cv_room.notify_all();
  }
  return 0;
}

// The input and the output are one object (a copy inside one file): a block read ahead could
// miss what the copy writes into it before it is read, so such a copy reads one block at a time.
bool same_object(const dd_ctx* ctx) {
  auto local = [](uint32_t kind) {
    return kind == BD_KIND_FILE || kind == BD_KIND_OTHER_FILE || kind == BD_KIND_DISK;
  };
  if (!local(ctx->in_info.kind) || !local(ctx->out_info.kind)) return false;
  std::vector<char> a(DD_URL_MAX), b(DD_URL_MAX);
  if (url_get_path(ctx->in_url, a.data(), a.size()) != 0 ||
      url_get_path(ctx->out_url, b.data(), b.size()) != 0)
    return true;  // not known: the safe answer
  struct stat sa, sb;
  const os_sys* sys = os_sys_get();
  if (sys->stat(a.data(), &sa) != 0 || sys->stat(b.data(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) && !S_ISBLK(sa.st_mode)) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ZQ_PIPE: 0 the one-thread loop, 1 the ring wherever the devices allow it, unset: automatic.
int pipe_env() { return env_get_int("ZQ_PIPE", -1); }

bool usable(const dd_ctx* ctx) {
  int env = pipe_env();
  if (env == 0 || !dd_md(ctx)->copies || !ctx->in_dev || !ctx->out_dev) return false;
  if (ctx->cool_down_work_ms != 0) return false;  // a rest must rest both devices
  if (ctx->ibs <= 0 || ctx->ibs > kMaxBlock) return false;
  if (env != 1 && (os_cpu_count() < 2 || ctx->ibs < kMinBlock)) return false;
  if (!(bd_dev_caps(ctx->in_dev) & BD_CAP_OWN_THREAD) || !(bd_dev_caps(ctx->out_dev) & BD_CAP_OWN_THREAD))
    return false;
  return !same_object(ctx);
}

// A copy that changes no byte, from a file to a file: nothing to digest, convert, encrypt,
// re-block, pack or flush on the way.
bool range_usable(const dd_ctx* ctx) {
  if (pipe_env() == 0 || ctx->pipe->range_off || ctx->mode != DD_MODE_COPY || !ctx->in_dev || !ctx->out_dev)
    return false;
  const uint32_t changes = DD_F_OBUF | DD_F_SYNC | DD_F_SWAB | DD_F_FSYNC | DD_F_MD5 | DD_F_SHA1 | DD_F_IDIRECT |
                           DD_F_ODIRECT;
  if ((ctx->flags & changes) || ctx->cipher || ctx->pack.active || ctx->cool_down_work_ms != 0 ||
      dd_rec_has_digests(ctx))
    return false;
  const uint32_t ci = bd_dev_caps(ctx->in_dev), co = bd_dev_caps(ctx->out_dev);
  if (!(ci & co & BD_CAP_COPY_RANGE) || ((ci | co) & BD_CAP_STREAM)) return false;
  return !same_object(ctx);
}

void free_bufs(dd_pipe* p) {
  for (int i = 0; i < p->nslots; i++) dd_buf_free(p->slots[i].buf);
  p->slots.reset();
  p->nslots = 0;
  p->cap = 0;
}

// Ring buffers for blocks of ibs bytes (twice that for packed blocks, as the job's own buffer).
bool make_ring(dd_pipe* p, const dd_ctx* ctx) {
  size_t cap = (size_t)(uint32_t)ctx->ibs * (ctx->pack.active ? 2 : 1);
  size_t n = kRingBytes / (size_t)(uint32_t)ctx->ibs;
  int want = (int)std::min<size_t>(std::max<size_t>(n, kMinSlots), kMaxSlots);
  if (p->slots && p->cap >= cap && p->nslots == want) return true;
  free_bufs(p);
  p->slots.reset(new (std::nothrow) pipe_slot[want]);
  if (!p->slots) return false;
  p->nslots = want;
  for (int i = 0; i < want; i++) {
    p->slots[i].buf = dd_buf_alloc(cap);
    if (!p->slots[i].buf) {
      free_bufs(p);
      return false;
    }
  }
  p->cap = cap;
  return true;
}

// Stops the run's threads: the reader at once, the digests once they have everything written.
void stop_threads(dd_pipe* p, int timeout_ms) {
  {
    std::lock_guard<std::mutex> lk(p->mu);
    p->abort = true;
    p->dig_quit = true;
  }
  p->cv_room.notify_all();
  p->cv_commit.notify_all();
  if (p->reader) {
    os_thread_wait_kill_exit(p->reader, timeout_ms, nullptr);
    p->reader = nullptr;
  }
  for (int i = 0; i < kDigests; i++) {
    if (!p->dig_th[i]) continue;
    os_thread_wait_kill_exit(p->dig_th[i], timeout_ms, nullptr);
    p->dig_th[i] = nullptr;
  }
}

// Starts the run's threads; false leaves the run to the one-thread loop.
bool start_run(dd_ctx* ctx) {
  dd_pipe* p = ctx->pipe;
  if (!make_ring(p, ctx)) return false;
  p->filled = p->taken = p->committed = 0;
  p->abort = p->dig_quit = false;
  p->cur = nullptr;
  p->bad_off.store(-1);
  p->r_off = ctx->i_offset;
  p->r_left = ctx->count == -1 ? -1 : std::max<int64_t>(0, ctx->count - ctx->records_in_full - ctx->records_in_part);
  p->ndig = 0;
  // Digests of re-blocked output run on the worker: obuf is one buffer, rewritten at once.
  if (!(ctx->flags & DD_F_OBUF)) {
    if (ctx->md5) p->dig_of[p->ndig++] = -2;
    if (ctx->sha1) p->dig_of[p->ndig++] = -1;
    for (int i = 0; i < dd_rec_digest_count(ctx) && p->ndig < kDigests; i++) p->dig_of[p->ndig++] = i;
  }
  for (int i = 0; i < kDigests; i++) p->dig_done[i] = 0;
  for (int i = 0; i < p->ndig; i++) {
    auto* a = new (std::nothrow) dig_arg{p, i};
    const char* name = p->dig_of[i] == -2 ? "dd_md5" : p->dig_of[i] == -1 ? "dd_sha1" : "dd_digest";
    p->dig_th[i] = a ? os_thread_init2(name, digest_main, a, 0, nullptr) : nullptr;
    if (!p->dig_th[i]) {
      delete a;
      // Then every digest runs on the worker (nothing was handed to the threads yet).
      stop_threads(p, -1);
      p->ndig = 0;
      p->abort = p->dig_quit = false;
      break;
    }
  }
  p->reader = os_thread_init2("dd_read", reader_main, p, 0, nullptr);
  if (!p->reader) return false;
  p->ibuf = ctx->ibuf;
  p->state = RUN_PIPE;
  g_runs.fetch_add(1);
  LOG_DBG(DD_TAG, "read-ahead ring: %d slots of %zu bytes, %d digest threads\n", p->nslots, p->cap, p->ndig);
  return true;
}

// A job that ends at once (an empty input, a file of one block) starts no thread and allocates
// no ring: the worker reads the job's first block itself, and a block at or past the end of an
// input of known size too. Only when no digest would run on a thread of its own, so the digests
// (and the compression threads of a ZQZ output, which make way for them) see the run as before;
// ZQ_PIPE=1 reads ahead from the first block.
bool serial_first(dd_ctx* ctx) {
  dd_pipe* p = ctx->pipe;
  if (pipe_env() != -1) return false;
  if (!(ctx->flags & DD_F_OBUF) && (ctx->md5 || ctx->sha1 || dd_rec_digest_count(ctx) > 0)) return false;
  if (!p->first_read) {
    p->first_read = true;
    return true;
  }
  return ctx->in_size > 0 && ctx->i_offset >= ctx->in_size;
}

}  // namespace

int dd_pipe_read(dd_ctx* ctx, uint32_t* zero) {
  if (!ctx->pipe) {
    ctx->pipe = new (std::nothrow) dd_pipe;
    if (!ctx->pipe) return dd_block_read(ctx, zero);
    ctx->pipe->ctx = ctx;
  }
  dd_pipe* p = ctx->pipe;
  if (p->state == RUN_IDLE && serial_first(ctx)) return dd_block_read(ctx, zero);
  if (p->state == RUN_IDLE && !(usable(ctx) && start_run(ctx))) {
    stop_threads(p, -1);
    p->state = RUN_SERIAL;
  }
  if (p->state != RUN_PIPE) return dd_block_read(ctx, zero);  // one block at a time
  pipe_slot* s;
  {
    std::unique_lock<std::mutex> lk(p->mu);
    // The block taken before is done with: its slot goes to the digests.
    if (p->committed < p->taken) {
      p->committed = p->taken;
      p->cv_commit.notify_all();
      p->cv_room.notify_all();
    }
    while (p->taken >= p->filled) {
      // A stop while the reader waits on its device: the run ends as the loop's would.
      if (dd_stopped(ctx)) return DD_ERR_STOP;
      if (p->cv_data.wait_for(lk, std::chrono::seconds(1)) == std::cv_status::timeout) {
        int64_t bad = p->bad_off.load();
        if (bad >= 0) {
          lk.unlock();
          dd_progress(ctx, ctx->count, bad, -1);
          lk.lock();
        }
      }
    }
    s = &p->slots[p->taken % p->nslots];
    p->taken++;
  }
  if (s->bad) dd_count_add(&ctx->bad_bytes, s->bad);
  if (ctx->map)
    for (const auto& b : s->bad_at) dd_map_note_bad(ctx, b.first, b.second);
  if (s->c <= 0) {
    p->cur = nullptr;
    ctx->ibuf = p->ibuf;
    return s->c;
  }
  p->cur = s;
  ctx->ibuf = s->buf;
  *zero = s->zero;
  return s->c;
}

int64_t dd_pipe_runs() { return g_runs.load(); }

int64_t dd_pipe_range_blocks() { return g_range_blocks.load(); }

int dd_pipe_copy_range(dd_ctx* ctx) {
  if (!ctx->pipe) {
    ctx->pipe = new (std::nothrow) dd_pipe;
    if (!ctx->pipe) return 0;
    ctx->pipe->ctx = ctx;
  }
  dd_pipe* p = ctx->pipe;
  if (p->state == RUN_IDLE && range_usable(ctx)) p->state = RUN_RANGE;
  if (p->state != RUN_RANGE) return 0;
  int32_t n = ctx->ibs;
  if (ctx->count != -1 && ctx->in_size > 0) {
    int64_t left = ctx->in_size - ctx->i_offset;
    if (left <= 0) return 0;
    if (left < n) n = (int32_t)left;
  }
  if (ctx->has_in_end) {
    int64_t left = ctx->in_end - ctx->i_offset;
    if (left <= 0) return 0;  // the read step probes the input's end
    if (left < n) n = (int32_t)left;
  }
  int32_t got = 0;
  while (got < n) {
    int r = bd_copy_range(ctx->out_dev, ctx->in_dev, ctx->i_offset + got, ctx->o_offset + got, (uint32_t)(n - got));
    if (r < 0) {
      if (dd_dev_errno(ctx->out_dev) == VERR_NOT_SUPPORTED) {
        // Nothing else to try between these two: the run goes on through the loop (reading
        // ahead from here when it can). The bytes copied so far are copied again.
        LOG_DBG(DD_TAG, "copy_file_range: %s\n", dd_dev_errtext(ctx->out_dev));
        p->range_off = true;
        p->state = RUN_IDLE;
      }
      // Any other failure: the loop reads and writes the whole block, and reports as it does.
      return 0;
    }
    if (r == 0) break;
    got += r;
  }
  if (got > 0) g_range_blocks.fetch_add(1);
  return got;
}

void dd_pipe_end(dd_ctx* ctx) {
  dd_pipe* p = ctx->pipe;
  if (!p) return;
  if (p->state == RUN_PIPE) {
    {
      // A block whose write went through before the run ended still counts for the digests.
      std::lock_guard<std::mutex> lk(p->mu);
      if (p->cur && p->cur->dptr && p->committed < p->taken) p->committed = p->taken;
    }
    stop_threads(p, -1);
    ctx->ibuf = p->ibuf;
    p->cur = nullptr;
  }
  p->state = RUN_IDLE;
}

void dd_pipe_free(dd_ctx* ctx) {
  dd_pipe* p = ctx->pipe;
  if (!p) return;
  // Normally every run has ended; after a worker that had to be cancelled, give the threads a
  // moment and leave the ring behind rather than free what a thread may still use.
  bool idle = p->state != RUN_PIPE;
  if (!idle) {
    stop_threads(p, 1000);
    ctx->ibuf = p->ibuf;
  }
  ctx->pipe = nullptr;
  if (!idle) return;
  free_bufs(p);
  delete p;
}

void dd_pipe_digest(dd_ctx* ctx, const uint8_t* buf, int32_t len) {
  dd_pipe* p = ctx->pipe;
  if (p && p->state == RUN_PIPE && p->ndig > 0) {
    pipe_slot* s = p->cur;
    if (s && !s->dptr && buf >= s->buf && buf + len <= s->buf + p->cap) {
      s->dptr = buf;
      s->dlen = len;
      return;
    }
    // Bytes from elsewhere: once the digest threads are through everything handed to them they
    // wait, and the worker adds these itself.
    std::unique_lock<std::mutex> lk(p->mu);
    p->cv_room.wait(lk, [&] {
      for (int i = 0; i < p->ndig; i++)
        if (p->dig_done[i] < p->committed) return false;
      return true;
    });
  }
  if (ctx->md5) EVP_DigestUpdate(ctx->md5, buf, (size_t)len);
  if (ctx->sha1) EVP_DigestUpdate(ctx->sha1, buf, (size_t)len);
  if (ctx->rec) dd_rec_digest_update(ctx, buf, (size_t)len);
}

bool dd_pipe_digests_on_threads(const dd_ctx* ctx) {
  const dd_pipe* p = ctx->pipe;
  return p && p->state == RUN_PIPE && p->ndig > 0;
}

bool dd_pipe_reader_thread() { return t_reader != nullptr; }

void dd_pipe_count_bad(dd_ctx* ctx, int64_t off, int64_t n) {
  if (t_reader) {
    t_reader->cur_bad += n;
    if (ctx->map && t_reader->r_slot) t_reader->r_slot->bad_at.emplace_back(off, n);
  } else {
    dd_count_add(&ctx->bad_bytes, n);
    if (ctx->map) dd_map_note_bad(ctx, off, n);
  }
}

void dd_pipe_walk_progress(dd_ctx* ctx, int64_t off) {
  if (t_reader)
    t_reader->bad_off.store(off);
  else
    dd_progress(ctx, ctx->count, off, -1);
}

bool dd_pipe_cancelled(const dd_ctx* ctx) {
  if (dd_stopped(ctx)) return true;
  if (!t_reader) return false;
  return t_reader->abort.load();
}
