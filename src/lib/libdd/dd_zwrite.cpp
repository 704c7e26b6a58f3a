// Copies into a compressed image (BD_CAP_PACKED with the stored-block slot) compress their blocks
// on a few threads (libzqz's ordered pool) while the worker reads on, and write the stored
// records in order through bd_pwritez: the records are those the image would have made itself.
//
// A block is counted in when it is queued (the next read needs the input offset) and counted out
// when its record is written. A failed record (write or compression) ends the run as that
// block's failure in a serial copy would: the blocks queued after it are dropped and their input
// counts taken back, so the input offset, the counts and a retry start right after the last
// record written. Not used with a cipher on the output, inside a volume, with pack transport
// (the blocks are stored already), with re-blocking, while the read-ahead ring's threads digest
// the blocks (status=md5/sha1 and the like: they take the block while the worker holds it), with
// fewer than two threads to spare, or with ZQ_ZQZ_THREADS=1.
#include <cstdlib>
#include <cstring>

#include "libdd/dd_int.h"
#include "liblog/log2.h"
#include "libzqz/zqz_cpool.h"

struct dd_zw {
  const bd_dev* dev;  // the output the decision was made for (null: none yet)
  zqz_cpool* pool;    // null: this output is written serially
  int32_t block_len, pack_type;
};

namespace {

// Input bytes of a queued block (its tag): c, the bytes read, and len, the bytes written.
int64_t tag_of(int32_t c, int32_t len) { return (static_cast<int64_t>(c) << 32) | static_cast<uint32_t>(len); }
int32_t tag_c(int64_t tag) { return static_cast<int32_t>(tag >> 32); }

// The pool for the current output, or null when its blocks are written as today.
zqz_cpool* pool_for(dd_ctx* ctx) {
  dd_zw* z = ctx->zw;
  if (z && z->dev == ctx->out_dev) return z->pool;
  if (!z) {
    z = static_cast<dd_zw*>(calloc(1, sizeof *z));
    if (!z) return nullptr;
    ctx->zw = z;
  }
  z->dev = ctx->out_dev;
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
  if (!why && !z->pool) {
    errp e{};
    z->pool = zqz_cpool_new(pi.pack_type, static_cast<uint32_t>(pi.block_len), threads, threads + 2, &e);
    if (!z->pool) {
      LOG_WARN(DD_TAG, "compression threads not started: %s\n", errp_text(&e));
      why = "pool";
    }
    z->block_len = pi.block_len;
    z->pack_type = pi.pack_type;
  }
  if (why) {
    LOG_DBG(DD_TAG, "compression on the worker: %s\n", why);
    return nullptr;
  }
  LOG_DBG(DD_TAG, "compression on %d threads, blocks of %d\n", threads, pi.block_len);
  // Plain data still goes down as before (stored length 0) through the same slot.
  out->writez = 1;
  return z->pool;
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
  zqz_cpool* p = pool_for(ctx);
  if (!p || len <= 0 || len > ctx->zw->block_len) {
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
  free(ctx->zw);
  ctx->zw = nullptr;
}
