// The memory test driver of the block layer and engine tests: one implementation behind four
// tables that differ only in what they declare.
//   "tst://NAME"  a named device record (bd_mem_get), shared by every open of that name: reads
//                 that fail at chosen offsets (a number of times, or from then on, after a
//                 number of good reads), a pose as a disk of fixed size (kind BD_KIND_DISK),
//                 failing writes, and a record of every open, write and cut. Declares
//                 BD_CAP_IMAGE: its end-of-copy call is always made and recorded.
//   "tmem://host/name?size=N"  a fresh device of N pattern bytes per open (default 4096), kind
//                 BD_KIND_BDEV; "pack", "new" and "bl" set its pack information, "fail=1" fails
//                 the open. No capabilities.
//   "tro://..."   the same without a write slot.
//   "tzqz://..."  the same as a packed image (stored-block slots, BD_CAP_PACKED).
// None keeps the position (drv_pos false). The tables register with bd_mem_register.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "libblock/block.h"

struct bd_mem_fault {
  int64_t off = 0;      // absolute byte range whose reads fail
  int64_t len = 0;
  verrno no = VERR_DEV_IO;
  int times = 0;        // fail this many reads touching the range, then succeed; 0 = always
  int hits = 0;         // read with __atomic_load_n from other threads
};

struct bd_mem_write {
  int64_t off;
  uint32_t len;
};

struct bd_mem_dev {
  std::vector<uint8_t> data;
  int32_t kind = BD_KIND_FILE;  // BD_KIND_FILE growable, BD_KIND_DISK fixed (writes past the end fail)
  uint32_t sector_size = 512;   // named devices give it at open
  std::vector<bd_mem_fault> faults;
  int good_reads_before_faults = 0;  // faults apply only after this many successful reads
  int reads_ok = 0;             // read with __atomic_load_n from other threads
  int read_delay_ms = 0;
  verrno write_fail = 0;        // every write fails with this number (0: writes work); a test
                                // thread changes it with __atomic_store_n while a job runs
  int write_fail_after = 0;     // ... after this many good writes
  int writes_ok = 0;            // read with __atomic_load_n from other threads
  bd_pack_info pack{};          // answered to BLOCK_GET_PACK_TYPE and, when packed, PACK_INFO
  int set_pack_calls = 0;
  // Records.
  int opens = 0;
  uint32_t last_open_flags = 0;
  std::string last_url;
  int64_t last_read_off = -2;
  std::vector<bd_mem_write> writes;
  int truncate_written = 0;
  std::vector<int64_t> truncates;
  // Set by the driver.
  bool anonymous = false;       // a tmem/tro/tzqz device: freed at close
  const char* type_name = "tst";
};

// What the core handed to the last open of any of the tables, and the opens and closes so far.
struct bd_mem_seen {
  std::string url;
  uint32_t flags = 0;
  uint32_t vol_idx = 0;
  std::string url_orig;
  int opens = 0;
  int closes = 0;
};
bd_mem_seen& bd_mem_last();

extern const bd_drv bd_mem_tst_drv;
extern const bd_drv bd_mem_tmem_drv;
extern const bd_drv bd_mem_tro_drv;
extern const bd_drv bd_mem_tzqz_drv;

// Registers the "tst" table once (bd_mem_get does it too).
void bd_mem_register_tst();
// The named device record (created empty); registers the "tst" table on first use.
bd_mem_dev& bd_mem_get(const std::string& name);
// Forgets every named device.
void bd_mem_reset();
// "tst://" + name.
std::string bd_mem_url(const std::string& name);
// The device record of an open device of these tables.
bd_mem_dev* bd_mem_of(bd_dev* dev);
