// Fixtures of the VDI tests: raw sources of mixed random, text and zero blocks, turned into
// dynamic and static VDI images by qemu-img, and an independent reading of their header and map.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vdit {

constexpr uint32_t kMiB = 1 << 20;

struct tmp_dir {
  std::string path;
  tmp_dir() {
    char t[] = "/tmp/zq_vdi_XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~tmp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  tmp_dir(const tmp_dir&) = delete;
  tmp_dir& operator=(const tmp_dir&) = delete;
  std::string file(const std::string& n) const { return path + "/" + n; }
};

inline std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

inline void spit(const std::string& p, const std::string& d) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(d.data(), std::streamsize(d.size()));
}

// A source of `size` bytes made of 64 KiB pieces that are, in a seeded order, random bytes, text
// lines, or zeros; `zero_blocks` lists whole 1 MiB blocks that are all zeros (they stay
// unallocated in a dynamic image).
inline std::string mixed_source(size_t size, uint32_t seed, std::vector<size_t> zero_blocks = {}) {
  std::string s(size, '\0');
  std::mt19937 g(seed);
  const size_t piece = 64 * 1024;
  for (size_t o = 0; o < size; o += piece) {
    size_t n = std::min(piece, size - o);
    switch (g() % 3) {
      case 0:
        for (size_t i = 0; i < n; i++) s[o + i] = char(g());
        break;
      case 1: {
        std::string line = "line " + std::to_string(o) + " of the text piece\n";
        for (size_t i = 0; i < n; i++) s[o + i] = line[i % line.size()];
        break;
      }
      default:
        break;  // zeros
    }
  }
  for (size_t b : zero_blocks)
    if (b * kMiB < size) memset(&s[b * kMiB], 0, std::min<size_t>(kMiB, size - b * kMiB));
  return s;
}

// qemu-img convert of raw file `raw` into `img` (dynamic, or static with static_on). True on
// success.
inline bool make_vdi(const std::string& raw, const std::string& img, bool static_on) {
  std::string cmd = "qemu-img convert -f raw -O vdi " + std::string(static_on ? "-o static=on " : "") +
                    "'" + raw + "' '" + img + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline uint32_t le32(const std::string& f, size_t at) {
  auto u = reinterpret_cast<const unsigned char*>(f.data());
  return u[at] | u[at + 1] << 8 | u[at + 2] << 16 | uint32_t(u[at + 3]) << 24;
}
inline uint64_t le64(const std::string& f, size_t at) { return le32(f, at) | uint64_t(le32(f, at + 4)) << 32; }
inline void put32(std::string& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) f[at + i] = char(v >> (8 * i));
}
inline void put64(std::string& f, size_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) f[at + i] = char(v >> (8 * i));
}

// Header fields read straight from the bytes (offsets of the format, not of the reader).
struct head {
  uint32_t map_off, data_off, block_size, block_extra, blocks, allocated;
  uint64_t disk_size;
};
inline head parse(const std::string& f) {
  return {le32(f, 340), le32(f, 344), le32(f, 376), le32(f, 380), le32(f, 384), le32(f, 388), le64(f, 368)};
}

}  // namespace vdit
