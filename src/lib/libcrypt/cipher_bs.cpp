// Block cipher engine: XTS over AES-256-ECB (EVP), chunked so that tweaks and data stay in the
// cache, split over "cipher_thread_pool" for large buffers.
#include "libcrypt/cipher_bs.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define XTS_AVX2 1
#endif

#include "libpal/basic/errp.h"
#include "libpal/tframe/thread_pool.h"
#include "liblog/log2.h"

namespace {

constexpr uint32_t kBlk = 16;
constexpr uint32_t kUnitBlocks = CIPHER_BS_UNIT / kBlk;  // 32 blocks per data unit
// Data bytes per round: the round's tweaks (as many bytes again) and its data stay in L1/L2.
constexpr uint32_t kChunk = 16384;
constexpr uint32_t kChunkBlocks = kChunk / kBlk;
constexpr uint32_t kChunkUnits = kChunkBlocks / kUnitBlocks + 1;
static_assert(kChunkBlocks % kUnitBlocks == 0, "a round covers whole units");

// One set of contexts and scratch space; each pool job has its own.
struct xts_set {
  EVP_CIPHER_CTX* enc = nullptr;  // data key, encryption
  EVP_CIPHER_CTX* dec = nullptr;  // data key, decryption
  EVP_CIPHER_CTX* twk = nullptr;  // tweak key, encryption
  alignas(16) uint8_t tw[kChunk];             // the round's block tweaks
  alignas(16) uint8_t un[kChunkUnits * kBlk];  // the round's unit numbers, then unit tweaks
};

void set_free_ctx(xts_set* s) {
  // EVP_CIPHER_CTX_free cleanses the key schedule it holds.
  EVP_CIPHER_CTX_free(s->enc);
  EVP_CIPHER_CTX_free(s->dec);
  EVP_CIPHER_CTX_free(s->twk);
  s->enc = s->dec = s->twk = nullptr;
  OPENSSL_cleanse(s->tw, sizeof s->tw);
  OPENSSL_cleanse(s->un, sizeof s->un);
}

bool ecb_init(EVP_CIPHER_CTX** ctx, const uint8_t* key, bool enc) {
  if (!*ctx) *ctx = EVP_CIPHER_CTX_new();
  if (!*ctx) return false;
  int r = enc ? EVP_EncryptInit_ex(*ctx, EVP_aes_256_ecb(), nullptr, key, nullptr)
              : EVP_DecryptInit_ex(*ctx, EVP_aes_256_ecb(), nullptr, key, nullptr);
  return r == 1 && EVP_CIPHER_CTX_set_padding(*ctx, 0) == 1;
}

// ECB over n bytes (whole blocks) in place.
bool ecb(EVP_CIPHER_CTX* ctx, bool enc, uint8_t* p, uint32_t n) {
  int outl = 0;
  int r = enc ? EVP_EncryptUpdate(ctx, p, &outl, p, (int)n) : EVP_DecryptUpdate(ctx, p, &outl, p, (int)n);
  return r == 1 && outl == (int)n;
}

#if defined(__SSE2__)
typedef __m128i blk128;
inline blk128 ld(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void st(uint8_t* p, blk128 v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline blk128 bxor(blk128 a, blk128 b) { return _mm_xor_si128(a, b); }
// Tweak times x modulo x^128 + x^7 + x^2 + x + 1, little-endian: each 64-bit half shifted left
// by one, the carry of the low half into the high half, 0x87 when bit 127 was set.
inline blk128 dbl(blk128 t) {
  const __m128i poly = _mm_set_epi32(0, 1, 0, 0x87);
  __m128i m = _mm_srai_epi32(_mm_shuffle_epi32(t, 0x13), 31);
  return _mm_xor_si128(_mm_add_epi64(t, t), _mm_and_si128(m, poly));
}
#else
struct blk128 {
  uint64_t lo, hi;
};
inline uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++, v >>= 8) p[i] = (uint8_t)v;
}
inline blk128 ld(const uint8_t* p) { return {le64(p), le64(p + 8)}; }
inline void st(uint8_t* p, blk128 v) {
  put64(p, v.lo);
  put64(p + 8, v.hi);
}
inline blk128 bxor(blk128 a, blk128 b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }
inline blk128 dbl(blk128 t) {
  uint64_t c = t.hi >> 63;
  return {(t.lo << 1) ^ (0x87 & (0 - c)), (t.hi << 1) | (t.lo >> 63)};
}
#endif

// Unit numbers of a round as 16-byte little-endian values.
void put_units(uint8_t* un, uint64_t first, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    uint64_t u = first + i;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(un + i * kBlk, &u, 8);
#else
    for (int b = 0; b < 8; b++, u >>= 8) un[i * kBlk + b] = (uint8_t)u;
#endif
    memset(un + i * kBlk + 8, 0, 8);
  }
}

