// The system calls under the platform file layer, as one table of functions. The layer calls
// the system only through the table in effect, so a test can replace entries in-process (fail
// the Nth read of a file, fill the disk after N bytes) without LD_PRELOAD; the table in effect
// is the system's own unless a test installs another.
#pragma once
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

struct os_sys {
  int (*open)(const char* path, int oflag, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t len);
  ssize_t (*write)(int fd, const void* buf, size_t len);
  ssize_t (*pread)(int fd, void* buf, size_t len, off_t off);
  ssize_t (*pwrite)(int fd, const void* buf, size_t len, off_t off);
  int (*fstat)(int fd, struct stat* st);
  int (*ftruncate)(int fd, off_t len);
  int (*fsync)(int fd);
  int (*fcntl)(int fd, int cmd, int arg);           // F_GETFL / F_SETFL only
  int (*ioctl)(int fd, unsigned long req, void* arg);
  int (*poll)(struct pollfd* fds, nfds_t n, int timeout_ms);
  int (*stat)(const char* path, struct stat* st);   // what a path is before it is opened
  off_t (*lseek)(int fd, off_t off, int whence);    // standard streams moved forward only
  // In-kernel copy between two descriptors at the given offsets (copy_file_range(2)).
  ssize_t (*copy_file_range)(int fd_in, off_t* off_in, int fd_out, off_t* off_out, size_t len,
                             unsigned flags);
};

// The system's own table (never changes).
const os_sys* os_sys_default();
// The table in effect.
const os_sys* os_sys_get();
// Puts a table in effect (null: the system's own) and returns the one it replaces. Every entry
// must be set (start from a copy of os_sys_default()); the table must stay valid while in effect.
// Handles opened before the change go on through the new table.
const os_sys* os_sys_set(const os_sys* table);
