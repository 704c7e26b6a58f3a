// POSIX implementation of the platform file layer (os_file.h): regular files, disks, streams and
// the virtual /dev/ files. Seekable objects are always accessed with pread/pwrite at a position
// kept in the handle, so a positioned write never depends on the descriptor's offset; in
// particular O_APPEND is never given to the system (on Linux it would send every pwrite to the
// end of the file), append is emulated for writes at the handle's own position.
#include "libpal/os/os_file.h"
#include "libpal/os/os_sys.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/utils/pl_init.h"

namespace {

// ---- the system table (os_sys.h)

int sys_open(const char* path, int oflag, mode_t mode) { return ::open(path, oflag, mode); }
int sys_fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int sys_ioctl(int fd, unsigned long req, void* arg) { return ::ioctl(fd, req, arg); }

constexpr os_sys kSystem = {
    .open = sys_open,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .fstat = ::fstat,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .fcntl = sys_fcntl,
    .ioctl = sys_ioctl,
    .poll = ::poll,
    .stat = ::stat,
    .lseek = ::lseek,
    .copy_file_range = ::copy_file_range,
};

std::atomic<const os_sys*> g_sys{&kSystem};

inline const os_sys* sys() { return g_sys.load(std::memory_order_acquire); }

enum vkind : int {
  VK_NONE = 0,  // ordinary file
  VK_STDIN,
  VK_STDOUT,
  VK_STDERR,
  VK_NULL,
  VK_ZERO,
  VK_RANDOM,
};

// Names after "/dev/", in the order they are compared. "file" stays an ordinary file.
struct vname {
  const char* name;
  int kind;
};
constexpr vname kVirtual[] = {
    {"file", VK_NONE}, {"stdin", VK_STDIN}, {"stdout", VK_STDOUT}, {"stderr", VK_STDERR},
    {"null", VK_NULL}, {"zero", VK_ZERO},   {"random", VK_RANDOM},
};

// xoshiro256**: fast random bytes for /dev/random (seeded from the system).
struct rng {
  uint64_t s[4];
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  void seed() {
    if (getrandom(s, sizeof s, 0) != (ssize_t)sizeof s) {
      timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      uint64_t z = (uint64_t)ts.tv_nsec ^ ((uint64_t)ts.tv_sec << 32) ^ (uint64_t)getpid();
      for (auto& v : s) {  // splitmix64
        z += 0x9e3779b97f4a7c15ULL;
        uint64_t x = z;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        v = x ^ (x >> 31);
      }
    }
  }
  uint64_t next() {
    uint64_t r = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return r;
  }
  void fill(void* buf, size_t len) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len >= 8) {
      uint64_t v = next();
      memcpy(p, &v, 8);
      p += 8;
      len -= 8;
    }
    if (len) {
      uint64_t v = next();
      memcpy(p, &v, len);
    }
  }
};

}  // namespace

struct os_file {
  int fd = -1;
  int vk = VK_NONE;
  bool own_fd = false;     // the descriptor is closed with the handle (not 0, 1, 2)
  bool seekable = false;   // pread/pwrite work (regular files, block devices)
  bool is_bdev = false;
  bool std_seek = false;   // a standard stream on a regular file or disk: lseek moves it
  uint32_t flags = 0;
  int64_t pos = 0;         // the handle's own position
  int32_t rd_timeout = 15000;
  int32_t wr_timeout = 8000;
  std::string path;
  rng rand{};
  errp err{};
};

