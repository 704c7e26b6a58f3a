// The worker thread "dd_work": device set-up, the block loop (read, convert, write, count,
// progress, cool-down), closing both devices after every run, the retry decision with its waits,
// and the final report. The loop allocates nothing and copies a block only when re-blocking.
#include <cinttypes>
#include <cstring>

#include "libdd/dd_int.h"
#include "libdd/dd_modes.h"
#include "libdd/dd_record.h"
#include "libdd/dd_report.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"

// Flushes the output with conv=fsync. 0 or a write-step result.
static int dd_fsync(dd_ctx* ctx) {
  if (!(ctx->flags & DD_F_FSYNC) || !ctx->out_dev) return 0;
  if (bd_ioctl(ctx->out_dev, BLOCK_FSYNC, nullptr, 0) < 0) {
    dd_eprintf("sync [%s] error: %s\n", ctx->out_name, dd_dev_errtext(ctx->out_dev));
    return dd_map_write_err(ctx, ctx->out_dev, dd_dev_errno(ctx->out_dev));
  }
  return 0;
}

static void dd_count_out(dd_ctx* ctx, int32_t len) {
  ctx->o_offset += len;
  if (len == ctx->obs)
    dd_count_add(&ctx->records_out_full, 1);
  else if (len != 0)
    dd_count_add(&ctx->records_out_part, 1);
  dd_count_add(&ctx->done_bytes, len);
}

// A failed write of len bytes at off: the error line and the job result. A file that may not
// grow any further (a file-size limit, a full disk) and a stream are write errors that no retry
// can change.
int dd_write_failed(dd_ctx* ctx, int64_t off, int32_t len) {
  verrno no = dd_dev_errno(ctx->out_dev);
  dd_eprintf("writing '%s' offset=%lli len=%d eno=%d error: %s\n", ctx->out_name, (long long)off,
             len, (int)no, dd_dev_errtext(ctx->out_dev));
  if (no == VERR_FILE_TOO_BIG || no == VERR_DISK_FULL || (bd_dev_caps(ctx->out_dev) & BD_CAP_STREAM)) {
    ctx->final_err = 1;
    return DD_ERR_WRITE;
  }
  return dd_map_write_err(ctx, ctx->out_dev, no);
}

// Copy-mode write of len bytes from buf (zero: stored length of a packed block, 0 for plain
// data); the digests take the plain bytes at data. Returns 0 or -1 / -4.
static int dd_write_buf(dd_ctx* ctx, uint8_t* buf, int32_t len, uint32_t zero, const uint8_t* data) {
  int r = bd_pwritez(ctx->out_dev, buf, (uint32_t)len, zero, ctx->o_offset);
  if (r < 0) return dd_write_failed(ctx, ctx->o_offset, len);
  if (r != len) {
    dd_eprintf("writing '%s' offset=%lli len=%d rlen=%d len!=rlen error\n", ctx->out_name,
               (long long)ctx->o_offset, len, r);
    // A short write of plain data usually means the medium is full or the file may not grow:
    // writing the rest tells which, and a failure a retry cannot change ends the job at once.
    // The block is written again whole by a retry.
    int k = -1;
    if (zero == 0 && r > 0) {
      k = bd_pwritez(ctx->out_dev, buf + r, (uint32_t)(len - r), 0, ctx->o_offset + r);
      if (k < 0) return dd_write_failed(ctx, ctx->o_offset + r, len - r);
    }
    if (k < 0 || r + k != len) return DD_ERR_WRITE;
  }
  int f = dd_fsync(ctx);
  if (f < 0) return f;
  if (ctx->md5 || ctx->sha1 || ctx->rec) dd_pipe_digest(ctx, data, len);
  dd_count_out(ctx, len);
  return 0;
}

static int dd_write_copy(dd_ctx* ctx, uint8_t* buf, int32_t len, uint32_t zero) {
  return dd_write_buf(ctx, buf, len, zero, buf);
}

int dd_write_stored(dd_ctx* ctx, const uint8_t* stored, uint32_t zlen, const uint8_t* plain, int32_t len) {
  return dd_write_buf(ctx, const_cast<uint8_t*>(stored), len, zlen, plain);
}

// Write step of the modes without a copy (clear fills; hash and bcount only count).
static int dd_write_mode(dd_ctx* ctx, int32_t len) {
  int r = dd_mode_write(ctx, len);
  if (r < 0) return r;
  int f = dd_fsync(ctx);
  if (f < 0) return f;
  dd_count_out(ctx, len);
  return 0;
}

