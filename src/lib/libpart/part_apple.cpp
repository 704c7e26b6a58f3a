// Apple partition map: the "ER" driver descriptor and the "PM" map entries after it.
#include <cstdio>

#include "libpart/part_int.h"
#include "liblog/log2.h"

namespace {
constexpr uint32_t kEntry = 512;
constexpr uint16_t kDdMagic = 0x4552;   // "ER"
constexpr uint16_t kPmMagic = 0x504D;   // "PM"
constexpr uint64_t k48Bits = (1ull << 48) - 1;
}  // namespace

int part_apple(part_rd* r) {
  uint8_t b[kEntry];
  int rc = part_read(r, 0, b, 4);
  if (rc != PART_OK) return rc;
  if (be16(b) != kDdMagic) {
    LOG_DBG(PART_LOG_TAG, "bad magic (found 0x%x; wanted 0x%x)\n", be16(b), kDdMagic);
    return PART_NONE;
  }
  LOG_DBG(PART_LOG_TAG, "size(grub_apple_part)=%d\n", (int)kEntry);
  uint32_t bs = be16(b + 2);
  if (bs == 0) {
    LOG_DBG(PART_LOG_TAG, "block size 0: no map\n");
    return PART_NONE;
  }
  uint32_t count = 1;  // the first entry tells the real count
  for (uint32_t i = 1; i <= count; ++i) {
    rc = part_read(r, (uint64_t)i * bs, b, kEntry);
    if (rc == PART_EREAD) return rc;
    if (rc == PART_NONE) {
      // A count that runs past the device's end stops there.
      LOG_WARN(PART_LOG_TAG, "partition %u: past the end of the device\n", i);
      break;
    }
    if (be16(b) != kPmMagic) {
      LOG_DBG(PART_LOG_TAG, "partition %d: bad magic (found 0x%x; wanted 0x%x)\n", (int)i - 1,
              be16(b), kPmMagic);
      break;
    }
    if (i == 1) count = be32(b + 4);
    uint64_t start = ((uint64_t)be32(b + 8) * bs) & k48Bits;
    uint64_t len = (uint64_t)be32(b + 12) * bs;
    char name[33];
    memcpy(name, b + 16, 32);
    name[32] = 0;
    if (!part_add(r, start / r->ss, len / r->ss, name)) break;
  }
  return PART_NONE;  // the entries found count all the same
}