namespace {

int set_os_err(os_file* f, int sys_errno) {
  errno = sys_errno;
  ERRP_SET_OS(&f->err);
  return f->err.no ? f->err.no : VERR_FILE_IO;
}

// Bumped by os_file_interrupt: a wait on a stream that sees it change gives up.
std::atomic<unsigned> g_interrupts{0};

int64_t mono_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Waits until a stream descriptor is ready; 0, -40 after the time-out, or -39 when the wait was
// interrupted (os_file_interrupt). It waits in slices, so an interruption from any thread is
// seen within one slice.
int wait_ready(os_file* f, bool for_write) {
  pollfd p{f->fd, (short)(for_write ? POLLOUT : POLLIN), 0};
  const int ms = for_write ? f->wr_timeout : f->rd_timeout;
  const unsigned gen = g_interrupts.load(std::memory_order_relaxed);
  const bool forever = ms == OS_FILE_TIMEOUT_NONE;
  const int64_t end = mono_ms() + (forever ? 0 : ms);
  for (;;) {
    int64_t left = forever ? 200 : end - mono_ms();
    int r = sys()->poll(&p, 1, (int)(left < 0 ? 0 : left < 200 ? left : 200));
    if (r > 0) return 0;  // ready, hang-up or error: the read/write itself reports it
    if (r < 0 && errno != EINTR) return set_os_err(f, errno);
    if (g_interrupts.load(std::memory_order_relaxed) != gen) {
      ERRP_SET(&f->err, VERR_INTERRUPTED, "%s interrupted", for_write ? "write" : "read");
      return VERR_INTERRUPTED;
    }
    if (r == 0 && !forever && mono_ms() >= end) {
      ERRP_SET(&f->err, VERR_TIMEOUT, "%s timeout=%dms", for_write ? "write" : "read", ms);
      return VERR_TIMEOUT;
    }
  }
}

int vk_of(const char* path) {
  if (!((path[0] == '/' || path[0] == '\\') && strncmp(path + 1, "dev", 3) == 0 &&
        (path[4] == '/' || path[4] == '\\')))
    return VK_NONE;
  for (const auto& v : kVirtual)
    if (strcmp(path + 5, v.name) == 0) return v.kind;
  return VK_NONE;
}

// Reads from a stream (no positioning). Returns bytes or a negative verrno.
int stream_read(os_file* f, void* buf, uint32_t len) {
  int r = wait_ready(f, false);
  if (r < 0) return r;
  for (;;) {
    ssize_t n = sys()->read(f->fd, buf, len);
    if (n >= 0) {
      f->pos += n;
      return (int)n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if ((r = wait_ready(f, false)) < 0) return r;
      continue;
    }
    return set_os_err(f, errno);
  }
}

int stream_write(os_file* f, const void* buf, uint32_t len) {
  auto* p = static_cast<const uint8_t*>(buf);
  uint32_t done = 0;
  while (done < len) {
    int r = wait_ready(f, true);
    if (r < 0) return done ? (int)done : r;
    ssize_t n = sys()->write(f->fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return done ? (int)done : set_os_err(f, errno);
    }
    done += (uint32_t)n;
    f->pos += n;
  }
  return (int)done;
}

// Direct I/O takes only aligned offsets, lengths and buffers; the short last block of a file
// (or any other unaligned request) fails with EINVAL. The handle then goes on with cached I/O,
// which serves every request. True when the request should be tried again.
bool direct_off(os_file* f) {
  if (errno != EINVAL || !(f->flags & OS_FILE_DIRECT)) return false;
  int fl = sys()->fcntl(f->fd, F_GETFL, 0);
  if (fl < 0 || !(fl & O_DIRECT) || sys()->fcntl(f->fd, F_SETFL, fl & ~O_DIRECT) != 0) return false;
  f->flags &= ~static_cast<uint32_t>(OS_FILE_DIRECT);
  LOG_DBG("pal", "[%s] unaligned request: direct i/o off\n", f->path.c_str());
  return true;
}

// Positioned read of a seekable object, looping over short counts until len or the end.
int seek_pread(os_file* f, void* buf, uint32_t len, int64_t off) {
  auto* p = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  while (done < len) {
    ssize_t n = sys()->pread(f->fd, p + done, len - done, off + done);
    if (n < 0) {
      if (errno == EINTR || direct_off(f)) continue;
      if (done) break;  // report what was read; the next call sees the error again
      return set_os_err(f, errno);
    }
    if (n == 0) break;
    done += (uint32_t)n;
  }
  return (int)done;
}

int seek_pwrite(os_file* f, const void* buf, uint32_t len, int64_t off) {
  auto* p = static_cast<const uint8_t*>(buf);
  uint32_t done = 0;
  while (done < len) {
    ssize_t n = sys()->pwrite(f->fd, p + done, len - done, off + done);
    if (n < 0) {
      if (errno == EINTR || direct_off(f)) continue;
      if (done) break;
      return set_os_err(f, errno);
    }
    if (n == 0) break;
    done += (uint32_t)n;
  }
  return (int)done;
}

int64_t fd_size(os_file* f) {
  struct stat st;
  if (sys()->fstat(f->fd, &st) != 0) return set_os_err(f, errno);
  if (S_ISBLK(st.st_mode)) {
    uint64_t sz = 0;
    if (sys()->ioctl(f->fd, BLKGETSIZE64, &sz) != 0) return set_os_err(f, errno);
    return (int64_t)sz;
  }
  if (S_ISREG(st.st_mode)) return st.st_size;
  return 0;  // streams and character devices have no size
}

}  // namespace

