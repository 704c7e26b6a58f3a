// Hash, byte-count and clear modes: the block loop hands each step to the device's calculator
// (bd_hash_cal / bd_count_cal) or to its fill writer (bd_pwritex); nothing is copied.
//
// After a failed step the worker reopens the input and continues at the offset reached. The new
// calculator then starts from the state text of the last step that succeeded, so the digests and
// counts of a job with retries equal those of an uninterrupted run.
#include "libdd/dd_mode.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libblock/block.h"
#include "libdd/dd_int.h"
#include "libdd/dd_report.h"
#include "liblog/log2.h"
#include "libpal/hash/file_bcount.h"
#include "libpal/hash/file_hash.h"
#include "libpal/string/url.h"

namespace {

struct hash_algo {
  uint32_t bit;
  const char* label;
  int slot;  // offset in dd_hash_ctx::digests
  int size;
};

// Digest slots of dd_hash_ctx::digests, laid out in record order with room for each digest.
enum : int {
  kSlotMd5 = 0,
  kSlotPmd5 = kSlotMd5 + 16,
  kSlotSha1 = kSlotPmd5 + 16,
  kSlotPsha1 = kSlotSha1 + 20,
  kSlotSha256 = kSlotPsha1 + 20,
  kSlotPsha256 = kSlotSha256 + 32,
  kSlotSm3 = kSlotPsha256 + 32,
  kSlotPsm3 = kSlotSm3 + 32,
  kSlotXxh3 = kSlotPsm3 + 32,
  kSlotPxxh3 = kSlotXxh3 + 16,
  kSlotSha512 = kSlotPxxh3 + 16,
  kSlotPsha512 = kSlotSha512 + 64,
  kSlotEnd = kSlotPsha512 + 64,
};
static_assert(kSlotEnd == DD_HASH_DIGESTS_SIZE);

// In the order of the report's lines.
constexpr hash_algo kAlgos[] = {
    {FILE_HASH_MD5, "MD5", kSlotMd5, 16},          {FILE_HASH_PMD5, "PMD5", kSlotPmd5, 16},
    {FILE_HASH_XXH3, "XXH3", kSlotXxh3, 16},       {FILE_HASH_PXXH3, "PXXH3", kSlotPxxh3, 16},
    {FILE_HASH_SHA1, "SHA1", kSlotSha1, 20},       {FILE_HASH_PSHA1, "PSHA1", kSlotPsha1, 20},
    {FILE_HASH_SHA256, "SHA256", kSlotSha256, 32}, {FILE_HASH_PSHA256, "PSHA256", kSlotPsha256, 32},
    {FILE_HASH_SM3, "SM3", kSlotSm3, 32},          {FILE_HASH_PSM3, "PSM3", kSlotPsm3, 32},
    {FILE_HASH_SHA512, "SHA512", kSlotSha512, 64}, {FILE_HASH_PSHA512, "PSHA512", kSlotPsha512, 64},
};

// No two slots overlap and every digest fits: checked once for the whole table.
constexpr bool slots_disjoint() {
  for (const hash_algo& a : kAlgos) {
    if (a.slot < 0 || a.slot + a.size > DD_HASH_DIGESTS_SIZE) return false;
    for (const hash_algo& b : kAlgos)
      if (&a != &b && a.slot < b.slot + b.size && b.slot < a.slot + a.size) return false;
  }
  return true;
}
static_assert(slots_disjoint());

// The order in which the final digests are fetched.
constexpr uint32_t kFetchOrder[] = {
    FILE_HASH_MD5,  FILE_HASH_SHA1,  FILE_HASH_SHA256,  FILE_HASH_SHA512,  FILE_HASH_SM3,  FILE_HASH_XXH3,
    FILE_HASH_PMD5, FILE_HASH_PSHA1, FILE_HASH_PSHA256, FILE_HASH_PSHA512, FILE_HASH_PSM3, FILE_HASH_PXXH3,
};

int32_t step_count(int32_t bs_count) { return bs_count < 1 ? 1 : bs_count; }

// Multiplies ibs by the blocks per step; refuses a step that does not fit 31 bits.
int set_step(dd_ctx* ctx, int32_t n) {
  int64_t step = int64_t(ctx->ibs) * n;
  if (step < 1 || step > DD_IBS_MAX) {
    LOG_ERR(DD_TAG, "ibs=%lli error range: [1-%lli]\n", (long long)step, (long long)DD_IBS_MAX);
    return 1;
  }
  ctx->ibs = ctx->obs = int32_t(step);
  return 0;
}

// Failure of a calculator step, by the device's last error: -1 not retried, -7 the source ended,
// -3 may be retried.
int map_cal_err(verrno no) {
  switch (no) {
    case VERR_DEV_NXIO:
    case VERR_FILE_NOT_FOUND:
    case VERR_DEV_IO:
    case -254:  // "Device i/o: CRC error."
      return DD_ERR_FATAL;
    case VERR_EOF:
      return DD_ERR_NODATA;
    default:
      return DD_ERR_READ;
  }
}

// Source of a hash engine that never reads: gives the digests of an empty stream.
int no_read(void*, void*, uint32_t, int64_t) { return 0; }
void no_errcopy(void*, errp* e) { ERRP_SET0(e, VERR_EOF); }

int empty_digest(const dd_hash_ctx* h, uint32_t bit, uint8_t* out, int size) {
  errp e{};
  file_hash_param p{};
  p.modes = uint32_t(h->mode);
  p.read_fn = no_read;
  p.errcp_fn = no_errcopy;
  p.hash_bs = uint32_t(h->hash_bs > 0 ? h->hash_bs : 512);
  p.bs_count = 1;
  file_hash* fh = file_hash_open(&p, &e);
  if (!fh) return -1;
  int r = file_hash_get_digest(fh, bit, out, size);
  file_hash_close(fh);
  return r;
}

// Item k of the comma list that follows "name " on its own line of a state text; false when absent.
bool state_item(const char* text, const char* name, int k, uint64_t* out) {
  size_t nl = strlen(name);
  for (const char* line = text; line && *line;) {
    const char* end = strchr(line, '\n');
    if (strncmp(line, name, nl) == 0 && line[nl] == ' ') {
      const char* p = line + nl + 1;
      for (int i = 0; i < k; i++) {
        p = strchr(p, ',');
        if (!p || (end && p > end)) return false;
        p++;
      }
      char* q = nullptr;
      *out = strtoull(p, &q, 16);
      return q != p;
    }
    line = end ? end + 1 : nullptr;
  }
  return false;
}

// Bytes a hash state text covers, from the message length of a serial algorithm; -1 when the
// set has none that carries one.
int64_t hash_state_bytes(const char* text) {
  uint64_t lo = 0, hi = 0;
  if (state_item(text, "md5", 4, &lo) && state_item(text, "md5", 5, &hi)) return int64_t((hi << 32 | lo) / 8);
  if (state_item(text, "sha1", 5, &lo) && state_item(text, "sha1", 6, &hi)) return int64_t((hi << 32 | lo) / 8);
  if (state_item(text, "sha256", 0, &lo)) return int64_t(lo / 8);
  if (state_item(text, "sha512", 8, &lo)) return int64_t(lo / 8);
  if (state_item(text, "sm3", 0, &lo) && state_item(text, "sm3", 1, &hi)) return int64_t(hi << 32 | lo);
  return -1;
}

// Bytes a byte-count text covers: the sum of its counts; -1 when it does not parse.
int64_t bcount_state_bytes(const char* text) {
  uint64_t c[256];
  if (file_bcount_parse_state(text, c) < 0) return -1;
  uint64_t t = 0;
  for (uint64_t x : c) t += x;
  return int64_t(t);
}

std::string hex(const uint8_t* p, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(size_t(n) * 2, '0');
  for (int i = 0; i < n; i++) {
    s[size_t(i) * 2] = digits[p[i] >> 4];
    s[size_t(i) * 2 + 1] = digits[p[i] & 15];
  }
  return s;
}

}  // namespace

