// libFuzzer target of the partition readers: the input is a disk image held in memory. The
// first byte picks the sector size (512 or 4096); the listing must end in 0 or -2 with a reason,
// with every volume name a terminated text, never a crash, hang or read outside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libpart/part.h"
#include "liblog/log2.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log2_set_level(nullptr, "crit");  // the readers' lines are not what is being tested
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t ss = (data[0] & 1) ? 4096 : 512;
  part_list l{};
  char err[PART_ERR_MAX];
  int rc = libpart_get_mem(data + 1, size - 1, ss, &l, err);
  if (rc == 0) {
    if (l.count < 1 || l.count > PART_VOLS_MAX) abort();
    for (uint32_t i = 0; i < l.count; ++i)
      if (strnlen(l.vols[i].name, PART_NAME_MAX) >= PART_NAME_MAX) abort();
  } else if (rc != -2 || err[0] == 0) {
    abort();
  }
  libpart_free(&l);
  return 0;
}
