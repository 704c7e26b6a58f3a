// The read step: every block the engine reads passes through here. It limits the request to what
// is left of the input, sorts device errors into job results the retry logic understands, and
// replaces what a damaged medium cannot deliver by zeros or, with conv=bad_read, by the fill
// pattern laid down piece by piece so that the readable sectors around a damaged spot survive.
#include <cstring>

#include "libdd/dd_int.h"
#include "libdd/dd_modes.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"

// "Device i/o: CRC error." has no number of its own in the error table; drivers that report it
// do so by text on the device i/o number or another one.
static bool dd_is_media_err(const bd_dev* dev, verrno no) {
  if (no == VERR_DEV_IO) return true;
  const char* t = dd_dev_errtext(dev);
  return t && strcmp(t, "Device i/o: CRC error.") == 0;
}

static int32_t dd_side_kind(const dd_ctx* ctx, const bd_dev* dev) {
  return dev == ctx->out_dev && dev != ctx->in_dev ? ctx->out_url_kind : ctx->in_url_kind;
}

int dd_map_read_err(const dd_ctx* ctx, const bd_dev* dev, verrno no) {
  (void)ctx;
  if (no == VERR_DEV_NXIO || no == VERR_FILE_NOT_FOUND) return DD_ERR_FATAL;
  if (dd_is_media_err(dev, no)) return 0;
  return DD_ERR_READ;
}

bool dd_is_format_err(verrno no) {
  return no == VERR_BAD_FILE_HEAD || no == VERR_BAD_FILE_DATA || no == VERR_INVALID_MAGIC;
}

int dd_map_write_err(const dd_ctx* ctx, const bd_dev* dev, verrno no) {
  int32_t kind = dev == ctx->in_dev && dev != ctx->out_dev ? ctx->in_url_kind : ctx->out_url_kind;
  if (kind == URL_KIND_FILE) return DD_ERR_FATAL;
  switch (no) {
    case VERR_NOT_IMPLEMENTED:
    case VERR_WRITE_PROTECT:   // these do not change on a retry: waiting a minute helps nobody
    case VERR_INVALID_PARAM:
    case VERR_DISK_FULL:
    case VERR_NO_MEMORY:
    case VERR_FILE_NOT_FOUND:
    case VERR_DEV_NXIO:
      return DD_ERR_FATAL;
    default:
      return DD_ERR_WRITE;
  }
}

// Result of a failed piece of the damaged-sector walk.
static int dd_walk_fail(const dd_ctx* ctx, const bd_dev* dev) {
  return dd_side_kind(ctx, dev) == URL_KIND_FILE ? DD_ERR_FATAL : DD_ERR_READ;
}

// conv=bad_read: re-reads the block in pieces of bad_skip_bytes; a piece that keeps failing with
// a media error (after bad_retry_count more tries) gets the 32-byte pattern. Returns 0 or a
// job result.
static int dd_bad_walk(bd_dev* dev, dd_ctx* ctx, uint8_t* buf, int32_t len, int64_t offset) {
  int32_t step = ctx->bad_skip_bytes > 0 ? ctx->bad_skip_bytes : len;
  int32_t tries = ctx->bad_retry_count > 0 ? ctx->bad_retry_count : 1;
  int64_t off = offset;
  int32_t pos = 0, left = len;
  while (left != 0) {
    int32_t piece = left < step ? left : step;
    int r = bd_pread(dev, buf + pos, (uint32_t)piece, off);
    for (int t = 0; r < 0 && t < tries && dd_is_media_err(dev, dd_dev_errno(dev)); t++) {
      if (dd_pipe_cancelled(ctx)) break;
      r = bd_pread(dev, buf + pos, (uint32_t)piece, off);
    }
    if (r < 0) {
      if (!dd_is_media_err(dev, dd_dev_errno(dev))) return dd_walk_fail(ctx, dev);
      // Whole 32-byte units of the pattern, zeros after the last one: no byte of the piece
      // may keep what the buffer held before (the previous block's data).
      int32_t u = 0;
      for (; u + DD_FILL_STR_LEN <= piece; u += DD_FILL_STR_LEN)
        memcpy(buf + pos + u, ctx->bad_fill_str, DD_FILL_STR_LEN);
      memset(buf + pos + u, 0, (size_t)(piece - u));
      if (dev == ctx->in_dev) dd_pipe_count_bad(ctx, off, piece);
    }
    off += piece;
    // A stop ends the job as a stop (exit status 8), like a stop between blocks.
    if (dd_pipe_cancelled(ctx)) return DD_ERR_STOP;
    pos += piece;
    left -= piece;
    dd_pipe_walk_progress(ctx, off);
  }
  return 0;
}

