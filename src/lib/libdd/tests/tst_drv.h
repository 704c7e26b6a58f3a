// A memory-backed block driver for the engine's tests ("tst://NAME"): a device whose reads fail
// at chosen offsets (a number of times, or from then on, after a number of good reads), that can
// pose as a disk of fixed size, and that records every open and write.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "libblock/block.h"

struct tst_fault {
  int64_t off = 0;      // absolute byte range whose reads fail
  int64_t len = 0;
  verrno no = VERR_DEV_IO;
  int times = 0;        // fail this many reads touching the range, then succeed; 0 = always
  int hits = 0;
};

struct tst_write {
  int64_t off;
  uint32_t len;
};

struct tst_dev {
  std::vector<uint8_t> data;
  int32_t kind = 2;             // bd_raw_info kind: 2 growable file, 5 fixed disk
  uint32_t sector_size = 512;
  std::vector<tst_fault> faults;
  int good_reads_before_faults = 0;  // faults apply only after this many successful reads
  int reads_ok = 0;
  int read_delay_ms = 0;
  verrno write_fail = 0;        // every write fails with this number (0: writes work)
  int write_fail_after = 0;     // ... after this many good writes
  int writes_ok = 0;
  // Records.
  int opens = 0;
  uint32_t last_open_flags = 0;
  std::string last_url;
  std::vector<tst_write> writes;
  int truncate_written = 0;
  std::vector<int64_t> truncates;
};

// Registers the driver once; returns the device record of that name (created empty).
tst_dev& tst_get(const std::string& name);
void tst_reset();
std::string tst_url(const std::string& name);