// Re-blocking: moves the bytes at feed_p into obuf, writing every full obs block. A block whose
// write failed stays in obuf (pending == obs) with the rest of the input at feed_p, so that a
// retry after reopening goes on from exactly there. 0 or negative.
static int dd_feed_obuf(dd_ctx* ctx) {
  for (;;) {
    if (ctx->pending == ctx->obs) {
      int r = dd_write_copy(ctx, ctx->obuf, ctx->obs, 0);
      if (r < 0) return r;
      ctx->pending = 0;
    }
    if (ctx->feed_left == 0) return 0;
    int32_t room = ctx->obs - ctx->pending;
    int32_t n = ctx->feed_left < room ? ctx->feed_left : room;
    memcpy(ctx->obuf + ctx->pending, ctx->feed_p, (size_t)n);
    ctx->pending += n;
    ctx->feed_p += n;
    ctx->feed_left -= n;
  }
}

// The block of c input bytes is done with: count it.
static void dd_count_in(dd_ctx* ctx, int32_t c) {
  if (dd_md(ctx)->copies && (ctx->flags & DD_F_SYNC) && c < ctx->ibs)
    ctx->pad_bytes += ctx->ibs - c;
  if (ctx->map) dd_map_block(ctx, ctx->i_offset, c);
  ctx->i_offset += c;
  if (c == ctx->ibs)
    dd_count_add(&ctx->records_in_full, 1);
  else
    dd_count_add(&ctx->records_in_part, 1);
  ctx->retry_no = 0;
}

// conv=swab over the byte stream: pairs are swapped across block boundaries, an odd byte waits
// in swab_saved for the next block (at buf[-1], the spare byte in front of ibuf). *out / *len
// give the bytes to write.
static void dd_swab(dd_ctx* ctx, uint8_t** out, int32_t* len) {
  uint8_t* p = *out;
  int32_t n = *len;
  if (ctx->swab_saved >= 0) {
    p--;
    p[0] = (uint8_t)ctx->swab_saved;
    n++;
    ctx->swab_saved = -1;
  }
  if (n & 1) {
    ctx->swab_saved = p[n - 1];
    n--;
  }
  for (int32_t i = 0; i + 1 < n; i += 2) {
    uint8_t t = p[i];
    p[i] = p[i + 1];
    p[i + 1] = t;
  }
  *out = p;
  *len = n;
}

// Copy mode: the block of c bytes in ibuf goes out (padded with conv=sync) and is counted.
static int dd_copy_block(dd_ctx* ctx, int32_t c, uint32_t zero) {
  int32_t len = c;
  if ((ctx->flags & DD_F_SYNC) && c < ctx->ibs) {
    memset(ctx->ibuf + c, 0, (size_t)(ctx->ibs - c));
    len = ctx->ibs;
    zero = 0;
  }
  uint8_t* p = ctx->ibuf;
  if (ctx->flags & DD_F_OBUF) {
    // The block is ours once it is in the re-blocking stream (swab changes it in place).
    if (ctx->flags & DD_F_SWAB) dd_swab(ctx, &p, &len);
    ctx->feed_p = p;
    ctx->feed_left = len;
    dd_count_in(ctx, c);
    return dd_feed_obuf(ctx);
  }
  if (len != 0) {
    int r = zero == 0 ? dd_zw_write(ctx, p, len, c) : 1;  // 1: not queued, written here
    if (r == 1) r = dd_write_copy(ctx, p, len, zero);
    if (r < 0) return r;
  }
  dd_count_in(ctx, c);
  return 0;
}

// A block the kernel copied from file to file, counted as the loop counts a block it read and
// wrote. Bytes, or 0 when the loop is to read and write the block.
static int dd_range_block(dd_ctx* ctx) {
  int k = dd_pipe_copy_range(ctx);
  if (k > 0) {
    dd_count_out(ctx, k);
    dd_count_in(ctx, k);
  }
  return k;
}

static void dd_print_ctx(dd_ctx* ctx) {
  LOG_DBG(DD_TAG, "ctx->ibs:%u ctx->obs:%u\n", (unsigned)ctx->ibs, (unsigned)ctx->obs);
  LOG_DBG(DD_TAG, "ctx->count: %lli\n", (long long)ctx->count);
  if (const dd_mode_desc* md = dd_md(ctx); md->print_ctx) md->print_ctx(ctx);
}

