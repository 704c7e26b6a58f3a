// The codec table ("none", "lz4") and the zcomp record's operations.
#include "libpack/zcomp.h"

#include <lz4.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"

namespace {

// "none" needs no state; its instance value is 1 so that "opened" is never a null instance.
void* none_setup(void*) { return reinterpret_cast<void*>(uintptr_t{1}); }
void none_release(void*) {}
// Serves as decompress, where too little room is an error (-1), and does the copying for
// none_compress. An empty input is answered with 0 without calling memcpy, which does not allow
// null pointers even for length 0.
int32_t none_copy(void*, const void* in, int32_t in_len, void* out, int32_t out_cap) {
  if (in_len < 0) return -1;
  if (in_len > out_cap) return -1;
  if (in_len > 0) memcpy(out, in, static_cast<size_t>(in_len));
  return in_len;
}
int32_t none_compress(void* inst, const void* in, int32_t in_len, void* out, int32_t out_cap) {
  // A result that does not fit is 0, as for every compressor.
  if (in_len > out_cap) return 0;
  return none_copy(inst, in, in_len, out, out_cap);
}

// The LZ4 working state of the one-shot fast compressor, made once per record.
void* lz4_setup(void*) { return malloc(static_cast<size_t>(LZ4_sizeofState())); }
void lz4_release(void* inst) { free(inst); }
// LZ4 sets up the state afresh in each call, so blocks are independent of one another and one
// allocation serves until the codec is released. LZ4 itself answers 0 when the result does not
// fit.
int32_t lz4_compress(void* inst, const void* in, int32_t in_len, void* out, int32_t out_cap) {
  if (in_len < 0 || out_cap < 0) return 0;
  return LZ4_compress_fast_extState(inst, static_cast<const char*>(in), static_cast<char*>(out),
                                    in_len, out_cap, ZCOMP_LZ4_ACCEL);
}
int32_t lz4_decompress(void*, const void* in, int32_t in_len, void* out, int32_t out_cap) {
  if (in_len <= 0 || out_cap < 0) return -1;
  return LZ4_decompress_safe(static_cast<const char*>(in), static_cast<char*>(out), in_len, out_cap);
}

const zcomp_codec k_codecs[] = {
    {"none", ZCOMP_PACK_NONE, none_setup, none_release, none_compress, none_copy},
    {"lz4", ZCOMP_PACK_LZ4, lz4_setup, lz4_release, lz4_compress, lz4_decompress},
};

// The instance goes first, because the function that frees it is reached through codec. abuf is
// left alone, so it survives a reopening.
void release_inst(zcomp* z) {
  if (z->codec && z->inst) z->codec->release(z->inst);
  z->codec = nullptr;
  z->inst = nullptr;
}

}  // namespace

const zcomp_codec* zcomp_find_by_type(int32_t pack_type) {
  for (const auto& c : k_codecs)
    if (c.pack_type == pack_type) return &c;
  return nullptr;
}

const zcomp_codec* zcomp_find_by_name(const char* name) {
  if (!name) return nullptr;
  for (const auto& c : k_codecs)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

const char* zcomp_type_name(int32_t pack_type) {
  const zcomp_codec* c = zcomp_find_by_type(pack_type);
  return c ? c->name : nullptr;
}

int zcomp_open_ex(zcomp* z) {
  if (!z) return -1;
  release_inst(z);
  // The caller fills name; a terminator in the last place keeps the strcmp of the lookup inside
  // the array.
  z->name[ZCOMP_NAME_MAX - 1] = 0;
  const zcomp_codec* c = z->name[0] ? zcomp_find_by_name(z->name) : zcomp_find_by_type(z->pack_type);
  if (!c) return -1;
  void* inst = c->setup(z->param);
  if (!inst) return -1;
  z->codec = c;
  z->inst = inst;
  z->pack_type = c->pack_type;
  return 0;
}

void zcomp_close(zcomp* z) {
  if (!z) return;
  release_inst(z);
  free(z->abuf);
  z->abuf = nullptr;
  z->abuf_size = 0;
}

int32_t zcomp_compress(zcomp* z, const void* in, int32_t in_len, void* out, int32_t out_cap) {
  if (!z || !z->codec) return -1;
  return z->codec->compress(z->inst, in, in_len, out, out_cap);
}

int32_t zcomp_decompress(zcomp* z, const void* in, int32_t in_len, void* out, int32_t out_cap) {
  if (!z || !z->codec) return -1;
  return z->codec->decompress(z->inst, in, in_len, out, out_cap);
}

int zcomp_decompress_align(zcomp* z, const void* in, int32_t in_len, void** out, int32_t expect) {
  if (!z || !z->codec || !out || expect < 0) return -1;
  void* buf = zcomp_alloc_align_pagesize(z, static_cast<uint32_t>(expect > 0 ? expect : 1));
  if (!buf) return -1;
  // The capacity is exactly expect, so a longer block fails in the codec and a shorter one at the
  // comparison below. *out is set in both cases and may then point to partial data.
  int32_t n = z->codec->decompress(z->inst, in, in_len, buf, expect);
  *out = buf;
  return n == expect ? 0 : -1;
}

void* zcomp_alloc_align_pagesize(zcomp* z, uint32_t size) {
  if (!z) return nullptr;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 1) {
    LOG_WARN("pack", "align must >=2\n");
    return nullptr;
  }
  if (!z->abuf || z->abuf_size < size) {
    void* p = nullptr;
    // The new buffer is obtained before the old one is freed, so on failure the record keeps what
    // it had. The old contents are not carried over, and pointers handed out earlier become
    // invalid.
    if (posix_memalign(&p, static_cast<size_t>(page), size ? size : 1) != 0) return nullptr;
    free(z->abuf);
    z->abuf = p;
    z->abuf_size = size;
  }
  static_cast<unsigned char*>(z->abuf)[0] = 0;
  return z->abuf;
}

uint32_t zcomp_bound(uint32_t n) {
  if (n > ZCOMP_MAX_INPUT) return 0;
  // The largest input, 0x7E000000, gives 2122219150, which still fits in an int32_t, the type of
  // the capacity that zcomp_compress takes.
  return n + n / 255 + 16;
}
