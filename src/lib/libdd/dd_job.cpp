// The transfer job: dd_work turns the options into a job and starts the worker thread;
// dd_wait_stop, dd_stop, dd_close and dd_close_now end it. Also the small helpers that every
// source of the engine shares (messages, clock, sleeping, digests, buffers).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libdd/dd_int.h"
#include "libdd/dd_modes.h"
#include "libdd/dd_record.h"
#include "libpal/os/os_file.h"
#include "libdd/dd_report.h"
#include "liblog/log2.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/url.h"

#define ESC_RED "\033[01;31m"
#define ESC_END "\033[0m"

// ---------------------------------------------------------------------------------------------
// Helpers

int64_t dd_now_ms() { return os_mono_ms(); }

static void dd_vput(bool red, const char* fmt, va_list ap) {
  char line[8192 + 64];
  int off = 0;
  if (red) off = snprintf(line, sizeof line, "%s", ESC_RED);
  int n = vsnprintf(line + off, sizeof line - off, fmt, ap);
  if (n < 0) return;
  off += n;
  if (off > (int)sizeof line - 8) off = (int)sizeof line - 8;
  if (red) {
    // Keep the line feed after the colour end, so the terminal's next line starts plain.
    bool lf = off > 0 && line[off - 1] == '\n';
    if (lf) off--;
    off += snprintf(line + off, sizeof line - off, "%s%s", ESC_END, lf ? "\n" : "");
  }
  dd_report_puts(2, line);
}

void dd_eprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dd_vput(true, fmt, ap);
  va_end(ap);
}

// status=none: the informational lines (start-up, device lines) are not printed; error lines
// still are. One job per process: set by dd_work.
static std::atomic<bool> g_quiet{false};

void dd_printf(const char* fmt, ...) {
  if (g_quiet.load(std::memory_order_relaxed)) return;
  va_list ap;
  va_start(ap, fmt);
  dd_vput(false, fmt, ap);
  va_end(ap);
}

void dd_progress(dd_ctx* ctx, int64_t total_blocks, int64_t bad_off, int countdown) {
  if (ctx->flags & DD_F_STATUS_NONE) return;
  dd_show_progress(ctx, total_blocks, bad_off, countdown);
}

int dd_sleep_ms(dd_ctx* ctx, int64_t ms) {
  int64_t end = dd_now_ms() + ms;
  for (;;) {
    if (dd_stopped(ctx)) return -1;
    int64_t left = end - dd_now_ms();
    if (left <= 0) return 0;
    os_sleep_ms((int)(left < 100 ? left : 100));
  }
}

verrno dd_dev_errno(const bd_dev* dev) { return dev ? bd_get_errno(dev) : 0; }
const char* dd_dev_errtext(const bd_dev* dev) { return dev ? bd_get_errmsg(dev) : ""; }

const char* dd_disp(const char* s, char* buf, size_t size) {
  if (!s) return "";
  // A plain path carries parameters too ("disk.raw?alg=aes&key=..."): every form is masked.
  return url_mask(s, buf, size);
}

static size_t dd_page() {
  long page = sysconf(_SC_PAGESIZE);
  return page < 4096 ? 4096 : (size_t)page;
}

uint8_t* dd_buf_alloc(size_t size) {
  // One page in front of the buffer: room for the byte that conv=swab carries between blocks,
  // while the buffer itself stays page aligned for direct I/O.
  void* p = nullptr;
  if (posix_memalign(&p, dd_page(), size + dd_page()) != 0) return nullptr;
  return (uint8_t*)p + dd_page();
}

void dd_buf_free(uint8_t* buf) {
  if (buf) free(buf - dd_page());
}