int dd_hash_slot(uint32_t bit, int* size) {
  for (const hash_algo& a : kAlgos)
    if (a.bit == bit) {
      if (size) *size = a.size;
      return a.slot;
    }
  return -1;
}

std::string dd_hash_report_text(const dd_hash_ctx* h) {
  std::string out;
  if (!h) return out;
  for (const hash_algo& a : kAlgos) {
    if (!(uint32_t(h->mode) & a.bit) || !(h->digest_ok & a.bit)) continue;
    out += "\033[07;37m";
    out += a.label;
    out += ": ";
    out += hex(h->digests + a.slot, a.size);
    out += "\n\033[0m";
  }
  if ((uint32_t(h->mode) & FILE_HASH_SHA256) && (h->digest_ok & FILE_HASH_SHA256)) {
    char link[256];
    snprintf(link, sizeof link, DD_HASH_REPUTATION_URL, hex(h->digests + kSlotSha256, 32).c_str());
    out += "\033[07;37m";
    out += link;
    out += "\n\033[0m";
  }
  return out;
}

std::string dd_bcount_report_text(const dd_bcount_ctx* b) {
  std::string out;
  if (!b) return out;
  // Nothing counted yet (an empty source): every count is 0.
  std::string state = b->result[0] ? std::string(b->result) : std::string();
  if (state.empty())
    for (int v = 0; v < 256; v++) state += v ? ",0" : "0";
  char* table = file_bcount_report(state.c_str());
  if (table) {
    out = table;
    free(table);
  } else {
    out = state;
  }
  out += "\n";
  return out;
}

