// Pack transport: when input and output store compressed blocks the same way, blocks travel in
// their stored form (bd_preadz / bd_pwritez) and the copy buffers hold one stored block.
//
// Direct transfer is used only where it keeps the data exact: both drivers have the compressed
// slots, no cipher changes the bytes, no conversion (conv=sync, conv=swab) touches the buffer, a
// digest the user asked for (status=md5, status=sha1) is of the data, the input offset is on a
// block boundary, two images share one block length, and a block's stored form fits what a
// remote side moves in one piece (one frame). Otherwise the copy moves plain data.
#include <cstring>

#include "libdd/dd_int.h"
#include "libdd/dd_record.h"
#include "liblog/log2.h"

namespace {

bool is_zqz(const bd_dev* d) { return (bd_dev_caps(d) & BD_CAP_PACKED) != 0; }

// Pack information of a ZQZ device, false when it cannot be read.
bool pack_info(bd_dev* d, bd_pack_info* pi) {
  *pi = bd_pack_info{};
  return is_zqz(d) && bd_ioctl(d, BLOCK_GET_PACK_INFO, pi, sizeof *pi) >= 0;
}

// A new ZQZ output is written with blocks of the write size, so that every block but the last is
// full. Its pack type follows a ZQZ input (the same codec), else stays as the image has it.
int fit_new_output(dd_ctx* ctx) {
  bd_pack_info oi;
  if (!pack_info(ctx->out_dev, &oi) || oi.new_image != 1) return 0;
  bd_pack_info set = oi;
  bd_pack_info ii;
  if (pack_info(ctx->in_dev, &ii)) set.pack_type = ii.pack_type;
  set.sector_size = ctx->in_sector_size > 0 ? ctx->in_sector_size : oi.sector_size;
  set.block_len = ctx->obs;
  if (set.block_len == oi.block_len && set.pack_type == oi.pack_type && set.sector_size == oi.sector_size)
    return 0;
  if (bd_ioctl(ctx->out_dev, BLOCK_SET_PACK_INFO, &set, sizeof set) < 0) {
    dd_eprintf("set pack info [%s] error: %s\n", ctx->out_name, dd_dev_errtext(ctx->out_dev));
    return -1;
  }
  return 0;
}

// An image that already holds blocks takes only blocks of its own length: a shorter one would be
// its last and seal it against every later append, a longer one the driver refuses. The copy then
// moves blocks of that length; where the words fix the block size otherwise (count=, re-blocking)
// the job is refused before anything is written.
int fit_existing_output(dd_ctx* ctx) {
  bd_pack_info oi;
  if (!pack_info(ctx->out_dev, &oi) || oi.new_image == 1 || oi.block_len <= 0 || oi.block_len == ctx->obs) return 0;
  const int32_t bl = oi.block_len;
  if ((ctx->flags & (DD_F_COUNT | DD_F_OBUF)) || ctx->ibs != ctx->obs) {
    dd_eprintf("out [%s] holds blocks of %d bytes: bs=%d does not fit it (use bs=%d)\n", ctx->out_name, bl,
               ctx->obs, bl);
    return -1;
  }
  if (bl > ctx->ibs) {
    uint8_t* buf = dd_buf_alloc(static_cast<size_t>(bl));
    if (!buf) {
      dd_eprintf("malloc [%u] fail\n", static_cast<unsigned>(bl));
      return -1;
    }
    dd_buf_free(ctx->ibuf);
    ctx->ibuf = ctx->obuf = buf;
  }
  dd_printf("out [%s] holds blocks of %d bytes: the copy moves blocks of %d bytes (bs=%d asked)\n", ctx->out_name,
            bl, bl, ctx->obs);
  ctx->ibs = ctx->obs = bl;
  return 0;
}

// The block size a ZQZ output needs: set on a new image, taken from one holding blocks.
int fit_output(dd_ctx* ctx) {
  if (fit_new_output(ctx) < 0) return -1;
  return fit_existing_output(ctx);
}

// Why stored blocks cannot pass unchanged for this job; null when they can.
const char* no_direct_reason(dd_ctx* ctx, int32_t block_len) {
  const bd_dev* in = ctx->in_dev;
  const bd_dev* out = ctx->out_dev;
  if (!in->drv->bdrv_readz || !out->drv->bdrv_writez) return "no compressed-block slot";
  if (in->cipher || out->cipher || ctx->cipher) return "encryption";
  if (ctx->flags & DD_F_SWAB) return "conv=swab";
  if (ctx->flags & DD_F_SYNC) return "conv=sync";
  if (block_len <= 0) return "no block length";
  if (ctx->i_offset % block_len != 0) return "input offset not on a block boundary";
  if ((ctx->flags & DD_F_COUNT) && block_len != ctx->ibs_orig) return "count= in blocks of another size";
  // Between two devices that are not images the blocks keep the words' sizes: no re-blocking.
  if (!is_zqz(in) && !is_zqz(out) && ctx->ibs != ctx->obs) return "ibs and obs differ";
  bd_pack_info ii, oi;
  if (pack_info(ctx->in_dev, &ii) && pack_info(ctx->out_dev, &oi) && oi.new_image != 1 &&
      ii.block_len != oi.block_len)
    return "block lengths differ";
  return nullptr;
}

// The largest block whose stored form a device behind a connection moves in one piece; 0 when
// the device sets no such bound.
uint32_t stored_max(bd_dev* d) {
  if (!(bd_dev_caps(d) & BD_CAP_REMOTE)) return 0;
  uint32_t m = 0;
  return bd_ioctl(d, BLOCK_STORED_MAX, &m, sizeof m) >= 0 ? m : 0;
}

// True when blocks of block_len fit both sides' bound (*lim: the smaller bound, 0 for none).
bool fits_one_piece(dd_ctx* ctx, int32_t block_len, uint32_t* lim) {
  const uint32_t a = stored_max(ctx->in_dev), b = stored_max(ctx->out_dev);
  *lim = a && b ? (a < b ? a : b) : (a ? a : b);
  return *lim == 0 || static_cast<uint32_t>(block_len) <= *lim;
}

}  // namespace