#if XTS_AVX2
// Four whole units with 32-byte loads and stores: tweak pairs (T, T*x) of four independent
// doubling chains, stored to tw and XORed into dst = src ^ T.
__attribute__((target("avx2"))) inline void pair_avx2(__m128i& t, const uint8_t* src, uint8_t* dst,
                                                      uint8_t* tw, size_t o) {
  __m128i b = dbl(t);
  __m256i p = _mm256_inserti128_si256(_mm256_castsi128_si256(t), b, 1);
  t = dbl(b);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(tw + o), p);
  __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + o));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + o), _mm256_xor_si256(x, p));
}

__attribute__((target("avx2"))) void units4_avx2(const uint8_t* un, const uint8_t* src, uint8_t* dst,
                                                 uint8_t* tw) {
  __m128i t0 = ld(un), t1 = ld(un + kBlk), t2 = ld(un + 2 * kBlk), t3 = ld(un + 3 * kBlk);
  constexpr size_t q = (size_t)kUnitBlocks * kBlk;  // bytes of a unit
  for (size_t o = 0; o < q; o += 2 * kBlk) {
    pair_avx2(t0, src, dst, tw, o);
    pair_avx2(t1, src, dst, tw, o + q);
    pair_avx2(t2, src, dst, tw, o + 2 * q);
    pair_avx2(t3, src, dst, tw, o + 3 * q);
  }
}

// dst ^= tw over n blocks.
__attribute__((target("avx2"))) void post_avx2(uint8_t* dst, const uint8_t* tw, uint32_t n) {
  uint32_t b = 0;
  for (; b + 2 <= n; b += 2) {
    auto* d = reinterpret_cast<__m256i*>(dst + b * kBlk);
    __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tw + b * kBlk));
    _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), t));
  }
  if (b < n) st(dst + b * kBlk, bxor(ld(dst + b * kBlk), ld(tw + b * kBlk)));
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// XTS over len bytes at byte offset off (a multiple of 16) from src into dst (may be equal).
int xts_run(xts_set* s, bool enc, uint64_t off, const uint8_t* src, uint8_t* dst, uint32_t len) {
  uint64_t unit = off / CIPHER_BS_UNIT;
  uint32_t k = (uint32_t)(off % CIPHER_BS_UNIT) / kBlk;  // first block's place in its unit
  uint32_t left = len / kBlk;
  EVP_CIPHER_CTX* data = enc ? s->enc : s->dec;
  while (left > 0) {
    // A round ends on a unit boundary (or at the end): after the first, rounds start at block 0.
    uint32_t cb = left < kChunkBlocks - k ? left : kChunkBlocks - k;
    uint32_t nu = (k + cb + kUnitBlocks - 1) / kUnitBlocks;
    put_units(s->un, unit, nu);
    if (!ecb(s->twk, true, s->un, nu * kBlk)) return VERR_GENERAL;
    // Block tweaks, and the first XOR: dst = src ^ T. Tweak b of the round sits at tw[b].
    uint32_t i = 0;
    if (k != 0 || cb < kUnitBlocks) {
      blk128 t = ld(s->un);
      for (uint32_t j = 0; j < k; j++) t = dbl(t);
      uint32_t end = k + cb < kUnitBlocks ? k + cb : kUnitBlocks;
      for (uint32_t j = k; j < end; j++) {
        uint32_t b = j - k;
        st(s->tw + b * kBlk, t);
        st(dst + b * kBlk, bxor(ld(src + b * kBlk), t));
        t = dbl(t);
      }
      i = 1;
    }
    // Unit i (i >= 1, or k == 0) starts at round block i * 32 - k.
    const uint32_t full = (k + cb) / kUnitBlocks;    // units of the round that are whole
    // Four whole units at a time: four independent doubling chains.
#if XTS_AVX2
    if (have_avx2()) {
      for (; i + 4 <= full; i += 4) {
        size_t o = (size_t)(i * kUnitBlocks - k) * kBlk;
        units4_avx2(s->un + i * kBlk, src + o, dst + o, s->tw + o);
      }
    }
#endif
    for (; i + 4 <= full; i += 4) {
      uint32_t b0 = i * kUnitBlocks - k;
      blk128 t0 = ld(s->un + i * kBlk), t1 = ld(s->un + (i + 1) * kBlk);
      blk128 t2 = ld(s->un + (i + 2) * kBlk), t3 = ld(s->un + (i + 3) * kBlk);
      for (uint32_t j = 0; j < kUnitBlocks; j++) {
        uint32_t b = b0 + j;
        const uint32_t q = kUnitBlocks;
        st(s->tw + b * kBlk, t0);
        st(s->tw + (b + q) * kBlk, t1);
        st(s->tw + (b + 2 * q) * kBlk, t2);
        st(s->tw + (b + 3 * q) * kBlk, t3);
        st(dst + b * kBlk, bxor(ld(src + b * kBlk), t0));
        st(dst + (b + q) * kBlk, bxor(ld(src + (b + q) * kBlk), t1));
        st(dst + (b + 2 * q) * kBlk, bxor(ld(src + (b + 2 * q) * kBlk), t2));
        st(dst + (b + 3 * q) * kBlk, bxor(ld(src + (b + 3 * q) * kBlk), t3));
        t0 = dbl(t0);
        t1 = dbl(t1);
        t2 = dbl(t2);
        t3 = dbl(t3);
      }
    }
    // The remaining units, whole or (the last) partial.
    for (; i < nu; i++) {
      uint32_t b0 = i * kUnitBlocks - k;
      if (b0 >= cb) break;
      uint32_t n = cb - b0 < kUnitBlocks ? cb - b0 : kUnitBlocks;
      blk128 t = ld(s->un + i * kBlk);
      for (uint32_t j = 0; j < n; j++) {
        uint32_t b = b0 + j;
        st(s->tw + b * kBlk, t);
        st(dst + b * kBlk, bxor(ld(src + b * kBlk), t));
        t = dbl(t);
      }
    }
    if (!ecb(data, enc, dst, cb * kBlk)) return VERR_GENERAL;
#if XTS_AVX2
    if (have_avx2())
      post_avx2(dst, s->tw, cb);
    else
#endif
      for (uint32_t b = 0; b < cb; b++) st(dst + b * kBlk, bxor(ld(dst + b * kBlk), ld(s->tw + b * kBlk)));
    src += (size_t)cb * kBlk;
    dst += (size_t)cb * kBlk;
    left -= cb;
    unit += (k + cb) / kUnitBlocks;
    k = 0;
  }
  uint32_t tail = len % kBlk;
  if (tail && src != dst) memcpy(dst, src, tail);
  return 0;
}

}  // namespace

