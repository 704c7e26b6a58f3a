// Diff and sync modes: one comparison step per pass of the block loop. Both sides hash the same
// stretch at once on the engine's pool; only when their states differ are the per-block digests
// compared, and the differing blocks recorded (diff) or rewritten (sync). diff_bin reads both
// sides and compares every byte.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libdd/dd_int.h"
#include "libdd/dd_modes.h"
#include "libdd/dd_report.h"
#include "libdd/mem_diff.h"
#include "liblog/log2.h"
#include "libpal/hash/file_hash.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/thread_pool.h"

#define DD_STATE_TEXT 8192
#define DD_WAIT_LOOPS 120000

struct dd_diff_ctx;

// A byte range [off, off + len).
struct dd_range {
  int64_t off;
  int64_t len;
};

// A range of one side that could not be read: it is neither compared nor written.
struct dd_unknown {
  bool input;
  int64_t off;  // offset on that side
  int64_t len;
};

// One side of a comparison: its device, buffers, chain and the result of its last pool job.
struct dd_diff_side {
  dd_diff_ctx* d = nullptr;
  dd_ctx* ctx = nullptr;
  bool input = true;
  bd_hash_param hash{};
  char state[DD_STATE_TEXT];
  std::vector<char> list_text;   // block-list text of the last call
  std::vector<std::string> digests;
  file_chain_ctx chain{};
  bool chain_made = false;
  uint8_t* buf = nullptr;        // step-sized data buffer (chained reads, diff_bin, direct compare)
  int32_t len = 0;               // bytes read by the last plain read
  std::vector<dd_range> bad;     // unreadable ranges of the last plain read (this side's offsets)
  int32_t err = 0;               // job result of the last failed job, 0 when none
  int32_t walk_ret = 0;          // result set by the chain's error callback
  int64_t job_off = 0;           // the pool job's arguments
  int32_t job_len = 0;
  int job_kind = 0;              // 0 hash, 1 plain read, 2 chained read of the item list
};

struct dd_diff_ctx {
  int32_t kind = 0;
  int32_t max = 0;
  uint8_t chain_on = 1;
  int32_t step = 0;
  int32_t block = 0;             // the options' ibs: chain size and piece of the beyond copy
  int32_t step_len = 0;          // full step length (bs_count x hash_bs, or ibs for diff_bin)
  int64_t sync_bytes = 0;  // read by a status report: dd_count_add / dd_count_get
  uint32_t hash_modes = 0;       // the set asked for; resolved from 0 (auto) at the first open
  bool auto_hash = false;
  bool len_differs = false;      // the two sides' lengths differ (compared: the common length)
  int64_t in_len0 = 0, out_len0 = 0;  // the lengths before they were cut to the common one
  std::vector<dd_unknown> unknown;    // unreadable ranges met so far, in the order met
  int64_t unknown_bytes = 0;     // bytes of the compared stretch that could not be compared
  mem_diff recorder;
  dd_diff_side in, out;
  std::vector<struct dd_bin_piece> pieces;  // diff_bin in pieces (diff_bin_pieces)
};

// A piece of a diff_bin step, read from both sides and compared by one pool job.
struct dd_bin_piece {
  dd_ctx* ctx;
  int32_t off, len;   // within the step
  int r_in, r_out;    // bytes read, or negative
  bool differs;
};

static bd_dev* side_dev(const dd_diff_side* s) { return s->input ? s->ctx->in_dev : s->ctx->out_dev; }
static const char* side_name(const dd_diff_side* s) {
  return s->input ? s->ctx->in_name : s->ctx->out_name;
}

static bool is_sync(const dd_ctx* ctx) { return ctx->mode == DD_MODE_SYNC; }

static const char* hash_names(uint32_t modes) {
  return modes ? file_hash_mode_names(modes) : "auto";
}

// ---- set-up ----

int dd_diff_prepare(dd_ctx* ctx, const dd_opts* o) {
  int32_t n = o->bs_count > 0 ? o->bs_count : 1;
  bool hashed = ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_SYNC;
  if (hashed) {
    if (ctx->hash_bs <= 0) {
      LOG_ERR(DD_TAG, "hash_bs must > 0\n");
      return 1;
    }
    if (ctx->ibs % ctx->hash_bs != 0) {
      LOG_ERR(DD_TAG, "hash_bs=%d bs/hash_bs Must be a multiple\n", ctx->hash_bs);
      return 1;
    }
    if ((int64_t)n * ctx->hash_bs > DD_IBS_MAX) {
      LOG_ERR(DD_TAG, "bs_count=%d hash_bs=%d: step too large\n", n, ctx->hash_bs);
      return 1;
    }
  }
  dd_diff_ctx* d = new (std::nothrow) dd_diff_ctx;
  if (!d) {
    dd_eprintf("malloc [%u] fail\n", (unsigned)sizeof(dd_diff_ctx));
    return 1;
  }
  ctx->diff_ctx = d;
  d->kind = is_sync(ctx) ? (o->diff_kind == MDIFF_BS_MODE ? MDIFF_BS_MODE : 0) : o->diff_kind;
  if (ctx->mode == DD_MODE_DIFF_BIN) d->kind = MDIFF_BYTE_MODE;
  if (!is_sync(ctx) && d->kind != MDIFF_BS_MODE) d->kind = MDIFF_BYTE_MODE;
  d->max = o->diff_max_count;
  d->block = ctx->ibs_orig;
  d->hash_modes = (uint32_t)o->hash_mode;
  d->auto_hash = o->hash_mode == 0;
  mem_diff_init(&d->recorder, d->kind, d->max);
  for (dd_diff_side* s : {&d->in, &d->out}) {
    s->d = d;
    s->ctx = ctx;
    s->input = s == &d->in;
    s->state[0] = 0;
  }
  if (hashed) {
    ctx->ibs = ctx->obs = n * ctx->hash_bs;
  }
  d->step_len = ctx->ibs;
  ctx->need_in = ctx->need_out = 1;
  for (dd_diff_side* s : {&d->in, &d->out}) {
    s->buf = dd_buf_alloc((size_t)d->step_len);
    if (!s->buf) {
      dd_eprintf("malloc [%u] fail\n", (unsigned)d->step_len);
      return 1;
    }
  }
  return 0;
}

