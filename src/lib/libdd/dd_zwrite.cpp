// Copies into a compressed image (BD_CAP_PACKED with the stored-block slot) compress their blocks
// on a few threads (libzqz's ordered pool) while the worker reads on, and write the stored
// records in order through bd_pwritez: the records are those the image would have made itself.
//
// Each block's compression is timed: while the codec runs faster than about 2.5 GB/s on the data
// it runs on the worker (the hand-off would cost more), slower it goes to the threads, and back
// (ZQ_ZQZ_THREADS=N fixes the threads).
//
// A block is counted in when it is queued (the next read needs the input offset) and counted out
// when its record is written. A failed record (write or compression) ends the run as that
// block's failure in a serial copy would: the blocks queued after it are dropped and their input
// counts taken back, so the input offset, the counts and a retry start right after the last
// record written. Not used with a cipher on the output, inside a volume, with pack transport
// (the blocks are stored already), with re-blocking, while the read-ahead ring's threads digest
// the blocks (status=md5/sha1 and the like: they take the block while the worker holds it), with
// fewer than two threads to spare, or with ZQ_ZQZ_THREADS=1.
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "libdd/dd_int.h"
#include "liblog/log2.h"
#include "libpack/zcomp.h"
#include "libzqz/zqz_cpool.h"

struct dd_zw {
  const bd_dev* dev;  // the output the decision was made for (null: none yet)
  zqz_cpool* pool;    // the threads (kept between runs)
  int32_t mode;       // now: ZW_SERIAL, ZW_WORKER or ZW_POOL
  int32_t block_len, pack_type, threads;
  // Every block's compression is timed (on the worker or on a thread): while it costs less than
  // the hand-off of a block to the threads (a copy and two wake-ups) it runs on the worker.
  bool adaptive;      // false: ZQ_ZQZ_THREADS fixed the way
  bool warm;          // the run's first block (cold caches, not timed) is done
  double ema;         // moving average, nanoseconds per byte (0: none yet)
  int32_t since;      // blocks since the last change of way
  zcomp zc;
  bool zc_open;
  uint8_t* zbuf;  // 2 x block_len
};

