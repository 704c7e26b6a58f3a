// The job's own cipher (ZQ_CRYPT_NAME, ZQ_CRYPT_KEY, ZQ_CRYPT_ENC): every block a copy reads is
// encrypted or decrypted at its input offset before it is written. Also the 512-byte rules of
// the ciphers, checked before the output is opened so that a job that cannot succeed leaves an
// existing output as it was.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcrypt/cipher_bs.h"
#include "libdd/dd_int.h"
#include "libdd/dd_modes.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"

namespace {

constexpr size_t kNameMax = 255;
constexpr size_t kKeyBuf = 4096;

// 4095 characters of the 62 digits and letters from the cryptographic random source, then a
// zero byte. A draw of 248 or more is drawn again, so that every character is equally likely.
bool random_key(char* key) {
  static const char set[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char pool[256];
  size_t n = 0, have = 0, used = 0;
  while (n < kKeyBuf - 1) {
    if (used == have) {
      if (RAND_bytes(pool, sizeof pool) != 1) return false;
      have = sizeof pool;
      used = 0;
    }
    unsigned char c = pool[used++];
    if (c >= 248) continue;
    key[n++] = set[c % 62];
  }
  key[n] = 0;
  OPENSSL_cleanse(pool, sizeof pool);
  return true;
}

bool encrypted_url(const char* url) {
  char alg[256];
  url_get_param(url, "alg", "", alg, sizeof alg);
  return alg[0] != 0;
}

}  // namespace

int dd_crypt_init(dd_ctx* ctx) {
  ctx->crypt_enc = 1;
  const char* name_env = getenv("ZQ_CRYPT_NAME");
  if (!name_env) return 0;
  char name[kNameMax + 1];
  snprintf(name, sizeof name, "%s", name_env);
  if (!dd_md(ctx)->copies) {
    // Only a copy passes data through the cipher: no digest or count may pass for one of data
    // that was meant to be decrypted.
    dd_printf("ZQ_CRYPT_NAME=%s is not used: the job's cipher applies to copies only\n", name);
    return 0;
  }
  dd_printf("ZQ_CRYPT_NAME=%s\n", name);
  char* key = static_cast<char*>(calloc(1, kKeyBuf));
  if (!key) {
    dd_eprintf("malloc [%u] fail\n", (unsigned)kKeyBuf);
    return 1;
  }
  auto drop_key = [&] {
    OPENSSL_cleanse(key, kKeyBuf);
    free(key);
    key = nullptr;
  };
  const char* key_env = getenv("ZQ_CRYPT_KEY");
  if (key_env) {
    snprintf(key, kKeyBuf, "%s", key_env);
    dd_printf("ZQ_CRYPT_KEY taken from the environment (not shown)\n");
  }
  const char* enc_env = getenv("ZQ_CRYPT_ENC");
  if (enc_env) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(enc_env, &end, 10);
    if (end == enc_env || *end != 0 || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
      dd_eprintf("ZQ_CRYPT_ENC=[%s] error: not a number\n", enc_env);
      drop_key();
      return 1;
    }
    ctx->crypt_enc = v != 0 ? 1 : 0;
  }
  dd_printf("ZQ_CRYPT_ENC=%d\n", ctx->crypt_enc);
  if (!key_env && ctx->crypt_enc == 0) {
    // Decrypting under a key nobody knows gives noise, not the data.
    dd_eprintf("ZQ_CRYPT_ENC=0 error: decrypting needs the key in ZQ_CRYPT_KEY\n");
    drop_key();
    return 1;
  }
  cipher_bs* c = cipher_bs_open(name);
  if (!c) {
    drop_key();
    LOG_CRIT(DD_TAG, "cipher_bs_open [%s] failed\n", name);  // ends the process with status 1
    return 1;
  }
  bool ok = true;
  if (key_env && key[0] == 0) {
    // An empty key would be the all-zero key, which anybody knows.
    dd_eprintf("ZQ_CRYPT_KEY error: invalid encryption key (empty)\n");
    ok = false;
  } else if (!key_env) {
    ok = random_key(key);
    if (ok)
      dd_printf("no ZQ_CRYPT_KEY: the output is encrypted under a random key that is not kept, "
                "it can never be decrypted\n");
  } else if (strlen(key) != CIPHER_BS_KEY_LEN) {
    size_t n = strlen(key);
    dd_printf("ZQ_CRYPT_KEY has %zu characters: AES-256 takes 32, %s\n", n,
              n < CIPHER_BS_KEY_LEN ? "zero bytes fill the rest" : "the characters after the 32nd are not used");
  }
  if (ok) ok = cipher_setkey(c, key) == 0;
  drop_key();
  if (!ok) {
    cipher_bs_close(c);
    LOG_CRIT(DD_TAG, "cipher_setkey failed\n");  // ends the process with status 1
    return 1;
  }
  ctx->cipher = c;
  return 0;
}

