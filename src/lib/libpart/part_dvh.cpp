// SGI disk volume header: magic and checksum in sector 0, sixteen partition slots.
#include "libpart/part_int.h"
#include "liblog/log2.h"

namespace {
constexpr uint32_t kDvhMagic = 0x0BE5A941;
constexpr uint32_t kSlots = 16;
constexpr uint32_t kSlotsAt = 312;
constexpr uint32_t kWholeVolumeSlot = 10;
}  // namespace

int part_dvh(part_rd* r) {
  uint8_t b[512];
  int rc = part_read(r, 0, b, sizeof b);
  if (rc != PART_OK) return rc;
  if (be32(b) != kDvhMagic) return PART_NONE;
  uint32_t sum = 0;
  // Unsigned addition wraps at 32 bits, and the checksum word is part of the sum.
  for (uint32_t i = 0; i < 128; ++i) sum += be32(b + 4 * i);
  if (sum != 0) {
    LOG_DBG(PART_LOG_TAG, "dvh checksum=0x%x: not a volume header\n", sum);
    return PART_NONE;
  }
  for (uint32_t i = 0; i < kSlots; ++i) {
    // Slot 15 begins at 312 + 12 * 15 = 492 and ends at 504, inside the 512 bytes read.
    const uint8_t* s = b + kSlotsAt + 12 * i;
    uint32_t count = be32(s), first = be32(s + 4);
    if (i == kWholeVolumeSlot || count == 0) continue;
    if (!part_add(r, first, count, "")) break;
  }
  // A valid header counts as found even with no slot in use.
  return PART_OK;
}
