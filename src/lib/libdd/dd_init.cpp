// Device set-up of the worker: opens the input and the output through the block layer, reads
// their information and, on the first run, turns skip, seek, offset, count and conv=resume into
// byte offsets and limits. A later run (after a failure) only reopens and keeps what was reached.
#include <cinttypes>
#include <cstring>

#include "libdd/dd_int.h"
#include "libdd/dd_modes.h"
#include "libdd/dd_record.h"
#include "libdd/dd_report.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"

// a / b rounded up, for a >= 0 and b > 0, without the overflow of a + b - 1 near INT64_MAX.
static int64_t dd_ceil_div(int64_t a, int64_t b) { return b > 0 && a > 0 ? a / b + (a % b != 0) : 0; }

// Open flags of the input (0x81 is what the engine has always passed for a source).
static uint32_t dd_in_flags(const dd_run_opts* ctx) {
  uint32_t f = 0x81;
  if (ctx->flags & DD_F_IDIRECT) f |= BD_OPEN_DIRECT;
  if (ctx->flags & DD_F_IPROBE) f |= BD_OPEN_PROBE;
  if (ctx->flags & DD_F_IVSS) f |= BD_OPEN_VSS;
  return f;
}

static int dd_open_in(dd_ctx* ctx) {
  errp e;
  errp_clear(&e);
  ctx->in_dev = bd_open2s(ctx->in_url, dd_in_flags(ctx), &ctx->in_abort, &e);
  if (!ctx->in_dev) {
    dd_eprintf("open [%s] error: %s\n", ctx->in_name, errp_text(&e));
    LOG_VERB(DD_TAG, "ioerr=%d\n", (int)e.no);
    return (e.no == VERR_FILE_NOT_FOUND || e.no == VERR_PATH_NOT_FOUND) ? DD_ERR_FATAL : DD_ERR_OPEN;
  }
  const dd_mode_desc* md = dd_md(ctx);
  if (md->open_in && md->open_in(ctx) < 0) return DD_ERR_FATAL;
  return 0;
}

static int dd_dev_info(dd_ctx* ctx, bd_dev* dev, const char* name, bd_dev_info* info) {
  memset(info, 0, sizeof *info);
  if (bd_ioctl(dev, GET_DEV_INFO, info, sizeof *info) < 0) {
    dd_eprintf("bd_info [%s] error: %s\n", name, dd_dev_errtext(dev));
    return DD_ERR_FATAL;
  }
  (void)ctx;
  return 0;
}

// First run, input side: device information, bad-sector piece size.
static int dd_init_in2(dd_ctx* ctx) {
  bd_dev_info* in = &ctx->in_info;
  if (dd_dev_info(ctx, ctx->in_dev, ctx->in_name, in) < 0) return DD_ERR_FATAL;
  ctx->in_size_type = (int32_t)in->size_type;
  ctx->in_size = in->size;
  ctx->in_sector_size = (int32_t)in->sector_size;
  char hs[DD_SIZE_STR_MAX];
  LOG_DBG(DD_TAG, "itype: %d [%s] sector_size=%d info=[%s]\n", (int)in->size_type,
          in->size_type_name ? in->size_type_name : "", (int)in->sector_size, in->desc);
  LOG_DBG(DD_TAG, "%s [%s] vol_offset=%lld %lld [%s]\n", ctx->in_name, in->desc,
          (long long)in->vol_start, (long long)in->size,
          dd_size_str((uint64_t)in->size, hs, sizeof hs));
  if (ctx->flags & DD_F_BAD_READ) {
    int64_t b = (int64_t)ctx->in_sector_size * ctx->bad_skip_sectors;
    ctx->bad_skip_bytes = (int32_t)(b < ctx->ibs ? b : ctx->ibs);
    if (ctx->in_sector_size > 0 && ctx->ibs % ctx->in_sector_size != 0) {
      dd_eprintf("ibs=%d ibs must be sector_size (%d) aligned\n", ctx->ibs, ctx->in_sector_size);
      return DD_ERR_FATAL;
    }
  }
  return 0;
}