void dd_diff_print_start(dd_ctx* ctx) {
  dd_diff_ctx* d = ctx->diff_ctx;
  if (!d) return;
  char ib[DD_URL_MAX], ob[DD_URL_MAX];
  const char* in = dd_disp(ctx->in_name, ib, sizeof ib);
  const char* out = dd_disp(ctx->out_name, ob, sizeof ob);
  int n = ctx->hash_bs > 0 ? ctx->ibs / ctx->hash_bs : 0;
  if (is_sync(ctx)) {
    dd_printf("sync_hash_mode=[%s]\n", hash_names(d->hash_modes));
    dd_printf("sync_hash_bs_count=[%d]\n", n);
    dd_printf("sync_hash_bs=[%d]\n", ctx->hash_bs);
    LOG_INFO(DD_TAG, "in=[%s] out=[%s] sync_mode\n", in, out);
    return;
  }
  const char* real = ctx->mode == DD_MODE_DIFF_HASH ? "hash" : "bin";
  if (ctx->mode == DD_MODE_DIFF_HASH) {
    dd_printf("diff_mode=[auto]\n");
    dd_printf("diff_real_mode=[hash]\n");
    dd_printf("diff_hash_mode=[%s]\n", hash_names(d->hash_modes));
    dd_printf("diff_hash_bs_count=[%d]\n", n);
    dd_printf("diff_hash_bs=[%d]\n", ctx->hash_bs);
  } else {
    dd_printf("diff_real_mode=[bin]\n");
  }
  dd_printf("diff_max=%u\n", (unsigned)d->max);
  LOG_INFO(DD_TAG, "in=[%s] out=[%s] diff_mode=[%s] diff_max=%u\n", in, out, real, (unsigned)d->max);
}

void dd_diff_print_ctx(dd_ctx* ctx) {
  dd_diff_ctx* d = ctx->diff_ctx;
  if (!d) return;
  LOG_DBG(DD_TAG, "diff kind=%d max=%d step=%d block=%d hash=0x%x\n", d->kind, d->max, d->step_len,
          d->block, d->hash_modes);
}

int dd_diff_pool_init(dd_ctx* ctx) {
  thread_pool_param p{0, "dd_thread_pool"};
  ctx->pool = thread_pool_init(&p);
  if (!ctx->pool) {
    LOG_ERR(DD_TAG, "thread_pool_init failed\n");
    return 1;
  }
  return 0;
}

// ---- chained I/O through the block layer ----

static int chain_pread(void* dev, void* buf, int len, int64_t off) {
  return bd_pread((bd_dev*)dev, buf, (uint32_t)len, off);
}
static int chain_pwrite(void* dev, const void* buf, int len, int64_t off) {
  return bd_pwrite((bd_dev*)dev, const_cast<void*>(buf), (uint32_t)len, off);
}
static int chain_exec(bd_dev* dev, int code, const void* req, int req_len, void* ans, int ans_cap) {
  file_chain_io io{req, req_len, ans, ans_cap, 0};
  int r = bd_ioctl(dev, code, &io, sizeof io);
  return r < 0 ? r : io.ans_len;
}
static int chain_cpread(void* dev, const void* req, int req_len, void* ans, int ans_cap) {
  return chain_exec((bd_dev*)dev, BLOCK_CHAIN_PREAD, req, req_len, ans, ans_cap);
}
static int chain_cpwrite(void* dev, const void* req, int req_len, void* ans, int ans_cap) {
  return chain_exec((bd_dev*)dev, BLOCK_CHAIN_PWRITE, req, req_len, ans, ans_cap);
}
static void chain_errcopy(void* dev, errp* e) { errp_copy(e, &((bd_dev*)dev)->err); }

static void chain_on_error(void* arg, const char* op, int64_t off) {
  dd_diff_side* s = (dd_diff_side*)arg;
  bd_dev* dev = side_dev(s);
  verrno no = dd_dev_errno(dev);
  char nb[DD_URL_MAX];
  dd_eprintf("%s [%s] offset=%lli errno=%d error: %s\n", op, dd_disp(side_name(s), nb, sizeof nb),
             (long long)off, no, dd_dev_errtext(dev));
  bool write = strcmp(op, "pwrite") == 0 || strcmp(op, "cpwrite") == 0;
  int m = write ? dd_map_write_err(s->ctx, dev, no) : dd_map_read_err(s->ctx, dev, no);
  // A media error of a chained piece leaves the walk failed all the same: the block is unknown.
  s->walk_ret = m != 0 ? m : DD_ERR_READ;
}

static void chain_progress(void* arg, int64_t) {
  dd_diff_side* s = (dd_diff_side*)arg;
  if (!s->input) dd_progress(s->ctx, s->ctx->count, -1, -1);
}

static int chain_stop(void* arg) { return dd_stopped(((dd_diff_side*)arg)->ctx) ? 1 : 0; }

static int side_chain_init(dd_diff_side* s, uint8_t chain_on) {
  if (s->chain_made) {
    s->chain.chain_on = chain_on;
    return 0;
  }
  file_chain_dev_ops ops{chain_pread, chain_pwrite, chain_cpread, chain_cpwrite, chain_errcopy};
  errp e;
  errp_clear(&e);
  int32_t bs = std::max<int32_t>(s->d->block, 65536);
  if (file_chain_init(&s->chain, bs, &ops, chain_on, &e) < 0) {
    dd_eprintf("chain init [%s] error: %s\n", side_name(s), errp_text(&e));
    return -1;
  }
  s->chain.cb = file_chain_cb{s, chain_on_error, chain_progress, chain_stop};
  s->chain_made = true;
  return 0;
}

