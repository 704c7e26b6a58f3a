// SM3 compression function and streaming interface.
#include "libpal/hash/sm3.h"

#include <cstring>

namespace {

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline uint32_t p0(uint32_t x) { return x ^ rol(x, 9) ^ rol(x, 17); }
inline uint32_t p1(uint32_t x) { return x ^ rol(x, 15) ^ rol(x, 23); }
inline uint32_t load_be32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// T_j rotated left by j mod 32, for every round.
constexpr uint32_t rot_const(int j) {
  uint32_t t = j < 16 ? 0x79cc4519u : 0x7a879d8au;
  int n = j % 32;
  return n ? (t << n) | (t >> (32 - n)) : t;
}
struct tj_table {
  uint32_t v[64];
  constexpr tj_table() : v() {
    for (int j = 0; j < 64; j++) v[j] = rot_const(j);
  }
};
constexpr tj_table kTj;

// One round; the caller renames the eight words instead of moving them.
#define SM3_R(A, B, C, D, E, F, G, H, j, FF, GG)                 \
  do {                                                           \
    uint32_t a12 = rol(A, 12);                                   \
    uint32_t ss1 = rol(a12 + E + kTj.v[j], 7);                   \
    uint32_t ss2 = ss1 ^ a12;                                    \
    uint32_t tt1 = FF(A, B, C) + D + ss2 + (w[j] ^ w[(j) + 4]);  \
    uint32_t tt2 = GG(E, F, G) + H + ss1 + w[j];                 \
    B = rol(B, 9);                                               \
    F = rol(F, 19);                                              \
    D = tt1;                                                     \
    H = p0(tt2);                                                 \
  } while (0)

#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
#define FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// Four rounds rotate the roles of the words back into place after renaming.
#define SM3_R4(j, FF, GG)                                  \
  SM3_R(a, b, c, d, e, f, g, h, (j), FF, GG);              \
  SM3_R(d, a, b, c, h, e, f, g, (j) + 1, FF, GG);          \
  SM3_R(c, d, a, b, g, h, e, f, (j) + 2, FF, GG);          \
  SM3_R(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

void compress(uint32_t st[8], const uint8_t* p, size_t blocks) {
  uint32_t w[68];
  while (blocks--) {
    for (int j = 0; j < 16; j++) w[j] = load_be32(p + 4 * j);
    for (int j = 16; j < 68; j++)
      w[j] = p1(w[j - 16] ^ w[j - 9] ^ rol(w[j - 3], 15)) ^ rol(w[j - 13], 7) ^ w[j - 6];
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    uint32_t e = st[4], f = st[5], g = st[6], h = st[7];
    SM3_R4(0, FF0, GG0);
    SM3_R4(4, FF0, GG0);
    SM3_R4(8, FF0, GG0);
    SM3_R4(12, FF0, GG0);
    SM3_R4(16, FF1, GG1);
    SM3_R4(20, FF1, GG1);
    SM3_R4(24, FF1, GG1);
    SM3_R4(28, FF1, GG1);
    SM3_R4(32, FF1, GG1);
    SM3_R4(36, FF1, GG1);
    SM3_R4(40, FF1, GG1);
    SM3_R4(44, FF1, GG1);
    SM3_R4(48, FF1, GG1);
    SM3_R4(52, FF1, GG1);
    SM3_R4(56, FF1, GG1);
    SM3_R4(60, FF1, GG1);
    st[0] ^= a;
    st[1] ^= b;
    st[2] ^= c;
    st[3] ^= d;
    st[4] ^= e;
    st[5] ^= f;
    st[6] ^= g;
    st[7] ^= h;
    p += SM3_BLOCK_LEN;
  }
}

}  // namespace

void sm3_init(sm3_ctx* c) {
  static const uint32_t iv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                 0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
  memcpy(c->state, iv, sizeof iv);
  c->len = 0;
  memset(c->buf, 0, sizeof c->buf);
}

void sm3_update(sm3_ctx* c, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t used = (size_t)(c->len % SM3_BLOCK_LEN);
  c->len += n;
  if (used) {
    size_t take = SM3_BLOCK_LEN - used;
    if (n < take) {
      memcpy(c->buf + used, p, n);
      return;
    }
    memcpy(c->buf + used, p, take);
    compress(c->state, c->buf, 1);
    memset(c->buf, 0, sizeof c->buf);
    p += take;
    n -= take;
  }
  size_t blocks = n / SM3_BLOCK_LEN;
  if (blocks) {
    compress(c->state, p, blocks);
    p += blocks * SM3_BLOCK_LEN;
    n -= blocks * SM3_BLOCK_LEN;
  }
  if (n) memcpy(c->buf, p, n);
}

void sm3_final(sm3_ctx* c, uint8_t out[SM3_DIGEST_LEN]) {
  size_t used = (size_t)(c->len % SM3_BLOCK_LEN);
  uint64_t bits = c->len * 8;
  c->buf[used++] = 0x80;
  if (used > SM3_BLOCK_LEN - 8) {
    memset(c->buf + used, 0, SM3_BLOCK_LEN - used);
    compress(c->state, c->buf, 1);
    used = 0;
  }
  memset(c->buf + used, 0, SM3_BLOCK_LEN - 8 - used);
  store_be32(c->buf + 56, (uint32_t)(bits >> 32));
  store_be32(c->buf + 60, (uint32_t)bits);
  compress(c->state, c->buf, 1);
  for (int i = 0; i < 8; i++) store_be32(out + 4 * i, c->state[i]);
  memset(c, 0, sizeof *c);
}

void sm3_digest(const void* data, size_t n, uint8_t out[SM3_DIGEST_LEN]) {
  sm3_ctx c;
  sm3_init(&c);
  sm3_update(&c, data, n);
  sm3_final(&c, out);
}