// True when the output is a plain file or disk (no image format over it): it is cut by the
// set-up, not emptied by its driver at open.
static bool dd_out_is_plain(const dd_run_opts* ctx) {
  const bd_drv* d = bd_probe(ctx->out_url, (ctx->flags & DD_F_OPROBE) ? (uint32_t)BD_OPEN_PROBE : 0u);
  return !d || !(d->caps & BD_CAP_IMAGE);
}

// Output open flags of a first run. *notrunc says whether the output may be shortened.
static uint32_t dd_out_flags(const dd_run_opts* ctx, bool* notrunc) {
  bool nt = (ctx->flags & DD_F_NOTRUNC) != 0;
  const dd_mode_desc* md = dd_md(ctx);
  uint32_t f = md->out_open;
  if (f != 0) {
    // The mode's own open (compared, filled or synced in place): never cut.
    nt = true;
  } else {
    if (ctx->flags & DD_F_RESUME) nt = true;
    // notrunc: read and write, create, append (the file layer never lets the append flag move
    // a positioned write). Otherwise a plain file is opened as it is and cut at the seek point
    // as the last step of the set-up, once nothing can refuse the job any more; an image
    // format is made afresh by its driver at open when writing starts at 0.
    if (nt)
      f = BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_APPEND;
    else
      f = BD_OPEN_RDWR | BD_OPEN_CREATE |
          (ctx->seek == 0 && !dd_out_is_plain(ctx) ? (uint32_t)BD_OPEN_TRUNC : 0u);
  }
  // Direct I/O is for outputs that are written.
  if ((ctx->flags & DD_F_ODIRECT) && md->out_open != BD_OPEN_READ) f |= BD_OPEN_DIRECT;
  if (ctx->flags & DD_F_OPROBE) f |= BD_OPEN_PROBE;
  *notrunc = nt;
  return f;
}

static int dd_open_out_first(dd_ctx* ctx, bool* notrunc) {
  const dd_mode_desc* md = dd_md(ctx);
  uint32_t f = dd_out_flags(ctx, notrunc);
  // A new output takes the size and sector size of its input (images record them).
  if (md->copies) {
    url_set_query_int64("fsize", ctx->out_url, ctx->in_size, URL_SET_NOT_EXIST);
    url_set_query_int("sector_size", ctx->out_url, ctx->in_sector_size > 0 ? ctx->in_sector_size : 512,
                      URL_SET_NOT_EXIST);
    url_set_query("acquiry_soft_ver", ctx->out_url, DD_SOFT_VER, 1, URL_SET_NOT_EXIST);
  }
  errp e;
  errp_clear(&e);
  ctx->out_dev = bd_open2s(ctx->out_url, f, &ctx->out_abort, &e);
  if (!ctx->out_dev && md->copies) {
    if (ctx->flags & DD_F_RESUME) f |= BD_OPEN_TRUNC;
    errp_clear(&e);
    ctx->out_dev = bd_open2s(ctx->out_url, f, &ctx->out_abort, &e);
  }
  if (!ctx->out_dev) {
    dd_eprintf("open [%s] error: %s\n", ctx->out_name, errp_text(&e));
    return DD_ERR_FATAL;
  }
  ctx->out_open_flags = (int32_t)f;
  bd_dev_info* out = &ctx->out_info;
  if (dd_dev_info(ctx, ctx->out_dev, ctx->out_name, out) < 0) return DD_ERR_FATAL;
  ctx->out_size_type = (int32_t)out->size_type;
  ctx->out_size = out->size;
  ctx->out_sector_size = (int32_t)out->sector_size;
  if (md->open_out && md->open_out(ctx) < 0) return DD_ERR_FATAL;
  return 0;
}

