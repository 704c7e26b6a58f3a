// Digest cores: OpenSSL's low-level MD5/SHA contexts (their words are the state items, and they
// use this CPU's SHA extensions), the project's SM3, and libxxhash's XXH3-128 streaming state.
// OpenSSL 3 marks the low-level calls deprecated; this is the one file that needs them.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "libpal/hash/file_hash_alg.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
// On x86 the library picks the widest vector unit of this CPU at run time (AVX2, ...).
#if (defined(__x86_64__) || defined(__i386__)) && __has_include(<xxh_x86dispatch.h>)
#include <xxh_x86dispatch.h>
#endif

#include "libpal/hash/sm3.h"

namespace {

// ---- state text items ----------------------------------------------------------------------

void put_hex(std::string& out, uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  char tmp[16];
  int n = 0;
  // The loop runs at least once, so zero comes out as "0". Digits are collected lowest first and
  // popped in reverse: 0x1a4 fills tmp with 4, a, 1 and is written as "1a4", without leading
  // zeros.
  do {
    tmp[n++] = digits[v & 15];
    v >>= 4;
  } while (v);
  if (!out.empty() && out.back() != ' ') out.push_back(',');
  while (n) out.push_back(tmp[--n]);
}

// Each byte becomes an item of its own, so a 64-byte block adds 64 items to the count that
// parse_items later demands; byte 0x0a is written as "a".
void put_bytes(std::string& out, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++) put_hex(out, b[i]);
}

// Splits "a,b,c" into numbers; every item must be 1..16 hexadecimal digits. Exactly `count`
// items, else false.
bool parse_items(const char* text, int count, std::vector<uint64_t>& v) {
  v.clear();
  if (!text) return false;
  const char* p = text;
  for (;;) {
    uint64_t x = 0;
    int digits = 0;
    for (;; p++, digits++) {
      char ch = *p;
      int d;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
      else break;
      // Tested before the shift: sixteen digits fill the 64 bits of x, and a seventeenth would
      // push the top digit out unnoticed.
      if (digits >= 16) return false;
      x = (x << 4) | (uint64_t)d;
    }
    // Rejects an empty text, a doubled comma and a trailing comma, since each leaves an item
    // without digits.
    if (digits == 0) return false;
    v.push_back(x);
    // Gives up at the first item too many, so an overlong text cannot grow v beyond count + 1
    // entries.
    if ((int)v.size() > count) return false;
    if (*p == 0) break;
    if (*p != ',') return false;
    p++;
  }
  return (int)v.size() == count;
}

// Does no size check of its own: v must hold at least from + n items. The state readers ensure
// this by calling it after parse_items in the same || chain, which stops when the count is wrong.
bool all_below(const std::vector<uint64_t>& v, size_t from, size_t n, uint64_t limit) {
  for (size_t i = from; i < from + n; i++)
    if (v[i] >= limit) return false;
  return true;
}
// Exclusive limit for items that go into 32-bit context fields; without the check the casts in the
// readers would silently drop the upper bits.
constexpr uint64_t k32 = 1ULL << 32;

// Keeps the low eight bits of each item, so callers check first that the items are below 256.
void get_bytes(const std::vector<uint64_t>& v, size_t from, void* dst, size_t n) {
  uint8_t* b = static_cast<uint8_t*>(dst);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)v[from + i];
}

// ---- md5 -----------------------------------------------------------------------------------