int dd_crypt_run(dd_ctx* ctx, int64_t off, uint8_t* buf, int32_t len) {
  if (len <= 0) return 0;
  int r = ctx->crypt_enc ? cipher_bs_encrypt(ctx->cipher, off, buf, (uint32_t)len)
                         : cipher_bs_decrypt(ctx->cipher, off, buf, (uint32_t)len);
  if (r < 0)
    dd_eprintf("cipher offset=%lld len=%d error: %s\n", (long long)off, len, verr2str(r));
  return r;
}

void dd_crypt_free(dd_ctx* ctx) {
  cipher_bs_close(ctx->cipher);
  ctx->cipher = nullptr;
}

int dd_crypt_check(dd_ctx* ctx, int64_t i_off, int64_t o_off, int stage) {
  const bool in_enc = ctx->in_dev && ctx->in_dev->cipher;
  const bool out_enc = ctx->need_out && encrypted_url(ctx->out_url);
  const char* in = ctx->in_name ? ctx->in_name : "";
  const char* out = ctx->out_name ? ctx->out_name : "";
  if (stage == 0) {
    if (ctx->cipher && ctx->ibs % 512 != 0) {
      dd_eprintf("ZQ_CRYPT_NAME error: len=%d crypt must 512 alignment: ibs must be a multiple of 512\n", ctx->ibs);
      return DD_ERR_FATAL;
    }
    if (in_enc && ctx->ibs % 512 != 0) {
      dd_eprintf("encrypted input [%s] error: len=%d crypt must 512 alignment: ibs must be a multiple of 512\n",
                 in, ctx->ibs);
      return DD_ERR_FATAL;
    }
    if (out_enc && ctx->obs % 512 != 0) {
      dd_eprintf("encrypted output [%s] error: len=%d crypt must 512 alignment: obs must be a multiple of 512\n",
                 out, ctx->obs);
      return DD_ERR_FATAL;
    }
    if (out_enc && (ctx->flags & DD_F_SYNC) && ctx->ibs % 512 != 0) {
      dd_eprintf("encrypted output [%s] error: len=%d crypt must 512 alignment: conv=sync pads to ibs, "
                 "which must be a multiple of 512\n", out, ctx->ibs);
      return DD_ERR_FATAL;
    }
    // A known input: what is copied must be whole units, or its last write is refused.
    if (out_enc && !(ctx->flags & DD_F_SYNC) && ctx->in_dev && ctx->in_size > 0 &&
        ctx->in_size_type != BLOCK_SIZE_UNLIMITED && i_off >= 0) {
      int64_t left = ctx->in_size > i_off ? ctx->in_size - i_off : 0;
      int64_t lim;
      if (ctx->count != -1 && !__builtin_mul_overflow(ctx->count, (int64_t)ctx->ibs, &lim) && lim < left)
        left = lim;
      if (left % 512 != 0) {
        dd_eprintf("encrypted output [%s] error: len=%lld crypt must 512 alignment: the input gives %lld "
                   "bytes, not whole 512-byte units (conv=sync pads the last block)\n",
                   out, (long long)left, (long long)left);
        return DD_ERR_FATAL;
      }
    }
  }
  if (stage == 1) {
    // Keys that are not 32 bytes are used as they are; the user hears of it once.
    const bd_dev* devs[2] = {ctx->in_dev, ctx->out_dev == ctx->in_dev ? nullptr : ctx->out_dev};
    for (const bd_dev* dv : devs) {
      if (!dv || !dv->cipher || dv->key_len == CIPHER_BS_KEY_LEN) continue;
      dd_printf("%s [%s]: the key has %d bytes, AES-256 takes 32: %s\n", dv == ctx->in_dev ? "input" : "output",
                dv == ctx->in_dev ? in : out, (int)dv->key_len,
                dv->key_len < CIPHER_BS_KEY_LEN ? "zero bytes fill the rest" : "the bytes after the 32nd are not used");
    }
  }
  // Offsets; -1 when not known yet (taken from the output at stage 1).
  if ((ctx->cipher || in_enc) && i_off >= 0 && i_off % 512 != 0) {
    dd_eprintf("%s [%s] error: offset=%lld crypt must 512 alignment: skip must be a multiple of 512 bytes\n",
               ctx->cipher && !in_enc ? "ZQ_CRYPT_NAME input" : "encrypted input", in, (long long)i_off);
    return DD_ERR_FATAL;
  }
  if (out_enc && o_off >= 0 && o_off % 512 != 0) {
    dd_eprintf("encrypted output [%s] error: offset=%lld crypt must 512 alignment: seek must be a multiple "
               "of 512 bytes\n", out, (long long)o_off);
    return DD_ERR_FATAL;
  }
  return 0;
}