// Output size now (every run).
static int dd_out_size(dd_ctx* ctx) {
  if (!ctx->out_dev) return 0;
  int64_t s = bd_size(ctx->out_dev);
  if (s < 0) {
    dd_eprintf("size [%s] error: %s\n", ctx->out_name, dd_dev_errtext(ctx->out_dev));
    return DD_ERR_FATAL;
  }
  ctx->out_size = s;
  return 0;
}

// A reopened output that keeps less than was written (an image that stores whole grains only):
// the offsets and counts move back to where it really ends, and the dropped part is read and
// written again. -1 (with its line) when the input or the digests cannot go back.
static int dd_reopen_back(dd_ctx* ctx) {
  if (ctx->out_size_type != BLOCK_SIZE_EXTENSIBLE || ctx->out_size >= ctx->o_offset) return 0;
  const int64_t back = ctx->o_offset - ctx->out_size;
  // Input read but not yet written (re-blocking, swab) is dropped too and read again.
  const int64_t unwritten = ctx->pending + ctx->feed_left + (ctx->swab_saved >= 0 ? 1 : 0);
  const int64_t in_back = back + unwritten;
  if (ctx->in_size_type == BLOCK_SIZE_UNLIMITED || ctx->i_offset < in_back) {
    dd_eprintf("out [%s] ends at %lli, %lli bytes before what was written: the input cannot go back\n",
               ctx->out_name, (long long)ctx->out_size, (long long)back);
    return -1;
  }
  if (ctx->md5 || ctx->sha1) {
    dd_eprintf("out [%s] ends at %lli, %lli bytes before what was written: the digests of the data "
               "written cannot go back\n", ctx->out_name, (long long)ctx->out_size, (long long)back);
    return -1;
  }
  LOG_INFO(DD_TAG, "out [%s] ends at %lli: going back %lli bytes\n", ctx->out_name,
           (long long)ctx->out_size, (long long)back);
  ctx->o_offset -= back;
  ctx->i_offset -= in_back;
  dd_count_add(&ctx->done_bytes, -back);
  ctx->pending = 0;
  ctx->feed_left = 0;
  ctx->swab_saved = -1;
  // The blocks to read again: the loop's block count allows for them.
  const int64_t blocks = (in_back + ctx->ibs - 1) / ctx->ibs;
  int64_t take = blocks;
  int64_t t = take < ctx->records_in_part ? take : ctx->records_in_part;
  ctx->records_in_part -= t;
  take -= t;
  ctx->records_in_full -= take < ctx->records_in_full ? take : ctx->records_in_full;
  const int64_t oblocks = (back + ctx->obs - 1) / ctx->obs;
  take = oblocks;
  t = take < ctx->records_out_part ? take : ctx->records_out_part;
  ctx->records_out_part -= t;
  take -= t;
  ctx->records_out_full -= take < ctx->records_out_full ? take : ctx->records_out_full;
  return 0;
}

static int dd_reopen_in_out(dd_ctx* ctx) {
  const dd_mode_desc* md = dd_md(ctx);
  if (ctx->need_in) {
    int r = dd_open_in(ctx);
    if (r < 0) return r;
    LOG_DBG(DD_TAG, "i_offset=%lli\n", (long long)ctx->i_offset);
  }
  if (ctx->need_out) {
    errp e;
    errp_clear(&e);
    uint32_t f = (uint32_t)ctx->out_open_flags & ~(uint32_t)BD_OPEN_TRUNC;
    ctx->out_dev = bd_open2s(ctx->out_url, f, &ctx->out_abort, &e);
    if (!ctx->out_dev) {
      dd_eprintf("open [%s] error: %s\n", ctx->out_name, errp_text(&e));
      return DD_ERR_OPEN;
    }
    if (md->open_out && md->open_out(ctx) < 0) return DD_ERR_FATAL;
    LOG_DBG(DD_TAG, "o_offset=%lli\n", (long long)ctx->o_offset);
  }
  if (md->copies && dd_pack_mode(ctx, 0) < 0) return DD_ERR_FATAL;
  if (dd_out_size(ctx) < 0) return DD_ERR_FATAL;
  if (md->open_both && md->open_both(ctx) < 0) return DD_ERR_FATAL;
  if (md->copies && ctx->need_out && dd_reopen_back(ctx) < 0) return DD_ERR_FATAL;
  return 0;
}