int32_t os_file_timeout_clamp(int32_t ms) {
  if (ms < OS_FILE_TIMEOUT_MIN) {
    LOG_WARN("pal", "timeout=%ds fix=%ds error: too short\n", ms / 1000, OS_FILE_TIMEOUT_MIN / 1000);
    return OS_FILE_TIMEOUT_MIN;
  }
  if (ms > OS_FILE_TIMEOUT_MAX) {
    LOG_WARN("pal", "timeout=%ds fix=%ds error: too long\n", ms / 1000, OS_FILE_TIMEOUT_MAX / 1000);
    return OS_FILE_TIMEOUT_MAX;
  }
  return ms;
}

os_file* os_file_open(const char* path, uint32_t flags, errp* e) {
  if (!path || !*path) {
    ERRP_SET(e, VERR_INVALID_PARAM, "empty path");
    return nullptr;
  }
  auto* f = new (std::nothrow) os_file;
  if (!f) {
    ERRP_SET0(e, VERR_NO_MEMORY);
    return nullptr;
  }
  f->path = path;
  f->flags = flags;
  f->vk = vk_of(path);
  switch (f->vk) {
    case VK_STDIN: f->fd = STDIN_FILENO; break;
    case VK_STDOUT: f->fd = STDOUT_FILENO; break;
    case VK_STDERR: f->fd = STDERR_FILENO; break;
    case VK_RANDOM: f->rand.seed(); break;
    default: break;
  }
  if (f->fd >= 0) {
    // A standard stream that was closed when the process started (now /dev/null): naming it
    // fails as the closed descriptor would.
    if (pl_std_fd_closed(f->fd)) {
      errno = EBADF;
      ERRP_SET_OS(e);
      delete f;
      return nullptr;
    }
    // A standard stream on a regular file or a disk is still used in order (its descriptor's
    // offset is shared with the shell), but may move forward from there (seek= onto standard
    // output redirected to a file).
    struct stat st;
    if (sys()->fstat(f->fd, &st) == 0) f->std_seek = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  }
  if (f->vk != VK_NONE) return f;

  bool wr = flags & (OS_FILE_WRITE | OS_FILE_RDWR);
  int oflag = O_CLOEXEC;
  if (flags & OS_FILE_RDWR)
    oflag |= O_RDWR;
  else if (flags & OS_FILE_WRITE)
    oflag |= (flags & OS_FILE_READ) ? O_RDWR : O_WRONLY;
  else
    oflag |= O_RDONLY;
  if ((flags & OS_FILE_CREATE) && wr) oflag |= O_CREAT;
  if ((flags & OS_FILE_TRUNC) && wr) oflag |= O_TRUNC;
  if (flags & OS_FILE_SYNC) oflag |= O_SYNC;
  // OS_FILE_APPEND is emulated (see the file comment); OS_FILE_VSS and OS_FILE_SHARED have no
  // effect on this system.
  // A FIFO is opened without waiting for its peer, so that a stop request ends the wait: a
  // reader waits for its writer in the reads (wait_ready), a writer waits below for a reader.
  struct stat pre;
  const bool fifo = sys()->stat(path, &pre) == 0 && S_ISFIFO(pre.st_mode);
  if (fifo) oflag |= O_NONBLOCK;
  const unsigned gen = g_interrupts.load(std::memory_order_relaxed);
  int fd = -1;
  while (fifo && (oflag & O_ACCMODE) == O_WRONLY) {
    fd = sys()->open(path, oflag, 0644);
    if (fd >= 0 || errno != ENXIO) break;  // ENXIO: no reader yet
    if (g_interrupts.load(std::memory_order_relaxed) != gen) {
      ERRP_SET(e, VERR_INTERRUPTED, "open [%s] interrupted", path);
      delete f;
      return nullptr;
    }
    ::usleep(50000);
  }
  if (fd < 0 && !fifo && (flags & OS_FILE_DIRECT)) {
    fd = sys()->open(path, oflag | O_DIRECT, 0644);
    if (fd < 0 && errno == EINVAL) {
      LOG_DBG("pal", "open [%s] O_DIRECT refused, using cached i/o\n", path);
      f->flags &= ~OS_FILE_DIRECT;
    }
  }
  if (fd < 0 && !(f->flags & OS_FILE_DIRECT) && !(fifo && (oflag & O_ACCMODE) == O_WRONLY))
    fd = sys()->open(path, oflag, 0644);
  if (fd < 0) {
    ERRP_SET_OS(e);
    delete f;
    return nullptr;
  }
  f->fd = fd;
  f->own_fd = true;
  struct stat st;
  if (sys()->fstat(fd, &st) == 0) {
    f->is_bdev = S_ISBLK(st.st_mode);
    f->seekable = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  }
  return f;
}

