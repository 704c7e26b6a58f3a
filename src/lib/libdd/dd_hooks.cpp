// Stand-ins for the mode groups of the engine whose sources are not built in yet (see dd_int.h).
// A job that asks for such a mode is refused with "Not supported." before anything is opened.
// Pack transport is an optimisation: without it, copies move plain data, which is always correct.
#include <cstdlib>

#include "libdd/dd_int.h"
#include "liblog/log2.h"

[[maybe_unused]] static const char* dd_mode_word(int32_t mode) {
  switch (mode) {
    case DD_MODE_CLEAR: return "clear_mode";
    case DD_MODE_HASH: return "hash_mode";
    case DD_MODE_BCOUNT: return "bcount_mode";
    case DD_MODE_DIFF_HASH: return "diff_mode";
    case DD_MODE_DIFF_BIN: return "diff_mode=bin";
    case DD_MODE_SYNC: return "sync_mode";
    default: return "mode";
  }
}

[[maybe_unused]] static int dd_refuse(dd_ctx* ctx) {
  dd_eprintf("%s error: %s\n", dd_mode_word(ctx->mode), verr2str(VERR_NOT_SUPPORTED));
  return 1;
}

#ifndef DD_HAVE_MODES
int dd_mode_prepare(dd_ctx* ctx, const dd_opts*) { return dd_refuse(ctx); }
void dd_mode_print_start(dd_ctx*) {}
void dd_mode_print_ctx(dd_ctx*) {}
int dd_mode_open_in(dd_ctx*) { return VERR_NOT_SUPPORTED; }
int dd_mode_open_out(dd_ctx*) { return VERR_NOT_SUPPORTED; }
int dd_mode_read(dd_ctx*, int32_t) { return DD_ERR_FATAL; }
int dd_mode_write(dd_ctx*, int32_t) { return DD_ERR_FATAL; }
int dd_mode_finish(dd_ctx*, int ret) { return ret; }
void dd_mode_free(dd_ctx*) {}
#endif

#ifndef DD_HAVE_DIFF
int dd_diff_prepare(dd_ctx* ctx, const dd_opts*) { return dd_refuse(ctx); }
void dd_diff_print_start(dd_ctx*) {}
void dd_diff_print_ctx(dd_ctx*) {}
int dd_diff_pool_init(dd_ctx*) { return 1; }
int dd_diff_open(dd_ctx*) { return VERR_NOT_SUPPORTED; }
void dd_diff_sizes(dd_ctx*) {}
int dd_diff_step(dd_ctx*) { return DD_ERR_FATAL; }
int dd_diff_result(dd_ctx*, int ret) { return ret; }
void dd_diff_free(dd_ctx*) {}
#endif

#ifndef DD_HAVE_PACK
int dd_pack_mode(dd_ctx* ctx, int) {
  ctx->pack.active = 0;
  return 0;
}
#endif

#ifndef DD_HAVE_CRYPT
// The job's cipher is not built in: a job that asks for one must not silently copy plain data.
int dd_crypt_init(dd_ctx* ctx) {
  ctx->crypt_enc = 1;
  const char* name = getenv("ZQ_CRYPT_NAME");
  if (!name) return 0;
  dd_printf("ZQ_CRYPT_NAME=%s\n", name);
  dd_eprintf("cipher_bs_open [%s] error: %s\n", name, verr2str(VERR_NOT_SUPPORTED));
  return 1;
}
int dd_crypt_run(dd_ctx*, int64_t, uint8_t*, int32_t) { return VERR_NOT_SUPPORTED; }
void dd_crypt_free(dd_ctx* ctx) { ctx->cipher = nullptr; }
int dd_crypt_check(dd_ctx*, int64_t, int64_t, int) { return 0; }
#endif
