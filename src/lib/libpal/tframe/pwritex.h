// Fill writer: writes a long stretch of one byte value, or of random bytes, from one reusable
// buffer. The wipe mode and the block layer's fill write use it.
#pragma once
#include <cstdint>
#include "libpal/basic/errp.h"
#include "libpal/tframe/file_chain.h"

enum : int32_t {
  PWRITEX_RANDOM = 256,  // fill value for random bytes (0..255 is that byte)
};

struct pwritex {
  void* dev;                  // device handle, passed to write; an os_file* when write is null
  file_chain_pwrite_fn write; // optional: else the platform's positioned file write
  uint8_t write_modifies;     // write changes the buffer (an encrypting device): a byte fill is
                              // laid down afresh before every piece
  file_chain_errcopy_fn ecp;  // required with write: copies the device's error into err
  errp* err;                  // the caller's record; receives every failure
  int32_t mode;               // fill value: 0..255 a byte, 256 random
  int32_t bs;                 // buffer size, bytes
  uint8_t* buf;               // bs bytes
  uint64_t rnd;               // random generator state
};

// Set dev, write, ecp and err first (zero-filled record). Makes the buffer (-8 "Memory allocation
// failed." on failure) and fills it once for a byte fill. A second init replaces the buffer.
// Returns 0 or -1.
int pwritex_init(pwritex* w, void* dev, int32_t mode, int32_t bs);
// Writes len bytes of the fill at offset off, piece by piece. Returns the bytes written (less than
// len after a short write) or -1 with the reason in err.
int64_t pwritex_exec(pwritex* w, int64_t len, int64_t off);
// Frees the buffer; a second call does nothing.
void pwritex_free(pwritex* w);
// Fills buf with fast pseudo-random bytes from the generator state (seeded from the clock when 0).
void pwritex_fill_random(uint64_t* state, void* buf, size_t len);