int dd_digest_hex(const dd_ctx* ctx, uint32_t which, char* out, size_t size) {
  evp_md_ctx_st* src = which == DD_F_MD5 ? ctx->md5 : which == DD_F_SHA1 ? ctx->sha1 : nullptr;
  if (!src || !out || size == 0) return -1;
  EVP_MD_CTX* tmp = EVP_MD_CTX_new();
  if (!tmp) return -1;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  int ok = EVP_MD_CTX_copy_ex(tmp, src) == 1 && EVP_DigestFinal_ex(tmp, md, &len) == 1;
  EVP_MD_CTX_free(tmp);
  if (!ok || size < 2 * (size_t)len + 1) return -1;
  static const char hex[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; i++) {
    out[2 * i] = hex[md[i] >> 4];
    out[2 * i + 1] = hex[md[i] & 15];
  }
  out[2 * len] = 0;
  return (int)(2 * len);
}

// ---------------------------------------------------------------------------------------------
// Options and job records

void dd_opts_default(dd_opts* o) {
  memset(o, 0, sizeof *o);
  o->ibs = o->obs = 2097152;
  o->flags = DD_F_IPROBE | DD_F_OPROBE;
  o->disable_os_hibernate = 1;
  o->retry_kind = 1;
  o->retry_timeout_minutes = 1;
  o->retry_delay_seconds = 5;
}

dd_ctx* dd_ctx_alloc() { return (dd_ctx*)calloc(1, sizeof(dd_ctx)); }

// Scheme kind of an open string: 0 for a plain path, else that of its scheme.
static int dd_url_kind(const char* s) {
  if (!strstr(s, "://") && strncmp(s, "///", 3) != 0) return 0;
  return url_kind(s);
}

// in_url / out_url from the user's string, with the proxy parameter added for non-file schemes.
static int dd_side_url(dd_ctx* ctx, const dd_opts* o, const char* given, const char* dflt,
                       char** name, char* url, int32_t* kind, int32_t* size_type) {
  bool has = given && given[0];
  const char* s = has ? given : dflt;
  // The name is for messages only: kept in its display form, so that no message of the job can
  // show a password or a key of the open string.
  char mb[DD_URL_MAX];
  *name = strdup(dd_disp(s, mb, sizeof mb));
  if (!*name) return -1;
  snprintf(url, DD_URL_MAX, "%s", s);
  if (has && url_kind(s) != URL_KIND_FILE) {
    if (o->proxy && o->proxy[0])
      url_set_query("proxy", url, o->proxy, 1, URL_SET_ALWAYS);
    else if (o->proxy_url && o->proxy_url[0])
      url_set_query("proxy_url", url, o->proxy_url, 1, URL_SET_ALWAYS);
  }
  *kind = dd_url_kind(url);
  *size_type = bd_url_drv_type(url);
  (void)ctx;
  return 0;
}

static int dd_work_thread_main(void* arg) { return dd_work_thread((dd_ctx*)arg); }

static const char* dd_drv_name_of(const char* url) {
  const char* n = bd_url_drv_name(url);
  return n && n[0] ? n : "unkown";
}

static int dd_work_imp(dd_ctx* ctx, const dd_opts* o);

int dd_work(dd_ctx* ctx, const dd_opts* o) {
  if (dd_rec_open(ctx, o) != 0) return 1;
  int r = dd_work_imp(ctx, o);
  if (r != 0) dd_rec_refused(ctx);
  return r;
}

void dd_copy_print_start(dd_ctx* ctx) {
  char mi[URL_MAX], mo[URL_MAX];
  LOG2(LOG2_INFO | LOG2_RECORD_ONLY, DD_TAG, "in=[%s] out=[%s] bsize=[%d] is_contiue=[%d]\n",
       url_mask(ctx->in_url, mi, sizeof mi), url_mask(ctx->out_url, mo, sizeof mo), ctx->ibs,
       (ctx->flags & DD_F_RESUME) ? 1 : 0);
}