// Every run, once both devices are open.
int dd_diff_open(dd_ctx* ctx) {
  dd_diff_ctx* d = ctx->diff_ctx;
  if (!d || ctx->mode == DD_MODE_DIFF_BIN) return 0;
  char nb[DD_URL_MAX];
  for (dd_diff_side* s : {&d->in, &d->out}) {
    uint32_t sup = 0;
    if (bd_ioctl(side_dev(s), BLOCK_CHAIN_SUPPORTED, &sup, sizeof sup) < 0) sup = 0;
    if (side_chain_init(s, sup ? 1 : 0) < 0) return -1;
  }
  if (d->hash_modes == 0) {
    uint64_t algo[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
      dd_diff_side* s = i ? &d->out : &d->in;
      if (bd_ioctl(side_dev(s), BLOCK_GET_HASH_ALGO, &algo[i], sizeof algo[i]) < 0) {
        dd_eprintf("bd_ioctl BLOCK_GET_HASH_ALGO [%s] error: %s\n", dd_disp(side_name(s), nb, sizeof nb),
                   dd_dev_errtext(side_dev(s)));
        return -1;
      }
    }
    if ((algo[0] & FILE_HASH_PXXH3) && (algo[1] & FILE_HASH_PXXH3)) {
      d->hash_modes = FILE_HASH_PXXH3;
      dd_printf("real_hash_mode=xxh3_128\n");
    } else {
      d->hash_modes = FILE_HASH_MD5;
      dd_printf("real_hash_mode=md5\n");
    }
  }
  if (d->hash_modes == FILE_HASH_XXH3) LOG_WARN(DD_TAG, "Do not use this algorithm: xxh3_128\n");
  for (dd_diff_side* s : {&d->in, &d->out}) {
    s->hash.modes = d->hash_modes;
    s->hash.hash_bs = (uint32_t)ctx->hash_bs;
    s->hash.use_pool = (ctx->flags & DD_F_CAL_ONE_TASK) ? 0 : 1;
    s->hash.local = (ctx->flags & DD_F_CAL_FORCE_LOCAL) ? 1 : 0;
    bd_dev* dev = side_dev(s);
    if (bd_hash_init(dev, &s->hash) < 0) {
      dd_eprintf("bd_hash_init [%s] error: %s\n", dd_disp(side_name(s), nb, sizeof nb), dd_dev_errtext(dev));
      return -1;
    }
    if (bd_hash_bs_get(dev, nullptr, 0) < 0)
      dd_eprintf("bd_hash_bs_get [%s] error: %s\n", dd_disp(side_name(s), nb, sizeof nb), dd_dev_errtext(dev));
    s->state[0] = 0;
  }
  return 0;
}

void dd_diff_sizes(dd_ctx* ctx) {
  dd_diff_ctx* d = ctx->diff_ctx;
  if (!d) return;
  d->recorder.state = MDIFF_LEN;
  d->len_differs = true;
  d->in_len0 = ctx->in_size;
  d->out_len0 = ctx->out_size;
  int64_t m = std::min(ctx->in_size, ctx->out_size);
  ctx->in_size = ctx->out_size = m;
}

// ---- reading what can be read ----

static void add_bad(std::vector<dd_range>& v, int64_t off, int64_t len) {
  if (!v.empty() && v.back().off + v.back().len == off)
    v.back().len += len;
  else
    v.push_back({off, len});
}

// Reads len bytes of a side at off into buf. A media error does not stand for data: the
// stretch is read again block by block and a failing block sector by sector, the sectors that
// still fail are listed in s->bad (their bytes in buf are zeros and must not be used). Returns
// the bytes read (short only at the end of the data) or a negative job result.
static int read_known(dd_diff_side* s, uint8_t* buf, int32_t len, int64_t off) {
  dd_ctx* ctx = s->ctx;
  bd_dev* dev = side_dev(s);
  s->bad.clear();
  int r = bd_pread(dev, buf, (uint32_t)len, off);
  if (r >= 0) return r > len ? len : r;
  if (dd_stopped(ctx)) return DD_ERR_STOP;
  char nb[DD_URL_MAX];
  verrno no = dd_dev_errno(dev);
  dd_eprintf("read [%s] offset=%lli bs=%d errno=%d error: %s\n", dd_disp(side_name(s), nb, sizeof nb),
             (long long)off, len, (int)no, dd_dev_errtext(dev));
  int m = dd_map_read_err(ctx, dev, no);
  if (m != 0) return m;
  if (ctx->flags & DD_F_NOERROR) return DD_ERR_READ;
  const int32_t blk = ctx->hash_bs > 0 ? ctx->hash_bs : 65536;
  int32_t sec = s->input ? ctx->in_sector_size : ctx->out_sector_size;
  if (sec <= 0 || sec > blk) sec = 512;
  for (int32_t p = 0; p < len; p += blk) {
    if (dd_stopped(ctx)) return DD_ERR_STOP;
    const int32_t n = std::min(blk, len - p);
    r = bd_pread(dev, buf + p, (uint32_t)n, off + p);
    if (r >= n) continue;
    if (r >= 0) return p + r;  // the end of the data
    if ((m = dd_map_read_err(ctx, dev, dd_dev_errno(dev))) != 0) return m;
    for (int32_t q = p; q < p + n; q += sec) {
      const int32_t k = std::min(sec, p + n - q);
      int r2 = bd_pread(dev, buf + q, (uint32_t)k, off + q);
      if (r2 >= k) continue;
      if (r2 >= 0) return q + r2;
      if ((m = dd_map_read_err(ctx, dev, dd_dev_errno(dev))) != 0) return m;
      memset(buf + q, 0, (size_t)k);
      add_bad(s->bad, off + q, k);
    }
  }
  for (const dd_range& b : s->bad)
    dd_eprintf("unreadable [%s] offset=%lli len=%lli: not compared, not written\n",
               dd_disp(side_name(s), nb, sizeof nb), (long long)b.off, (long long)b.len);
  return len;
}