// Duty cycle: after cool_down_work_ms of work, rest cool_down_rest_ms. 0 or negative.
static int dd_cool_down(dd_ctx* ctx) {
  if (dd_now_ms() - ctx->loop_start_ms < ctx->cool_down_work_ms) return 0;
  int countdown = (int)(ctx->cool_down_rest_ms / 1000);
  int64_t rest_start = dd_now_ms();
  for (;;) {
    bool rested = false;
    for (int i = 0; i < 30; i++) {
      // A stop during the rest ends the job as a stop (exit status 8), not as a failure.
      if (dd_stopped(ctx)) return DD_ERR_STOP;
      if (dd_now_ms() - rest_start >= ctx->cool_down_rest_ms) {
        rested = true;
        break;
      }
      if (dd_sleep_ms(ctx, 1000) < 0) return DD_ERR_STOP;
      dd_progress(ctx, ctx->count, -1, countdown);
      countdown--;
    }
    if (rested || dd_now_ms() - rest_start >= ctx->cool_down_rest_ms) {
      ctx->loop_start_ms = dd_now_ms();
      return 0;
    }
    // Every 30 s of rest: keep remote connections alive.
    if ((bd_dev_caps(ctx->in_dev) & BD_CAP_REMOTE) && bd_size(ctx->in_dev) < 0) return DD_ERR_READ;
    if ((bd_dev_caps(ctx->out_dev) & BD_CAP_REMOTE) && bd_size(ctx->out_dev) < 0)
      return DD_ERR_READ;
  }
}

// True when a copy that ended its loop has moved every byte it had to (the conv=sync padding
// not counted). Without a known size (a stream), reaching the input's end is the whole copy.
static bool dd_copy_complete(const dd_ctx* ctx) {
  if (ctx->need_bytes < 0) return true;
  return ctx->need_bytes == ctx->done_bytes + ctx->pending - ctx->pad_bytes;
}

// The next block of a copy or of clear, hash and bcount: *c bytes read at i_offset (or, without
// an input, the bytes clear fills next). 0, DD_STEP_END or a job result.
static int dd_next_block(dd_ctx* ctx, bool copy, int32_t* c, uint32_t* zero) {
  if (ctx->in_dev) {
    *c = copy ? dd_pipe_read(ctx, zero) : dd_block_read(ctx, zero);
    if (*c == 0) return DD_STEP_END;
    return *c < 0 ? *c : 0;
  }
  *c = ctx->ibs;
  if (ctx->out_size != 0) {
    int64_t left = ctx->out_size - ctx->o_offset;
    if (left <= 0) return DD_STEP_END;
    if (left < *c) *c = (int32_t)left;
  }
  return 0;
}

int dd_step_copy(dd_ctx* ctx) {
  if (ctx->in_dev && dd_range_block(ctx) > 0) return 0;
  int32_t c = 0;
  uint32_t zero = 0;
  if (int r = dd_next_block(ctx, true, &c, &zero); r != 0) return r;
  return dd_copy_block(ctx, c, zero);
}

int dd_step_calc(dd_ctx* ctx) {
  int32_t c = 0;
  uint32_t zero = 0;
  if (int r = dd_next_block(ctx, false, &c, &zero); r != 0) return r;
  int w = dd_write_mode(ctx, c);
  if (w < 0) return w;
  dd_count_in(ctx, c);
  return 0;
}

int dd_step_diff(dd_ctx* ctx) {
  int r = dd_diff_step(ctx);
  if (r == 0) ctx->retry_no = 0;  // the step counted its own records
  return r;
}

// After the copy's loop: the odd byte of swab and the re-blocked rest go out, and a whole copy
// finishes its output. The run's result.
int dd_copy_finish(dd_ctx* ctx, int ret) {
  if ((ctx->flags & DD_F_SWAB) && ctx->swab_saved >= 0) {
    // The odd last byte of the stream goes out unswapped.
    ctx->ibuf[0] = (uint8_t)ctx->swab_saved;
    ctx->swab_saved = -1;
    ctx->feed_p = ctx->ibuf;
    ctx->feed_left = 1;
    int r = dd_feed_obuf(ctx);
    if (r < 0) return r;
  }
  if (ctx->pending != 0) {
    int r = dd_write_copy(ctx, ctx->obuf, ctx->pending, 0);
    if (r < 0) return r;
    ctx->pending = 0;
  }
  if (dd_copy_complete(ctx)) {
    // The padding of a short last block is part of the copy, not missing input.
    if (ctx->need_bytes >= 0) ctx->need_bytes = ctx->done_bytes;
    // On a plain object the call cuts it at the highest end written; that must never shorten
    // an output the user asked to keep (conv=notrunc, resume) nor a disk. Images
    // (BD_CAP_IMAGE) need the call to finish their format.
    bool keep = !(bd_dev_caps(ctx->out_dev) & BD_CAP_IMAGE) &&
                ((ctx->flags & (DD_F_NOTRUNC | DD_F_RESUME)) ||
                 ctx->out_size_type == BLOCK_SIZE_FIXED ||
                 ctx->out_size_type == BLOCK_SIZE_UNLIMITED);
    if (!keep && bd_ioctl(ctx->out_dev, BLOCK_TRUNCATE_WRITTEN, nullptr, 0) < 0) {
      verrno no = dd_dev_errno(ctx->out_dev);
      // Outputs that cannot be cut (pipes, /dev/null) answer "Not supported.".
      if (no != VERR_NOT_SUPPORTED) {
        dd_eprintf("truncate [%s] error: %s\n", ctx->out_name, dd_dev_errtext(ctx->out_dev));
        return dd_map_write_err(ctx, ctx->out_dev, no);
      }
    }
  }
  return ret;
}

