// Hash engine: digests of a byte stream read through a caller's read function, serial
// (md5 ... xxh3: one running digest) and parallel (pmd5 ... pxxh3: per-block digests folded
// by position-wise 32-bit sums and CRC-8/SMBUS), with state and block-list texts.
#pragma once
#include <cstdint>

#include "libpal/basic/errp.h"

struct thread_pool;

// Mode set: a mask; only the low 12 bits are valid.
enum : uint32_t {
  FILE_HASH_MD5 = 0x001,
  FILE_HASH_SHA1 = 0x002,
  FILE_HASH_PMD5 = 0x004,
  FILE_HASH_PSHA1 = 0x008,
  FILE_HASH_SHA256 = 0x010,
  FILE_HASH_PSHA256 = 0x020,
  FILE_HASH_SHA512 = 0x040,
  FILE_HASH_PSHA512 = 0x080,
  FILE_HASH_SM3 = 0x100,
  FILE_HASH_PSM3 = 0x200,
  FILE_HASH_XXH3 = 0x400,
  FILE_HASH_PXXH3 = 0x800,
  FILE_HASH_SERIAL = 0x001 | 0x002 | 0x010 | 0x040 | 0x100 | 0x400,
  FILE_HASH_PARALLEL = 0x004 | 0x008 | 0x020 | 0x080 | 0x200 | 0x800,
  FILE_HASH_ALL = 0xFFF,
};

#define FILE_HASH_DIGEST_MAX 64
#define FILE_HASH_DEF_TIMEOUT_MS 120000
#define FILE_HASH_DEF_RA_SIZE (2 * 1024 * 1024)

// Positioned read: bytes read (0 at the end) or a negative value.
typedef int (*file_hash_read_fn)(void* src, void* buf, uint32_t len, int64_t off);
// Copies the source's last error into e.
typedef void (*file_hash_errcp_fn)(void* src, errp* e);

struct file_hash_param {
  uint32_t modes;             // 1 .. 0xFFF
  void* src;                  // handed to read_fn / errcp_fn
  file_hash_read_fn read_fn;  // null: src is an os_file* (os_file_pread_fn); bd_pread_fn fits
  file_hash_errcp_fn errcp_fn;  // required with a read_fn of the caller's
  int32_t timeout_ms;         // 0: 120000
  int64_t src_size;           // >= 0; 0: no size set (reads never pass a set size)
  uint32_t ra_size;           // read-ahead buffer, 0: 2 MiB
  uint32_t hash_bs;           // hash block size, > 0
  uint32_t bs_count;          // blocks per call; 0: sized at the first call
  int use_pool;               // parallel path when only parallel modes are selected
  const char* init_state;     // state text to continue from, or null
  // Non-zero: a non-empty init_state must hold one line for every selected algorithm, each
  // parsing, and no other line; else the open fails with -2 (for a state that came from
  // outside: a server's client). Zero: a line that does not parse starts that algorithm fresh.
  int strict_state;
  thread_pool* pool;          // pool to use (not destroyed by the context), or null
  // Non-zero: read_fn may run on several threads at once at different offsets and answers
  // each read from the offset alone (a local file or disk). The parallel path then lets the
  // pool's jobs read their own blocks instead of reading every block in the calling thread.
  // With the default read function this is found out from the file itself (a regular file or
  // a block device).
  int concurrent_read;
};

struct file_hash;  // opaque context

// Opens a context. Null on failure with the reason in e; e is kept as the context's error
// record for later calls (it must outlive the context).
file_hash* file_hash_open(const file_hash_param* param, errp* e);
// Hashes len bytes of the source at off; calls follow each other along the stream and every
// call but the last covers whole hash blocks. A source that hands out less than asked (a pipe)
// is read on until the call is full or the source ends; an end after the call's first byte ends
// the call (file_hash_last_len tells how far it got). 0, or -1 with the reason in the error
// record ("Reached the end of the file." when the source ends before the call's first byte).
int file_hash_cal(file_hash* ctx, int64_t off, uint32_t len);
// Bytes the last successful file_hash_cal took in: its length unless the source ended first.
uint32_t file_hash_last_len(const file_hash* ctx);
// Final digest of the first algorithm of `mode` (masked with the context's modes) in the fixed
// order. A serial context is finished by the first ask (at the end of the stream); later asks
// give the same digest and later data no longer reaches it. Parallel digests can be asked at
// any time. 0, or -1 when nothing is selected or size is too small.
int file_hash_get_digest(file_hash* ctx, uint32_t mode, void* out, int size);
// State text: one "name state" line per selected algorithm, no final line feed. Returns 0.
int file_hash_get_state(file_hash* ctx, char* out, int size);
// Block-list text of the last call ("pmd5 d0|d1|..." lines), then empties the block lists;
// with out null only empties them. Returns 0.
int file_hash_get_blocks(file_hash* ctx, char* out, int size);
// Frees everything; null is ignored. Returns 0.
int file_hash_close(file_hash* ctx);

// "md5,pxxh3" -> 0x801; unknown items are ignored; -1 when no known name.
int32_t file_hash_mode_parse(const char* text);
// "md5|pmd5|pxxh3" for 0x805: one static 512-byte text overwritten by the next call.
const char* file_hash_mode_names(uint32_t modes);
// Digest bytes of the first algorithm of the set in the fixed order; 0 when none.
int file_hash_digest_size(uint32_t modes);