int dd_pack_mode(dd_ctx* ctx, int first) {
  bd_dev* in = ctx->in_dev;
  bd_dev* out = ctx->out_dev;
  if (!in || !out) {
    ctx->pack.active = 0;
    return 0;
  }
  if (ctx->disable_pack_transport) {
    in->readz = 0;
    out->writez = 0;
    ctx->pack.active = 0;
    return fit_output(ctx);
  }
  const int32_t was_active = ctx->pack.active;
  ctx->pack.sector_size = ctx->in_sector_size;
  ctx->pack.block_len = ctx->ibs_orig;
  bd_pack_mode res{};
  res.sector_size = static_cast<uint32_t>(ctx->pack.sector_size);
  res.block_len = static_cast<uint32_t>(ctx->pack.block_len);
  if (bd_set_best_pack_mode(in, out, &res) < 0) {
    dd_eprintf("bd_set_best_pack_mode failed\n");
    return -1;
  }
  int32_t direct = res.direct;
  int32_t block_len = static_cast<int32_t>(res.block_len);
  // Stored blocks of a ZQZ input stand for its own block length, whatever bs= says.
  bd_pack_info ii;
  if (direct && pack_info(in, &ii) && ii.block_len > 0) block_len = ii.block_len;
  if (direct) {
    const char* why = no_direct_reason(ctx, block_len);
    // The copy buffers were sized on the first run: a reopen never turns direct transfer on.
    if (!why && !first && !was_active) why = "not active before the reopen";
    uint32_t lim = 0;
    if (!why && !fits_one_piece(ctx, block_len, &lim)) {
      why = "stored block larger than one frame";
      if (first)
        dd_printf("pack transport off: a stored block of %d bytes may not fit one frame (at most %u)\n",
                  block_len, lim);
    }
    const bool digest = (ctx->flags & (DD_F_MD5 | DD_F_SHA1)) != 0 || dd_rec_has_digests(ctx);
    if (!why && digest) {
      why = "status=md5/sha1";
      if (first) dd_printf("pack transport off: status=md5/sha1 digests the data itself\n");
    }
    if (why) {
      LOG_DBG(DD_TAG, "pack mode off: %s\n", why);
      in->readz = 0;
      out->writez = 0;
      direct = 0;
    }
  }
  ctx->pack.active = direct;
  if (!direct) return fit_output(ctx);
  ctx->pack.block_len = block_len;
  if (!first) return 0;

  LOG_DBG(DD_TAG, "pack mode start...\n");
  // One stored block may be larger than the plain one: room for 2 x block_len.
  const size_t size = 2 * static_cast<size_t>(static_cast<uint32_t>(block_len));
  uint8_t* buf = dd_buf_alloc(size);
  if (!buf) {
    dd_eprintf("malloc [%u] fail\n", static_cast<unsigned>(size));
    return -1;
  }
  if (ctx->obuf && ctx->obuf != ctx->ibuf) dd_buf_free(ctx->obuf);
  __atomic_and_fetch(&ctx->flags, ~DD_F_OBUF, __ATOMIC_RELAXED);
  dd_buf_free(ctx->ibuf);
  ctx->ibuf = buf;
  ctx->obuf = buf;
  ctx->pending = 0;
  ctx->ibs = block_len;
  ctx->obs = block_len;
  return 0;
}
