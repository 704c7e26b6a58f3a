// SM3 compression function and streaming interface.
#include "libpal/hash/sm3.h"

#include <cstring>

namespace {

// Computes SM3 digests, either in one call or over a message that arrives in pieces. Data flows
// from sm3_update, which holds an unfinished 64-byte block in the context, through compress to one
// shared round body that is built once for any CPU and, on x86-64 with GCC, once more for newer
// ones. sm3_final pads the message, runs the last one or two blocks and writes the state out
// big-endian. The order is init, any number of updates, then one final. The contexts are
// independent: the only state shared between them is the choice of round body.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline uint32_t p0(uint32_t x) { return x ^ rol(x, 9) ^ rol(x, 17); }
// Used only to expand the message words; p0 above is used only on the state, in each round.
inline uint32_t p1(uint32_t x) { return x ^ rol(x, 15) ^ rol(x, 23); }
// The bytes are widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. Reading byte by byte also lets p have any alignment: 61 62 63 80 gives 0x61626380
// on every machine.
inline uint32_t load_be32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// One round with T_j rotated (tj) and the words W_j (wj) and W_{j+4} (wj4); the caller renames
// the eight state words instead of moving them.
#define SM3_R(A, B, C, D, E, F, G, H, tj, wj, wj4, FF, GG)  \
  do {                                                     \
    uint32_t a12 = rol(A, 12);                             \
    uint32_t ss1 = rol(a12 + E + (tj), 7);                 \
    uint32_t ss2 = ss1 ^ a12;                              \
    uint32_t tt1 = FF(A, B, C) + D + ss2 + ((wj) ^ (wj4)); \
    uint32_t tt2 = GG(E, F, G) + H + ss1 + (wj);           \
    B = rol(B, 9);                                         \
    F = rol(F, 19);                                        \
    D = tt1;                                               \
    H = p0(tt2);                                           \
  } while (0)

// Rounds 0 to 15 mix both halves of the state with plain XOR. The macros below repeat their
// arguments, so pass them variables, not expressions with side effects.
#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise majority: a result bit is 1 when at least two of the three input bits are 1.
#define FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
// Bitwise choice without a NOT: where x is 1 the two z terms cancel and y remains, where x is 0
// the result is z.
#define GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define R0(A, B, C, D, E, F, G, H, tj, wj, wj4) SM3_R(A, B, C, D, E, F, G, H, tj, wj, wj4, FF0, GG0)
#define R1(A, B, C, D, E, F, G, H, tj, wj, wj4) SM3_R(A, B, C, D, E, F, G, H, tj, wj, wj4, FF1, GG1)

// The message words live in a window of 16 (w0..w15 hold W_j .. W_{j+15} by slot j mod 16):
// after round j, slot j mod 16 takes W_{j+16}. Straight-line code keeps them in registers.
__attribute__((always_inline)) inline void compress_body(uint32_t st[8], const uint8_t* p, size_t blocks) {
  // Each block starts from the state the previous one left, so blocks must be passed in message
  // order. A count of 0 leaves the state unchanged.
  while (blocks--) {
    uint32_t w0 = load_be32(p), w1 = load_be32(p + 4), w2 = load_be32(p + 8), w3 = load_be32(p + 12);
    uint32_t w4 = load_be32(p + 16), w5 = load_be32(p + 20), w6 = load_be32(p + 24), w7 = load_be32(p + 28);
    uint32_t w8 = load_be32(p + 32), w9 = load_be32(p + 36), w10 = load_be32(p + 40), w11 = load_be32(p + 44);
    uint32_t w12 = load_be32(p + 48), w13 = load_be32(p + 52), w14 = load_be32(p + 56), w15 = load_be32(p + 60);
    // Work on copies, because the old state is needed again after the last round.
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    uint32_t e = st[4], f = st[5], g = st[6], h = st[7];
    // Rounds 0..63 (R0: rounds 0..15, R1: 16..63), each with its rotated constant; the
    // expansion of W_{j+16} follows round j for j < 52.
    R0(a, b, c, d, e, f, g, h, 0x79cc4519u, w0, w4);
    // This is W_16 = P1(W_0 ^ W_7 ^ rol(W_13, 15)) ^ rol(W_3, 7) ^ W_10. It may overwrite slot 0
    // only now that round 0 has used W_0.
    w0 = p1(w0 ^ w7 ^ rol(w13, 15)) ^ rol(w3, 7) ^ w10;
    // The names shift by one place in each half: the last round left its new first word in d and
    // its new fifth word in h, so these now stand first. After four rounds the names are back
    // where they began.
    R0(d, a, b, c, h, e, f, g, 0xf3988a32u, w1, w5);
    w1 = p1(w1 ^ w8 ^ rol(w14, 15)) ^ rol(w4, 7) ^ w11;
    R0(c, d, a, b, g, h, e, f, 0xe7311465u, w2, w6);
    w2 = p1(w2 ^ w9 ^ rol(w15, 15)) ^ rol(w5, 7) ^ w12;
    R0(b, c, d, a, f, g, h, e, 0xce6228cbu, w3, w7);
    // First expansion to read a slot already replaced: w0 holds W_16 here, which W_19 needs.
    // Moving an expansion line before or after its neighbours would feed it the wrong word.
    w3 = p1(w3 ^ w10 ^ rol(w0, 15)) ^ rol(w6, 7) ^ w13;
    R0(a, b, c, d, e, f, g, h, 0x9cc45197u, w4, w8);
    w4 = p1(w4 ^ w11 ^ rol(w1, 15)) ^ rol(w7, 7) ^ w14;
    R0(d, a, b, c, h, e, f, g, 0x3988a32fu, w5, w9);
    w5 = p1(w5 ^ w12 ^ rol(w2, 15)) ^ rol(w8, 7) ^ w15;
    R0(c, d, a, b, g, h, e, f, 0x7311465eu, w6, w10);
    w6 = p1(w6 ^ w13 ^ rol(w3, 15)) ^ rol(w9, 7) ^ w0;
    R0(b, c, d, a, f, g, h, e, 0xe6228cbcu, w7, w11);
    w7 = p1(w7 ^ w14 ^ rol(w4, 15)) ^ rol(w10, 7) ^ w1;
    R0(a, b, c, d, e, f, g, h, 0xcc451979u, w8, w12);
    w8 = p1(w8 ^ w15 ^ rol(w5, 15)) ^ rol(w11, 7) ^ w2;
    R0(d, a, b, c, h, e, f, g, 0x988a32f3u, w9, w13);
    w9 = p1(w9 ^ w0 ^ rol(w6, 15)) ^ rol(w12, 7) ^ w3;
    R0(c, d, a, b, g, h, e, f, 0x311465e7u, w10, w14);
    w10 = p1(w10 ^ w1 ^ rol(w7, 15)) ^ rol(w13, 7) ^ w4;
    R0(b, c, d, a, f, g, h, e, 0x6228cbceu, w11, w15);
    w11 = p1(w11 ^ w2 ^ rol(w8, 15)) ^ rol(w14, 7) ^ w5;
    // From this round on W_{j+4} is an expanded word: round 12 takes W_16 from slot 0.
    R0(a, b, c, d, e, f, g, h, 0xc451979cu, w12, w0);
    w12 = p1(w12 ^ w3 ^ rol(w9, 15)) ^ rol(w15, 7) ^ w6;
    R0(d, a, b, c, h, e, f, g, 0x88a32f39u, w13, w1);
    w13 = p1(w13 ^ w4 ^ rol(w10, 15)) ^ rol(w0, 7) ^ w7;
    R0(c, d, a, b, g, h, e, f, 0x11465e73u, w14, w2);
    w14 = p1(w14 ^ w5 ^ rol(w11, 15)) ^ rol(w1, 7) ^ w8;
    R0(b, c, d, a, f, g, h, e, 0x228cbce6u, w15, w3);
    w15 = p1(w15 ^ w6 ^ rol(w12, 15)) ^ rol(w2, 7) ^ w9;
    // The Boolean functions and the base constant change here; the window of words simply goes on,
    // with w0 holding W_16.
    R1(a, b, c, d, e, f, g, h, 0x9d8a7a87u, w0, w4);
    w0 = p1(w0 ^ w7 ^ rol(w13, 15)) ^ rol(w3, 7) ^ w10;
    R1(d, a, b, c, h, e, f, g, 0x3b14f50fu, w1, w5);
    w1 = p1(w1 ^ w8 ^ rol(w14, 15)) ^ rol(w4, 7) ^ w11;
    R1(c, d, a, b, g, h, e, f, 0x7629ea1eu, w2, w6);
    w2 = p1(w2 ^ w9 ^ rol(w15, 15)) ^ rol(w5, 7) ^ w12;
    R1(b, c, d, a, f, g, h, e, 0xec53d43cu, w3, w7);
    w3 = p1(w3 ^ w10 ^ rol(w0, 15)) ^ rol(w6, 7) ^ w13;
    R1(a, b, c, d, e, f, g, h, 0xd8a7a879u, w4, w8);
    w4 = p1(w4 ^ w11 ^ rol(w1, 15)) ^ rol(w7, 7) ^ w14;
    R1(d, a, b, c, h, e, f, g, 0xb14f50f3u, w5, w9);
    w5 = p1(w5 ^ w12 ^ rol(w2, 15)) ^ rol(w8, 7) ^ w15;
    R1(c, d, a, b, g, h, e, f, 0x629ea1e7u, w6, w10);
    w6 = p1(w6 ^ w13 ^ rol(w3, 15)) ^ rol(w9, 7) ^ w0;
    R1(b, c, d, a, f, g, h, e, 0xc53d43ceu, w7, w11);
    w7 = p1(w7 ^ w14 ^ rol(w4, 15)) ^ rol(w10, 7) ^ w1;
    R1(a, b, c, d, e, f, g, h, 0x8a7a879du, w8, w12);
    w8 = p1(w8 ^ w15 ^ rol(w5, 15)) ^ rol(w11, 7) ^ w2;
    R1(d, a, b, c, h, e, f, g, 0x14f50f3bu, w9, w13);
    w9 = p1(w9 ^ w0 ^ rol(w6, 15)) ^ rol(w12, 7) ^ w3;
    R1(c, d, a, b, g, h, e, f, 0x29ea1e76u, w10, w14);
    w10 = p1(w10 ^ w1 ^ rol(w7, 15)) ^ rol(w13, 7) ^ w4;
    R1(b, c, d, a, f, g, h, e, 0x53d43cecu, w11, w15);
    w11 = p1(w11 ^ w2 ^ rol(w8, 15)) ^ rol(w14, 7) ^ w5;
    R1(a, b, c, d, e, f, g, h, 0xa7a879d8u, w12, w0);
    w12 = p1(w12 ^ w3 ^ rol(w9, 15)) ^ rol(w15, 7) ^ w6;
    R1(d, a, b, c, h, e, f, g, 0x4f50f3b1u, w13, w1);
    w13 = p1(w13 ^ w4 ^ rol(w10, 15)) ^ rol(w0, 7) ^ w7;
    R1(c, d, a, b, g, h, e, f, 0x9ea1e762u, w14, w2);
    w14 = p1(w14 ^ w5 ^ rol(w11, 15)) ^ rol(w1, 7) ^ w8;
    R1(b, c, d, a, f, g, h, e, 0x3d43cec5u, w15, w3);
    w15 = p1(w15 ^ w6 ^ rol(w12, 15)) ^ rol(w2, 7) ^ w9;
    // The rotation of the constant has gone full circle at round 32, so it stands unrotated here,
    // and rounds 48 to 63 repeat the constants of rounds 16 to 31.
    R1(a, b, c, d, e, f, g, h, 0x7a879d8au, w0, w4);
    w0 = p1(w0 ^ w7 ^ rol(w13, 15)) ^ rol(w3, 7) ^ w10;
    R1(d, a, b, c, h, e, f, g, 0xf50f3b14u, w1, w5);
    w1 = p1(w1 ^ w8 ^ rol(w14, 15)) ^ rol(w4, 7) ^ w11;
    R1(c, d, a, b, g, h, e, f, 0xea1e7629u, w2, w6);
    w2 = p1(w2 ^ w9 ^ rol(w15, 15)) ^ rol(w5, 7) ^ w12;
    R1(b, c, d, a, f, g, h, e, 0xd43cec53u, w3, w7);
    w3 = p1(w3 ^ w10 ^ rol(w0, 15)) ^ rol(w6, 7) ^ w13;
    R1(a, b, c, d, e, f, g, h, 0xa879d8a7u, w4, w8);
    w4 = p1(w4 ^ w11 ^ rol(w1, 15)) ^ rol(w7, 7) ^ w14;
    R1(d, a, b, c, h, e, f, g, 0x50f3b14fu, w5, w9);
    w5 = p1(w5 ^ w12 ^ rol(w2, 15)) ^ rol(w8, 7) ^ w15;
    R1(c, d, a, b, g, h, e, f, 0xa1e7629eu, w6, w10);
    w6 = p1(w6 ^ w13 ^ rol(w3, 15)) ^ rol(w9, 7) ^ w0;
    R1(b, c, d, a, f, g, h, e, 0x43cec53du, w7, w11);
    w7 = p1(w7 ^ w14 ^ rol(w4, 15)) ^ rol(w10, 7) ^ w1;
    R1(a, b, c, d, e, f, g, h, 0x879d8a7au, w8, w12);
    w8 = p1(w8 ^ w15 ^ rol(w5, 15)) ^ rol(w11, 7) ^ w2;
    R1(d, a, b, c, h, e, f, g, 0x0f3b14f5u, w9, w13);
    w9 = p1(w9 ^ w0 ^ rol(w6, 15)) ^ rol(w12, 7) ^ w3;
    R1(c, d, a, b, g, h, e, f, 0x1e7629eau, w10, w14);
    w10 = p1(w10 ^ w1 ^ rol(w7, 15)) ^ rol(w13, 7) ^ w4;
    R1(b, c, d, a, f, g, h, e, 0x3cec53d4u, w11, w15);
    w11 = p1(w11 ^ w2 ^ rol(w8, 15)) ^ rol(w14, 7) ^ w5;
    R1(a, b, c, d, e, f, g, h, 0x79d8a7a8u, w12, w0);
    w12 = p1(w12 ^ w3 ^ rol(w9, 15)) ^ rol(w15, 7) ^ w6;
    R1(d, a, b, c, h, e, f, g, 0xf3b14f50u, w13, w1);
    w13 = p1(w13 ^ w4 ^ rol(w10, 15)) ^ rol(w0, 7) ^ w7;
    R1(c, d, a, b, g, h, e, f, 0xe7629ea1u, w14, w2);
    w14 = p1(w14 ^ w5 ^ rol(w11, 15)) ^ rol(w1, 7) ^ w8;
    R1(b, c, d, a, f, g, h, e, 0xcec53d43u, w15, w3);
    w15 = p1(w15 ^ w6 ^ rol(w12, 15)) ^ rol(w2, 7) ^ w9;
    R1(a, b, c, d, e, f, g, h, 0x9d8a7a87u, w0, w4);
    w0 = p1(w0 ^ w7 ^ rol(w13, 15)) ^ rol(w3, 7) ^ w10;
    R1(d, a, b, c, h, e, f, g, 0x3b14f50fu, w1, w5);
    w1 = p1(w1 ^ w8 ^ rol(w14, 15)) ^ rol(w4, 7) ^ w11;
    R1(c, d, a, b, g, h, e, f, 0x7629ea1eu, w2, w6);
    w2 = p1(w2 ^ w9 ^ rol(w15, 15)) ^ rol(w5, 7) ^ w12;
    R1(b, c, d, a, f, g, h, e, 0xec53d43cu, w3, w7);
    // Last expansion: it makes W_67, which round 63 reads as its W_{j+4}. The remaining rounds
    // need no new words.
    w3 = p1(w3 ^ w10 ^ rol(w0, 15)) ^ rol(w6, 7) ^ w13;
    R1(a, b, c, d, e, f, g, h, 0xd8a7a879u, w4, w8);
    R1(d, a, b, c, h, e, f, g, 0xb14f50f3u, w5, w9);
    R1(c, d, a, b, g, h, e, f, 0x629ea1e7u, w6, w10);
    R1(b, c, d, a, f, g, h, e, 0xc53d43ceu, w7, w11);
    R1(a, b, c, d, e, f, g, h, 0x8a7a879du, w8, w12);
    R1(d, a, b, c, h, e, f, g, 0x14f50f3bu, w9, w13);
    R1(c, d, a, b, g, h, e, f, 0x29ea1e76u, w10, w14);
    R1(b, c, d, a, f, g, h, e, 0x53d43cecu, w11, w15);
    R1(a, b, c, d, e, f, g, h, 0xa7a879d8u, w12, w0);
    R1(d, a, b, c, h, e, f, g, 0x4f50f3b1u, w13, w1);
    R1(c, d, a, b, g, h, e, f, 0x9ea1e762u, w14, w2);
    R1(b, c, d, a, f, g, h, e, 0x3d43cec5u, w15, w3);
    // 64 is a multiple of four, so a to h are back in their own places and match st[0] to st[7].
    // XOR with the old state chains this block to the ones before.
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

void compress_generic(uint32_t st[8], const uint8_t* p, size_t blocks) { compress_body(st, p, blocks); }

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The same rounds built for CPUs with AVX2 and BMI2 (rotations that leave the flags alone),
// chosen once at run time.
__attribute__((target("arch=x86-64-v3"))) void compress_v3(uint32_t st[8], const uint8_t* p, size_t blocks) {
  // The body must be inlined here: only then is it compiled with this function's target, while a
  // real call would run baseline code.
  compress_body(st, p, blocks);
}
#endif

typedef void (*compress_fn)(uint32_t st[8], const uint8_t* p, size_t blocks);

// Falls back to the generic build when either feature is absent, and is compiled down to that
// single return on other platforms or compilers. Both builds give the same result.
compress_fn pick_compress() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  // Fills in the CPU data read by the checks below; needed when this runs before the program's
  // constructors have.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) return compress_v3;
#endif
  return compress_generic;
}

void compress(uint32_t st[8], const uint8_t* p, size_t blocks) {
  // A local static is initialised once even when several threads arrive together, so the CPU check
  // runs on the first call only.
  static const compress_fn fn = pick_compress();
  fn(st, p, blocks);
}

}  // namespace

void sm3_init(sm3_ctx* c) {
  static const uint32_t iv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                 0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
  memcpy(c->state, iv, sizeof iv);
  c->len = 0;
  // Keeps the rule that buffer bytes past the waiting ones are zero.
  memset(c->buf, 0, sizeof c->buf);
}

void sm3_update(sm3_ctx* c, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The fill level must be taken before len grows, as it is derived from len. With 60 bytes
  // waiting and n = 100, 4 bytes complete the buffered block, 64 are hashed directly and 32 wait.
  size_t used = (size_t)(c->len % SM3_BLOCK_LEN);
  c->len += n;
  if (used) {
    size_t take = SM3_BLOCK_LEN - used;
    // Strictly less: when n just fills the block it is compressed at once, so at most 63 bytes
    // ever wait between calls.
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
  // Whole blocks are hashed from the caller's memory in one call, without a copy through the
  // buffer.
  size_t blocks = n / SM3_BLOCK_LEN;
  if (blocks) {
    compress(c->state, p, blocks);
    p += blocks * SM3_BLOCK_LEN;
    n -= blocks * SM3_BLOCK_LEN;
  }
  // The buffer is empty at this point, so the rest, under 64 bytes, goes to its start.
  if (n) memcpy(c->buf, p, n);
}

void sm3_final(sm3_ctx* c, uint8_t out[SM3_DIGEST_LEN]) {
  size_t used = (size_t)(c->len % SM3_BLOCK_LEN);
  // The padding carries the length in bits, without the padding itself. The product is kept modulo
  // 2^64.
  uint64_t bits = c->len * 8;
  // There is always room for the marker byte, since at most 63 bytes wait.
  c->buf[used++] = 0x80;
  // The length needs the last 8 bytes. A rest of 55 bytes makes used 56 and still fits one block;
  // a rest of 56 makes it 57, so this block is closed with zeros and the length goes into another.
  if (used > SM3_BLOCK_LEN - 8) {
    memset(c->buf + used, 0, SM3_BLOCK_LEN - used);
    compress(c->state, c->buf, 1);
    used = 0;
  }
  memset(c->buf + used, 0, SM3_BLOCK_LEN - 8 - used);
  // Big-endian bit count, high half first: a 3-byte message ends in 0x18, for 24 bits.
  store_be32(c->buf + 56, (uint32_t)(bits >> 32));
  store_be32(c->buf + 60, (uint32_t)bits);
  compress(c->state, c->buf, 1);
  for (int i = 0; i < 8; i++) store_be32(out + 4 * i, c->state[i]);
  // The context is now all zero, which is not the starting state: call sm3_init before using it
  // for another message.
  memset(c, 0, sizeof *c);
}

void sm3_digest(const void* data, size_t n, uint8_t out[SM3_DIGEST_LEN]) {
  sm3_ctx c;
  sm3_init(&c);
  sm3_update(&c, data, n);
  sm3_final(&c, out);
}