static int dd_work_imp(dd_ctx* ctx, const dd_opts* o) {
  // 1. Block sizes.
  if (o->ibs < 1) {
    LOG_ERR(DD_TAG, "ibs=%lli error range: [1-%lli]\n", (long long)(uint32_t)o->ibs, DD_IBS_MAX);
    return 1;
  }
  if (o->obs < 1) {
    LOG_ERR(DD_TAG, "ibs=%lli error range: [1-%lli]\n", (long long)(uint32_t)o->obs, DD_IBS_MAX);
    return 1;
  }
  g_quiet.store((o->flags & DD_F_STATUS_NONE) != 0, std::memory_order_relaxed);
  // 2. Open strings.
  if (dd_side_url(ctx, o, o->if_name, "/dev/stdin", &ctx->in_name, ctx->in_url, &ctx->in_url_kind,
                  &ctx->in_size_type) < 0 ||
      dd_side_url(ctx, o, o->of_name, "/dev/stdout", &ctx->out_name, ctx->out_url,
                  &ctx->out_url_kind, &ctx->out_size_type) < 0) {
    dd_eprintf("malloc [%u] fail\n", (unsigned)DD_URL_MAX);
    return 1;
  }
  // 3. Copies of the options.
  ctx->mode = dd_job_mode(o);
  uint32_t flags = o->flags & ~(DD_F_STOP | DD_F_OBUF);
  if (flags & DD_F_OFF_BLOCKS) flags &= ~(DD_F_SKIP_BYTES | DD_F_SEEK_BYTES);
  // A stop request may already have come (the signal callback reaches the job as soon as it
  // exists): it must survive the copy of the options.
  __atomic_or_fetch(&ctx->flags, flags, __ATOMIC_RELAXED);
  // A count beyond 63 bits (the front end reads sizes as unsigned) means "no limit".
  ctx->count = (flags & DD_F_COUNT) ? (o->count < 0 ? INT64_MAX : o->count) : -1;
  ctx->ibs = ctx->ibs_orig = o->ibs;
  ctx->obs = o->obs;
  ctx->hash_bs = o->mbs;
  ctx->seek = o->seek;
  ctx->skip = o->skip;
  ctx->retry_kind = o->retry_kind;
  ctx->disable_os_hibernate = o->disable_os_hibernate;
  ctx->disable_pack_transport = o->disable_pack_transport;
  ctx->cool_down_work_ms = o->cool_down_work_ms;
  ctx->cool_down_rest_ms = o->cool_down_rest_ms;
  ctx->start_ms = dd_now_ms();
  ctx->need_bytes = -1;
  ctx->swab_saved = -1;

  // 4. Mode set-up.
  const dd_mode_desc* md = dd_mode_of(ctx->mode);
  if (!md) {
    dd_eprintf("mode=%d error: %s\n", (int)o->mode, verr2str(VERR_NOT_SUPPORTED));
    return 1;
  }
  ctx->need_in = md->need_in;
  ctx->need_out = md->need_out;
  if (md->prepare && md->prepare(ctx, o) != 0) return 1;

  // 5. and 6. Start-up lines.
  char mb[URL_MAX];
  if (md->need_in)
    dd_printf("in_file=[%s] dtype=[%s]\n", dd_disp(ctx->in_name, mb, sizeof mb),
              dd_drv_name_of(ctx->in_url));
  if (md->need_out)
    dd_printf("out_file=[%s] dtype=[%s]\n", dd_disp(ctx->out_name, mb, sizeof mb),
              dd_drv_name_of(ctx->out_url));
  if (md->print_start) md->print_start(ctx);
  dd_printf("block_size=[%d]\n", o->ibs);
  if (md->copies) dd_printf("is_contiue=[%d]\n", (flags & DD_F_RESUME) ? 1 : 0);

  // 7. Damaged-sector walk.
  if (flags & DD_F_BAD_READ) {
    ctx->bad_skip_sectors = o->bad_skip_sectors > 0 ? o->bad_skip_sectors : 128;
    ctx->bad_retry_count = o->bad_retry_count > 0 ? o->bad_retry_count : 1;
    memset(ctx->bad_fill_str, 0, sizeof ctx->bad_fill_str);
    size_t n = strnlen(o->bad_fill_str, DD_FILL_STR_LEN);
    memcpy(ctx->bad_fill_str, o->bad_fill_str, n);
    LOG_VERB(DD_TAG, "ctx->bad_skip_sectors=%d ctx->bad_fill_str=[%s]\n", ctx->bad_skip_sectors,
             ctx->bad_fill_str);
  }

  // The rescue map; its retry pass tries sectors as often as the walk does.
  if (!(flags & DD_F_BAD_READ)) ctx->bad_retry_count = o->bad_retry_count > 0 ? o->bad_retry_count : 1;
  if (dd_map_open(ctx, o->map_name) != 0) return 1;

  // 8. Retries.
  if (ctx->retry_kind == 2) {
    ctx->retry_open = o->retry_open > 0 ? o->retry_open : 1;
    ctx->retry_delay_s = o->retry_delay_seconds > 0 ? o->retry_delay_seconds : 1;
  } else if (ctx->retry_kind == 1) {
    int64_t minutes = o->retry_timeout_minutes > 0 ? o->retry_timeout_minutes : 1;
    ctx->retry_timeout_ms = minutes * 60000;
    int64_t delay = o->retry_delay_seconds > 0 ? o->retry_delay_seconds : 5;
    if (delay > minutes * 60) delay = minutes * 60;
    ctx->retry_delay_s = (int32_t)delay;
    ctx->retry_open = o->retry_open;
  } else {
    ctx->retry_open = o->retry_open;
    ctx->retry_delay_s = o->retry_delay_seconds;
  }

  // 9. Buffers.
  if (md->own_buffers) {
    ctx->ibuf = dd_buf_alloc((size_t)(uint32_t)ctx->ibs);
    if (!ctx->ibuf) {
      dd_eprintf("malloc [%u] fail\n", (unsigned)ctx->ibs);
      return 1;
    }
    ctx->obuf = ctx->ibuf;
    // conv=swab pairs bytes across blocks, so its output always goes through obuf.
    if (ctx->obs != ctx->ibs || (md->copies && (flags & DD_F_SWAB))) {
      ctx->obuf = dd_buf_alloc((size_t)(uint32_t)ctx->obs);
      if (!ctx->obuf) {
        dd_eprintf("malloc [%u] fail\n", (unsigned)ctx->obs);
        return 1;
      }
      __atomic_or_fetch(&ctx->flags, DD_F_OBUF, __ATOMIC_RELAXED);
    }
  }
  // 10.
  if ((uint32_t)ctx->ibs > 536870911u)
    dd_eprintf("warn: bs=%u is too large, timeout error may occur\n", (unsigned)ctx->ibs);

  // 11. Digests of the data written, and the job's cipher. Only a copy writes data: in the
  // other modes a digest would be that of nothing, and must not be printed as the data's.
  if (!md->copies) flags &= ~(DD_F_MD5 | DD_F_SHA1);
  if (flags & DD_F_MD5) {
    ctx->md5 = EVP_MD_CTX_new();
    if (!ctx->md5 || EVP_DigestInit_ex(ctx->md5, EVP_md5(), nullptr) != 1) {
      dd_eprintf("md5 init error: %s\n", verr2str(VERR_NO_MEMORY));
      return 1;
    }
  }
  if (flags & DD_F_SHA1) {
    ctx->sha1 = EVP_MD_CTX_new();
    if (!ctx->sha1 || EVP_DigestInit_ex(ctx->sha1, EVP_sha1(), nullptr) != 1) {
      dd_eprintf("sha1 init error: %s\n", verr2str(VERR_NO_MEMORY));
      return 1;
    }
  }
  if (dd_rec_digest_init(ctx, o) != 0) return 1;
  if (dd_crypt_init(ctx) != 0) return 1;

  // 12. The mode's threads (the engine's pool of the compare modes).
  if (md->start && md->start(ctx) != 0) return 1;

  // 13. The worker.
  ctx->worker = os_thread_init2("dd_work", dd_work_thread_main, ctx,
                                (size_t)(o->thread_stack_size > 0 ? o->thread_stack_size : 0),
                                nullptr);
  if (!ctx->worker) {
    LOG2(LOG2_ERR | LOG2_OS_ERR, DD_TAG, "os_thread_init error: ");
    return 1;
  }
  return 0;
}

