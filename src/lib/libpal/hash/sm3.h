// SM3 message digest (GB/T 32905-2016): 256-bit output, 64-byte blocks.
#pragma once
#include <cstddef>
#include <cstdint>

#define SM3_DIGEST_LEN 32
#define SM3_BLOCK_LEN 64

struct sm3_ctx {
  uint32_t state[8];
  uint64_t len;            // message bytes so far; len % 64 of them wait in buf
  uint8_t buf[SM3_BLOCK_LEN];  // bytes past len % 64 are zero
};

void sm3_init(sm3_ctx* c);
void sm3_update(sm3_ctx* c, const void* data, size_t n);
// Writes the 32-byte digest and wipes the context.
void sm3_final(sm3_ctx* c, uint8_t out[SM3_DIGEST_LEN]);
void sm3_digest(const void* data, size_t n, uint8_t out[SM3_DIGEST_LEN]);