int dd_preadz_imp(bd_dev* dev, dd_ctx* ctx, void* buf, int32_t len, int64_t off, uint32_t* zero) {
  const char* fn = zero ? "bd_preadz" : "bd_pread";
  int r;
  if (zero) {
    *zero = 0;
    r = bd_preadz(dev, buf, (uint32_t)len, zero, off);
  } else {
    r = bd_pread(dev, buf, (uint32_t)len, off);
  }
  if (r == 0) {
    verrno e = dd_dev_errno(dev);
    if (e != 0) LOG_WARN(DD_TAG, "%s rlen=%u ret=0 ioerr=%d error\n", fn, (unsigned)len, (int)e);
    return 0;
  }
  if (r > len) {
    LOG_ERR(DD_TAG, "%s req_len=%d ret=%d ret>reqlen\n", fn, len, r);
    return DD_ERR_FATAL;
  }
  if (r > 0) return r;

  if (dd_stopped(ctx)) return DD_ERR_STOP;
  verrno no = dd_dev_errno(dev);
  const char* side = dev == ctx->out_dev && dev != ctx->in_dev ? ctx->out_url : ctx->in_url;
  char mb[URL_MAX];
  dd_eprintf("read [%s] offset=%lli bs=%d errno=%d error: %s\n", dd_disp(side, mb, sizeof mb),
             (long long)off, len, (int)no, dd_dev_errtext(dev));
  // A stream that failed (a time-out the user gave, a lost peer) is a read error of the job.
  if (bd_dev_caps(dev) & BD_CAP_STREAM) return DD_ERR_READ;
  if (ctx->flags & DD_F_NOERROR) {
    if (no == VERR_FILE_NOT_FOUND || no == VERR_DEV_NXIO || no == VERR_NOT_IMPLEMENTED ||
        dd_side_kind(ctx, dev) == URL_KIND_FILE)
      return DD_ERR_FATAL;
    return DD_ERR_READ;
  }
  int m = dd_map_read_err(ctx, dev, no);
  if (m != 0) return m;
  // A media error: the block counts as read.
  if (!(ctx->flags & DD_F_BAD_READ)) {
    memset(buf, 0, (size_t)len);
    // Filled bytes are unread bytes, with or without the walk.
    if (dev == ctx->in_dev) dd_pipe_count_bad(ctx, off, len);
  } else {
    int w = dd_bad_walk(dev, ctx, (uint8_t*)buf, len, off);
    if (w < 0) return w;
  }
  if (zero && ctx->pack.active) *zero = 0;
  return len;
}

// Block read of the worker: one block at i_offset into ibuf. Bytes, 0 at the end, or negative.
int dd_block_read(dd_ctx* ctx, uint32_t* zero) {
  return dd_block_read_at(ctx, ctx->ibuf, ctx->i_offset, zero);
}

int dd_block_read_at(dd_ctx* ctx, uint8_t* buf, int64_t i_off, uint32_t* zero) {
  int32_t n = ctx->ibs;
  if (ctx->count != -1 && ctx->in_size > 0) {
    int64_t left = ctx->in_size - i_off;
    if (left <= 0) return 0;
    if (left < n) n = (int32_t)left;
  }
  if (ctx->has_in_end) {
    int64_t left = ctx->in_end - i_off;
    if (left <= 0) {
      // The output is full: one more byte of the input tells whether the copy is whole.
      uint8_t probe;
      if (bd_pread(ctx->in_dev, &probe, 1, i_off) > 0) ctx->in_past_end = 1;
      return 0;
    }
    if (left < n) n = (int32_t)left;
  }
  if (const dd_mode_desc* md = dd_md(ctx); md->read) return md->read(ctx, n);
  int r = dd_preadz_imp(ctx->in_dev, ctx, buf, n, i_off, zero);
  // A compressed image takes whole blocks only (a short block finishes it), and the ciphers
  // whole 512-byte units at their offsets: from a stream, which answers in pieces of its own
  // size, the block is filled up before it is written.
  const bool whole = (bd_dev_caps(ctx->out_dev) & BD_CAP_PACKED) || ctx->cipher ||
                     (ctx->out_dev && ctx->out_dev->cipher);
  if (r > 0 && r < n && (!zero || *zero == 0) && ctx->in_size_type == BLOCK_SIZE_UNLIMITED && whole) {
    while (r < n) {
      int k = dd_preadz_imp(ctx->in_dev, ctx, buf + r, n - r, i_off + r, nullptr);
      if (k < 0) return k;
      if (k == 0) break;
      r += k;
    }
  }
  if (r > 0 && ctx->cipher) {
    int c = dd_crypt_run(ctx, i_off, buf, r);
    if (c < 0) return DD_ERR_FATAL;
  }
  return r;
}