void md5_init(void* c) { MD5_Init(static_cast<MD5_CTX*>(c)); }
void md5_update(void* c, const void* p, size_t n) { MD5_Update(static_cast<MD5_CTX*>(c), p, n); }
// The table passes the context first while OpenSSL takes the output first, hence the swapped
// arguments here and in the SHA wrappers.
void md5_final(void* c, uint8_t* out) { MD5_Final(out, static_cast<MD5_CTX*>(c)); }
void md5_digest(const void* p, size_t n, uint8_t* out) {
  MD5_CTX c;
  MD5_Init(&c);
  MD5_Update(&c, p, n);
  MD5_Final(out, &c);
}
// Item order is part of the text format and must match md5_get: four chaining words, the bit count
// (low word, then high), then the 64-byte block buffer, 4 + 2 + 64 = 70 items. The fill count num
// is not written because the reader derives it from the length.
void md5_put(const void* cp, std::string& out) {
  const MD5_CTX* c = static_cast<const MD5_CTX*>(cp);
  put_hex(out, c->A);
  put_hex(out, c->B);
  put_hex(out, c->C);
  put_hex(out, c->D);
  put_hex(out, c->Nl);
  put_hex(out, c->Nh);
  put_bytes(out, c->data, 64);
}
int md5_get(void* cp, const char* text) {
  std::vector<uint64_t> v;
  if (!parse_items(text, 70, v) || !all_below(v, 0, 6, k32) || !all_below(v, 6, 64, 256)) return -1;
  if (v[4] & 7) return -1;  // whole bytes only
  MD5_CTX* c = static_cast<MD5_CTX*>(cp);
  // Comes after all checks, so a rejected text leaves the context untouched; the fields from the
  // text then overwrite the starting values.
  MD5_Init(c);
  c->A = (MD5_LONG)v[0];
  c->B = (MD5_LONG)v[1];
  c->C = (MD5_LONG)v[2];
  c->D = (MD5_LONG)v[3];
  c->Nl = (MD5_LONG)v[4];
  c->Nh = (MD5_LONG)v[5];
  get_bytes(v, 6, c->data, 64);
  // Nl counts bits, so Nl >> 3 is bytes and the low six bits are those waiting in data. With Nl =
  // 536, 67 bytes were taken in and 3 wait. Nh can be ignored, as its unit of 2^32 bits is a whole
  // number of blocks.
  c->num = (unsigned)((c->Nl >> 3) & 63);
  return 0;
}

// ---- sha1 ----------------------------------------------------------------------------------

void sha1_init(void* c) { SHA1_Init(static_cast<SHA_CTX*>(c)); }
void sha1_update(void* c, const void* p, size_t n) { SHA1_Update(static_cast<SHA_CTX*>(c), p, n); }
void sha1_final(void* c, uint8_t* out) { SHA1_Final(out, static_cast<SHA_CTX*>(c)); }
void sha1_digest(const void* p, size_t n, uint8_t* out) {
  SHA_CTX c;
  SHA1_Init(&c);
  SHA1_Update(&c, p, n);
  SHA1_Final(out, &c);
}
// Same layout as the md5 text with a fifth chaining word, 5 + 2 + 64 = 71 items, which moves the
// low length word to index 5.
void sha1_put(const void* cp, std::string& out) {
  const SHA_CTX* c = static_cast<const SHA_CTX*>(cp);
  put_hex(out, c->h0);
  put_hex(out, c->h1);
  put_hex(out, c->h2);
  put_hex(out, c->h3);
  put_hex(out, c->h4);
  put_hex(out, c->Nl);
  put_hex(out, c->Nh);
  put_bytes(out, c->data, 64);
}
int sha1_get(void* cp, const char* text) {
  std::vector<uint64_t> v;
  if (!parse_items(text, 71, v) || !all_below(v, 0, 7, k32) || !all_below(v, 7, 64, 256)) return -1;
  if (v[5] & 7) return -1;
  SHA_CTX* c = static_cast<SHA_CTX*>(cp);
  SHA1_Init(c);
  c->h0 = (SHA_LONG)v[0];
  c->h1 = (SHA_LONG)v[1];
  c->h2 = (SHA_LONG)v[2];
  c->h3 = (SHA_LONG)v[3];
  c->h4 = (SHA_LONG)v[4];
  c->Nl = (SHA_LONG)v[5];
  c->Nh = (SHA_LONG)v[6];
  get_bytes(v, 7, c->data, 64);
  c->num = (unsigned)((c->Nl >> 3) & 63);
  return 0;
}