int os_file_close(os_file* f) {
  if (!f) return 0;
  int r = 0;
  if (f->own_fd && f->fd >= 0) {
    if (sys()->close(f->fd) != 0 && errno != EINTR) r = os_verr_get(errno);
  }
  f->fd = -1;
  delete f;
  return r;
}

int os_file_pread(os_file* f, void* buf, uint32_t len, int64_t offset) {
  if (!f) return VERR_INVALID_HANDLE;
  if (len > (uint32_t)INT32_MAX) {
    ERRP_SET(&f->err, VERR_INVALID_PARAM, "len=%u too large", len);
    return VERR_INVALID_PARAM;
  }
  if (offset < -1) {
    ERRP_SET(&f->err, VERR_INVALID_PARAM, "offset=%lld", (long long)offset);
    return VERR_INVALID_PARAM;
  }
  switch (f->vk) {
    case VK_NULL:
      return 0;
    case VK_ZERO:
      memset(buf, 0, len);
      if (offset == -1) f->pos += len;
      return (int)len;
    case VK_RANDOM:
      f->rand.fill(buf, len);
      if (offset == -1) f->pos += len;
      return (int)len;
    case VK_STDOUT:
    case VK_STDERR:
    case VK_STDIN:
    case VK_NONE:
      break;
  }
  if (f->seekable) {
    int64_t at = offset == -1 ? f->pos : offset;
    int n = seek_pread(f, buf, len, at);
    if (n > 0 && offset == -1) f->pos += n;
    return n;
  }
  // A stream: reads happen at its current point; a later offset is reached by discarding.
  if (offset != -1 && offset != f->pos) {
    int64_t r = os_file_seek(f, offset, SEEK_SET);
    if (r < 0) return (int)r;
  }
  return stream_read(f, buf, len);
}

int os_file_pwrite(os_file* f, const void* buf, uint32_t len, int64_t offset) {
  if (!f) return VERR_INVALID_HANDLE;
  if (len > (uint32_t)INT32_MAX) {
    ERRP_SET(&f->err, VERR_INVALID_PARAM, "len=%u too large", len);
    return VERR_INVALID_PARAM;
  }
  if (offset < -1) {
    ERRP_SET(&f->err, VERR_INVALID_PARAM, "offset=%lld", (long long)offset);
    return VERR_INVALID_PARAM;
  }
  switch (f->vk) {
    case VK_NULL:
    case VK_ZERO:
    case VK_RANDOM:
      if (offset == -1) f->pos += len;
      return (int)len;
    default:
      break;
  }
  if (!(f->flags & (OS_FILE_WRITE | OS_FILE_RDWR)) && f->vk == VK_NONE) {
    return set_os_err(f, EBADF);
  }
  if (f->seekable) {
    int64_t at = offset;
    if (offset == -1) {
      at = f->pos;
      if (f->flags & OS_FILE_APPEND) {
        int64_t sz = fd_size(f);
        if (sz < 0) return (int)sz;
        at = sz;
      }
    }
    int n = seek_pwrite(f, buf, len, at);
    if (n >= 0 && offset == -1) f->pos = at + n;
    return n;
  }
  if (offset != -1 && offset != f->pos) {
    // Forward from the descriptor's own offset, as dd moves a seekable standard output.
    if (f->std_seek && offset > f->pos) {
      if (sys()->lseek(f->fd, offset - f->pos, SEEK_CUR) < 0) return set_os_err(f, errno);
      f->pos = offset;
    } else {
      ERRP_SET(&f->err, os_verr_get(ESPIPE), "offset=%lld pos=%lld: %s", (long long)offset,
               (long long)f->pos, strerror(ESPIPE));
      return f->err.no;
    }
  }
  return stream_write(f, buf, len);
}