// The unreadable ranges of both sides' last reads, relative to the step (input at i_offset,
// output at o_offset), sorted and merged; they are also listed for the report.
static std::vector<dd_range> step_unknown(dd_ctx* ctx, int64_t i_off, int64_t o_off) {
  dd_diff_ctx* d = ctx->diff_ctx;
  std::vector<dd_range> u;
  for (dd_diff_side* sd : {&d->in, &d->out}) {
    int64_t base = sd->input ? i_off : o_off;
    for (const dd_range& b : sd->bad) {
      u.push_back({b.off - base, b.len});
      d->unknown.push_back({sd->input, b.off, b.len});
    }
  }
  std::sort(u.begin(), u.end(), [](const dd_range& a, const dd_range& b) { return a.off < b.off; });
  std::vector<dd_range> merged;
  for (const dd_range& r : u) {
    if (!merged.empty() && r.off <= merged.back().off + merged.back().len)
      merged.back().len = std::max(merged.back().len, r.off + r.len - merged.back().off);
    else
      merged.push_back(r);
  }
  for (const dd_range& r : merged) d->unknown_bytes += r.len;
  return merged;
}

// Calls fn(a, n) for every piece of [from, to) that lies outside the unknown ranges.
template <typename F>
static int for_known(const std::vector<dd_range>& unk, int64_t from, int64_t to, F fn) {
  int64_t a = from;
  for (const dd_range& u : unk) {
    if (u.off + u.len <= a) continue;
    if (u.off >= to) break;
    if (u.off > a) {
      int r = fn(a, u.off - a);
      if (r) return r;
    }
    a = std::max(a, u.off + u.len);
    if (a >= to) return 0;
  }
  return a < to ? fn(a, to - a) : 0;
}

// ---- the two pool jobs of a step ----

static int side_job(void* arg) {
  dd_diff_side* s = (dd_diff_side*)arg;
  dd_ctx* ctx = s->ctx;
  bd_dev* dev = side_dev(s);
  char nb[DD_URL_MAX];
  s->err = 0;
  s->walk_ret = 0;
  switch (s->job_kind) {
    case 0: {  // hash the stretch into the state text
      if (bd_hash_cal(dev, s->job_off, (uint32_t)s->job_len, s->state, sizeof s->state) < 0) {
        verrno no = dd_dev_errno(dev);
        dd_eprintf("bd_hash_cal [%s] offset=%lld error: %s\n", dd_disp(side_name(s), nb, sizeof nb),
                   (long long)s->job_off, dd_dev_errtext(dev));
        int m = no == VERR_EOF ? DD_ERR_NODATA : dd_map_read_err(ctx, dev, no);
        s->err = m != 0 ? m : DD_ERR_READ;
      }
      break;
    }
    case 1: {  // plain read of the stretch
      int r = read_known(s, s->buf, s->job_len, s->job_off);
      if (r < 0)
        s->err = r;
      else
        s->len = r;
      break;
    }
    default: {  // chained read of the listed blocks
      if (file_chain_read_items(&s->chain, dev, s->job_off) < 0)
        s->err = s->walk_ret ? s->walk_ret : DD_ERR_READ;
      break;
    }
  }
  return 0;
}

static int side_check(dd_ctx* ctx, dd_diff_side* s) {
  if (!s->err) return 0;
  if (ctx->flags & DD_F_NOERROR) return s->err;
  bd_dev* dev = side_dev(s);
  int m = dd_map_read_err(ctx, dev, dd_dev_errno(dev));
  if (s->err == DD_ERR_NODATA || s->err == DD_ERR_STOP) return s->err;
  return m;
}

// Waits for the two jobs of a step; then the first side's mapped failure, or 0.
static int diff_thread_pool_wait_check(dd_ctx* ctx) {
  dd_diff_ctx* d = ctx->diff_ctx;
  for (int i = 0; i < DD_WAIT_LOOPS; i++) {
    if (thread_pool_wait_idle(ctx->pool, 1) == 0) {
      int r = side_check(ctx, &d->in);
      if (r) return r;
      return side_check(ctx, &d->out);
    }
    if (dd_stopped(ctx)) {
      // The jobs touch the side records: let them finish before the step unwinds.
      while (thread_pool_wait_idle(ctx->pool, 100) != 0) {
      }
      return DD_ERR_STOP;
    }
  }
  LOG_ERR(DD_TAG, "thread_pool_wait_idle timeout\n");
  return DD_ERR_FATAL;
}

static int run_side_jobs(dd_ctx* ctx, int kind, int64_t in_off, int64_t out_off, int32_t len) {
  dd_diff_ctx* d = ctx->diff_ctx;
  d->in.job_kind = d->out.job_kind = kind;
  d->in.job_off = in_off;
  d->out.job_off = out_off;
  d->in.job_len = d->out.job_len = len;
  d->in.err = d->out.err = 0;
  for (dd_diff_side* s : {&d->in, &d->out}) {
    if (thead_ctx_create(ctx->pool, side_job, s) < 0) {
      LOG_ERR(DD_TAG, "thead_ctx_create failed\n");
      while (thread_pool_wait_idle(ctx->pool, 100) != 0) {
      }
      return DD_ERR_FATAL;
    }
  }
  return diff_thread_pool_wait_check(ctx);
}

// ---- block comparison ----

// Splits the first line of a block-list text into per-block digest texts.
static bool split_blocks(dd_diff_side* s, bd_dev* dev, size_t nblocks) {
  size_t cap = nblocks * 256 + 64;
  if (s->list_text.size() < cap) s->list_text.resize(cap);
  s->digests.clear();
  if (bd_hash_bs_get(dev, s->list_text.data(), (uint32_t)s->list_text.size()) < 0) return false;
  s->list_text.back() = 0;
  const char* t = s->list_text.data();
  const char* sp = strchr(t, ' ');
  if (!sp) return false;
  const char* p = sp + 1;
  const char* end = strchr(p, '\n');
  if (!end) end = p + strlen(p);
  while (p < end) {
    const char* bar = (const char*)memchr(p, '|', (size_t)(end - p));
    const char* e = bar ? bar : end;
    s->digests.emplace_back(p, (size_t)(e - p));
    p = bar ? bar + 1 : end;
  }
  return s->digests.size() == nblocks;
}