// Byte limits of the job from the sizes (first run).
static void dd_limits(dd_ctx* ctx) {
  const dd_mode_desc* md = dd_md(ctx);
  int64_t ibs = ctx->ibs;
  int64_t need = -1, count = -1, disk_cut = 0;
  if (ctx->in_size > 0) {
    need = ctx->in_size - ctx->i_offset;
    // A disk of fixed size as output: the copy ends at whichever end comes first.
    if (ctx->out_dev && ctx->out_size_type == BLOCK_SIZE_FIXED && ctx->out_size > 0) {
      int64_t o = ctx->out_size - ctx->o_offset;
      if (o < need) {
        disk_cut = need - (o < 0 ? 0 : o);
        need = o < 0 ? 0 : o;
        // The read step stops at the input's end: let that end be where the disk is full, so
        // a last block that would straddle the disk's end is read short, not written past it.
        ctx->in_size = ctx->i_offset + need;
      }
    }
    if (need < 0) need = 0;
    count = dd_ceil_div(need, ibs);
  } else if (md->compares && ctx->in_dev && ctx->in_size_type != BLOCK_SIZE_UNLIMITED) {
    // An empty source (or, for diff, no common length): nothing to compare. Hashing an empty
    // stretch would only fail with end of file; sync still cuts the output to the source's end.
    need = 0;
    count = 0;
  } else if (ctx->out_dev &&
             (ctx->out_size_type == BLOCK_SIZE_FIXED || md->sized_by_out)) {
    need = ctx->out_size - ctx->o_offset;
    if (need < 0) need = 0;
    count = dd_ceil_div(need, ibs);
    if (md->copies && ctx->in_dev) {
      // A stream of unknown size onto a disk: the copy ends where the disk is full, counted in
      // bytes (a stream answers in pieces of its own size, so a count of blocks would stop
      // short), or earlier at the stream's end, which is then a whole copy.
      ctx->has_in_end = 1;
      ctx->in_end = ctx->i_offset + need;
      need = -1;
      count = -1;
    }
  }
  if (ctx->count != -1 && (count == -1 || ctx->count < count)) count = ctx->count;
  if (ctx->count != -1 && need != -1) {
    int64_t lim;
    if (__builtin_mul_overflow(ctx->count, ibs, &lim)) lim = INT64_MAX;
    // count= may end the copy before the disk's end, or leave less of the input out.
    int64_t wanted = need + disk_cut;
    if (lim < wanted) disk_cut = lim > need ? lim - need : 0;
    if (lim < need) need = lim;
  }
  ctx->cut_bytes = disk_cut;
  ctx->count = count;
  ctx->need_bytes = need;
}

// Byte offset of skip or seek (a product that does not fit 63 bits is refused, not wrapped).
// The message shows the value as given.
static int dd_byte_off(const char* word, int64_t v, int64_t unit, int64_t* out) {
  if (v < 0 || __builtin_mul_overflow(v, unit, out)) {
    dd_eprintf("%s=%lli error: offset is too large\n", word, (long long)v);
    return DD_ERR_FATAL;
  }
  return 0;
}