int dd_mode_prepare(dd_ctx* ctx, const dd_opts* o) {
  int32_t n = step_count(o->bs_count);
  int32_t ibs = ctx->ibs;
  switch (ctx->mode) {
    case DD_MODE_CLEAR: {
      auto* c = new (std::nothrow) dd_clear_ctx{o->clear_mode, ibs, n};
      if (!c) return 1;
      ctx->clear_ctx = c;
      break;
    }
    case DD_MODE_HASH: {
      auto* h = static_cast<dd_hash_ctx*>(calloc(1, sizeof(dd_hash_ctx)));
      if (!h) return 1;
      h->mode = o->hash_mode;
      h->hash_bs = ibs;
      h->use_thread_pool = (o->flags & DD_F_CAL_ONE_TASK) ? 0 : 1;
      h->force_local = (o->flags & DD_F_CAL_FORCE_LOCAL) ? 1 : 0;
      h->bs_count = n;
      ctx->hash_ctx = h;
      break;
    }
    case DD_MODE_BCOUNT: {
      auto* b = static_cast<dd_bcount_ctx*>(calloc(1, sizeof(dd_bcount_ctx)));
      if (!b) return 1;
      b->kind = o->bcount_kind;
      b->block_size = ibs;
      b->use_thread_pool = (o->flags & DD_F_CAL_ONE_TASK) ? 0 : 1;
      b->force_local = (o->flags & DD_F_CAL_FORCE_LOCAL) ? 1 : 0;
      b->bs_count = n;
      ctx->bcount_ctx = b;
      break;
    }
    default:
      return 0;
  }
  return set_step(ctx, n);
}

void dd_mode_print_start(dd_ctx* ctx) {
  const uint32_t rec = LOG2_INFO | LOG2_BSV | LOG2_RECORD_ONLY;
  if (ctx->clear_ctx) {
    const dd_clear_ctx* c = ctx->clear_ctx;
    if (c->fill == 256)
      dd_printf("clear_chr=[RANDOM]\n");
    else
      dd_printf("clear_chr=[%02X]\n", unsigned(c->fill));
    dd_printf("clear_bs_count=[%d]\n", c->bs_count);
    LOG2(rec, DD_TAG, "out=[%s] bsize=[%d] clear_mode=%d clear_bs_count=[%d]\n", url_masked(ctx->out_url).c_str(),
         c->block_size, c->fill, c->bs_count);
  } else if (ctx->hash_ctx) {
    const dd_hash_ctx* h = ctx->hash_ctx;
    std::string names = file_hash_mode_names(uint32_t(h->mode));
    dd_printf("hash_mode=[%s]\n", names.c_str());
    dd_printf("hash_bs_count=[%d]\n", h->bs_count);
    LOG2(rec, DD_TAG, "in=[%s] hash_mode=[%s] hash_bs_count=[%d]\n", url_masked(ctx->in_url).c_str(), names.c_str(),
         h->bs_count);
  } else if (ctx->bcount_ctx) {
    const dd_bcount_ctx* b = ctx->bcount_ctx;
    dd_printf("bcount_mode=u8\n");
    dd_printf("bcount_bs_count=[%d]\n", b->bs_count);
    LOG2(rec, DD_TAG, "in=[%s] bcount_mode=[u8] bcount_bs_count=[%d]\n", url_masked(ctx->in_url).c_str(),
         b->bs_count);
  }
}

void dd_mode_print_ctx(dd_ctx* ctx) {
#define DD_PRINT_CTX(...) log2_printf(nullptr, LOG2_DBG, DD_TAG, __FILE__, __LINE__, "dd_print_ctx", __VA_ARGS__)
  if (ctx->clear_ctx) {
    if (ctx->clear_ctx->fill == 256)
      DD_PRINT_CTX("clear_chr=[RANDOM]\n");
    else
      DD_PRINT_CTX("clear_chr=[%02X]\n", unsigned(ctx->clear_ctx->fill));
    DD_PRINT_CTX("bs_count=[%d]\n", ctx->clear_ctx->bs_count);
  } else if (ctx->hash_ctx) {
    DD_PRINT_CTX("hash_mode=[%s]\n", file_hash_mode_names(uint32_t(ctx->hash_ctx->mode)));
    DD_PRINT_CTX("bs_count=[%d]\n", ctx->hash_ctx->bs_count);
    DD_PRINT_CTX("use_thread_pool=[%d]\n", ctx->hash_ctx->use_thread_pool);
  } else if (ctx->bcount_ctx) {
    DD_PRINT_CTX("bcount_mode=[byte]\n");
    DD_PRINT_CTX("bs_count=[%d]\n", ctx->bcount_ctx->bs_count);
    DD_PRINT_CTX("use_thread_pool=[%d]\n", ctx->bcount_ctx->use_thread_pool);
  }
#undef DD_PRINT_CTX
}