// ---- sha256 --------------------------------------------------------------------------------

void sha256_init(void* c) { SHA256_Init(static_cast<SHA256_CTX*>(c)); }
void sha256_update(void* c, const void* p, size_t n) { SHA256_Update(static_cast<SHA256_CTX*>(c), p, n); }
void sha256_final(void* c, uint8_t* out) { SHA256_Final(out, static_cast<SHA256_CTX*>(c)); }
void sha256_digest(const void* p, size_t n, uint8_t* out) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, p, n);
  SHA256_Final(out, &c);
}
// Unlike md5 and sha1, the length leads as one 64-bit bit count, and num is written out: 1 + 8 + 1
// + 64 = 74 items.
void sha256_put(const void* cp, std::string& out) {
  const SHA256_CTX* c = static_cast<const SHA256_CTX*>(cp);
  put_hex(out, ((uint64_t)c->Nh << 32) | c->Nl);
  for (int i = 0; i < 8; i++) put_hex(out, c->h[i]);
  put_hex(out, c->num);
  put_bytes(out, c->data, 64);
}
int sha256_get(void* cp, const char* text) {
  std::vector<uint64_t> v;
  // Items 0 and 9 are left out of the range checks: any 64-bit length is representable, and item 9
  // must equal a value of at most 63 in the next test. A length of 544 bits is 68 bytes, so item 9
  // must be 4.
  if (!parse_items(text, 74, v) || !all_below(v, 1, 8, k32) || !all_below(v, 10, 64, 256)) return -1;
  // The waiting bytes must agree with the length.
  if ((v[0] & 7) || v[9] != ((v[0] >> 3) & 63)) return -1;
  SHA256_CTX* c = static_cast<SHA256_CTX*>(cp);
  // Also sets md_len, which is not in the text and which SHA256_Final needs to know how many bytes
  // to write.
  SHA256_Init(c);
  c->Nl = (SHA_LONG)v[0];
  c->Nh = (SHA_LONG)(v[0] >> 32);
  for (int i = 0; i < 8; i++) c->h[i] = (SHA_LONG)v[1 + i];
  c->num = (unsigned)v[9];
  get_bytes(v, 10, c->data, 64);
  return 0;
}

// ---- sha512 --------------------------------------------------------------------------------

void sha512_init(void* c) { SHA512_Init(static_cast<SHA512_CTX*>(c)); }
void sha512_update(void* c, const void* p, size_t n) { SHA512_Update(static_cast<SHA512_CTX*>(c), p, n); }
void sha512_final(void* c, uint8_t* out) { SHA512_Final(out, static_cast<SHA512_CTX*>(c)); }
void sha512_digest(const void* p, size_t n, uint8_t* out) {
  SHA512_CTX c;
  SHA512_Init(&c);
  SHA512_Update(&c, p, n);
  SHA512_Final(out, &c);
}
// The words and both length halves are 64 bits wide and the block is 128 bytes, giving 8 + 2 + 128
// = 138 items.
void sha512_put(const void* cp, std::string& out) {
  const SHA512_CTX* c = static_cast<const SHA512_CTX*>(cp);
  for (int i = 0; i < 8; i++) put_hex(out, c->h[i]);
  put_hex(out, c->Nl);
  put_hex(out, c->Nh);
  put_bytes(out, c->u.p, 128);
}
int sha512_get(void* cp, const char* text) {
  std::vector<uint64_t> v;
  // The first ten items fill 64-bit fields, so any parsed value fits and only the block bytes need
  // a limit.
  if (!parse_items(text, 138, v) || !all_below(v, 10, 128, 256)) return -1;
  if (v[8] & 7) return -1;
  SHA512_CTX* c = static_cast<SHA512_CTX*>(cp);
  SHA512_Init(c);
  for (int i = 0; i < 8; i++) c->h[i] = v[i];
  c->Nl = v[8];
  c->Nh = v[9];
  get_bytes(v, 10, c->u.p, 128);
  // Blocks are 128 bytes, hence the mask 127: 1600 bits are 200 bytes, of which 72 wait.
  c->num = (unsigned)((c->Nl >> 3) & 127);
  return 0;
}

