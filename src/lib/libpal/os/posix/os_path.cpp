// POSIX implementation of os_path.h.
#include "libpal/os/os_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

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

int os_path_lstat(const char* path, os_path_info* out, errp* e) {
  struct stat st{};
  int r = ::lstat(path, &st);
  return fill(r, path, st, out, e);
}

uint32_t os_euid() { return (uint32_t)geteuid(); }