int os_file_copy_range(os_file* in, int64_t in_off, os_file* out, int64_t out_off, uint32_t len) {
  if (!in || !out) return VERR_INVALID_HANDLE;
  // Plain files and disks at explicit offsets only; anything else is the caller's loop.
  if (!in->seekable || !out->seekable || in->vk != VK_NONE || out->vk != VK_NONE || in_off < 0 ||
      out_off < 0 || len > (uint32_t)INT32_MAX || (in->flags & OS_FILE_DIRECT) || (out->flags & OS_FILE_DIRECT)) {
    ERRP_SET(&out->err, VERR_NOT_SUPPORTED, "copy_file_range: not between two plain files");
    return VERR_NOT_SUPPORTED;
  }
  off_t a = (off_t)in_off, b = (off_t)out_off;
  for (;;) {
    ssize_t n = sys()->copy_file_range(in->fd, &a, out->fd, &b, len, 0);
    if (n >= 0) return (int)n;
    if (errno == EINTR) continue;
    switch (errno) {
      case EXDEV:
      case ENOSYS:
      case EINVAL:
      case EOPNOTSUPP:
      case EBADF:
      case ETXTBSY:
      case EPERM:
        ERRP_SET(&out->err, VERR_NOT_SUPPORTED, "copy_file_range: %s", strerror(errno));
        return VERR_NOT_SUPPORTED;
      default:
        return set_os_err(out, errno);
    }
  }
}

int os_file_read(os_file* f, void* buf, uint32_t len) { return os_file_pread(f, buf, len, -1); }
int os_file_write(os_file* f, const void* buf, uint32_t len) {
  return os_file_pwrite(f, buf, len, -1);
}
int os_file_pread_fn(void* f, void* buf, uint32_t len, int64_t offset) {
  return os_file_pread(static_cast<os_file*>(f), buf, len, offset);
}
int os_file_pwrite_fn(void* f, const void* buf, uint32_t len, int64_t offset) {
  return os_file_pwrite(static_cast<os_file*>(f), buf, len, offset);
}

int64_t os_file_size(os_file* f) {
  if (!f) return VERR_INVALID_HANDLE;
  if (f->vk != VK_NONE) return 0;
  return fd_size(f);
}

int os_file_flush(os_file* f) {
  if (!f) return VERR_INVALID_HANDLE;
  if (f->fd < 0) return 0;
  if (sys()->fsync(f->fd) != 0) {
    // Streams and terminals cannot be synchronised; that is not a failure of the copy.
    if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) return 0;
    return set_os_err(f, errno);
  }
  return 0;
}

int os_file_truncate(os_file* f, int64_t len) {
  if (!f) return VERR_INVALID_HANDLE;
  if (len < 0) {
    ERRP_SET(&f->err, VERR_INVALID_PARAM, "len=%lld", (long long)len);
    return VERR_INVALID_PARAM;
  }
  if (f->vk != VK_NONE) return 0;
  if (sys()->ftruncate(f->fd, len) != 0) return set_os_err(f, errno);
  return 0;
}