// The differing blocks of the step are in both sides' item lists (the same offsets). Reads them
// from both sides (diff with byte entries), or from the input and writes them to the output (sync).
static int walk_items(dd_ctx* ctx) {
  dd_diff_ctx* d = ctx->diff_ctx;
  if (d->in.chain.count == 0) return 0;
  if (is_sync(ctx)) {
    d->in.walk_ret = d->out.walk_ret = 0;
    if (file_chain_read_items(&d->in.chain, ctx->in_dev, ctx->i_offset) < 0)
      return d->in.walk_ret ? d->in.walk_ret : DD_ERR_READ;
    if (dd_stopped(ctx)) return DD_ERR_STOP;
    for (int i = 0; i < d->in.chain.count; i++) {
      file_chain_item* it = &d->in.chain.items[i];
      if (it->done != it->len) {
        dd_eprintf("cpread [%s] offset=%lli short read %d of %d\n", ctx->in_name,
                   (long long)(ctx->i_offset + it->off), it->done, it->len);
        return DD_ERR_READ;
      }
    }
    if (file_chain_write_items(&d->out.chain, ctx->out_dev, ctx->o_offset) < 0)
      return d->out.walk_ret ? d->out.walk_ret : DD_ERR_WRITE;
    for (int i = 0; i < d->out.chain.count; i++) {
      file_chain_item* it = &d->out.chain.items[i];
      dd_count_add(&d->sync_bytes, it->done);
      if (it->done != it->len) return DD_ERR_WRITE;
    }
    return dd_stopped(ctx) ? DD_ERR_STOP : 0;
  }
  int r = run_side_jobs(ctx, 2, ctx->i_offset, ctx->o_offset, 0);
  if (r) return r;
  for (int i = 0; i < d->in.chain.count; i++) {
    file_chain_item* a = &d->in.chain.items[i];
    file_chain_item* b = &d->out.chain.items[i];
    int m = mem_diff_cmp(&d->recorder, ctx->i_offset + a->off, (const uint8_t*)a->buf, a->done,
                         (const uint8_t*)b->buf, b->done, true);
    if (m == MDIFF_NOMEM || m == MDIFF_FULL_STOP) return DD_ERR_FATAL;
  }
  return 0;
}

static int add_block(dd_ctx* ctx, int64_t off, int32_t len) {
  dd_diff_ctx* d = ctx->diff_ctx;
  if (!is_sync(ctx) && d->kind == MDIFF_BS_MODE) {
    int r = mem_diff_add_bs(&d->recorder, ctx->i_offset + off, len);
    return r == MDIFF_NOMEM || r == MDIFF_FULL_STOP ? DD_ERR_FATAL : 0;
  }
  errp e;
  errp_clear(&e);
  if (file_chain_item_add(&d->in.chain, off, len, d->in.buf + off) < 0 ||
      file_chain_item_add(&d->out.chain, off, len, (is_sync(ctx) ? d->in.buf : d->out.buf) + off) < 0)
    return DD_ERR_FATAL;
  return 0;
}

// Compares the step's data directly when no block digests are at hand (a hash set without a
// parallel algorithm, or a side whose hashing failed): both sides are read and compared block by
// block, so that no difference is skipped.
static int compare_direct(dd_ctx* ctx, int32_t L) {
  dd_diff_ctx* d = ctx->diff_ctx;
  int r = run_side_jobs(ctx, 1, ctx->i_offset, ctx->o_offset, L);
  if (r) return r;
  // Bytes that either side could not read are left out: neither compared nor written.
  const std::vector<dd_range> unk = step_unknown(ctx, ctx->i_offset, ctx->o_offset);
  if (d->in.len != L || d->out.len != L) {
    if (!is_sync(ctx)) {
      mem_diff_cmp(&d->recorder, ctx->i_offset, d->in.buf, d->in.len, d->out.buf, d->out.len, false);
      return 0;
    }
    dd_eprintf("pread [%s] offset=%lli short read\n", ctx->in_name, (long long)ctx->i_offset);
    return DD_ERR_READ;
  }
  file_chain_items_reset(&d->in.chain);
  file_chain_items_reset(&d->out.chain);
  int32_t bs = ctx->hash_bs;
  for (int32_t off = 0; off < L; off += bs) {
    int32_t n = std::min(bs, L - off);
    bool block_differs = false;
    int rr = for_known(unk, off, off + n, [&](int64_t a, int64_t k) {
      if (memcmp(d->in.buf + a, d->out.buf + a, (size_t)k) == 0) return 0;
      block_differs = true;
      if (is_sync(ctx)) return file_chain_item_add(&d->out.chain, (int32_t)a, (int32_t)k, d->in.buf + a) < 0 ? DD_ERR_FATAL : 0;
      if (d->kind == MDIFF_BS_MODE) return 0;
      int m = mem_diff_cmp(&d->recorder, ctx->i_offset + a, d->in.buf + a, k, d->out.buf + a, k, true);
      return m == MDIFF_NOMEM || m == MDIFF_FULL_STOP ? DD_ERR_FATAL : 0;
    });
    if (rr) return rr;
    if (block_differs && !is_sync(ctx) && d->kind == MDIFF_BS_MODE) {
      int m = mem_diff_add_bs(&d->recorder, ctx->i_offset + off, n);
      if (m == MDIFF_NOMEM || m == MDIFF_FULL_STOP) return DD_ERR_FATAL;
    }
    if (dd_stopped(ctx)) return DD_ERR_STOP;
  }
  if (is_sync(ctx) && d->out.chain.count > 0) {
    d->out.walk_ret = 0;
    if (file_chain_write_items(&d->out.chain, ctx->out_dev, ctx->o_offset) < 0)
      return d->out.walk_ret ? d->out.walk_ret : DD_ERR_WRITE;
    for (int i = 0; i < d->out.chain.count; i++) dd_count_add(&d->sync_bytes, d->out.chain.items[i].done);
  }
  file_chain_items_reset(&d->out.chain);
  return dd_stopped(ctx) ? DD_ERR_STOP : 0;
}

