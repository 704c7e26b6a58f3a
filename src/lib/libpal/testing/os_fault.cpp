// The fault layer of os_fault.h: a copy of the system table whose open, close, read, pread,
// write, pwrite and copy_file_range watch the descriptors of one file.
#include "libpal/testing/os_fault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "libpal/os/os_sys.h"

namespace {

struct fault_state {
  std::mutex mu;
  os_fault_plan plan;
  std::vector<int> hits;  // per range
  std::set<int> fds;      // open descriptors of the watched file
  int reads_ok = 0;
  int reads_failed = 0;
  int writes_failed = 0;
  os_sys table{};
  const os_sys* prev = nullptr;
};

fault_state* g_state = nullptr;  // set while a scope lives

bool same_file(int fd, const std::string& path) {
  struct stat a, b;
  if (path.empty() || stat(path.c_str(), &a) != 0 || os_sys_default()->fstat(fd, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool watched(int fd) { return g_state->fds.count(fd) != 0; }

// True when a read of len bytes at off must fail; counts it.
bool read_fails(int64_t off, size_t len) {
  const os_fault_plan& p = g_state->plan;
  if (!p.reads || g_state->reads_ok < p.after) return false;
  if (p.ranges.empty()) return true;
  for (size_t i = 0; i < p.ranges.size(); i++) {
    const os_fault_range& r = p.ranges[i];
    if (off < r.off + r.len && r.off < off + (int64_t)len && (p.times == 0 || g_state->hits[i] < p.times)) {
      g_state->hits[i]++;
      return true;
    }
  }
  return false;
}

int f_open(const char* path, int oflag, mode_t mode) {
  int fd = os_sys_default()->open(path, oflag, mode);
  if (fd >= 0) {
    std::lock_guard<std::mutex> lk(g_state->mu);
    if (same_file(fd, g_state->plan.file)) g_state->fds.insert(fd);
  }
  return fd;
}

int f_close(int fd) {
  {
    std::lock_guard<std::mutex> lk(g_state->mu);
    g_state->fds.erase(fd);
  }
  return os_sys_default()->close(fd);
}

ssize_t f_pread(int fd, void* buf, size_t len, off_t off) {
  {
    std::lock_guard<std::mutex> lk(g_state->mu);
    if (watched(fd)) {
      if (read_fails(off, len)) {
        g_state->reads_failed++;
        errno = g_state->plan.read_errno;
        return -1;
      }
    }
  }
  ssize_t n = os_sys_default()->pread(fd, buf, len, off);
  std::lock_guard<std::mutex> lk(g_state->mu);
  if (n >= 0 && watched(fd)) g_state->reads_ok++;
  return n;
}

ssize_t f_read(int fd, void* buf, size_t len) {
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return os_sys_default()->read(fd, buf, len);  // a stream: never matched
  ssize_t n = f_pread(fd, buf, len, at);
  if (n > 0) lseek(fd, at + n, SEEK_SET);
  return n;
}

// The room left before write_room for a write at off (len when unlimited); -1 when none.
ssize_t write_room(int fd, size_t len, off_t off) {
  std::lock_guard<std::mutex> lk(g_state->mu);
  const int64_t room = g_state->plan.write_room;
  if (!watched(fd) || room < 0 || off + (int64_t)len <= room) return (ssize_t)len;
  if (off >= room) {
    g_state->writes_failed++;
    return -1;
  }
  return (ssize_t)(room - off);
}

ssize_t f_pwrite(int fd, const void* buf, size_t len, off_t off) {
  ssize_t n = write_room(fd, len, off);
  if (n < 0) {
    errno = g_state->plan.write_errno;
    return -1;
  }
  return os_sys_default()->pwrite(fd, buf, (size_t)n, off);
}

ssize_t f_write(int fd, const void* buf, size_t len) {
  off_t at = lseek(fd, 0, SEEK_CUR);
  ssize_t n = at < 0 ? (ssize_t)len : write_room(fd, len, at);
  if (n < 0) {
    errno = g_state->plan.write_errno;
    return -1;
  }
  return os_sys_default()->write(fd, buf, (size_t)n);
}

// The kernel's copy meets the same faults as a read of the source and a write of the
// destination: a failing range of a watched source fails it, a watched destination takes it up
// to its room.
ssize_t f_copy_file_range(int fd_in, off_t* off_in, int fd_out, off_t* off_out, size_t len, unsigned flags) {
  if (!off_in || !off_out) {
    errno = EINVAL;
    return -1;
  }
  bool src = false;
  {
    std::lock_guard<std::mutex> lk(g_state->mu);
    src = watched(fd_in);
    if (src && read_fails(*off_in, len)) {
      g_state->reads_failed++;
      errno = g_state->plan.read_errno;
      return -1;
    }
  }
  ssize_t room = write_room(fd_out, len, *off_out);
  if (room < 0) {
    errno = g_state->plan.write_errno;
    return -1;
  }
  ssize_t n = os_sys_default()->copy_file_range(fd_in, off_in, fd_out, off_out, (size_t)room, flags);
  std::lock_guard<std::mutex> lk(g_state->mu);
  if (n >= 0 && src) g_state->reads_ok++;
  return n;
}

}  // namespace

os_fault_scope::os_fault_scope(const os_fault_plan& plan) {
  auto* s = new fault_state;
  s->plan = plan;
  s->hits.assign(plan.ranges.size(), 0);
  s->table = *os_sys_default();
  s->table.open = f_open;
  s->table.close = f_close;
  s->table.read = f_read;
  s->table.pread = f_pread;
  s->table.write = f_write;
  s->table.pwrite = f_pwrite;
  s->table.copy_file_range = f_copy_file_range;
  g_state = s;
  s->prev = os_sys_set(&s->table);
}

os_fault_scope::~os_fault_scope() {
  os_sys_set(g_state->prev);
  delete g_state;
  g_state = nullptr;
}

int os_fault_scope::reads_failed() const {
  std::lock_guard<std::mutex> lk(g_state->mu);
  return g_state->reads_failed;
}

int os_fault_scope::writes_failed() const {
  std::lock_guard<std::mutex> lk(g_state->mu);
  return g_state->writes_failed;
}