int64_t os_file_seek(os_file* f, int64_t offset, int whence) {
  if (!f) return VERR_INVALID_HANDLE;
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = f->pos;
  } else if (whence == SEEK_END) {
    int64_t sz = os_file_size(f);
    if (sz < 0) return sz;
    base = sz;
  } else if (whence != SEEK_SET) {
    ERRP_SET(&f->err, VERR_INVALID_PARAM, "whence=%d", whence);
    return VERR_INVALID_PARAM;
  }
  int64_t to = base + offset;
  if (to < 0) {
    ERRP_SET(&f->err, VERR_INVALID_PARAM, "seek to %lld", (long long)to);
    return VERR_INVALID_PARAM;
  }
  if (f->seekable || f->vk == VK_NULL || f->vk == VK_ZERO || f->vk == VK_RANDOM) {
    f->pos = to;
    return to;
  }
  if (to == f->pos) return to;
  // A stream cannot go back; an input stream goes forward by reading and discarding.
  bool input = f->vk == VK_STDIN ||
               (f->vk == VK_NONE && !(f->flags & (OS_FILE_WRITE | OS_FILE_RDWR)));
  if (to < f->pos || !input) {
    ERRP_SET(&f->err, os_verr_get(ESPIPE), "seek %lld -> %lld: %s", (long long)f->pos,
             (long long)to, strerror(ESPIPE));
    return f->err.no;
  }
  std::vector<uint8_t> scratch(65536);
  while (f->pos < to) {
    int64_t want = to - f->pos;
    uint32_t step = (uint32_t)(want < (int64_t)scratch.size() ? want : (int64_t)scratch.size());
    int n = stream_read(f, scratch.data(), step);
    if (n < 0) return n;
    if (n == 0) break;  // the stream ended before the target: stay at its end
  }
  return f->pos;
}

int64_t os_file_tell(os_file* f) { return f ? f->pos : VERR_INVALID_HANDLE; }

int os_file_get_info(os_file* f, os_file_info* info) {
  if (!f || !info) return VERR_INVALID_PARAM;
  memset(info, 0, sizeof *info);
  info->pos = f->pos;
  info->sector_size = 512;
  if (f->vk != VK_NONE) {
    info->kind = OS_FILE_KIND_VIRTUAL;
    snprintf(info->desc, sizeof info->desc, "virtual %s", f->path.c_str());
    return 0;
  }
  struct stat st;
  if (sys()->fstat(f->fd, &st) != 0) return set_os_err(f, errno);
  const char* what = "file";
  if (S_ISDIR(st.st_mode)) {
    info->kind = OS_FILE_KIND_DIR;
    what = "directory";
  } else if (S_ISBLK(st.st_mode)) {
    info->kind = OS_FILE_KIND_BDEV;
    what = "block device";
    int ss = 0;
    if (sys()->ioctl(f->fd, BLKSSZGET, &ss) == 0 && ss > 0) info->sector_size = (uint32_t)ss;
  } else {
    info->kind = OS_FILE_KIND_FILE;
    if (S_ISCHR(st.st_mode))
      what = "character device";
    else if (S_ISFIFO(st.st_mode))
      what = "fifo";
    else if (S_ISSOCK(st.st_mode))
      what = "socket";
    else
      what = "regular file";
  }
  int64_t sz = fd_size(f);
  if (sz < 0) return (int)sz;
  info->size = sz;
  snprintf(info->desc, sizeof info->desc, "%s", what);
  return 0;
}

int32_t os_file_set_read_timeout(os_file* f, int32_t ms) {
  if (!f) return VERR_INVALID_HANDLE;
  f->rd_timeout = ms == OS_FILE_TIMEOUT_NONE ? ms : os_file_timeout_clamp(ms);
  return f->rd_timeout;
}

int32_t os_file_set_write_timeout(os_file* f, int32_t ms) {
  if (!f) return VERR_INVALID_HANDLE;
  f->wr_timeout = ms == OS_FILE_TIMEOUT_NONE ? ms : os_file_timeout_clamp(ms);
  return f->wr_timeout;
}

int32_t os_file_get_read_timeout(const os_file* f) { return f ? f->rd_timeout : 0; }
int32_t os_file_get_write_timeout(const os_file* f) { return f ? f->wr_timeout : 0; }

const errp* os_file_errp(const os_file* f) { return f ? &f->err : nullptr; }

void os_file_err_copy(void* f, errp* out) {
  if (f && out) errp_copy(out, &static_cast<os_file*>(f)->err);
}

const char* os_file_path(const os_file* f) { return f ? f->path.c_str() : ""; }
uint32_t os_file_flags(const os_file* f) { return f ? f->flags : 0; }
int os_file_fd(const os_file* f) { return f ? f->fd : -1; }