int dd_setup(dd_ctx* ctx) {
  if (ctx->opened) return dd_reopen_in_out(ctx);
  const dd_mode_desc* md = dd_md(ctx);

  int r;
  int64_t seek_unit = (ctx->flags & DD_F_SEEK_BYTES) ? 1 : ctx->obs;
  int64_t skip_unit = (ctx->flags & DD_F_SKIP_BYTES) ? 1 : ctx->ibs;
  int64_t i_off = 0, o_off = 0;
  // Offsets that cannot be reached are refused before anything is opened.
  if (!(ctx->flags & DD_F_RESUME)) {
    if (ctx->skip != -1 && dd_byte_off("skip", ctx->skip, skip_unit, &i_off) < 0) return DD_ERR_FATAL;
    if (ctx->seek != -1 && dd_byte_off("seek", ctx->seek, seek_unit, &o_off) < 0) return DD_ERR_FATAL;
  }
  // 1. and 2. Input.
  if (ctx->need_in) {
    if ((r = dd_open_in(ctx)) < 0) return r;
    if ((r = dd_init_in2(ctx)) < 0) return r;
    if (ctx->map && (r = dd_map_check_in(ctx)) < 0) return r;
  }
  // The ciphers' 512-byte rules, before the output is touched.
  {
    bool known = !(ctx->flags & DD_F_RESUME);
    if (dd_crypt_check(ctx, known && ctx->skip != -1 ? i_off : -1, known && ctx->seek != -1 ? o_off : -1, 0) < 0)
      return DD_ERR_FATAL;
  }
  // 3. Output.
  bool notrunc = true;
  if (ctx->need_out) {
    if ((r = dd_open_out_first(ctx, &notrunc)) < 0) return r;
  }
  if ((bd_dev_caps(ctx->in_dev) | bd_dev_caps(ctx->out_dev)) & BD_CAP_STREAM) ctx->stream_side = 1;
  // 4. and 5. Resume and seek/skip at the end of the output.
  if (ctx->flags & DD_F_RESUME) {
    ctx->skip = -1;
    __atomic_or_fetch(&ctx->flags, DD_F_SKIP_BYTES | DD_F_SEEK_BYTES, __ATOMIC_RELAXED);
    ctx->seek = ctx->out_size;
    // With a map: at the end of its finished area (the retry pass takes what lies below).
    int64_t cont = -1;
    if (ctx->map && (r = dd_map_resume(ctx, &cont)) < 0) return r;
    if (cont >= 0) ctx->skip = ctx->seek = cont;
  } else if (ctx->seek == -1) {
    ctx->seek = ctx->out_size;
  }
  if (ctx->skip == -1) {
    ctx->skip = ctx->out_size;
    if (ctx->in_size > 0 && ctx->skip == ctx->in_size) {
      dd_eprintf("file [%s] skip=%lld size=%lldd error: no data to copy\n", ctx->out_name,
                 (long long)ctx->skip, (long long)ctx->skip);
      return DD_ERR_NODATA;
    }
    if (ctx->skip > ctx->in_size && ctx->in_size_type != BLOCK_SIZE_UNLIMITED) {
      dd_eprintf("file [%s] skip=%lli size=%lli error: offset is larger than file size\n",
                 ctx->out_name, (long long)ctx->skip, (long long)ctx->in_size);
      return DD_ERR_NODATA;
    }
  }
  // 6. and 7. Byte offsets (resume has just made both of them bytes).
  seek_unit = (ctx->flags & DD_F_SEEK_BYTES) ? 1 : ctx->obs;
  skip_unit = (ctx->flags & DD_F_SKIP_BYTES) ? 1 : ctx->ibs;
  if (dd_byte_off("skip", ctx->skip, skip_unit, &i_off) < 0) return DD_ERR_FATAL;
  if (dd_byte_off("seek", ctx->seek, seek_unit, &o_off) < 0) return DD_ERR_FATAL;
  // A start past the end of an input of known size leaves nothing to read: no mode has anything
  // to do there (a digest or a count would stand for data that does not exist).
  if (ctx->in_dev && ctx->in_size_type != BLOCK_SIZE_UNLIMITED && i_off > ctx->in_size) {
    dd_eprintf("in [%s] skip=%lli offset=%lli size=%lli error: the start is past the end of the input\n",
               ctx->in_name, (long long)ctx->skip, (long long)i_off, (long long)ctx->in_size);
    return DD_ERR_NODATA;
  }
  ctx->i_offset = i_off;
  LOG_VERB(DD_TAG, "ctx->skip: %lli offset=%lli blocksz=%d\n", (long long)ctx->skip,
           (long long)ctx->i_offset, ctx->ibs);
  ctx->o_offset = o_off;
  LOG_VERB(DD_TAG, "ctx->seek: %lli offset=%lli blocksz=%d\n", (long long)ctx->seek,
           (long long)ctx->o_offset, ctx->obs);
  if (dd_crypt_check(ctx, ctx->i_offset, ctx->o_offset, 1) < 0) return DD_ERR_FATAL;
  // 8. Pack transport.
  if (md->copies && ctx->in_dev && ctx->out_dev && dd_pack_mode(ctx, 1) < 0)
    return DD_ERR_FATAL;
  // 9. Current output size; hashing of both sides for the compare modes.
  if ((r = dd_out_size(ctx)) < 0) return r;
  if (md->open_both && md->open_both(ctx) < 0) return DD_ERR_FATAL;
  // Every check that can refuse the job has passed: only now is a plain output file cut at the
  // seek point (the bytes before it stay, as dd keeps them).
  if (ctx->out_dev && !notrunc && ctx->out_size_type == BLOCK_SIZE_EXTENSIBLE &&
      !(bd_dev_caps(ctx->out_dev) & BD_CAP_STREAM) && (ctx->seek != 0 || dd_out_is_plain(ctx))) {
    int64_t len = o_off + ctx->out_dev->vol_start;  // the driver takes an absolute length
    if (bd_ioctl(ctx->out_dev, BLOCK_TRUNCATE, &len, sizeof len) < 0) {
      dd_eprintf("truncate [%s] error: %s\n", ctx->out_name, dd_dev_errtext(ctx->out_dev));
      return DD_ERR_FATAL;
    }
    if ((r = dd_out_size(ctx)) < 0) return r;
  }
  // 10. Device lines.
  char hs[DD_SIZE_STR_MAX];
  if (md->need_in && ctx->in_dev)
    dd_printf("in type=[%s] size: %lli (%s) offset: %lli sector_size: %d [%s]\n",
              ctx->in_info.kind_name, (long long)ctx->in_size,
              dd_size_str((uint64_t)ctx->in_size, hs, sizeof hs), (long long)ctx->i_offset,
              ctx->in_sector_size, ctx->in_info.desc);
  if (md->need_out && ctx->out_dev)
    dd_printf("out type=[%s] size: %lli (%s) offset: %lli sector_size: %d [%s]\n",
              ctx->out_info.kind_name, (long long)ctx->out_size,
              dd_size_str((uint64_t)ctx->out_size, hs, sizeof hs), (long long)ctx->o_offset,
              ctx->out_sector_size, ctx->out_info.desc);
  if (md->sizes_differ && ctx->in_size != ctx->out_size) md->sizes_differ(ctx);
  // 11. Limits.
  dd_limits(ctx);
  // 12. Resume counts.
  if ((ctx->flags & DD_F_RESUME) && ctx->in_size > 0) {
    ctx->off_count = dd_ceil_div(ctx->out_size, ctx->ibs);
    ctx->all_count = ctx->count + ctx->off_count;
    LOG_VERB(DD_TAG, "all_count=%lli off_count=%lli\n", (long long)ctx->all_count,
             (long long)ctx->off_count);
  }
  // The map's first save and the retry pass, which rewrites parts of the output's existing bytes:
  // before anything reads those back.
  if (ctx->map) {
    if ((r = dd_map_run_start(ctx)) < 0 || (r = dd_map_retry(ctx)) < 0) return r;
  }
  // Where the job starts; a resumed copy's digests take in what the output holds.
  if ((r = dd_rec_setup(ctx)) < 0) return r;
  // 13.
  if (ctx->retry_open == 0) ctx->retry_open = 1;
  __atomic_store_n(&ctx->opened, 1, __ATOMIC_RELEASE);  // watched by tests from another thread
  return 0;
}