int dd_wait_stop(dd_ctx* ctx) {
  if (!ctx || !ctx->worker) return 0;
  int rv = 0;
  int r = os_thread_wait((os_thread*)ctx->worker, -1, &rv);
  if (r != 0) {
    LOG_DBG(DD_TAG, "os_thread_wait ret=%d\n", r);
    return 0;
  }
  LOG_DBG(DD_TAG, "os_thread_wait retval=%d\n", rv);
  return -rv;
}

void dd_stop(dd_ctx* ctx) {
  if (!ctx) return;
  __atomic_store_n(&ctx->in_abort.cancel, 1, __ATOMIC_RELAXED);
  __atomic_store_n(&ctx->out_abort.cancel, 1, __ATOMIC_RELAXED);
  __atomic_store_n(&ctx->stop_req, 1u, __ATOMIC_RELAXED);
  os_file_interrupt();  // a worker blocked on an idle pipe or terminal sees the stop at once
}

void dd_close(dd_ctx* ctx) {
  if (!ctx) return;
  __atomic_store_n(&ctx->stop_req, 1u, __ATOMIC_RELAXED);
  if (ctx->worker) {
    LOG_VERB(DD_TAG, "for_wait==>\n");
    for (int i = 0; i < 10 && __atomic_load_n(&ctx->running, __ATOMIC_ACQUIRE); i++)
      os_sleep_ms(100);
    os_thread* t = (os_thread*)ctx->worker;
    ctx->worker = nullptr;
    if (__atomic_load_n(&ctx->running, __ATOMIC_ACQUIRE)) {
      LOG_DBG(DD_TAG, "wait thread exit timeout\n");
      os_thread_wait_kill_exit(t, 0, nullptr);
    } else {
      os_thread_wait_kill_exit(t, 1000, nullptr);
    }
  }
  dd_close_now(ctx);
  // The open strings may carry a key or a password.
  OPENSSL_cleanse(ctx->in_url, sizeof ctx->in_url);
  OPENSSL_cleanse(ctx->out_url, sizeof ctx->out_url);
  free(ctx);
}