int dd_mode_open_in(dd_ctx* ctx) {
  if (!ctx->in_dev) return 0;
  if (dd_hash_ctx* h = ctx->hash_ctx) {
    bd_hash_param p{};
    p.modes = uint32_t(h->mode);
    p.hash_bs = uint32_t(h->hash_bs);
    p.use_pool = h->use_thread_pool;
    p.local = h->force_local;
    // A reopen after a failure continues from where the last good step left the digests.
    const char* init = h->state_text[0] ? h->state_text : nullptr;
    if (init && h->state_off != ctx->i_offset) {
      dd_eprintf("bd_hash_init [%s] error: hash state at %lli, input at %lli\n", ctx->in_name,
                 (long long)h->state_off, (long long)ctx->i_offset);
      return -1;
    }
    p.init_state = init;
    if (bd_hash_init(ctx->in_dev, &p) < 0) {
      dd_eprintf("bd_hash_init [%s] error: %s\n", ctx->in_name, dd_dev_errtext(ctx->in_dev));
      return -1;
    }
  } else if (dd_bcount_ctx* b = ctx->bcount_ctx) {
    bd_count_param p{};
    p.mode = uint32_t(b->kind);
    p.chunk_size = uint32_t(b->block_size);
    p.use_pool = b->use_thread_pool;
    p.local = b->force_local;
    p.init_counts = b->result[0] ? b->result : nullptr;
    if (p.init_counts && b->result_off != ctx->i_offset) {
      dd_eprintf("bd_count_init [%s] error: counts at %lli, input at %lli\n", ctx->in_name,
                 (long long)b->result_off, (long long)ctx->i_offset);
      return -1;
    }
    if (bd_count_init(ctx->in_dev, &p) < 0) {
      dd_eprintf("bd_count_init [%s] error: %s\n", ctx->in_name, dd_dev_errtext(ctx->in_dev));
      return -1;
    }
  }
  return 0;
}

int dd_mode_open_out(dd_ctx* ctx) {
  if (!ctx->clear_ctx || !ctx->out_dev) return 0;
  const dd_clear_ctx* c = ctx->clear_ctx;
  if (bd_pwritex_init(ctx->out_dev, uint32_t(c->fill), uint32_t(c->block_size)) < 0) {
    dd_eprintf("bd_pwritex_init [%s] error: %s\n", ctx->out_name, dd_dev_errtext(ctx->out_dev));
    return -1;
  }
  return 0;
}

// Bytes a successful calculator step took in: what the engine says (less than n when the
// source ended inside the step), else, for a remote engine, what the state texts tell.
static int64_t step_taken(dd_ctx* ctx, int64_t engine_len, int64_t before, int64_t after, int32_t n) {
  if (engine_len >= 0) return engine_len < n ? engine_len : n;
  if (ctx->count == -1 && before >= 0 && after >= before && after - before <= n) return after - before;
  return n;
}