// ---- sm3 -----------------------------------------------------------------------------------

void sm3_init_v(void* c) { sm3_init(static_cast<sm3_ctx*>(c)); }
void sm3_update_v(void* c, const void* p, size_t n) { sm3_update(static_cast<sm3_ctx*>(c), p, n); }
void sm3_final_v(void* c, uint8_t* out) { sm3_final(static_cast<sm3_ctx*>(c), out); }
void sm3_put(const void* cp, std::string& out) {
  const sm3_ctx* c = static_cast<const sm3_ctx*>(cp);
  // The length goes first as two 32-bit halves, low half leading, so the 74 items are 2 + 8 + 64
  // and differ in order from the sha256 text.
  put_hex(out, (uint32_t)c->len);
  put_hex(out, (uint32_t)(c->len >> 32));
  for (int i = 0; i < 8; i++) put_hex(out, c->state[i]);
  put_bytes(out, c->buf, 64);
}
int sm3_get(void* cp, const char* text) {
  std::vector<uint64_t> v;
  if (!parse_items(text, 74, v) || !all_below(v, 0, 10, k32) || !all_below(v, 10, 64, 256)) return -1;
  sm3_ctx* c = static_cast<sm3_ctx*>(cp);
  // len counts bytes, not bits, so there is no multiple-of-eight test as in the OpenSSL readers.
  c->len = v[0] | (v[1] << 32);
  for (int i = 0; i < 8; i++) c->state[i] = (uint32_t)v[2 + i];
  get_bytes(v, 10, c->buf, 64);
  // Bytes past the waiting ones are kept zero.
  size_t used = (size_t)(c->len % 64);
  // used is at most 63, so at least one byte is cleared; with len = 70, six bytes stay and 58 are
  // zeroed.
  memset(c->buf + used, 0, 64 - used);
  return 0;
}

// ---- xxh3 (128-bit, seed 0, default secret, canonical output) ------------------------------