struct cipher_bs {
  int32_t cipher = 0;  // 1: aes
  int32_t keyed = 0;
  thread_pool* pool = nullptr;
  int32_t n = 0;              // workers, and job records
  xts_set* sets = nullptr;    // n + 1: [0] the caller's, [1 + i] job i's
  cipher_bs_job* jobs = nullptr;
  int32_t wait_ms = CIPHER_BS_WAIT_MS;
  std::atomic<int32_t> broken{0};  // a wait timed out: workers may still hold job records
};

int cipher_bs_job_run(void* p) {
  auto* j = static_cast<cipher_bs_job*>(p);
  int r = xts_run(&j->engine->sets[j->set], j->enc != 0, (uint64_t)j->offset, j->src, j->dst, j->len);
  __atomic_store_n(&j->result, r, __ATOMIC_RELEASE);
  return r;
}

cipher_bs* cipher_bs_open_n(const char* name, int threads) {
  if (!name || strcmp(name, "aes") != 0 || threads < 0) return nullptr;
  auto* c = new (std::nothrow) cipher_bs();
  if (!c) return nullptr;
  c->cipher = 1;
  thread_pool_param tp{threads, "cipher_thread_pool"};
  c->pool = thread_pool_init(&tp);
  if (!c->pool) {
    LOG_ERR(CIPHER_BS_TAG, "thread_pool_init failed\n");
    delete c;
    return nullptr;
  }
  c->n = thread_pool_threads(c->pool);
  c->sets = new (std::nothrow) xts_set[c->n + 1];
  c->jobs = new (std::nothrow) cipher_bs_job[c->n]();
  if (!c->sets || !c->jobs) {
    cipher_bs_close(c);
    return nullptr;
  }
  return c;
}

cipher_bs* cipher_bs_open(const char* name) { return cipher_bs_open_n(name, 0); }

int cipher_setkey2(cipher_bs* c, const void* data_key, const void* tweak_key) {
  if (!c || !data_key || !tweak_key || c->cipher != 1) return -1;
  c->keyed = 0;
  auto* k1 = static_cast<const uint8_t*>(data_key);
  auto* k2 = static_cast<const uint8_t*>(tweak_key);
  for (int i = 0; i <= c->n; i++) {
    xts_set* s = &c->sets[i];
    if (!ecb_init(&s->enc, k1, true) || !ecb_init(&s->dec, k1, false) || !ecb_init(&s->twk, k2, true)) {
      for (int m = 0; m <= c->n; m++) set_free_ctx(&c->sets[m]);
      return -1;
    }
  }
  c->keyed = 1;
  return 0;
}