// The copy's verdict after the report (for a result of 0): every byte it had to move moved.
int dd_copy_result(dd_ctx* ctx, int ret) {
  if (ret == 0 && ctx->need_bytes >= 0 && ctx->need_bytes != ctx->done_bytes) ret = DD_ERR_FATAL;
  // A fixed-size output (a disk, a finished image) that cannot hold the whole input: what fits
  // was copied, but the copy is not complete.
  if (ret == 0 && ctx->cut_bytes > 0) {
    dd_eprintf("out [%s] is full: %lli bytes of the input not copied\n", ctx->out_name,
               (long long)ctx->cut_bytes);
    ret = DD_ERR_FATAL;
  }
  if (ret == 0 && ctx->in_past_end) {
    dd_eprintf("out [%s] is full: the input goes on past its end\n", ctx->out_name);
    ret = DD_ERR_FATAL;
  }
  // Unreadable input that the user did not ask to have filled: the copy is complete, but not
  // the input's data.
  if (ret == 0 && !(ctx->flags & DD_F_BAD_READ) && dd_count_get(&ctx->bad_bytes) > 0) {
    dd_eprintf("%lli bytes of the input could not be read and were filled with zeros\n",
               (long long)dd_count_get(&ctx->bad_bytes));
    ret = DD_ERR_FILLED;
  }
  return ret;
}

// One run of the block loop and the steps after it. Returns the run's result.
static int dd_loop_run(dd_ctx* ctx) {
  const dd_mode_desc* md = dd_md(ctx);
  int ret = 0;
  // A re-blocked write that failed in the last run goes out first.
  if (md->copies && (ctx->feed_left > 0 || (ctx->pending == ctx->obs && ctx->obs > 0))) {
    int r = dd_feed_obuf(ctx);
    if (r < 0) return r;
  }
  for (;;) {
    if (ctx->count != -1 && ctx->records_in_full + ctx->records_in_part >= ctx->count) break;
    if (dd_stopped(ctx)) return DD_ERR_STOP;
    int r = md->step(ctx);
    if (r == DD_STEP_END) break;
    if (r == DD_ERR_DIFF) {
      ret = DD_ERR_DIFF;
      break;
    }
    if (r < 0) return r;
    dd_progress(ctx, ctx->count, -1, -1);
    if (ctx->map) dd_map_tick(ctx);
    if (ctx->cool_down_work_ms != 0) {
      int r = dd_cool_down(ctx);
      if (r < 0) return r;
    }
  }

  // After the loop: blocks still being compressed for the output go out first.
  if (int r = dd_zw_drain(ctx); r < 0) return r;
  if (md->finish) ret = md->finish(ctx, ret);
  return ret;
}

// A run that ends early (a stop, a read failure) first writes the blocks it has queued for
// compression, as a serial copy had written them; a failure among them is the run's result.
static int dd_loop(dd_ctx* ctx) {
  int ret = dd_loop_run(ctx);
  int r = dd_zw_drain(ctx);
  return r < 0 ? r : ret;
}

