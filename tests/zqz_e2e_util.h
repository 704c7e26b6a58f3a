// Helpers of the ZQZ end-to-end tests: an independent reader of the image's record framing
// (header fields and the stored bytes of each record, no decoding) and a writer of images whose
// blocks are stored as they are (the "none" codec), which zqdd itself does not make.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zqze {

inline uint64_t get_le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
inline void put_le(std::string& s, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; i++) s[at + i] = char(v >> (8 * i));
}

struct Image {
  std::string problem;  // empty when the framing is sound
  uint32_t pack_type = 0, block_len = 0;
  int64_t file_len = 0, off_cache = 0;
  std::vector<std::string> stored;  // stored bytes of each record
  bool trailer = false;
};

// Little-endian images only (zqdd creates those).
inline Image parse(const std::string& f) {
  Image im;
  if (f.size() < 64 || f.compare(0, 4, "ZQZ0") != 0) {
    im.problem = "header";
    return im;
  }
  auto u = reinterpret_cast<const unsigned char*>(f.data());
  im.pack_type = uint32_t(get_le(u + 8, 4));
  im.block_len = uint32_t(get_le(u + 12, 4));
  im.file_len = int64_t(get_le(u + 24, 8));
  im.off_cache = int64_t(get_le(u + 40, 8));
  size_t pos = 64;
  while (pos + 4 <= f.size()) {
    uint32_t w = uint32_t(get_le(u + pos, 4));
    if (w & 0x80000000u) {
      im.trailer = true;
      if (pos + 8 + (w & 0x7FFFFFFFu) != f.size() || uint32_t(get_le(u + f.size() - 4, 4)) != w)
        im.problem = "trailer";
      if (int64_t(pos) != im.off_cache) im.problem = "trailer position";
      return im;
    }
    uint32_t padded = (w + 3) & ~3u;
    if (w == 0 || pos + 8 + padded > f.size() || uint32_t(get_le(u + pos + 4 + padded, 4)) != w) {
      im.problem = "record at " + std::to_string(pos);
      return im;
    }
    im.stored.emplace_back(f.substr(pos + 4, w));
    pos += 8 + padded;
  }
  if (pos != f.size()) im.problem = "tail";
  return im;
}

// An image whose blocks are stored as they are (pack type 0).
inline std::string none_image(const std::string& data, uint32_t block_len) {
  std::string f(64, '\0');
  memcpy(&f[0], "ZQZ0", 4);
  put_le(f, 4, 1, 2);
  put_le(f, 12, block_len, 4);
  put_le(f, 16, 512, 4);
  put_le(f, 24, data.size(), 8);
  put_le(f, 32, 0x8000000, 4);
  for (int i = 0; i < 16; i++) f[48 + i] = char(0x40 + i);
  for (size_t o = 0; o < data.size(); o += block_len) {
    std::string b = data.substr(o, block_len);
    uint32_t padded = (uint32_t(b.size()) + 3) & ~3u;
    size_t at = f.size();
    f.resize(at + 8 + padded, '\0');
    put_le(f, at, b.size(), 4);
    memcpy(&f[at + 4], b.data(), b.size());
    put_le(f, at + 4 + padded, b.size(), 4);
  }
  return f;
}

}  // namespace zqze