// Block comparison of a step of length L whose state texts differ.
static int dd_diff_or_sync(dd_ctx* ctx, int32_t L) {
  dd_diff_ctx* d = ctx->diff_ctx;
  size_t nblocks = ((size_t)L + (size_t)ctx->hash_bs - 1) / (size_t)ctx->hash_bs;
  bool lists = (d->hash_modes & FILE_HASH_PARALLEL) && split_blocks(&d->in, ctx->in_dev, nblocks) &&
               split_blocks(&d->out, ctx->out_dev, nblocks);
  if (!lists) {
    LOG_DBG(DD_TAG, "no block digests: comparing the step's data\n");
    return compare_direct(ctx, L);
  }
  file_chain_items_reset(&d->in.chain);
  file_chain_items_reset(&d->out.chain);
  for (size_t k = 0; k < nblocks; k++) {
    int32_t off = (int32_t)(k * (size_t)ctx->hash_bs);
    int32_t n = std::min(ctx->hash_bs, L - off);
    if (d->in.digests[k] != d->out.digests[k]) {
      int r = add_block(ctx, off, n);
      if (r) return r;
    }
    if (dd_stopped(ctx)) return DD_ERR_STOP;
  }
  int r = walk_items(ctx);
  file_chain_items_reset(&d->in.chain);
  file_chain_items_reset(&d->out.chain);
  return r == -100 ? 0 : r;
}

// Sync: copies the part of the step that lies beyond the end of the output.
static int copy_beyond(dd_ctx* ctx, int64_t beyond) {
  dd_diff_ctx* d = ctx->diff_ctx;
  char nb[DD_URL_MAX];
  int32_t piece = std::min<int32_t>(d->block > 0 ? d->block : d->step_len, d->step_len);
  int64_t done = 0;
  while (done < beyond) {
    if (dd_stopped(ctx)) return DD_ERR_STOP;
    int32_t n = (int32_t)std::min<int64_t>(piece, beyond - done);
    int r = read_known(&d->in, d->in.buf, n, ctx->i_offset + done);
    if (r < 0) return r;
    if (r == 0) {
      dd_eprintf("pread [%s] offset=%lli bs=%d errno=%d error: %s\n", dd_disp(ctx->in_name, nb, sizeof nb),
                 (long long)(ctx->i_offset + done), n, VERR_EOF, verr2str(VERR_EOF));
      return DD_ERR_NODATA;
    }
    // What the input could not read is not written: the output keeps no bytes that stand for it.
    d->out.bad.clear();
    const std::vector<dd_range> unk = step_unknown(ctx, ctx->i_offset + done, ctx->o_offset + done);
    int wr = for_known(unk, 0, r, [&](int64_t a, int64_t k) {
      int w = bd_pwrite(ctx->out_dev, d->in.buf + a, (uint32_t)k, ctx->o_offset + done + a);
      if (w == k) {
        dd_count_add(&d->sync_bytes, k);
        return 0;
      }
      verrno no = w < 0 ? dd_dev_errno(ctx->out_dev) : VERR_DISK_FULL;
      dd_eprintf("pwrite [%s] offset=%lli bs=%d errno=%d error: %s\n", dd_disp(ctx->out_name, nb, sizeof nb),
                 (long long)(ctx->o_offset + done + a), (int)k, no, w < 0 ? dd_dev_errtext(ctx->out_dev) : verr2str(no));
      return dd_map_write_err(ctx, ctx->out_dev, no);
    });
    if (wr) return wr;
    done += r;
    if (done < beyond) dd_progress(ctx, ctx->count, -1, -1);
  }
  return 0;
}

// ---- diff_bin in pieces ----

#define DD_BIN_PIECE (256 * 1024)

static int bin_piece_job(void* arg) {
  dd_bin_piece* p = (dd_bin_piece*)arg;
  dd_ctx* ctx = p->ctx;
  dd_diff_ctx* d = ctx->diff_ctx;
  p->r_in = bd_pread(ctx->in_dev, d->in.buf + p->off, (uint32_t)p->len, ctx->i_offset + p->off);
  p->r_out = bd_pread(ctx->out_dev, d->out.buf + p->off, (uint32_t)p->len, ctx->o_offset + p->off);
  // Compared while both pieces are still in the cache.
  p->differs = p->r_in == p->len && p->r_out == p->len && memcmp(d->in.buf + p->off, d->out.buf + p->off, (size_t)p->len) != 0;
  return 0;
}

// diff_bin over two devices that take positioned reads from several threads: the step is read
// and compared in pieces on the pool, and only the pieces that differ are walked for their
// bytes, in order, so the list is the one a whole-step compare makes. 1 when the step is done,
// 0 when a piece could not be read whole (the caller then reads the step as usual, which narrows
// down and reports what failed), or a negative job result.
static int diff_bin_pieces(dd_ctx* ctx, int32_t L) {
  dd_diff_ctx* d = ctx->diff_ctx;
  bd_dev* in = ctx->in_dev;
  bd_dev* out = ctx->out_dev;
  if (!(bd_dev_caps(in) & BD_CAP_CONCURRENT_READ) || !(bd_dev_caps(out) & BD_CAP_CONCURRENT_READ) ||
      in->cipher || out->cipher || L < 2 * DD_BIN_PIECE)
    return 0;
  const size_t n = ((size_t)L + DD_BIN_PIECE - 1) / DD_BIN_PIECE;
  if (d->pieces.size() < n) d->pieces.resize(n);
  for (size_t k = 0; k < n; k++) {
    dd_bin_piece* p = &d->pieces[k];
    *p = dd_bin_piece{ctx, (int32_t)(k * DD_BIN_PIECE), std::min<int32_t>(DD_BIN_PIECE, L - (int32_t)(k * DD_BIN_PIECE)), -1, -1, false};
    if (thead_ctx_create(ctx->pool, bin_piece_job, p) < 0) {
      LOG_ERR(DD_TAG, "thead_ctx_create failed\n");
      while (thread_pool_wait_idle(ctx->pool, 100) != 0) {
      }
      return DD_ERR_FATAL;
    }
  }
  for (int i = 0;; i++) {
    if (thread_pool_wait_idle(ctx->pool, 1) == 0) break;
    if (dd_stopped(ctx) || i == DD_WAIT_LOOPS) {
      while (thread_pool_wait_idle(ctx->pool, 100) != 0) {
      }
      if (dd_stopped(ctx)) return DD_ERR_STOP;
      LOG_ERR(DD_TAG, "thread_pool_wait_idle timeout\n");
      return DD_ERR_FATAL;
    }
  }
  for (size_t k = 0; k < n; k++)
    if (d->pieces[k].r_in != d->pieces[k].len || d->pieces[k].r_out != d->pieces[k].len) return 0;
  d->in.bad.clear();
  d->out.bad.clear();
  d->in.len = d->out.len = L;
  for (size_t k = 0; k < n; k++) {
    const dd_bin_piece& p = d->pieces[k];
    if (!p.differs) continue;
    int m = mem_diff_cmp(&d->recorder, ctx->i_offset + p.off, d->in.buf + p.off, p.len, d->out.buf + p.off, p.len, true);
    if (m == MDIFF_NOMEM || m == MDIFF_FULL_STOP) return DD_ERR_FATAL;
  }
  d->recorder.end = ctx->i_offset + L;
  return 1;
}

