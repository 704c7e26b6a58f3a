// Test helper: opens an open string with the block layer and reads the given ranges with
// bd_pread, printing one line "offset len result verrno" per read. Used by the fault-shim test,
// which runs it under LD_PRELOAD.
//   bd_read_child OPEN_STRING OFFSET+LEN ...
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "libblock/block.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s OPEN_STRING OFFSET+LEN ...\n", argv[0]);
    return 2;
  }
  bd_init();
  char err[ERRP_TEXT_MAX];
  bd_dev* dev = bd_open(argv[1], BD_OPEN_READ, err);
  if (!dev) {
    fprintf(stderr, "open [%s] error: %s\n", argv[1], err);
    return 3;
  }
  for (int i = 2; i < argc; ++i) {
    char* end = nullptr;
    long long off = strtoll(argv[i], &end, 0);
    if (!end || *end != '+') return 2;
    unsigned long len = strtoul(end + 1, nullptr, 0);
    std::vector<char> buf(len);
    int r = bd_pread(dev, buf.data(), (uint32_t)len, off);
    printf("%lld %lu %d %d\n", off, len, r, r < 0 ? (int)bd_get_errno(dev) : 0);
  }
  bd_close(dev);
  bd_exit();
  return 0;
}
