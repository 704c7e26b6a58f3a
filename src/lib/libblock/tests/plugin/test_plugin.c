/* A disk plug-in over a plain file, for the block layer's tests. It takes open strings that
 * contain PLUG_EXT ("file:///x/disk.tpl"); the disk is the file, of fixed size. Variants by
 * compile flags: PLUG_NO_SYNC lacks zq_disk_plug_sync, PLUG_NO_PREAD lacks zq_disk_plug_pread,
 * PLUG_OPEN_FAILS fails every open with a message, PLUG_LONG answers more than asked. Every
 * read and write logs its length through the host's log function. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libblock/zq_disk_plug.h"

#ifndef PLUG_EXT
#define PLUG_EXT ".tpl"
#endif
#ifndef PLUG_NAME
#define PLUG_NAME "tplug"
#endif

static zq_disk_plug_log_fn host_log;

struct disk {
  int fd;
  int err;
  int64_t size;
};

const char* zq_disk_plug_name(void) { return PLUG_NAME; }
const char* zq_disk_plug_version(void) { return "1.2.3"; }
const char* zq_disk_plug_support_exts(void) { return "*" PLUG_EXT; }
int zq_disk_plug_support_open(void) { return 3; }

void zq_disk_plug_init(const struct zq_disk_plug_setup* setup) {
  if (setup && setup->version == 8) host_log = setup->log;
  if (host_log) host_log(6, "tplug", __FILE__, __LINE__, __func__, 0, "init version=%d\n", setup->version);
}

int zq_disk_plug_probe(const char* url) { return strstr(url, PLUG_EXT) ? 0 : 1; }

void* zq_disk_plug_open(const char* url, uint32_t flags, char* err) {
#ifdef PLUG_OPEN_FAILS
  (void)url;
  (void)flags;
  /* Fills the whole buffer without a terminator: the host must end the text itself. */
  memset(err, 'x', 4096);
  memcpy(err, "tplug cannot open this disk", 27);
  return NULL;
#else
  const char* p = strstr(url, "://") ? strstr(url, "://") + 3 : url;
  char path[4096];
  snprintf(path, sizeof path, "%s", p);
  char* q = strchr(path, '?');
  if (q) *q = 0;
  int fd = open(path, (flags & 0x6) ? O_RDWR : O_RDONLY);
  if (fd < 0) {
    snprintf(err, 4096, "tplug open [%.1000s]: %s", path, strerror(errno));
    return NULL;
  }
  struct stat st;
  fstat(fd, &st);
  struct disk* d = calloc(1, sizeof *d);
  d->fd = fd;
  d->size = st.st_size;
  return d;
#endif
}

int zq_disk_plug_close(void* h) {
  struct disk* d = h;
  close(d->fd);
  free(d);
  return 0;
}

int zq_disk_plug_last_errno(void* h) { return ((struct disk*)h)->err; }
int64_t zq_disk_plug_fsize(void* h) { return ((struct disk*)h)->size; }
int zq_disk_plug_sector_size(void* h) {
  (void)h;
  return 512;
}
int zq_disk_plug_is_fixed_size(void* h) {
  (void)h;
  return 1;
}

#ifndef PLUG_NO_PREAD
int zq_disk_plug_pread(void* h, void* buf, uint32_t len, int64_t offset) {
  struct disk* d = h;
  if (host_log) host_log(6, "tplug", __FILE__, __LINE__, __func__, 0, "pread len=%u off=%lld\n", len, (long long)offset);
  ssize_t n = pread(d->fd, buf, len, offset);
  if (n < 0) {
    d->err = errno;
    return -1;
  }
#ifdef PLUG_LONG
  if (n > 0) n += 7;
#endif
  return (int)n;
}
#endif

int zq_disk_plug_pwrite(void* h, const void* buf, uint32_t len, int64_t offset) {
  struct disk* d = h;
  if (host_log) host_log(6, "tplug", __FILE__, __LINE__, __func__, 0, "pwrite len=%u off=%lld\n", len, (long long)offset);
  ssize_t n = pwrite(d->fd, buf, len, offset);
  if (n < 0) {
    d->err = errno;
    return -1;
  }
  return (int)n;
}

#ifndef PLUG_NO_SYNC
int zq_disk_plug_sync(void* h) {
  struct disk* d = h;
  if (host_log) host_log(6, "tplug", __FILE__, __LINE__, __func__, 0, "sync\n");
  return fsync(d->fd);
}
#endif
