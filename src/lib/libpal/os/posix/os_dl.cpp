// Dynamic loading on POSIX systems: dlopen/dlsym and the ownership test of a library file.
#include "libpal/os/os_dl.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

void* os_dlopen2(const char* path, errp* e) {
  if (!path || !*path) {
    ERRP_SET(e, VERR_INVALID_PARAM, "empty library path");
    return nullptr;
  }
  // Drops any older loader error, so the dlerror() text read after a failed dlopen belongs to this
  // call.
  dlerror();
  // RTLD_NOW resolves all undefined symbols here, so a library with a missing function fails to
  // load instead of failing at a later call; RTLD_LOCAL keeps its symbols from resolving those of
  // libraries loaded later.
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    ERRP_SET(e, VERR_FILE_NOT_FOUND, "%s", why ? why : "dlopen failed");
  }
  return h;
}

void* os_dlsym(void* lib, const char* name) {
  if (!lib || !name) return nullptr;
  return dlsym(lib, name);
}

void os_dlclose(void* lib) {
  if (lib) dlclose(lib);
}

namespace {

// Owned by root or the effective user, not writable by group or others.
bool owner_ok(const struct stat& st, const char* what, const std::string& p, errp* e) {
  const uid_t me = geteuid();
  if (st.st_uid != 0 && st.st_uid != me) {
    ERRP_SET(e, VERR_ACCESS_DENIED, "%s %s owned by uid %u", what, p.c_str(), (unsigned)st.st_uid);
    return false;
  }
  // Mode 0755 passes; 0775 fails on the group bit.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    ERRP_SET(e, VERR_ACCESS_DENIED, "%s %s is group or world writable", what, p.c_str());
    return false;
  }
  return true;
}

}  // namespace

int os_dl_trusted(const char* path, errp* e) {
  if (!path || !*path) {
    ERRP_SET(e, VERR_INVALID_PARAM, "empty library path");
    return VERR_INVALID_PARAM;
  }
  struct stat st {};
  if (stat(path, &st) != 0) {
    ERRP_SET(e, os_verr_get(errno), "%s: %s", path, os_err_text());
    // The specific code is read back from e, so a caller passing null gets only VERR_GENERAL.
    return e ? e->no : VERR_GENERAL;
  }
  if (!S_ISREG(st.st_mode)) {
    ERRP_SET(e, VERR_ACCESS_DENIED, "%s is not a regular file", path);
    return VERR_ACCESS_DENIED;
  }
  if (!owner_ok(st, "file", path, e)) return VERR_ACCESS_DENIED;
  std::string dir = path;
  size_t slash = dir.rfind('/');
  // "a.so" gives ".", "/a.so" gives "/", and "/opt/x/a.so" gives "/opt/x".
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  struct stat ds {};
  if (stat(dir.c_str(), &ds) != 0) {
    ERRP_SET(e, os_verr_get(errno), "%s: %s", dir.c_str(), os_err_text());
    return e ? e->no : VERR_GENERAL;
  }
  // Write access to the folder is enough to replace the file whatever its own mode, so the folder
  // must pass the same test; a sticky 1777 folder is refused too.
  if (!owner_ok(ds, "folder", dir, e)) return VERR_ACCESS_DENIED;
  return 0;
}
