// Error records. The message table and the errno conversion tables.
#include "libpal/basic/errp.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void errp_set(errp* e, const char* file, int line, const char* func, verrno no, const char* fmt, ...) {
  if (!e) return;
  e->file = file;
  e->func = func;
  e->line = line;
  e->no = no;
  e->text[0] = 0;
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(e->text, sizeof e->text, fmt, ap);
    va_end(ap);
  }
}

void errp_set_suffix(errp* e, const char* file, int line, const char* func, verrno no,
                     const char* suffix, const char* fmt, ...) {
  if (!e) return;
  e->file = file;
  e->func = func;
  e->line = line;
  e->no = no;
  e->text[0] = 0;
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(e->text, sizeof e->text, fmt, ap);
    va_end(ap);
  }
  size_t n = strlen(e->text);
  if (n > 0 && e->text[n - 1] != ' ' && n + 1 < sizeof e->text) {
    e->text[n++] = ' ';
    e->text[n] = 0;
  }
  if (suffix) snprintf(e->text + n, sizeof e->text - n, "%s", suffix);
}

void errp_clear(errp* e) {
  if (!e) return;
  e->file = nullptr;
  e->func = nullptr;
  e->line = 0;
  e->no = 0;
  e->text[0] = 0;
}

void errp_copy(errp* dst, const errp* src) {
  if (!dst || !src || dst == src) return;
  dst->file = src->file;
  dst->func = src->func;
  dst->line = src->line;
  dst->no = src->no;
  memcpy(dst->text, src->text, sizeof dst->text);
}

const char* errp_text(const errp* e) {
  if (!e) return verr2str(VERR_INVALID_POINTER);
  return e->text[0] ? e->text : verr2str(e->no);
}

// Minimal table; the full one replaces it.
const char* verr2str(verrno no) {
  switch (no) {
    case 0: return "Success.";
    case -2: return "Invalid parameter.";
    case -8: return "Memory allocation failed.";
    case -37: return "Not supported.";
    case -40: return "Timeout.";
    case -250: return "Device i/o error.";
    default: return "Invalid error code";
  }
}

verrno os_verr_get(int e) {
  switch (e) {
    case 0: return 0;
    case EPERM: case EACCES: return -38;
    case ENOENT: case ENODEV: return -102;
    case EIO: return -250;
    case ENOMEM: return -8;
    case EINVAL: return -2;
    case ENOSPC: return -152;
    default: return -1;
  }
}

int verr_2_posix(verrno no) {
  switch (no) {
    case -2: return EINVAL;
    case -8: return ENOMEM;
    case -250: return EIO;
    default: return EPERM;
  }
}

const char* os_err_text() {
  static thread_local char buf[256];
  int e = errno;
  if (e == 0) return "ok";
  return strerror_r(e, buf, sizeof buf);
}