int cipher_setkey(cipher_bs* c, const void* key) { return cipher_setkey2(c, key, key); }

void cipher_bs_set_wait_ms(cipher_bs* c, int ms) {
  if (c) c->wait_ms = ms;
}

int cipher_bs_threads(const cipher_bs* c) { return c ? c->n : 0; }

static int check_call(cipher_bs* c, int64_t off, const void* src, void* dst) {
  if (!c || !src || !dst || !c->keyed) return VERR_INVALID_PARAM;
  if (c->broken.load()) return VERR_TIMEOUT;
  if (off < 0 || off % kBlk != 0) return VERR_INVALID_PARAM;
  return 0;
}

int cipher_bs_split(cipher_bs* c, int64_t off, const void* src, void* dst, uint32_t len, int enc,
              cipher_bs_job_fn fn) {
  int r = check_call(c, off, src, dst);
  if (r < 0) return r;
  if (len == 0) return 0;
  if (!fn) fn = cipher_bs_job_run;
  // n parts: the first n - 1 of (len / n) lowered to a multiple of the unit, the last the rest.
  uint32_t parts = (uint32_t)c->n;
  uint32_t part = (len / parts) / CIPHER_BS_UNIT * CIPHER_BS_UNIT;
  if (part == 0) {
    parts = 1;
    part = len;
  }
  auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  for (uint32_t i = 0; i < parts; i++) {
    cipher_bs_job* j = &c->jobs[i];
    uint64_t at = (uint64_t)i * part;
    j->offset = off + (int64_t)at;
    j->src = s + at;
    j->dst = d + at;
    j->len = i + 1 < parts ? part : len - (uint32_t)at;
    j->enc = enc ? 1 : 0;
    j->set = (int32_t)i + 1;
    j->engine = c;
    __atomic_store_n(&j->result, 1, __ATOMIC_RELEASE);
    // The first part is the caller's own share, run once the others are handed out; a part the
    // pool cannot take runs here too.
    if (i > 0 && thead_ctx_create(c->pool, fn, j) != 0) fn(j);
  }
  fn(&c->jobs[0]);
  // The pool's idle signal comes only from its workers: when every part is done already (or
  // none went to the pool) there is nothing to wait for.
  int w = thread_pool_busy(c->pool) == 0 ? 0 : thread_pool_wait_idle(c->pool, c->wait_ms);
  if (w != 0) {
    LOG_ERR(CIPHER_BS_TAG, "thread_pool_wait_idle ret=%d\n", w);
    c->broken.store(1);
    return VERR_TIMEOUT;
  }
  for (uint32_t i = 0; i < parts; i++) {
    int jr = __atomic_load_n(&c->jobs[i].result, __ATOMIC_ACQUIRE);
    if (jr != 0) return jr < 0 ? jr : VERR_GENERAL;
  }
  return 0;
}

static int run(cipher_bs* c, int64_t off, const void* src, void* dst, uint32_t len, bool enc) {
  int r = check_call(c, off, src, dst);
  if (r < 0) return r;
  if (len > CIPHER_BS_INLINE_MAX) return cipher_bs_split(c, off, src, dst, len, enc ? 1 : 0, cipher_bs_job_run);
  return xts_run(&c->sets[0], enc, (uint64_t)off, static_cast<const uint8_t*>(src),
                 static_cast<uint8_t*>(dst), len);
}

int cipher_bs_encrypt(cipher_bs* c, int64_t off, void* buf, uint32_t len) {
  return run(c, off, buf, buf, len, true);
}

int cipher_bs_decrypt(cipher_bs* c, int64_t off, void* buf, uint32_t len) {
  return run(c, off, buf, buf, len, false);
}

int cipher_bs_encrypt_to(cipher_bs* c, int64_t off, const void* src, void* dst, uint32_t len) {
  return run(c, off, src, dst, len, true);
}

int cipher_bs_close(cipher_bs* c) {
  if (!c) return 0;
  bool keep = false;
  if (c->pool) {
    // After a timed-out wait a worker may still be inside a part: give it the usual time, and
    // leave the contexts in place when it does not finish (it still uses them).
    if (c->broken.load() && thread_pool_wait_idle(c->pool, c->wait_ms) != 0) keep = true;
    thread_ctx_exit(c->pool);
    c->pool = nullptr;
  }
  if (keep) {
    LOG_ERR(CIPHER_BS_TAG, "cipher pool did not finish: its contexts are not freed\n");
    return 0;
  }
  if (c->sets) {
    for (int i = 0; i <= c->n; i++) set_free_ctx(&c->sets[i]);
    delete[] c->sets;
    c->sets = nullptr;
  }
  delete[] c->jobs;
  c->jobs = nullptr;
  c->keyed = 0;
  delete c;
  return 0;
}