void dd_close_now(dd_ctx* ctx) {
  if (!ctx) return;
  dd_pipe_free(ctx);
  if (ctx->in_dev) {
    bd_dev* d = ctx->in_dev;
    ctx->in_dev = nullptr;
    if (bd_close(d) < 0) dd_eprintf("close file %s error\n", ctx->in_name ? ctx->in_name : "");
  }
  if (ctx->out_dev) {
    bd_dev* d = ctx->out_dev;
    ctx->out_dev = nullptr;
    if (bd_close(d) < 0) dd_eprintf("close file %s error\n", ctx->out_name ? ctx->out_name : "");
  }
  if (ctx->obuf && ctx->obuf != ctx->ibuf) dd_buf_free(ctx->obuf);
  ctx->obuf = nullptr;
  __atomic_and_fetch(&ctx->flags, ~DD_F_OBUF, __ATOMIC_RELAXED);
  dd_buf_free(ctx->ibuf);
  ctx->ibuf = nullptr;
  if (ctx->clear_ctx || ctx->hash_ctx || ctx->bcount_ctx) dd_mode_free(ctx);
  if (ctx->diff_ctx || ctx->pool) dd_diff_free(ctx);
  free(ctx->in_name);
  ctx->in_name = nullptr;
  free(ctx->out_name);
  ctx->out_name = nullptr;
  if (ctx->cipher) dd_crypt_free(ctx);
  dd_zw_free(ctx);
  if (ctx->map) dd_map_free(ctx);
  if (ctx->md5) EVP_MD_CTX_free(ctx->md5);
  ctx->md5 = nullptr;
  if (ctx->sha1) EVP_MD_CTX_free(ctx->sha1);
  ctx->sha1 = nullptr;
  dd_rec_free(ctx);
}