// A freshly reset state: the reference for the fields that do not travel in the text.
const XXH3_state_t* xxh3_fresh() {
  // Built once on first use, even with several threads calling, and kept for the life of the
  // process. If the allocation fails, the null is kept too and xxh3_get then refuses every text.
  static XXH3_state_t* s = [] {
    XXH3_state_t* st = XXH3_createState();
    if (st) XXH3_128bits_reset(st);
    return st;
  }();
  return s;
}
void xxh3_init(void* c) { XXH3_128bits_reset(static_cast<XXH3_state_t*>(c)); }
void xxh3_update(void* c, const void* p, size_t n) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(c), p, n);
}
// The canonical form has a fixed big-endian byte order, so the digest bytes are the same on every
// machine.
void xxh3_store(XXH128_hash_t h, uint8_t* out) {
  XXH128_canonical_t canon;
  XXH128_canonicalFromHash(&canon, h);
  memcpy(out, canon.digest, 16);
}
void xxh3_final(void* c, uint8_t* out) {
  XXH3_state_t* s = static_cast<XXH3_state_t*>(c);
  xxh3_store(XXH3_128bits_digest(s), out);
  // Taking the digest leaves the state as it was, so the wipe is done here. It clears the secret
  // pointer too, so xxh3_init must run before the context is used again.
  memset(s, 0, sizeof *s);
}
void xxh3_digest(const void* p, size_t n, uint8_t* out) { xxh3_store(XXH3_128bits(p, n), out); }
// The state record with its secret pointer zeroed: the pointer means nothing to another
// process, and the default secret is put back when the text is read.
void xxh3_put(const void* cp, std::string& out) {
  static const char digits[] = "0123456789abcdef";
  XXH3_state_t tmp;
  // Works on a copy so that the running context keeps its secret pointer and can go on hashing.
  memcpy(&tmp, cp, sizeof tmp);
  tmp.extSecret = nullptr;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&tmp);
  out.reserve(out.size() + 2 * sizeof tmp);
  // Raw bytes of the structure, two digits each and no commas, so the text is bound to the layout
  // and byte order of XXH3_state_t.
  for (size_t i = 0; i < sizeof tmp; i++) {
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 15]);
  }
}
int xxh3_get(void* cp, const char* text) {
  const XXH3_state_t* fresh = xxh3_fresh();
  // The exact length is what lets the loop below index the text without looking for its end.
  if (!text || !fresh || strlen(text) != 2 * sizeof(XXH3_state_t)) return -1;
  XXH3_state_t tmp;
  uint8_t* b = reinterpret_cast<uint8_t*>(&tmp);
  for (size_t i = 0; i < sizeof tmp; i++) {
    int hi = 0, lo = 0;
    for (int k = 0; k < 2; k++) {
      char ch = text[2 * i + k];
      int d;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
      else return -1;
      (k ? lo : hi) = d;
    }
    b[i] = (uint8_t)(hi << 4 | lo);
  }
  // Only states of this configuration are taken; the others would send the library outside
  // its buffers.
  if (tmp.useSeed != 0 || tmp.seed != 0 || tmp.secretLimit != fresh->secretLimit ||
      tmp.nbStripesPerBlock != fresh->nbStripesPerBlock || tmp.bufferedSize > sizeof tmp.buffer ||
      tmp.nbStripesSoFar >= tmp.nbStripesPerBlock)
    return -1;
  // Replaces whatever pointer the text carried; cp is written only after this, so a refused text
  // leaves it unchanged.
  tmp.extSecret = fresh->extSecret;
  memcpy(cp, &tmp, sizeof tmp);
  return 0;
}

}  // namespace

// A row's position is the algorithm's index in the engine's arrays, such as lists, and in the lane
// bits, so rows must keep the order given at HASH_ALG_COUNT. The item counts must change together
// with the matching put and get functions.
const hash_alg g_hash_algs[HASH_ALG_COUNT] = {
    {"md5", "pmd5", 0x001, 0x004, 16, sizeof(MD5_CTX), 70, md5_init, md5_update, md5_final,
     md5_digest, md5_put, md5_get},
    {"sha1", "psha1", 0x002, 0x008, 20, sizeof(SHA_CTX), 71, sha1_init, sha1_update, sha1_final,
     sha1_digest, sha1_put, sha1_get},
    {"sha256", "psha256", 0x010, 0x020, 32, sizeof(SHA256_CTX), 74, sha256_init, sha256_update,
     sha256_final, sha256_digest, sha256_put, sha256_get},
    {"sha512", "psha512", 0x040, 0x080, 64, sizeof(SHA512_CTX), 138, sha512_init, sha512_update,
     sha512_final, sha512_digest, sha512_put, sha512_get},
    {"sm3", "psm3", 0x100, 0x200, 32, sizeof(sm3_ctx), 74, sm3_init_v, sm3_update_v, sm3_final_v,
     sm3_digest, sm3_put, sm3_get},
    {"xxh3", "pxxh3", 0x400, 0x800, 16, sizeof(XXH3_state_t), 0, xxh3_init, xxh3_update,
     xxh3_final, xxh3_digest, xxh3_put, xxh3_get},
};

void* hash_alg_ctx_new(const hash_alg* a) {
  // aligned_alloc expects a size that is a multiple of the alignment, so it is rounded up: 92
  // bytes become 128. XXH3_state_t needs the 64-byte alignment.
  size_t n = (a->ctx_size + 63) / 64 * 64;
  void* p = aligned_alloc(64, n);
  // Zeroed memory is not yet a started digest; init or a successful state_get must come before
  // update.
  if (p) memset(p, 0, n);
  return p;
}

void hash_alg_ctx_free(void* c) { free(c); }