int dd_diff_step(dd_ctx* ctx) {
  dd_diff_ctx* d = ctx->diff_ctx;
  int64_t step = d->step_len, beyond = 0;
  if (ctx->count != -1 && ctx->in_size != 0) {
    int64_t in_left = std::max<int64_t>(ctx->in_size - ctx->i_offset, 0);
    if (!is_sync(ctx)) {
      step = std::min(step, in_left);
    } else {
      int64_t m = std::min(ctx->in_size, ctx->out_size);
      int64_t left = std::min<int64_t>(d->step_len, in_left);
      if (ctx->i_offset < m) {
        step = std::min<int64_t>(d->step_len, m - ctx->i_offset);
        beyond = left - step;
      } else {
        step = 0;
        beyond = left;
      }
    }
  }
  d->step = (int32_t)step;
  LOG_VERB(DD_TAG, "off=%lld len=%d", (long long)ctx->i_offset, d->step);
  if (step > 0) {
    int32_t L = (int32_t)step;
    if (ctx->mode == DD_MODE_DIFF_BIN) {
      int f = diff_bin_pieces(ctx, L);
      if (f < 0) return f;
      int r = f == 1 ? 0 : run_side_jobs(ctx, 1, ctx->i_offset, ctx->o_offset, L);
      if (r) return r;
      int m = 0;
      if (f == 1) {
        // compared in pieces
      } else if (d->in.bad.empty() && d->out.bad.empty()) {
        m = mem_diff_cmp(&d->recorder, ctx->i_offset, d->in.buf, d->in.len, d->out.buf, d->out.len, false);
      } else {
        // Only what both sides could read is compared.
        const std::vector<dd_range> unk = step_unknown(ctx, ctx->i_offset, ctx->o_offset);
        const int64_t common = std::min(d->in.len, d->out.len);
        m = for_known(unk, 0, common, [&](int64_t a, int64_t k) {
          int x = mem_diff_cmp(&d->recorder, ctx->i_offset + a, d->in.buf + a, k, d->out.buf + a, k, false);
          return x == MDIFF_NOMEM || x == MDIFF_FULL_STOP ? x : 0;
        });
        if (m == 0 && d->in.len != d->out.len)
          m = mem_diff_cmp(&d->recorder, ctx->i_offset + common, d->in.buf + common, d->in.len - common,
                           d->out.buf + common, d->out.len - common, false);
      }
      if (m == MDIFF_NOMEM || m == MDIFF_FULL_STOP) return DD_ERR_FATAL;
      if (d->in.len != L && d->in.len == d->out.len) step = d->in.len;
    } else {
      int r = run_side_jobs(ctx, 0, ctx->i_offset, ctx->o_offset, L);
      if (r) return r;
      int cmp;
      if (d->in.err || d->out.err)  // a side's hash failed on a media error: look at the data
        cmp = compare_direct(ctx, L);
      else if (!(d->hash_modes & FILE_HASH_PARALLEL))
        // Serial digests run over the whole stream: once a step differed every later state
        // does too, so equal states prove equal data only up to the first difference.
        cmp = strcmp(d->in.state, d->out.state) != 0 ? compare_direct(ctx, L) : 0;
      else
        cmp = strcmp(d->in.state, d->out.state) != 0 ? dd_diff_or_sync(ctx, L) : 0;
      if (cmp < 0) return cmp;
    }
    ctx->i_offset += step;
    ctx->o_offset += step;
  }
  if (beyond > 0) {
    int r = copy_beyond(ctx, beyond);
    if (r) return r;
    ctx->i_offset += beyond;
    ctx->o_offset += beyond;
  }
  // One record in and one out per step: full when it covered a whole step.
  int64_t moved = step + beyond;
  if (moved == ctx->ibs)
    dd_count_add(&ctx->records_in_full, 1);
  else if (moved != 0)
    dd_count_add(&ctx->records_in_part, 1);
  if (moved == ctx->obs)
    dd_count_add(&ctx->records_out_full, 1);
  else if (moved != 0)
    dd_count_add(&ctx->records_out_part, 1);
  dd_count_add(&ctx->done_bytes, moved);
  if (moved == 0) {
    // Nothing left to compare: end the loop (the record count may not reach count otherwise).
    if (ctx->count == -1 && !is_sync(ctx)) return DD_ERR_DIFF;
    ctx->count = ctx->records_in_full + ctx->records_in_part;
  }
  return 0;
}

