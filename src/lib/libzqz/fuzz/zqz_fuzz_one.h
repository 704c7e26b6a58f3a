// One run of the ZQZ fuzz target, shared by the libFuzzer program (zqz_fuzz.cpp) and the suite's
// replay of its corpus (tests/zqz_fuzz_corpus_test.cpp).
//
// Input: byte 0 chooses what is done (bit 0: a side file follows, bit 1: also open the image for
// appending, bits 2-3: the read piece size); with a side file, bytes 1-2 give its length (little
// endian) and that many bytes follow; the rest is the image file. The image is read through
// zqz_pread and zqz_preadz_imp, then, when asked, appended to and read back. Any outcome but a
// clean one is an abort(): a crash, a hang (libFuzzer's time-out), a read of more than the image
// says it holds, an append that does not read back, or a failure without a reason.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/errp.h"
#include "libzqz/zqz.h"

namespace zqz_fuzz {

// Reads stop after this many bytes; header block lengths above the cap are opened and sized but
// not decoded (a decoded block is held whole in memory).
constexpr int64_t kReadCap = 1 << 20;
constexpr uint32_t kDecodeBlockCap = 4u << 20;

inline bool write_all(const std::string& path, const uint8_t* p, size_t n) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(p, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

// A failure must say why.
inline void need_reason(const errp& e) {
  if (e.no == 0) abort();
}

inline uint32_t header_block_len(const uint8_t* img, size_t n) {
  if (n < 16) return 0;
  bool be = memcmp(img, "ZQZ1", 4) == 0;
  const uint8_t* p = img + 12;
  return be ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
            : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Reads the stream from 0 in pieces; returns the bytes read (at most the cap).
inline int64_t read_stream(zqz_img* z, uint32_t piece, std::vector<uint8_t>* out) {
  const int64_t size = zqz_size(z);
  const int64_t want = size < kReadCap ? size : kReadCap;
  out->assign(size_t(want > 0 ? want : 0), 0);
  int64_t got = 0;
  while (got < want) {
    uint32_t n = uint32_t(want - got < piece ? want - got : piece);
    int64_t r = zqz_pread(z, got, out->data() + got, n);
    if (r < 0) break;
    if (r > n) abort();  // more than asked
    if (r == 0) break;
    got += r;
  }
  if (got > size) abort();
  out->resize(size_t(got));
  return got;
}

inline int run_one(const uint8_t* data, size_t size, const std::string& dir) {
  if (size < 1) return 0;
  const uint8_t how = data[0];
  size_t at = 1;
  const std::string img = dir + "/f.zqz", side = img + "_off";
  unlink(side.c_str());
  if (how & 1) {
    if (size < 3) return 0;
    size_t n = size_t(data[1]) | size_t(data[2]) << 8;
    at = 3;
    if (n > size - at) n = size - at;
    if (!write_all(side, data + at, n)) abort();
    at += n;
  }
  if (!write_all(img, data + at, size - at)) abort();
  const uint32_t piece = 512u << (2 * ((how >> 2) & 3));  // 512, 2048, 8192, 32768
  const bool decode = header_block_len(data + at, size - at) <= kDecodeBlockCap;

  // Read-only open: size, plain reads, stored-block reads.
  {
    errp e{};
    zqz_img* z = zqz_open(img.c_str(), ZQZ_O_READ, &e);
    if (!z) {
      need_reason(e);
    } else {
      if (zqz_size(z) < 0) abort();
      if (decode) {
        std::vector<uint8_t> buf;
        read_stream(z, piece, &buf);
        std::vector<uint8_t> stored(8192);
        uint32_t zl = 0;
        const uint32_t bl = zqz_get_block_len(z);
        for (int k = 0; k < 4 && bl > 0; k++) {
          int32_t r = zqz_preadz_imp(z, int64_t(k) * bl, stored.data(), uint32_t(stored.size()), &zl);
          if (r > 0 && (zl == 0 || zl > stored.size() || uint32_t(r) > bl)) abort();
          if (r <= 0) break;
        }
      }
      zqz_close(z);
    }
  }
  if (!(how & 2) || !decode) return 0;

  // Appending: one block at the tail, which must then read back.
  errp e{};
  zqz_img* z = zqz_open(img.c_str(), ZQZ_O_RDWR | ZQZ_O_KEEP_SIDE, &e);
  if (!z) {
    need_reason(e);
    return 0;
  }
  const int64_t before = zqz_size(z);
  const uint32_t bl = zqz_get_block_len(z);
  std::vector<uint8_t> blk(bl > 0 && bl <= 65536 ? bl : 0);
  for (size_t i = 0; i < blk.size(); i++) blk[i] = uint8_t(i * 7 + how);
  bool appended = false;
  if (!blk.empty() && !zqz_is_read_only(z)) {
    int32_t w = zqz_pwrite(z, -1, blk.data(), uint32_t(blk.size()));
    if (w < 0) need_reason(e);
    appended = w == int32_t(blk.size());
    if (appended && zqz_size(z) != before + int64_t(blk.size())) abort();
  }
  if (zqz_woff_cache_write_to_file(z) < 0) need_reason(e);
  zqz_close(z);
  if (!appended || before + int64_t(blk.size()) > kReadCap) return 0;
  errp e2{};
  zqz_img* r = zqz_open(img.c_str(), ZQZ_O_READ, &e2);
  if (!r) abort();  // the writer left an image it cannot open again
  std::vector<uint8_t> back(blk.size());
  int64_t n = zqz_pread(r, before, back.data(), uint32_t(back.size()));
  if (n != int64_t(back.size()) || back != blk) abort();
  zqz_close(r);
  return 0;
}

}  // namespace zqz_fuzz
