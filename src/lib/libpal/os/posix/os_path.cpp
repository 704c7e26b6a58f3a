// POSIX implementation of os_path.h.
#include "libpal/os/os_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "libpal/os/os_sys.h"

namespace {

// Serves both stat calls and must follow them directly, because r only tells that the call failed
// and the reason is still in errno.
int fill(int r, const char* path, const struct stat& st, os_path_info* out, errp* e) {
  *out = os_path_info{};
  if (r != 0) {
    ERRP_SET(e, os_verr_get(errno), "[%s] %s", path, os_err_text());
    return e && e->no ? e->no : VERR_FILE_IO;
  }
  if (S_ISDIR(st.st_mode))
    out->kind = OS_PATH_KIND_DIR;
  else if (S_ISREG(st.st_mode))
    out->kind = OS_PATH_KIND_FILE;
  else if (S_ISLNK(st.st_mode))
    out->kind = OS_PATH_KIND_LINK;
  else
    out->kind = OS_PATH_KIND_OTHER;
  // The mask keeps the permission, set-ID and sticky bits; the file type bits are dropped because
  // kind carries them.
  out->mode = st.st_mode & 07777;
  out->uid = st.st_uid;
  out->size = st.st_size;
  return 0;
}

}  // namespace

int os_path_stat(const char* path, os_path_info* out, errp* e) {
  struct stat st{};
  int r = ::stat(path, &st);
  return fill(r, path, st, out, e);
}

// Does not follow a final symbolic link, so OS_PATH_KIND_LINK comes from here; os_path_stat
// describes the link's target.
int os_path_lstat(const char* path, os_path_info* out, errp* e) {
  struct stat st{};
  int r = ::lstat(path, &st);
  return fill(r, path, st, out, e);
}

uint32_t os_euid() { return (uint32_t)geteuid(); }

// Writes a temporary file beside the target and renames it over path, so a reader finds the old
// content or the whole new one. The same folder keeps the rename within one file system.
int os_path_replace(const char* path, const void* data, size_t len, errp* e) {
  if (!path || !*path || (!data && len)) {
    ERRP_SET0(e, VERR_INVALID_PARAM);
    return VERR_INVALID_PARAM;
  }
  const os_sys* sys = os_sys_get();
  const std::string tmp = std::string(path) + ".tmp." + std::to_string((long)getpid());
  auto fail = [&](const std::string& what, int fd) {
    // The close below may change errno, so the first error is kept for the message and the result.
    int no = errno;
    if (fd >= 0) sys->close(fd);
    errno = no;
    ERRP_SET(e, os_verr_get(no), "[%s] %s", what.c_str(), os_err_text());
    unlink(tmp.c_str());
    return e && e->no ? e->no : VERR_FILE_IO;
  };
  int fd = sys->open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(tmp, -1);
  const char* p = static_cast<const char*>(data);
  size_t left = len;
  while (left > 0) {
    ssize_t w = sys->write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of 0 bytes sets no errno, so one is supplied for fail to report.
      if (w == 0) errno = ENOSPC;
      return fail(tmp, fd);
    }
    p += w;
    left -= (size_t)w;
  }
  // The data must be on the medium before the rename, or a crash could leave path naming an
  // incomplete file.
  if (sys->fsync(fd) != 0) return fail(tmp, fd);
  if (sys->close(fd) != 0) return fail(tmp, -1);
  if (::rename(tmp.c_str(), path) != 0) return fail(tmp, -1);
  // The rename itself reaches the medium with the folder.
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int dfd = sys->open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd >= 0) {
    sys->fsync(dfd);
    sys->close(dfd);
  }
  return 0;
}