// Retry decision after a failed run; waits before a retry. True to run again.
static bool dd_retry(dd_ctx* ctx, int ret) {
  if (dd_stopped(ctx)) return false;
  // A stream cannot be opened again at the offset reached (its data passed), and a failure a
  // retry cannot change ends the job with it.
  if (ctx->final_err || ctx->stream_side) {
    LOG_DBG(DD_TAG, "ret=%d is not retried\n", ret);
    return false;
  }
  if (ctx->done_bytes == 0 || ret == 0 || ret == DD_ERR_FATAL || ret == DD_ERR_DIFF) {
    LOG_DBG(DD_TAG, "dd_work_imp ret=%d break\n", ret);
    return false;
  }
  if (ctx->flags & DD_F_NOERROR) return false;
  if (ctx->retry_kind == 2) {
    int32_t taken = ctx->retry_no++;
    if (taken > ctx->retry_open) return false;
  } else if (ctx->retry_kind == 1) {
    int64_t now = dd_now_ms();
    if (ctx->retry_no == 0) ctx->retry_deadline_ms = now + ctx->retry_timeout_ms;
    ctx->retry_no++;
    if (now > ctx->retry_deadline_ms) return false;
  } else {
    return false;
  }
  for (int i = 0; i < ctx->retry_delay_s; i++) {
    if (dd_sleep_ms(ctx, 1000) < 0) break;
  }
  return !dd_stopped(ctx);
}

// Closes both devices. An image output is finished by its close, so a failed close of the output
// is a failed write: -1 then, else 0.
static int dd_close_devs(dd_ctx* ctx) {
  int r = 0;
  if (ctx->in_dev) {
    bd_dev* d = ctx->in_dev;
    ctx->in_dev = nullptr;
    if (bd_close(d) < 0) dd_eprintf("close file %s error\n", ctx->in_name);
  }
  if (ctx->out_dev) {
    LOG_DBG(DD_TAG, "Closing file for writing, please wait...\n");
    bd_dev* d = ctx->out_dev;
    ctx->out_dev = nullptr;
    if (bd_close(d) < 0) {
      dd_eprintf("close file %s error\n", ctx->out_name);
      r = -1;
    }
  }
  return r;
}

int dd_work_thread(dd_ctx* ctx) {
  LOG_DBG(DD_TAG, "==>\n");
  // Keep-awake requests: this platform offers none.
  __atomic_store_n(&ctx->running, 1, __ATOMIC_RELEASE);
  int ret;
  for (;;) {
    ret = dd_setup(ctx);
    // A stop request that ended an open's wait (a remote connect or login) is a stop.
    if (ret < 0 && dd_stopped(ctx)) ret = DD_ERR_STOP;
    if (ret == 0) {
      dd_print_ctx(ctx);
      if (ctx->map) {
        ret = dd_map_run_start(ctx);
        if (ret == 0) ret = dd_map_retry(ctx);
      }
    }
    if (ret == 0) {
      LOG_VERB(DD_TAG, "start...\n");
      ctx->loop_start_ms = dd_now_ms();
      ret = dd_loop(ctx);
    }
    dd_pipe_end(ctx);
    LOG_DBG(DD_TAG, "ret=%d\n", ret);
    // A read that failed because the data itself is malformed fails the same way every time:
    // the job ends at once with its read error instead of being retried.
    bool malformed = ret == DD_ERR_READ && (dd_is_format_err(dd_dev_errno(ctx->in_dev)) ||
                                            dd_is_format_err(dd_dev_errno(ctx->out_dev)));
    const bool close_failed = dd_close_devs(ctx) < 0;
    // Not retried: what the output holds is not known to be whole.
    if (close_failed && ret != DD_ERR_STOP) ret = DD_ERR_WRITE;
    // The map once the output is closed (an image is whole only then): the map never claims
    // more than the output holds.
    if (ctx->map && dd_map_save(ctx, ret) < 0 && ret == 0) ret = DD_ERR_FATAL;
    if (close_failed) break;
    if (malformed || !dd_retry(ctx, ret)) break;
  }
  // A stop that came while the job failed, waited to retry or waited in an open ends it as a
  // stop (exit status 8), not as the failure it interrupted.
  if (ret < 0 && ret != DD_ERR_DIFF && ret != DD_ERR_DIFF_LEN && dd_stopped(ctx)) ret = DD_ERR_STOP;
  if (!(ctx->flags & DD_F_STATUS_NONE)) dd_show_report(ctx, ret);
  if (const dd_mode_desc* md = dd_md(ctx); (ret == 0 || ret == DD_ERR_DIFF) && md->result)
    ret = md->result(ctx, ret);
  ret = dd_rec_end(ctx, ret);
  dd_report_end(ctx);
  dd_close_now(ctx);
  LOG_DBG(DD_TAG, "ret=%d <==\n", ret);
  __atomic_store_n(&ctx->running, 0, __ATOMIC_RELEASE);
  return ret;
}
