/* Interface of a disk plug-in: a shared library that adds an image format to the block layer.
 * It exports these functions by their plain names (C linkage); every one is required except
 * zq_disk_plug_sync. The host loads the libraries listed in section "bd_plugins_load" of a
 * configuration file (keys of decimal digits, in their order; a relative path is taken in the
 * configuration file's folder) and probes each plug-in after "zqi" and before the built-in
 * drivers. A library must be a regular file owned by root or the effective user, not writable
 * by group or others, in a folder of the same kind. */
#ifndef ZQ_DISK_PLUG_H
#define ZQ_DISK_PLUG_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host's log function: level (2 crit .. 8 verb), tag, source file, line, function, one word
 * that is ignored, then a printf format and its arguments. */
typedef int (*zq_disk_plug_log_fn)(int level, const char* tag, const char* file, int line,
                                   const char* func, intptr_t ignored, const char* fmt, ...);

/* Given to zq_disk_plug_init once at load. */
struct zq_disk_plug_setup {
  int32_t version; /* 8 */
  zq_disk_plug_log_fn log;
};

const char* zq_disk_plug_name(void);
const char* zq_disk_plug_version(void);
const char* zq_disk_plug_support_exts(void);
int zq_disk_plug_support_open(void);
void zq_disk_plug_init(const struct zq_disk_plug_setup* setup);
/* 0 when the plug-in takes the open string. */
int zq_disk_plug_probe(const char* url);
/* A handle, or null with a message in err (4096 bytes). */
void* zq_disk_plug_open(const char* url, uint32_t flags, char* err);
int zq_disk_plug_close(void* h);
/* The system error number (errno) of the last failure. */
int zq_disk_plug_last_errno(void* h);
int64_t zq_disk_plug_fsize(void* h);
int zq_disk_plug_sector_size(void* h);
/* Non-zero when the image cannot grow. */
int zq_disk_plug_is_fixed_size(void* h);
/* Bytes read or written (at most len), or negative. */
int zq_disk_plug_pread(void* h, void* buf, uint32_t len, int64_t offset);
int zq_disk_plug_pwrite(void* h, const void* buf, uint32_t len, int64_t offset);
/* Negative on failure. Optional. */
int zq_disk_plug_sync(void* h);

#ifdef __cplusplus
}
#endif
#endif
