/* A stand-in for libaff4's plain function interface (Debian has no libaff4): the "image" is a
 * plain file whose bytes are the disk. Variants by compile flags: STUB_NO_READ lacks AFF4_read,
 * STUB_OPEN_FAILS fails every AFF4_open with EACCES, STUB_LONG_READ answers more than asked. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

const char* AFF4_version(void) { return "stub-1.0"; }

void AFF4_init(void) {}

int AFF4_open(const char* filename) {
#ifdef STUB_OPEN_FAILS
  (void)filename;
  errno = EACCES;
  return -1;
#else
  return open(filename, O_RDONLY);
#endif
}

uint64_t AFF4_object_size(int handle) {
  struct stat st;
  if (fstat(handle, &st) != 0) return 0;
  return (uint64_t)st.st_size;
}

#ifndef STUB_NO_READ
int AFF4_read(int handle, uint64_t offset, void* buffer, int length) {
  ssize_t n = pread(handle, buffer, (size_t)length, (off_t)offset);
#ifdef STUB_LONG_READ
  if (n > 0) n += 1;
#endif
  return (int)n;
}
#endif

int AFF4_close(int handle) { return close(handle); }
