// Random bytes through getrandom(2), retried on interruption and short answers.
#include "libpal/os/os_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

int os_random(void* buf, size_t n, errp* e) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      ERRP_SET_OS(e);
      return e ? e->no : VERR_GENERAL;
    }
    p += r;
    n -= (size_t)r;
  }
  return 0;
}