namespace {

enum { ZW_SERIAL, ZW_WORKER, ZW_POOL };
// Compression slower than this (nanoseconds per byte, about 2.5 GB/s) goes to the threads, and
// back to the worker below half of it; a way is kept for at least kKeep blocks.
constexpr double kPoolNsPerByte = 0.4;
constexpr int32_t kKeep = 8;

bool start_pool(dd_zw* z);

// One more timed block; may change the way (not while ZQ_ZQZ_THREADS fixes it).
void note_time(dd_zw* z, int64_t ns, int32_t len) {
  if (!z->adaptive || len <= 0) return;
  const double x = static_cast<double>(ns) / len;
  z->ema = z->ema == 0 ? x : 0.75 * z->ema + 0.25 * x;
  if (++z->since < kKeep / 2) return;
  if (z->mode == ZW_WORKER && z->ema > kPoolNsPerByte && (z->pool || start_pool(z))) {
    LOG_DBG(DD_TAG, "compression %.2f ns/byte: on threads\n", z->ema);
    z->mode = ZW_POOL;
    z->since = 0;
  } else if (z->mode == ZW_POOL && z->since >= kKeep && z->ema < kPoolNsPerByte / 2) {
    LOG_DBG(DD_TAG, "compression %.2f ns/byte: on the worker\n", z->ema);
    z->mode = ZW_WORKER;
    z->since = 0;
  }
}

// Input bytes of a queued block (its tag): c, the bytes read, and len, the bytes written.
int64_t tag_of(int32_t c, int32_t len) { return (static_cast<int64_t>(c) << 32) | static_cast<uint32_t>(len); }
int32_t tag_c(int64_t tag) { return static_cast<int32_t>(tag >> 32); }

// Starts the threads for blocks of the current output. False when they cannot run.
bool start_pool(dd_zw* z) {
  errp e{};
  z->pool = zqz_cpool_new(z->pack_type, static_cast<uint32_t>(z->block_len), z->threads, z->threads + 2, &e);
  if (z->pool) return true;
  LOG_WARN(DD_TAG, "compression threads not started: %s\n", errp_text(&e));
  return false;
}

// How the blocks of the current output are compressed in this run (ZW_*).
int zw_mode(dd_ctx* ctx) {
  dd_zw* z = ctx->zw;
  if (z && z->dev == ctx->out_dev) return z->mode;
  if (!z) {
    z = static_cast<dd_zw*>(calloc(1, sizeof *z));
    if (!z) return ZW_SERIAL;
    ctx->zw = z;
  }
  z->dev = ctx->out_dev;
  z->mode = ZW_SERIAL;
  bd_dev* out = ctx->out_dev;
  const uint32_t need = BD_CAP_PACKED | BD_CAP_STORED_OUT;
  bd_pack_info pi{};
  const char* why = nullptr;
  if (!out || (bd_dev_caps(out) & need) != need || !out->drv->bdrv_writez)
    why = "no stored-block slot";
  else if (ctx->pack.active)
    why = "pack transport";
  else if (out->cipher)
    why = "encryption";
  else if (out->vol_fixed || out->vol_start != 0)
    why = "volume";
  else if (bd_ioctl(out, BLOCK_GET_PACK_INFO, &pi, sizeof pi) < 0 || pi.block_len <= 0 || pi.block_len != ctx->obs)
    why = "block length";
  else if (dd_pipe_digests_on_threads(ctx))
    // The digest threads take the block from the read-ahead ring while the worker holds it; a
    // block written later from the pool would be digested on the worker, the slowest stage.
    why = "digests on threads";
  int threads = why ? 0 : zqz_cpool_threads(static_cast<uint32_t>(pi.block_len));
  if (!why && threads < 2) why = "threads";
  if (!why && z->pool && (z->block_len != pi.block_len || z->pack_type != pi.pack_type)) {
    zqz_cpool_free(z->pool);
    z->pool = nullptr;
  }
  if (!why && z->zc_open && z->pack_type != pi.pack_type) {
    zcomp_close(&z->zc);
    z->zc_open = false;
  }
  if (!why && z->zbuf && z->block_len != pi.block_len) {
    free(z->zbuf);
    z->zbuf = nullptr;
  }
  if (!why) {
    z->block_len = pi.block_len;
    z->pack_type = pi.pack_type;
    z->threads = threads;
    // ZQ_ZQZ_THREADS given: the threads run whatever the times.
    const char* env = getenv("ZQ_ZQZ_THREADS");
    z->adaptive = !(env && *env);
    if (!z->adaptive) {
      if (!z->pool && !start_pool(z)) why = "pool";
      z->mode = ZW_POOL;
    } else {
      if (!z->zc_open) {
        z->zc = zcomp{};
        z->zc.pack_type = pi.pack_type;
        z->zc_open = zcomp_open_ex(&z->zc) == 0;
      }
      if (!z->zbuf) z->zbuf = static_cast<uint8_t*>(malloc(2 * static_cast<size_t>(pi.block_len)));
      if (!z->zc_open || !z->zbuf) why = "codec";
      z->mode = ZW_WORKER;
      z->warm = false;
      z->ema = 0;
      z->since = 0;
    }
  }
  if (why) {
    LOG_DBG(DD_TAG, "compression on the worker: %s\n", why);
    z->mode = ZW_SERIAL;
    return ZW_SERIAL;
  }
  LOG_DBG(DD_TAG, "compression on %d threads, blocks of %d\n", threads, pi.block_len);
  // Plain data still goes down as before (stored length 0) through the same slot.
  out->writez = 1;
  return z->mode;
}

// A block compressed on the worker (timed) exactly as the image would compress it, written in
// stored form and counted. 0 or a write-step result.
int worker_write(dd_ctx* ctx, uint8_t* buf, int32_t len) {
  dd_zw* z = ctx->zw;
  const auto t0 = std::chrono::steady_clock::now();
  const int32_t zl = zcomp_compress(&z->zc, buf, len, z->zbuf, 2 * len);
  const auto t1 = std::chrono::steady_clock::now();
  if (zl <= 0) {
    ERRP_SET(&ctx->out_dev->err, VERR_DEV_IO, "compress len=%u failed ret=%d", static_cast<unsigned>(len), zl);
    return dd_write_failed(ctx, ctx->o_offset, len);
  }
  int r = dd_write_stored(ctx, z->zbuf, static_cast<uint32_t>(zl), buf, len);
  if (r < 0) return r;
  if (z->warm) note_time(z, std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(), len);
  z->warm = true;
  return 0;
}

// Takes back the input counts of the queued blocks that were not written (oldest first).
void uncount_in(dd_ctx* ctx, zqz_cpool* p) {
  while (zqz_cpool_pending(p) > 0) {
    const int32_t c = tag_c(zqz_cpool_oldest_tag(p));
    ctx->i_offset -= c;
    if (c == ctx->ibs)
      dd_count_add(&ctx->records_in_full, -1);
    else
      dd_count_add(&ctx->records_in_part, -1);
    if ((ctx->flags & DD_F_SYNC) && c < ctx->ibs) ctx->pad_bytes -= ctx->ibs - c;
    zqz_cpool_pop(p);
  }
}

// Writes the oldest queued block's record and counts it. 0 or a write-step result; on failure
// every queued block is dropped and its input counts taken back.
int retire(dd_ctx* ctx, zqz_cpool* p) {
  zqz_cpool_blk b;
  errp e{};
  int r;
  if (zqz_cpool_oldest(p, &b, &e) < 0) {
    errp_copy(&ctx->out_dev->err, &e);
    const int64_t tag = zqz_cpool_oldest_tag(p);
    r = dd_write_failed(ctx, ctx->o_offset, static_cast<int32_t>(static_cast<uint32_t>(tag)));
  } else {
    r = dd_write_stored(ctx, b.stored, b.zlen, b.plain, static_cast<int32_t>(b.len));
    if (r == 0) note_time(ctx->zw, b.ns, static_cast<int32_t>(b.len));
  }
  if (r < 0) {
    uncount_in(ctx, p);
    return r;
  }
  zqz_cpool_pop(p);
  return 0;
}

int drain(dd_ctx* ctx, zqz_cpool* p) {
  while (p && zqz_cpool_pending(p) > 0) {
    int r = retire(ctx, p);
    if (r < 0) return r;
  }
  return 0;
}

}  // namespace

