// Block codecs ("packs"): compress and decompress single blocks for ZQZ images and for the
// compressed transfer of blocks. A codec is chosen by name or by its pack type; the pack type
// numbers are stored in image headers and exchanged with peers, so they never change.
#pragma once
#include <cstddef>
#include <cstdint>

enum : int32_t {
  ZCOMP_PACK_NONE = 0,  // "none": stored as is
  ZCOMP_PACK_LZ4 = 1,   // "lz4": LZ4 fast compression, acceleration ZCOMP_LZ4_ACCEL
};

// Acceleration of the LZ4 fast compressor: speed over ratio, fixed by the image format's users.
#define ZCOMP_LZ4_ACCEL 17
// LZ4's largest input; zcomp_bound answers 0 above it.
#define ZCOMP_MAX_INPUT 0x7E000000u
#define ZCOMP_NAME_MAX 16

// One codec of the fixed table. Lengths are bytes; the compress and decompress functions write
// at most out_cap bytes.
struct zcomp_codec {
  const char* name;
  int32_t pack_type;
  // Makes the codec's instance value from the record's parameter; null on failure.
  void* (*setup)(void* param);
  void (*release)(void* inst);
  // Returns the compressed length, 0 when the result does not fit in out_cap.
  int32_t (*compress)(void* inst, const void* in, int32_t in_len, void* out, int32_t out_cap);
  // Returns the decompressed length, negative on malformed input or too small an output.
  int32_t (*decompress)(void* inst, const void* in, int32_t in_len, void* out, int32_t out_cap);
};

// Owned by its user and zero-filled before first use. Not shared between threads.
struct zcomp {
  const zcomp_codec* codec;  // null before opening
  void* inst;                // the codec's instance value
  void* abuf;                // page-aligned scratch buffer kept between calls
  uint32_t abuf_size;
  char name[ZCOMP_NAME_MAX];  // when not empty the codec is chosen by this name
  int32_t pack_type;          // otherwise by this number; after opening the chosen codec's type
  void* param;                // handed to the codec's set-up
};

// Releases what the record held, then opens the codec chosen by name (exact) or pack type.
// Returns 0, or -1 when no codec matches or its set-up fails (the record is left empty).
int zcomp_open_ex(zcomp* z);
// Releases the codec instance and the aligned buffer; the record can be opened again.
void zcomp_close(zcomp* z);
// Returns the compressed length (0: does not fit), or -1 when no codec is open.
int32_t zcomp_compress(zcomp* z, const void* in, int32_t in_len, void* out, int32_t out_cap);
// Returns the decompressed length, or negative (malformed input, no codec open).
int32_t zcomp_decompress(zcomp* z, const void* in, int32_t in_len, void* out, int32_t out_cap);
// Decompresses into the record's aligned buffer (at least `expect` bytes) and hands it out
// through *out (still owned by the record). Returns 0, or -1 unless exactly `expect` bytes came out.
int zcomp_decompress_align(zcomp* z, const void* in, int32_t in_len, void** out, int32_t expect);
// Returns a page-aligned buffer of at least `size` bytes owned by the record (reused when large
// enough, else replaced), its first byte set to 0; null on failure.
void* zcomp_alloc_align_pagesize(zcomp* z, uint32_t size);
// Worst-case compressed size of n input bytes (LZ4's bound); 0 when n exceeds ZCOMP_MAX_INPUT.
uint32_t zcomp_bound(uint32_t n);
// The codec table lookups; null when there is none.
const zcomp_codec* zcomp_find_by_type(int32_t pack_type);
const zcomp_codec* zcomp_find_by_name(const char* name);
// The codec name of a pack type, null when there is none.
const char* zcomp_type_name(int32_t pack_type);
