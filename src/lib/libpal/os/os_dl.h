// Platform dynamic loading: shared libraries by path, their symbols by name, and the ownership
// test that a library must pass before the program runs its code.
#pragma once
#include <cstddef>

#include "libpal/basic/errp.h"

// Opens a shared library with every symbol bound at once and kept local (a missing symbol fails
// the open, not a later call). Returns the handle, or null with the loader's text in e
// (-102 with the loader's reason). A name without "/" goes through the loader's search path.
void* os_dlopen2(const char* path, errp* e);
// Address of a symbol, or null when the library has none.
void* os_dlsym(void* lib, const char* name);
// Unloads (null allowed).
void os_dlclose(void* lib);
// 0 when path may be loaded as code: a regular file that, and whose folder, are owned by root or
// the effective user and writable by neither group nor others. Otherwise -38 with the reason
// ("not a regular file", "owned by uid 1000", "group or world writable", "folder ...") in e.
int os_dl_trusted(const char* path, errp* e);
