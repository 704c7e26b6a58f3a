// In-process faults under the platform file layer, for tests: while an os_fault_scope lives,
// the layer's system table (os_sys.h) makes chosen reads and writes of one chosen file fail,
// the way damaged media or a full disk would. The same choices as the LD_PRELOAD fault shim of
// the end-to-end tests, without a child process.
#pragma once
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

struct os_fault_range {
  int64_t off;
  int64_t len;
};

struct os_fault_plan {
  std::string file{};                  // the file, matched by device and inode when it is opened
  bool reads = true;                   // reads may fail (false: only writes do)
  std::vector<os_fault_range> ranges{};  // a read touching any byte of one fails; empty: every read
  int times = 0;                       // each range fails its first N reads, then reads work; 0: always
  int after = 0;                       // no read fails before this many reads of the file worked
  int read_errno = EIO;
  int64_t write_room = -1;             // writes past this end offset fail (the part before it is
                                       // written, as a full disk does); -1: writes never fail
  int write_errno = ENOSPC;
};

class os_fault_scope {
 public:
  explicit os_fault_scope(const os_fault_plan& plan);
  ~os_fault_scope();
  os_fault_scope(const os_fault_scope&) = delete;
  os_fault_scope& operator=(const os_fault_scope&) = delete;
  int reads_failed() const;   // failures injected so far
  int writes_failed() const;
};
