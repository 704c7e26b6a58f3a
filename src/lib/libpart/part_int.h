// Internal interface of the partition readers: the state of one listing and the helpers the
// readers share (bounded reads, big- and little-endian fields, adding a volume).
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "libpart/part.h"

// A reader answers this: the table is there (0), not there (-1), or a read failed (-2).
enum : int { PART_OK = 0, PART_NONE = -1, PART_EREAD = -2 };

struct part_rd {
  const part_opener* op = nullptr;
  void* h = nullptr;
  uint32_t ss = 512;                      // sector size of the device
  int64_t size = 0;                       // device bytes
  std::vector<uint8_t> buf;               // one sector
  std::vector<part_vol> vols;
  uint32_t kind = PART_KIND_VOLUME;
  uint64_t ext_last = UINT64_MAX;         // start of the extended sector read last
  int ext_calls = 0;                      // extended-table steps so far
  std::unordered_set<uint64_t> ext_seen;  // extended sectors read (each is read once)
  std::string err;                        // reason of a failure the reader gives (-2)
};

// Reads len bytes at off. PART_OK; PART_NONE when the range is not inside the device (nothing
// is read); PART_EREAD when the read failed (err holds the device's text).
int part_read(part_rd* r, uint64_t off, void* buf, uint32_t len);
// Adds a volume; false when the list is full (PART_VOLS_MAX), which ends the reader quietly.
bool part_add(part_rd* r, uint64_t first, uint64_t count, const char* name);
// a * b, or UINT64_MAX when the product does not fit.
uint64_t part_mul_sat(uint64_t a, uint64_t b);

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}
inline uint64_t le64(const uint8_t* p) { return (uint64_t)le32(p + 4) << 32 | le32(p); }

int part_dvh(part_rd* r);
int part_amiga(part_rd* r);
int part_apple(part_rd* r);
int part_dos(part_rd* r);
// The GPT behind a protective MBR entry (called by part_dos).
int part_gpt(part_rd* r);

// UTF-16LE (units code units) to UTF-8 in out (PART_NAME_MAX bytes): stops at a 0 unit,
// unpaired surrogates become U+FFFD, cut at 255 bytes on a character boundary.
void part_utf16le_to_utf8(const uint8_t* p, uint32_t units, char* out);
