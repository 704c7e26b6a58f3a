// DOS master boot record with the extended-table walk, and the GPT behind a protective entry.
#include <zlib.h>

#include <cstdio>
#include <string>

#include "libpart/part_int.h"
#include "liblog/log2.h"

namespace {

constexpr uint32_t kMbrEntries = 446;
constexpr uint8_t kGptProtective = 0xEE;
constexpr int kMaxExtCalls = 128;
constexpr int kMaxShift = 6;              // logical blocks of 2^0 .. 2^6 device sectors
constexpr uint32_t kGptMaxEntries = 65536;
constexpr uint32_t kGptMaxEntrySize = 4096;
constexpr uint64_t kGptMaxArray = 32ull << 20;

bool is_ext(uint8_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }
bool has_sig(const uint8_t* b) { return b[510] == 0x55 && b[511] == 0xAA; }

// One step of the extended-table walk at sector s with base b (see the layout in part.h).
int ext_step(part_rd* r, uint64_t s, uint64_t b) {
  LOG_DBG(PART_LOG_TAG, "start=%llu relative=%llu ==>\n", (unsigned long long)s,
          (unsigned long long)b);
  if (++r->ext_calls > kMaxExtCalls) {
    LOG_WARN(PART_LOG_TAG, "too much nesting exit\n");
    return 0;
  }
  // Every table sector is read once: a chain that comes back to one ends the walk.
  if (s == r->ext_last || !r->ext_seen.insert(s).second) {
    LOG_WARN(PART_LOG_TAG, "enter circular read exit\n");
    return 0;
  }
  r->ext_last = s;
  uint64_t off = part_mul_sat(s, r->ss);
  int rc = part_read(r, off, r->buf.data(), r->ss);
  if (rc == PART_EREAD) {
    LOG_ERR(PART_LOG_TAG, "read len %d!=%d error\n", -1, (int)r->ss);
    return rc;
  }
  if (rc == PART_NONE) {
    // A link past the device's end (a cut image) ends the walk with what was found.
    LOG_WARN(PART_LOG_TAG, "sector=%llu past the end of the device: walk ends\n",
             (unsigned long long)s);
    return 0;
  }
  if (!has_sig(r->buf.data())) {
    LOG_DBG(PART_LOG_TAG, "sector=%lld sec_size=%d size=%lld invalid magaic\n", (long long)s,
            (int)r->ss, (long long)r->size);
    return PART_NONE;
  }
  // The sector buffer is reused by the steps below: keep this table.
  uint8_t t[64];
  memcpy(t, r->buf.data() + kMbrEntries, sizeof t);
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = t + 16 * i;
    uint8_t type = e[4];
    LOG_DBG(PART_LOG_TAG, "sys_ind=%02x\n", type);
    if (type == 0x00 || is_ext(type)) continue;
    r->kind = PART_KIND_MBR;
    uint64_t first = s + le32(e + 8);
    if (!part_add(r, first, le32(e + 12), libpart_mbr_type_name(type))) return 0;
    LOG_DBG(PART_LOG_TAG, "find vol_start=%llu\n", (unsigned long long)first);
  }
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = t + 16 * i;
    if (!is_ext(e[4])) continue;
    LOG_DBG(PART_LOG_TAG, "extended sys_ind=%02x call\n", e[4]);
    uint64_t next = b + le32(e + 8);
    int a = ext_step(r, next, s == 0 ? next : b);
    if (a != 0) return a;
  }
  LOG_DBG(PART_LOG_TAG, "<==\n");
  return 0;
}

// ---------------------------------------------------------------- GPT

struct gpt_hdr {
  uint64_t my_lba, alt_lba, array_lba;
  uint32_t count, esize, array_crc;
};

uint32_t crc32_of(const uint8_t* p, uint64_t n) {
  uLong c = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    uInt k = n > (1u << 30) ? (1u << 30) : (uInt)n;
    c = crc32(c, p, k);
    p += k;
    n -= k;
  }
  return (uint32_t)c;
}

