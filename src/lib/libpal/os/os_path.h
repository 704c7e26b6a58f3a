// Path information of the platform layer: what a server needs to know about a path before it
// trusts it (its kind and permission bits), without opening it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "libpal/basic/errp.h"

enum : int32_t {
  OS_PATH_KIND_OTHER = 0,  // FIFO, socket, device
  OS_PATH_KIND_DIR = 1,
  OS_PATH_KIND_FILE = 2,   // regular file
  OS_PATH_KIND_LINK = 3,   // symbolic link (only from os_path_lstat)
};

struct os_path_info {
  int32_t kind;    // OS_PATH_KIND_*
  uint32_t mode;   // permission bits (07777)
  uint32_t uid;    // owner
  int64_t size;
};

// Information about the object a path names (following links) or, for lstat, the link itself.
// 0, or a negative verrno (-102 "File not found." for a missing one) with the reason in e.
int os_path_stat(const char* path, os_path_info* out, errp* e);
int os_path_lstat(const char* path, os_path_info* out, errp* e);
// Effective user id of the process (0 = the superuser).
uint32_t os_euid();
// Replaces the file at path by len bytes of data as one step: the bytes go into a new file
// beside it ("PATH.tmp.PID"), which is flushed to the medium and renamed over path, and the
// folder is flushed. A reader (or a crash) sees the old file or the whole new one, never a part.
// 0, or a negative verrno with the reason in e (the temporary file is removed, path untouched).
int os_path_replace(const char* path, const void* data, size_t len, errp* e);