int dd_mode_read(dd_ctx* ctx, int32_t n) {
  // The state text of the last good step must survive a failed one: a reopen continues from it.
  char text[DD_HASH_STATE_MAX];
  int r;
  const char* what;
  int64_t got = n;
  if (dd_hash_ctx* h = ctx->hash_ctx) {
    if (h->ended) return 0;
    what = "bd_hash_cal";
    r = bd_hash_cal(ctx->in_dev, ctx->i_offset, uint32_t(n), text, sizeof text);
    if (r >= 0) {
      text[sizeof text - 1] = '\0';
      int64_t before = h->state_text[0] ? hash_state_bytes(h->state_text) : 0;
      got = step_taken(ctx, bd_hash_last_len(ctx->in_dev), before, hash_state_bytes(text), n);
      memcpy(h->state_text, text, sizeof text);
      h->state_off = ctx->i_offset + got;
      h->ended = got < n;
    }
  } else if (dd_bcount_ctx* b = ctx->bcount_ctx) {
    if (b->ended) return 0;
    what = "bd_count_cal";
    r = bd_count_cal(ctx->in_dev, ctx->i_offset, uint32_t(n), text, DD_BCOUNT_RESULT_MAX);
    if (r >= 0) {
      text[DD_BCOUNT_RESULT_MAX - 1] = '\0';
      int64_t before = b->result[0] ? bcount_state_bytes(b->result) : 0;
      got = step_taken(ctx, bd_count_last_len(ctx->in_dev), before, bcount_state_bytes(text), n);
      memcpy(b->result, text, DD_BCOUNT_RESULT_MAX);
      b->result_off = ctx->i_offset + got;
      b->ended = got < n;
    }
  } else {
    ERRP_SET(&ctx->in_dev->err, VERR_NOT_SUPPORTED, "Not supported.");
    return DD_ERR_FATAL;
  }
  if (r >= 0) return int(got);
  if (dd_stopped(ctx)) return DD_ERR_STOP;
  // The source ended before the step's first byte: the end of the input. The engine took
  // nothing in, so the digests stand where the last step left them; an input that ends before
  // its known size is caught at the end of the job (dd_mode_finish).
  if (dd_dev_errno(ctx->in_dev) == VERR_EOF) return 0;
  dd_eprintf("%s [%s] offset=%lld error: %s\n", what, ctx->in_name, (long long)ctx->i_offset,
             dd_dev_errtext(ctx->in_dev));
  return map_cal_err(dd_dev_errno(ctx->in_dev));
}

int dd_mode_write(dd_ctx* ctx, int32_t len) {
  if (!ctx->clear_ctx) return 0;
  const dd_clear_ctx* c = ctx->clear_ctx;
  int64_t r = bd_pwritex(ctx->out_dev, uint32_t(c->fill), len, ctx->o_offset);
  if (r == len) return 0;
  if (r >= 0) ERRP_SET(&ctx->out_dev->err, VERR_DISK_FULL, "short write %lli of %d", (long long)r, len);
  dd_eprintf("pwritex [%s] offset=%lli mode=%x eno=%d error: %s\n", ctx->out_name, (long long)ctx->o_offset,
             unsigned(c->fill), dd_dev_errno(ctx->out_dev), dd_dev_errtext(ctx->out_dev));
  return dd_map_write_err(ctx, ctx->out_dev, dd_dev_errno(ctx->out_dev));
}

int dd_mode_finish(dd_ctx* ctx, int ret) {
  if (ret != 0 || !ctx->in_dev) return ret;
  // A source that ended before its known size: what was read is not the whole input, so no
  // digest or count stands for it (as in copy mode).
  if ((ctx->hash_ctx || ctx->bcount_ctx) && ctx->need_bytes >= 0 && ctx->done_bytes != ctx->need_bytes) {
    dd_eprintf("need_bytes=%lli error: Unread completed\n", (long long)(ctx->need_bytes - ctx->done_bytes));
    return DD_ERR_FATAL;
  }
  dd_hash_ctx* h = ctx->hash_ctx;
  if (!h) return ret;
  for (uint32_t bit : kFetchOrder) {
    if (!(uint32_t(h->mode) & bit)) continue;
    int size = 0;
    int slot = dd_hash_slot(bit, &size);
    uint8_t* out = h->digests + slot;
    int r = bd_hash_get_digest(ctx->in_dev, bit, out, uint32_t(size));
    // An empty input was never hashed: its digests are those of an empty stream.
    if (r < 0 && h->state_off == 0) r = empty_digest(h, bit, out, size);
    if (r < 0) {
      dd_eprintf("bd_hash_get_digest [%s] %s error: %s\n", ctx->in_name, file_hash_mode_names(bit),
                 dd_dev_errtext(ctx->in_dev));
      return DD_ERR_FATAL;
    }
    h->digest_ok |= bit;
  }
  return ret;
}

void dd_mode_report(dd_ctx* c, int result) {
  if (c->hash_ctx && result == 0) {
    std::string s = dd_hash_report_text(c->hash_ctx);
    if (!s.empty()) dd_report_puts(1, s.c_str());
  } else if (c->bcount_ctx && result == 0) {
    // Like the digests: a job that failed shows no counts, which would stand for data not read.
    dd_report_puts(2, dd_bcount_report_text(c->bcount_ctx).c_str());
  }
}

void dd_mode_free(dd_ctx* ctx) {
  delete ctx->clear_ctx;
  ctx->clear_ctx = nullptr;
  free(ctx->hash_ctx);
  ctx->hash_ctx = nullptr;
  free(ctx->bcount_ctx);
  ctx->bcount_ctx = nullptr;
}
