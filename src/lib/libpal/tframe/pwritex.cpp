// Fill writer: one buffer of a byte value (filled once) or of random bytes (refilled per piece),
// written piece by piece over a stretch of a device.
#include "libpal/tframe/pwritex.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libpal/os/os_file.h"

void pwritex_fill_random(uint64_t* state, void* buf, size_t len) {
  uint64_t x = *state;
  if (x == 0) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    x = uint64_t(ts.tv_sec) * 1000000007u ^ uint64_t(ts.tv_nsec) ^ uint64_t(reinterpret_cast<uintptr_t>(buf));
  }
  // Four xorshift64 lanes, seeded for this call from the state by splitmix64: 32 bytes per step
  // and no dependency between the lanes, so the loop runs several times faster than one lane.
  uint64_t s[4];
  for (uint64_t& lane : s) {
    x += 0x9e3779b97f4a7c15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    lane = (z ^ (z >> 31)) | 1;  // never 0: xorshift would stay at 0
  }
  *state = x;
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    for (uint64_t& v : s) {
      v ^= v << 13;
      v ^= v >> 7;
      v ^= v << 17;
    }
    memcpy(p + i, s, 32);
  }
  if (i < len) {
    for (uint64_t& v : s) {
      v ^= v << 13;
      v ^= v >> 7;
      v ^= v << 17;
    }
    memcpy(p + i, s, len - i);
  }
}

int pwritex_init(pwritex* w, void* dev, int32_t mode, int32_t bs) {
  if (!w || bs <= 0 || mode < 0) {
    if (w) ERRP_SET0(w->err, VERR_INVALID_PARAM);
    return -1;
  }
  pwritex_free(w);
  w->dev = dev;
  w->mode = mode;
  w->bs = bs;
  w->buf = static_cast<uint8_t*>(malloc(size_t(bs)));
  if (!w->buf) {
    w->bs = 0;
    ERRP_SET0(w->err, VERR_NO_MEMORY);
    return -1;
  }
  if (mode < PWRITEX_RANDOM) memset(w->buf, mode, size_t(bs));
  return 0;
}

int64_t pwritex_exec(pwritex* w, int64_t len, int64_t off) {
  if (!w || !w->buf || len < 0) {
    if (w) ERRP_SET0(w->err, VERR_INVALID_PARAM);
    return -1;
  }
  int64_t total = 0;
  while (total < len) {
    int piece = len - total < w->bs ? int(len - total) : w->bs;
    if (w->mode >= PWRITEX_RANDOM)
      pwritex_fill_random(&w->rnd, w->buf, size_t(piece));
    else if (w->write_modifies && total > 0)
      memset(w->buf, w->mode, size_t(piece));
    int put;
    if (w->write) {
      put = w->write(w->dev, w->buf, piece, off + total);
      if (put < 0) {
        if (w->ecp)
          w->ecp(w->dev, w->err);
        else
          ERRP_SET0(w->err, VERR_DEV_IO);
        return -1;
      }
    } else {
      put = os_file_pwrite(static_cast<os_file*>(w->dev), w->buf, uint32_t(piece), off + total);
      if (put < 0) {
        os_file_err_copy(w->dev, w->err);
        return -1;
      }
    }
    total += put;
    if (put < piece) break;
  }
  return total;
}

void pwritex_free(pwritex* w) {
  if (!w) return;
  free(w->buf);
  w->buf = nullptr;
  w->bs = 0;
}
