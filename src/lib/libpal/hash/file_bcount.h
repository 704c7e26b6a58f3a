// Byte-distribution counter: counts how often each of the 256 byte values occurs in a stretch of
// a source that it reads itself, call after call, on a thread pool ("bcount_thread_pool") or on
// one counting thread ("bcount_cal"). The counts travel as a state text: 256 lower-case
// hexadecimal numbers without leading zeros, joined by commas.
#pragma once
#include <cstdint>
#include "libpal/basic/errp.h"

// Positioned read: bytes read (0 at the end) or a negative value.
typedef int (*file_bcount_read_fn)(void* src, void* buf, int len, int64_t off);
// Copies the source's last error into the record.
typedef void (*file_bcount_errcopy_fn)(void* src, errp* err);

enum : uint32_t {
  FILE_BCOUNT_CHUNK_DEFAULT = 2097152,
  FILE_BCOUNT_STATE_MAX = 256 * 17,  // longest state text (without the NUL)
};

struct file_bcount_param {
  void* src;                    // passed to read; an os_file* when read is null
  file_bcount_read_fn read;     // null: the platform file layer's positioned read
  file_bcount_errcopy_fn ecp;   // required when read is given
  uint32_t chunk;               // bytes per piece; 0 means 2 MiB
  uint8_t parallel;             // count on a thread pool
  const char* init_counts;      // state text to continue from (used only with exactly 256 items)
  struct thread_pool* pool;     // with parallel: a pool to use (the counter neither makes nor
                                // stops it; its user keeps other callers off it during a call),
                                // or null for a pool of the counter's own
};

struct file_bcount;

// Returns the context or null with the reason in err. err is kept: every later failure of the
// context lands there too (for a device, its own error record).
file_bcount* file_bcount_open(const file_bcount_param* p, errp* err);
// Counts len bytes from off. Calls follow each other along the stream; none may be longer than
// the first. A source that hands out less than asked is read on until the piece is full or the
// source ends; the end of the source after the call's first byte ends the call (and, on the
// serial path, the stream), before it fails with "Reached the end of the file.". Returns 0 or -1.
int file_bcount_cal(file_bcount* c, int64_t off, int64_t len);
// Bytes the last successful file_bcount_cal counted: its length unless the source ended first.
int64_t file_bcount_last_len(const file_bcount* c);
// Writes the state text, cut to size (NUL included). Returns its length.
int file_bcount_get_state(file_bcount* c, char* out, int size);
// The 256 counts (for tests and local callers).
const uint64_t* file_bcount_counts(const file_bcount* c);
// Percentage table of a state text: "Hex\tDec\tChr\tNo\t%\n" and one line per byte value.
// Returns a malloc'ed text (free with free), or null when the text does not hold 256 items.
char* file_bcount_report(const char* state);
// Parses a state text into counts; returns 0 when it holds exactly 256 items, else -1.
int file_bcount_parse_state(const char* state, uint64_t counts[256]);
// Frees everything; null is accepted. Returns 0.
int file_bcount_close(file_bcount* c);