// Reads and checks the header in logical block lba (block = ss << j). PART_OK with h filled;
// PART_NONE with why set; PART_EREAD on a read error.
int gpt_read_hdr(part_rd* r, uint32_t j, uint64_t lba, gpt_hdr* h, std::string* why) {
  uint64_t lb = (uint64_t)r->ss << j;
  uint64_t off = part_mul_sat(lba, lb);
  int rc = part_read(r, off, r->buf.data(), r->ss);
  if (rc == PART_NONE) {
    *why = "header past the end";
    return rc;
  }
  if (rc != PART_OK) return rc;
  const uint8_t* b = r->buf.data();
  if (memcmp(b, "EFI PART", 8) != 0) {
    *why = "no header";
    return PART_NONE;
  }
  uint32_t hsize = le32(b + 12);
  if (hsize < 92 || hsize > r->ss) {
    *why = "header size " + std::to_string(hsize);
    return PART_NONE;
  }
  std::vector<uint8_t> tmp(b, b + hsize);
  memset(tmp.data() + 16, 0, 4);
  if (crc32_of(tmp.data(), hsize) != le32(b + 16)) {
    *why = "header crc mismatch";
    return PART_NONE;
  }
  h->my_lba = le64(b + 24);
  h->alt_lba = le64(b + 32);
  h->array_lba = le64(b + 72);
  h->count = le32(b + 80);
  h->esize = le32(b + 84);
  h->array_crc = le32(b + 88);
  if (h->my_lba != lba) {
    *why = "header lba " + std::to_string(h->my_lba) + " != " + std::to_string(lba);
    return PART_NONE;
  }
  if ((int32_t)h->count < 0) h->count = 0;  // a negative count counts as 0
  if (h->esize < 128 || h->esize % 8 != 0 || h->esize > kGptMaxEntrySize) {
    *why = "entry size " + std::to_string(h->esize);
    return PART_NONE;
  }
  if (h->count > kGptMaxEntries) {
    *why = "entry count " + std::to_string(h->count);
    return PART_NONE;
  }
  return PART_OK;
}

// Reads and checks the entry array of h into arr.
int gpt_read_array(part_rd* r, uint32_t j, const gpt_hdr& h, std::vector<uint8_t>* arr,
                   std::string* why) {
  uint64_t lb = (uint64_t)r->ss << j;
  uint64_t bytes = (uint64_t)h.count * h.esize;
  uint64_t off = part_mul_sat(h.array_lba, lb);
  if (bytes > kGptMaxArray || off == UINT64_MAX || off > (uint64_t)r->size ||
      bytes > (uint64_t)r->size - off) {
    *why = "entry array past the end";
    return PART_NONE;
  }
  arr->assign(bytes, 0);
  // Whole sectors at a time: the device may only read sectors.
  for (uint64_t done = 0; done < bytes;) {
    uint32_t n = (uint32_t)std::min<uint64_t>(bytes - done, 1u << 20);
    int rc = part_read(r, off + done, arr->data() + done, n);
    if (rc != PART_OK) {
      if (rc == PART_NONE) *why = "entry array past the end";
      return rc;
    }
    done += n;
  }
  if (crc32_of(arr->data(), bytes) != h.array_crc) {
    *why = "entry array crc mismatch";
    return PART_NONE;
  }
  return PART_OK;
}

// A verified header and array at lba. PART_OK, PART_NONE (why), PART_EREAD.
int gpt_load(part_rd* r, uint32_t j, uint64_t lba, gpt_hdr* h, std::vector<uint8_t>* arr,
             std::string* why) {
  int rc = gpt_read_hdr(r, j, lba, h, why);
  if (rc != PART_OK) return rc;
  return gpt_read_array(r, j, *h, arr, why);
}

}  // namespace