// The verdict of a comparison that ran to its end: differences found (even where the lengths
// differ too), lengths that differ over an equal common part, or the same.
static int verdict(const dd_diff_ctx* d) {
  const mem_diff* m = &d->recorder;
  if (m->state == MDIFF_NOMEM) return DD_ERR_FATAL;
  if (m->count > 0 || m->state == MDIFF_FOUND || m->state == MDIFF_FULL_STOP) return DD_ERR_DIFF;
  if (d->len_differs || m->state == MDIFF_LEN) return DD_ERR_DIFF_LEN;
  return 0;
}

int dd_diff_result(dd_ctx* ctx, int ret) {
  dd_diff_ctx* d = ctx->diff_ctx;
  if (!d) return ret;
  if (ret != 0 && ret != DD_ERR_DIFF) return ret;
  if (d->unknown_bytes > 0) {
    // Part of the data could not be read: the job did not do all it was asked (a read error).
    char hs[DD_SIZE_STR_MAX];
    dd_eprintf("%lli bytes (%s) in %d range(s) could not be read: not compared%s\n", (long long)d->unknown_bytes,
               dd_size_str((uint64_t)d->unknown_bytes, hs, sizeof hs), (int)d->unknown.size(),
               is_sync(ctx) ? ", not synchronised" : "");
    return DD_ERR_READ;
  }
  if (is_sync(ctx)) return ret;
  return verdict(d);
}

// One report line in reverse video: ESC[07;37m, the line with its line feed, ESC[0m.
static void rev_line(std::string& out, const char* line) {
  out += "\033[07;37m";
  out += line;
  out += "\033[0m";
}

int dd_diff_report(dd_ctx* c) {
  dd_diff_ctx* d = c->diff_ctx;
  if (!d) return 0;
  const mem_diff* m = &d->recorder;
  std::string out;
  char line[256];
  int ret = verdict(d);
  const bool stopped = dd_stopped(c);
  if (stopped && ret != DD_ERR_DIFF) {
    // Not compared to the end: no verdict of sameness (differences found so far are listed).
    rev_line(out, "diff_same=[Stopped]\n");
  } else if (ret == 0 && d->unknown_bytes > 0) {
    rev_line(out, "diff_same=[Unknown]\n");
  } else if (ret == 0) {
    rev_line(out, "diff_same=[YES]\n");
  } else if (ret == DD_ERR_DIFF_LEN) {
    rev_line(out, "diff_same=[Unequal length]\n");
  } else {
    rev_line(out, "diff_same=[NO not same!!!]\n");
  }
  if (stopped) rev_line(out, "Stopped: the comparison did not reach the end\n");
  if (d->len_differs && ret == DD_ERR_DIFF) {
    snprintf(line, sizeof line, "Unequal length: in %lli bytes, out %lli bytes\n", (long long)d->in_len0,
             (long long)d->out_len0);
    rev_line(out, line);
  }
  if (!m->list.empty()) {
    rev_line(out, "Offsets:\n");
    for (const mem_diff_entry& e : m->list) {
      if (d->kind == MDIFF_BS_MODE)
        snprintf(line, sizeof line, "0x%llx\n", (unsigned long long)e.off);
      else
        snprintf(line, sizeof line, "0x%llx:\t %02x %02x\n", (unsigned long long)e.off, e.in, e.out);
      rev_line(out, line);
    }
  }
  if (!d->unknown.empty()) {
    // Ranges that could not be read on either side: neither same nor different.
    rev_line(out, "Unknown (unreadable):\n");
    for (const dd_unknown& u : d->unknown) {
      snprintf(line, sizeof line, "%s 0x%llx+%lli\n", u.input ? "in" : "out", (unsigned long long)u.off,
               (long long)u.len);
      rev_line(out, line);
    }
  }
  if (m->state != MDIFF_FULL_STOP) {
    // The share of differing units (bytes, or blocks) of the whole compared length.
    int64_t units = c->done_bytes;
    if (d->kind == MDIFF_BS_MODE && c->hash_bs > 0) units = (c->done_bytes + c->hash_bs - 1) / c->hash_bs;
    double pct = units > 0 ? (double)m->count / (double)units * 100.0 : 0.0;
    char hs[DD_SIZE_STR_MAX];
    snprintf(line, sizeof line, "%d Show, %lli (%s) difference(s) found, %0.3f%%\n", (int)m->list.size(),
             (long long)m->count, dd_size_str((uint64_t)m->count, hs, sizeof hs), pct);
    rev_line(out, line);
  }
  dd_report_puts(1, out.c_str());
  return dd_stopped(c) ? DD_ERR_STOP : ret;
}

int64_t dd_diff_report_count(const dd_ctx* c) {
  const dd_diff_ctx* d = c->diff_ctx;
  if (!d) return 0;
  return c->mode == DD_MODE_SYNC ? dd_count_get(&d->sync_bytes) : d->recorder.count;
}

void dd_diff_free(dd_ctx* ctx) {
  if (ctx->pool) {
    thread_ctx_exit(ctx->pool);
    ctx->pool = nullptr;
  }
  dd_diff_ctx* d = ctx->diff_ctx;
  if (!d) return;
  for (dd_diff_side* s : {&d->in, &d->out}) {
    if (s->chain_made) file_chain_free(&s->chain);
    s->chain_made = false;
    if (s->buf) dd_buf_free(s->buf);
    s->buf = nullptr;
  }
  delete d;
  ctx->diff_ctx = nullptr;
}

int dd_sync_finish(dd_ctx* ctx, int ret) {
  // A disk or a volume keeps its size: the bytes after the source's end stay as they are.
  if (ret != 0 || ctx->out_size_type == BLOCK_SIZE_FIXED) return ret;
  int64_t len = ctx->o_offset + ctx->out_dev->vol_start;  // the driver takes an absolute length
  if (bd_ioctl(ctx->out_dev, BLOCK_TRUNCATE, &len, sizeof len) < 0) {
    dd_eprintf("truncate [%s] error: %s\n", ctx->out_name, dd_dev_errtext(ctx->out_dev));
    return dd_map_write_err(ctx, ctx->out_dev, dd_dev_errno(ctx->out_dev));
  }
  return ret;
}
