// CRC-8/SMBUS, one table lookup per byte.
#include "libpal/hash/crc8.h"

#include <array>

namespace {
constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; i++) {
    uint8_t c = (uint8_t)i;
    // A set top bit is shifted out and folded back: 0x80 becomes 0x100 ^ 0x07, which the cast cuts
    // to 0x07.
    for (int b = 0; b < 8; b++) c = (uint8_t)((c & 0x80) ? (c << 1) ^ 0x07 : (c << 1));
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();
}  // namespace

uint8_t crc8_update(uint8_t crc, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The returned crc can seed the next call, so data may arrive in pieces.
  for (size_t i = 0; i < n; i++) crc = kTable[crc ^ p[i]];
  return crc;
}
