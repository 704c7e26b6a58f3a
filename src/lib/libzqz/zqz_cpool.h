// Ordered block compression on a few threads, for writers of ZQZ images: plain blocks go into a
// ring of slots, worker threads compress them with the image's codec exactly as zqz_pwrite does
// (same codec, same output room of 2 x len, so the stored bytes are the same), and the caller
// takes the results back oldest first, to append them with zqz_pwritez / bd_pwritez in order.
//
// Memory: `depth` slots of block_len plain bytes and 2 x block_len stored bytes, allocated once.
// Every function but the workers' own is called from one thread (the writer's).
#pragma once
#include <cstdint>

#include "libpal/basic/errp.h"

struct zqz_cpool;

// One compressed block handed back by zqz_cpool_oldest (valid until zqz_cpool_pop).
struct zqz_cpool_blk {
  const uint8_t* plain;   // the len bytes given
  const uint8_t* stored;  // zlen stored bytes
  uint32_t len, zlen;
  int64_t tag;            // the caller's value given with the block
  int64_t ns;             // nanoseconds the compression took
};

// Threads to use for compressing blocks of `block_len` bytes: ZQ_ZQZ_THREADS when set (0 or 1:
// none, the writer compresses itself), else up to 4, one fewer than the processors; 0 on one
// processor.
int zqz_cpool_threads(uint32_t block_len);
// A pool of `threads` compressing threads (>= 1) and `depth` slots (> threads) for blocks of up
// to block_len bytes of codec pack_type. Null with the reason in e.
zqz_cpool* zqz_cpool_new(int32_t pack_type, uint32_t block_len, int threads, int depth, errp* e);
// Waits for the workers and frees everything; blocks not taken back are dropped. Null allowed.
void zqz_cpool_free(zqz_cpool* p);
// Room for the next block (block_len bytes), null when every slot is in use (take the oldest
// back first).
uint8_t* zqz_cpool_slot(zqz_cpool* p);
// Hands the len bytes written into zqz_cpool_slot's room to the workers. 0, or -1 when there is
// no free slot or len is 0 or above block_len.
int zqz_cpool_submit(zqz_cpool* p, uint32_t len, int64_t tag);
// Blocks handed over and not yet popped.
int zqz_cpool_pending(const zqz_cpool* p);
// Waits for the oldest block to be compressed. 0 with *out filled; -1 when none is pending, or
// when its compression failed (e gets "compress len=N failed ret=R", as zqz_pwrite says it).
int zqz_cpool_oldest(zqz_cpool* p, zqz_cpool_blk* out, errp* e);
// 1 when the oldest pending block is compressed (zqz_cpool_oldest will not wait), else 0.
int zqz_cpool_ready(zqz_cpool* p);
// The tag of the oldest pending block (0 when none); no waiting.
int64_t zqz_cpool_oldest_tag(const zqz_cpool* p);
// Frees the oldest block's slot.
void zqz_cpool_pop(zqz_cpool* p);
// Drops every pending block (waits for those being compressed).
void zqz_cpool_drop(zqz_cpool* p);
