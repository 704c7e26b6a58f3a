// Amiga rigid disk block: an "RDSK" block in the first 15 sectors and its list of "PART" blocks.
#include <unordered_set>

#include "libpart/part_int.h"
#include "liblog/log2.h"

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint32_t kRdskSectors = 15;
constexpr uint32_t kNone = 0xFFFFFFFF;

// The first n big-endian words sum to 0 (n = the summed-longs word when below 128, else 128).
bool amiga_sum_ok(const uint8_t* b) {
  uint32_t n = be32(b + 4);
  if (n >= 128) n = 128;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += be32(b + 4 * i);
  return sum == 0;
}

}  // namespace

int part_amiga(part_rd* r) {
  LOG_DBG(PART_LOG_TAG, "sizeof(rdsk)=%d, sizeof(apart)=%d\n", (int)kBlock, (int)kBlock);
  uint8_t b[kBlock];
  bool found = false;
  for (uint32_t s = 0; s < kRdskSectors && !found; ++s) {
    int rc = part_read(r, (uint64_t)s * r->ss, b, kBlock);
    if (rc == PART_NONE) break;  // the device ends before sector s
    if (rc != PART_OK) return rc;
    found = memcmp(b, "RDSK", 4) == 0 && amiga_sum_ok(b);
  }
  if (!found) return PART_NONE;
  uint32_t next = be32(b + 28);
  // Each block is visited once: a list that names a block seen before ends there.
  std::unordered_set<uint32_t> seen;
  while (next != kNone) {
    if (!seen.insert(next).second) {
      LOG_WARN(PART_LOG_TAG, "part block %u seen before: list ends\n", next);
      break;
    }
    int rc = part_read(r, (uint64_t)next * r->ss, b, kBlock);
    if (rc == PART_EREAD) return rc;
    if (rc == PART_NONE || memcmp(b, "PART", 4) != 0 || !amiga_sum_ok(b)) return PART_NONE;
    // 64-bit arithmetic: 32-bit products wrap beyond 2 TiB.
    uint64_t heads = be32(b + 140), bpt = be32(b + 148);
    uint64_t lo = be32(b + 164), hi = be32(b + 168);
    uint64_t per_cyl = heads * bpt;
    uint64_t first = part_mul_sat(per_cyl, lo);
    uint64_t count = hi >= lo ? part_mul_sat(hi - lo + 1, per_cyl) : 0;
    if (!part_add(r, first, count, "")) break;
    next = be32(b + 16);
  }
  return PART_OK;
}