int dd_zw_write(dd_ctx* ctx, uint8_t* buf, int32_t len, int32_t c) {
  const int mode = zw_mode(ctx);
  zqz_cpool* p = ctx->zw ? ctx->zw->pool : nullptr;
  if (mode == ZW_WORKER && len > 0 && len <= ctx->zw->block_len) {
    // What the threads still hold goes out first.
    int r = drain(ctx, p);
    return r < 0 ? r : worker_write(ctx, buf, len);
  }
  if (mode != ZW_POOL || !p || len <= 0 || len > ctx->zw->block_len) {
    // Serial from here on: whatever is queued goes out first.
    int r = drain(ctx, p);
    return r < 0 ? r : 1;
  }
  // Records that are ready go out now (the output and the progress line keep up), and the
  // oldest while every slot is taken. Only blocks already counted in are queued while a record
  // may fail: this one joins them afterwards.
  uint8_t* slot;
  while ((zqz_cpool_pending(p) > 0 && zqz_cpool_ready(p)) || !(slot = zqz_cpool_slot(p))) {
    int r = retire(ctx, p);
    if (r < 0) return r;
  }
  memcpy(slot, buf, static_cast<size_t>(len));
  zqz_cpool_submit(p, static_cast<uint32_t>(len), tag_of(c, len));
  return 0;
}

int dd_zw_drain(dd_ctx* ctx) {
  if (!ctx->zw) return 0;
  int r = drain(ctx, ctx->zw->pool);
  // The run ends here: a reopened output is looked at afresh (its writez flag with it).
  ctx->zw->dev = nullptr;
  return r;
}

int dd_zw_queued(const dd_ctx* ctx) {
  return ctx->zw && ctx->zw->pool ? zqz_cpool_pending(ctx->zw->pool) : 0;
}

void dd_zw_free(dd_ctx* ctx) {
  if (!ctx->zw) return;
  zqz_cpool_free(ctx->zw->pool);
  if (ctx->zw->zc_open) zcomp_close(&ctx->zw->zc);
  free(ctx->zw->zbuf);
  free(ctx->zw);
  ctx->zw = nullptr;
}