int part_gpt(part_rd* r) {
  // The primary header: logical block 1 for some block size ss << j.
  int jfound = -1;
  for (int j = 0; j <= kMaxShift && jfound < 0; ++j) {
    int rc = part_read(r, (uint64_t)r->ss << j, r->buf.data(), r->ss);
    if (rc == PART_EREAD) return rc;
    if (rc == PART_OK && memcmp(r->buf.data(), "EFI PART", 8) == 0) jfound = j;
  }
  gpt_hdr h{};
  std::vector<uint8_t> arr;
  std::string why_p, why_b;
  int j = jfound;
  bool ok = false;
  if (jfound >= 0) {
    int rc = gpt_load(r, (uint32_t)j, 1, &h, &arr, &why_p);
    if (rc == PART_EREAD) return rc;
    ok = rc == PART_OK;
  } else {
    why_p = "no header";
  }
  uint64_t alt_hint = jfound >= 0 && why_p != "no header" ? h.alt_lba : 0;
  if (!ok) {
    // The backup: the header in the last logical block (or where the primary says it is).
    for (int jj = jfound >= 0 ? jfound : 0; jj <= (jfound >= 0 ? jfound : kMaxShift) && !ok; ++jj) {
      uint64_t lb = (uint64_t)r->ss << jj;
      if ((uint64_t)r->size / lb < 3) continue;
      uint64_t last = (uint64_t)r->size / lb - 1;
      int rc = gpt_load(r, (uint32_t)jj, last, &h, &arr, &why_b);
      if (rc == PART_EREAD) return rc;
      if (rc != PART_OK && alt_hint != 0 && alt_hint != last && alt_hint != 1) {
        std::string why2;
        rc = gpt_load(r, (uint32_t)jj, alt_hint, &h, &arr, &why2);
        if (rc == PART_EREAD) return rc;
      }
      if (rc == PART_OK) {
        ok = true;
        j = jj;
      }
    }
    if (!ok) {
      // A protective entry without a readable GPT is an error, never the whole disk.
      r->err = "invalid gpt: primary: " + why_p + "; backup: " + (why_b.empty() ? "no header" : why_b);
      LOG_ERR(PART_LOG_TAG, "%s\n", r->err.c_str());
      return PART_EREAD;
    }
    LOG_ERR(PART_LOG_TAG, "gpt primary table unusable (%s): the backup table is used\n",
            why_p.c_str());
  }
  const uint64_t mult = 1ull << j;
  r->kind = PART_KIND_GPT;
  static const uint8_t kZero[16] = {};
  for (uint32_t i = 0; i < h.count; ++i) {
    const uint8_t* e = arr.data() + (uint64_t)i * h.esize;
    if (memcmp(e, kZero, 16) == 0) continue;
    uint64_t first = le64(e + 32), last = le64(e + 40);
    uint64_t count = 0;
    if (last >= first) {
      uint64_t n = last - first + 1;  // 0 when the range is the whole 64 bits: saturate
      count = n == 0 ? UINT64_MAX : part_mul_sat(n, mult);
    }
    char name[PART_NAME_MAX];
    part_utf16le_to_utf8(e + 56, 36, name);
    if (!part_add(r, part_mul_sat(first, mult), count, name)) break;
  }
  return PART_OK;
}

int part_dos(part_rd* r) {
  LOG_DBG(PART_LOG_TAG, "==>\n");
  int rc = part_read(r, 0, r->buf.data(), r->ss);
  if (rc == PART_EREAD) {
    LOG_DBG(PART_LOG_TAG, "read_len %d!=%d error\n", -1, (int)r->ss);
    return rc;
  }
  if (rc != PART_OK) return rc;
  const uint8_t* b = r->buf.data();
  if (!has_sig(b)) {
    LOG_DBG(PART_LOG_TAG, "invalid magaic\n");
    return PART_NONE;
  }
  const uint8_t* t = b + kMbrEntries;
  for (int i = 0; i < 4; ++i)
    if (t[16 * i + 4] == kGptProtective) return part_gpt(r);
  int zero_starts = 0;
  for (int i = 0; i < 4; ++i) {
    if (t[16 * i] & 0x7F) return PART_NONE;
    if (le32(t + 16 * i + 8) == 0) ++zero_starts;
  }
  if (zero_starts == 4) return PART_NONE;
  return ext_step(r, 0, 0);
}
