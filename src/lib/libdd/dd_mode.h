// Hash, byte-count and clear modes of the transfer engine: their per-job records and the texts
// of their part of the final report. The hooks the block loop calls are in dd_int.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct dd_ctx;

#define DD_HASH_STATE_MAX 8192
#define DD_BCOUNT_RESULT_MAX 4096
// Digest slots of dd_hash_ctx, in record order: md5 16, pmd5 16, sha1 20, psha1 20, sha256 32,
// psha256 32, sm3 32, psm3 32, xxh3 16, pxxh3 16, sha512 64, psha512 64.
#define DD_HASH_DIGESTS_SIZE 360

// Page of a public file-reputation service for a SHA-256 value (the hex digest goes in %s).
#define DD_HASH_REPUTATION_URL "https://www.virustotal.com/gui/file/%s"

struct dd_hash_ctx {
  int32_t mode;              // hash mode set (FILE_HASH_* bits)
  int32_t hash_bs;           // hash block size = the options' ibs
  uint8_t use_thread_pool;   // 1 unless conv=cal_one_task
  uint8_t force_local;       // conv=cal_force_local
  char state_text[DD_HASH_STATE_MAX];  // state after the last step that succeeded
  int32_t bs_count;          // hash blocks per step
  uint8_t digests[DD_HASH_DIGESTS_SIZE];
  uint32_t digest_ok;        // mode bits whose slot holds a final digest
  int64_t state_off;         // input offset that state_text covers up to (0: nothing hashed)
  uint8_t ended;             // a short step of an input of unknown size was its end
};

struct dd_bcount_ctx {
  int32_t kind;              // 0 = single bytes ("u8")
  int32_t block_size;        // the options' ibs (the counter's chunk size)
  uint8_t use_thread_pool;
  uint8_t force_local;
  char result[DD_BCOUNT_RESULT_MAX];  // counts after the last step that succeeded
  int32_t bs_count;
  int64_t result_off;        // input offset that result covers up to (0: nothing counted)
  uint8_t ended;             // a short step of an input of unknown size was its end
};

struct dd_clear_ctx {
  int32_t fill;              // 0..255 a byte, 256 random
  int32_t block_size;        // the options' ibs
  int32_t bs_count;          // blocks per step (0 counts as 1)
};

// Offset and size of the digest slot of one mode bit in dd_hash_ctx::digests; -1 for no bit.
int dd_hash_slot(uint32_t bit, int* size);
// The hash report: one reverse-video "LABEL: hex" line per digest held, in the report's order,
// then, when sha256 is in the set, a last line with the reputation link of its digest.
std::string dd_hash_report_text(const dd_hash_ctx* h);
// The byte-count report: the percentage table of the counts text followed by a line feed (the
// raw text and a line feed when it does not parse).
std::string dd_bcount_report_text(const dd_bcount_ctx* b);