void os_file_interrupt() { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

int os_file_is_stream(const os_file* f) { return f && f->fd >= 0 && !f->seekable ? 1 : 0; }

int os_file_seekable(const os_file* f) { return f && f->vk == VK_NONE && f->seekable ? 1 : 0; }

const os_sys* os_sys_default() { return &kSystem; }
const os_sys* os_sys_get() { return sys(); }
const os_sys* os_sys_set(const os_sys* table) {
  return g_sys.exchange(table ? table : &kSystem, std::memory_order_acq_rel);
}

// ---- opens beneath a folder ----

struct os_dir {
  int fd = -1;
  std::string path;
};

os_dir* os_dir_open(const char* path, errp* e) {
  int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR)
      ERRP_SET(e, VERR_INVALID_PARAM, "[%s] is not a folder", path);
    else
      ERRP_SET_OS(e);
    return nullptr;
  }
  auto* d = new (std::nothrow) os_dir;
  if (!d) {
    ::close(fd);
    ERRP_SET0(e, VERR_NO_MEMORY);
    return nullptr;
  }
  d->fd = fd;
  d->path = path;
  return d;
}

void os_dir_close(os_dir* d) {
  if (!d) return;
  if (d->fd >= 0) ::close(d->fd);
  delete d;
}

os_file* os_file_open_beneath(os_dir* d, const char* rel, uint32_t flags, errp* e) {
  while (*rel == '/') rel++;
  if (!*rel) rel = ".";
  const bool wr = flags & (OS_FILE_WRITE | OS_FILE_RDWR);
  uint64_t oflag = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // a FIFO must not block the open
  if (flags & OS_FILE_RDWR)
    oflag |= O_RDWR;
  else if (flags & OS_FILE_WRITE)
    oflag |= (flags & OS_FILE_READ) ? O_RDWR : O_WRONLY;
  else
    oflag |= O_RDONLY;
  if ((flags & OS_FILE_CREATE) && wr) oflag |= O_CREAT;
  if (flags & OS_FILE_SYNC) oflag |= O_SYNC;
  // The truncation waits for the checks and the lock below; append is emulated as in os_file_open.
  open_how how{};
  how.mode = (oflag & O_CREAT) ? 0644 : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  uint32_t eff = flags;
  int fd = -1;
  if (flags & OS_FILE_DIRECT) {
    how.flags = oflag | O_DIRECT;
    fd = (int)syscall(SYS_openat2, d->fd, rel, &how, sizeof how);
    if (fd < 0 && errno == EINVAL) eff &= ~static_cast<uint32_t>(OS_FILE_DIRECT);
  }
  if (fd < 0 && !(eff & OS_FILE_DIRECT)) {
    how.flags = oflag;
    fd = (int)syscall(SYS_openat2, d->fd, rel, &how, sizeof how);
  }
  if (fd < 0) {
    int se = errno;
    if (se == EXDEV || se == ELOOP || se == EISDIR || se == ENXIO) {
      ERRP_SET(e, VERR_ACCESS_DENIED, "%s", verr2str(VERR_ACCESS_DENIED));
    } else {
      errno = se;
      ERRP_SET_OS(e);
    }
    return nullptr;
  }
  struct stat st;
  if (sys()->fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    ::close(fd);
    ERRP_SET(e, VERR_ACCESS_DENIED, "%s", verr2str(VERR_ACCESS_DENIED));
    return nullptr;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (wr && (flags & OS_FILE_LOCK) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int se = errno;
    ::close(fd);
    if (se == EWOULDBLOCK) {
      ERRP_SET(e, VERR_BUSY, "%s", verr2str(VERR_BUSY));
    } else {
      errno = se;
      ERRP_SET_OS(e);
    }
    return nullptr;
  }
  if (wr && (flags & OS_FILE_TRUNC) && S_ISREG(st.st_mode) && sys()->ftruncate(fd, 0) != 0) {
    ERRP_SET_OS(e);
    ::close(fd);
    return nullptr;
  }
  auto* f = new (std::nothrow) os_file;
  if (!f) {
    ::close(fd);
    ERRP_SET0(e, VERR_NO_MEMORY);
    return nullptr;
  }
  f->path = rel;
  f->flags = eff & ~static_cast<uint32_t>(OS_FILE_LOCK);
  f->fd = fd;
  f->own_fd = true;
  f->is_bdev = S_ISBLK(st.st_mode);
  f->seekable = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  return f;
}
