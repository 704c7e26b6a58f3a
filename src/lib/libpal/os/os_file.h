// Platform file layer: every local file, disk and standard stream goes through this handle, so
// that drivers, image formats and logs share one behaviour (flags, time-outs, errors) and tests
// can put a faulty layer underneath (the LD_PRELOAD fault shim intercepts the calls made here).
//
// Errors: open reports into the caller's errp; every later call that fails returns a negative
// value and keeps the converted system error in the handle's own record (os_file_errp /
// os_file_err_copy), so that engines given a read function and an error-copy function can use it.
#pragma once
#include <cstdint>
#include <cstddef>

#include "libpal/basic/errp.h"

// Open flags (32-bit). The block layer passes its own open flags down unchanged.
enum : uint32_t {
  OS_FILE_READ = 0x1,       // read access
  OS_FILE_WRITE = 0x2,      // write access
  OS_FILE_RDWR = 0x4,       // read and write access
  OS_FILE_CREATE = 0x8,     // create when missing, permissions 0644
  OS_FILE_APPEND = 0x10,    // writes at the handle's own position go to the end of the file;
                            // positioned writes (offset != -1) always land at their offset
  OS_FILE_TRUNC = 0x20,     // truncate to 0 at open
  OS_FILE_DIRECT = 0x40,    // direct I/O (falls back to cached I/O where the file system refuses it)
  OS_FILE_SYNC = 0x800,     // synchronous writes
  OS_FILE_VSS = 0x10000,    // volume shadow copy: no effect on this system
  OS_FILE_SHARED = 0x20000, // always added by the block file driver: open shared, no effect here
  OS_FILE_LOCK = 0x40000000, // os_file_open_beneath: a write open locks the file exclusively
};

// File kinds reported by os_file_get_info.
enum : int32_t {
  OS_FILE_KIND_DIR = 1,
  OS_FILE_KIND_FILE = 2,     // regular file, character device, pipe
  OS_FILE_KIND_VIRTUAL = 3,  // /dev/stdin, stdout, stderr, null, zero, random
  OS_FILE_KIND_BDEV = 5,     // block device (fixed size)
};

// Time-out bounds in milliseconds; values outside are clamped with a warning (tag "pal").
// OS_FILE_TIMEOUT_NONE: a wait without limit (it still ends at os_file_interrupt).
enum : int32_t { OS_FILE_TIMEOUT_MIN = 1000, OS_FILE_TIMEOUT_MAX = 600000, OS_FILE_TIMEOUT_NONE = -1 };

#define OS_FILE_DESC_MAX 128

struct os_file_info {
  int32_t kind;         // OS_FILE_KIND_*
  int64_t size;         // bytes; 0 for virtual files
  int64_t pos;          // current position of the handle
  uint32_t sector_size; // 512 unless the device says otherwise
  char desc[OS_FILE_DESC_MAX];  // NUL-terminated, at most 127 characters
};

struct os_file;

// Opens a path. "/dev/" or "\dev\" followed exactly by "stdin", "stdout", "stderr", "null",
// "zero" or "random" opens a virtual file (size 0, kind 3); "/dev/file" and every other path is
// an ordinary file. Returns null with the converted system error in e.
os_file* os_file_open(const char* path, uint32_t flags, errp* e);
// A folder held open, so that paths are opened beneath it (a server's root).
struct os_dir;
// Opens a folder. Null with the converted system error in e (-2 when it is no folder).
os_dir* os_dir_open(const char* path, errp* e);
void os_dir_close(os_dir* d);  // null is allowed
// Opens rel beneath the folder d (leading "/" are dropped; an empty path is the folder itself).
// Only real paths: no virtual names. The kernel checks the whole lookup: ".." that leaves the
// folder, an absolute path, or a symbolic link anywhere in the path (also one swapped in while
// the open runs) fails with -38 "Access denied.", and nothing is opened. Only regular files,
// character and block devices are opened: a folder, a FIFO or a socket is refused with -38
// (a FIFO is never waited on). With OS_FILE_LOCK a write open takes an exclusive lock: a second
// write open of the same file fails with -138 "Device or resource is busy."; reads never lock.
os_file* os_file_open_beneath(os_dir* d, const char* rel, uint32_t flags, errp* e);

// Closes and frees; null is allowed. Returns 0 or a negative verrno of the final close.
int os_file_close(os_file* f);
// Makes every wait on a stream (a pipe, a terminal, a socket) give up with -39 "Call
// interrupted." within a fraction of a second, in whatever thread it waits. Signal-safe.
void os_file_interrupt();

// Reads/writes at the handle's own position and advances it. Returns the byte count (0 at the
// end for reads) or a negative verrno (-40 when the handle's time-out expires on a stream).
int os_file_read(os_file* f, void* buf, uint32_t len);
int os_file_write(os_file* f, const void* buf, uint32_t len);
// Positioned forms: offset -1 means the handle's own position (then the position advances);
// any other offset reads/writes exactly there and leaves the handle's position unchanged.
int os_file_pread(os_file* f, void* buf, uint32_t len, int64_t offset);
int os_file_pwrite(os_file* f, const void* buf, uint32_t len, int64_t offset);
// Same as above with the handle as an opaque source, for engines that take a read function.
// Copies len bytes of in at in_off to out at out_off inside the system (copy_file_range(2)),
// the data never passing through the caller. Bytes copied (fewer near in's end, 0 at it), or
// negative with the reason in out's error record: -37 "Not supported." where the system or the
// pair cannot (other file systems, streams, virtual files, direct I/O), so the caller copies
// through its own buffers instead.
int os_file_copy_range(os_file* in, int64_t in_off, os_file* out, int64_t out_off, uint32_t len);
int os_file_pread_fn(void* f, void* buf, uint32_t len, int64_t offset);
int os_file_pwrite_fn(void* f, const void* buf, uint32_t len, int64_t offset);

// Size in bytes (block devices: the device size; virtual files: 0), or a negative verrno.
int64_t os_file_size(os_file* f);
// Flush to the medium. 0 or a negative verrno.
int os_file_flush(os_file* f);
// Set the length. Virtual files accept any length and stay empty. 0 or a negative verrno.
int os_file_truncate(os_file* f, int64_t len);
// Move the own position; whence is SEEK_SET, SEEK_CUR or SEEK_END. Returns the new position or a
// negative verrno. On /dev/stdin a forward move reads and discards; a backward move fails.
int64_t os_file_seek(os_file* f, int64_t offset, int whence);
// Current own position.
int64_t os_file_tell(os_file* f);
// Kind, size, position, sector size and a short description. 0 or a negative verrno.
int os_file_get_info(os_file* f, os_file_info* info);

// Per-handle time-outs in milliseconds (defaults 15000 read, 8000 write). They bound the wait for
// a stream (pipe, terminal, socket) to become ready; regular files and disks never wait.
// Clamped to 1000..600000 with "timeout=%ds fix=%ds error: too short\n" / "... too long\n";
// OS_FILE_TIMEOUT_NONE waits without limit. Return the value in effect.
int32_t os_file_set_read_timeout(os_file* f, int32_t ms);
int32_t os_file_set_write_timeout(os_file* f, int32_t ms);
int32_t os_file_get_read_timeout(const os_file* f);
int32_t os_file_get_write_timeout(const os_file* f);

// The handle's last error (never null for a valid handle), and the error-copy function engines
// take: copies it into out.
const errp* os_file_errp(const os_file* f);
void os_file_err_copy(void* f, errp* out);
// The path given at open, the flags in effect, and the descriptor (-1 for null/zero/random).
const char* os_file_path(const os_file* f);
uint32_t os_file_flags(const os_file* f);
int os_file_fd(const os_file* f);
// 1 for a stream: a pipe, FIFO, terminal, socket or other character device (also as standard
// input, output or error, and a standard stream redirected to a file): its data passes once, in
// order, so it cannot be opened again at an offset. 0 for regular files, disks and the virtual
// null, zero and random files.
int os_file_is_stream(const os_file* f);
// 1 when positioned reads need no position of the handle's own (a regular file or a block
// device), so that several threads may read it at once; 0 for streams and virtual files.
int os_file_seekable(const os_file* f);

// Clamps a time-out in milliseconds as the handles do (with the same warnings).
int32_t os_file_timeout_clamp(int32_t ms);
