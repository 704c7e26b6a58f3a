// Driver "kmem" (type BD_DRV_KMEM, scheme "dev", host "kmem_disk"): a sized placeholder. It has
// the size the "size" parameter gives (a share of physical memory, or bytes up to it) and stores
// nothing: it reads no memory of any kind, needs no privilege, and answers only a read of its
// first sector, as zeros. Encryption is refused for it by the core at open.
#include <cstdio>
#include <cstring>
#include <new>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"

namespace {

struct bdrv_kmem_state {
  int64_t size;
};

int bdrv_kmem_probe(const char* url, uint32_t, void*) {
  char scheme[64], host[256];
  if (url_get_scheme(url, scheme, sizeof scheme) != 0 || strcmp(scheme, "dev") != 0) return 1;
  if (url_get_host(url, host, sizeof host) != 0) return 1;
  return strcmp(host, "kmem_disk") == 0 ? 0 : 1;
}

void* bdrv_kmem_open(const char* url, bd_open_ctx* ctx) {
  bd_dev* dev = ctx->dev;
  const int64_t size = bd_mem_size_param(url, &dev->err);
  if (size < 0) return nullptr;
  auto* st = new (std::nothrow) bdrv_kmem_state{size};
  if (!st) {
    ERRP_SET0(&dev->err, VERR_NO_MEMORY);
    return nullptr;
  }
  dev->fsize = size;
  return st;
}

int bdrv_kmem_close(void* priv) {
  delete static_cast<bdrv_kmem_state*>(priv);
  return 0;
}

// The one read it answers: exactly one sector at offset 0, which holds zeros. Every other read
// is "no such address" (-258): the engine takes that as final, since asking again cannot help.
int bdrv_kmem_read(bd_dev* dev, void*, int64_t offset, void* buf, uint32_t len) {
  if (offset == 0 && len == dev->sector_size && len != 0) {
    memset(buf, 0, len);
    return (int)len;
  }
  ERRP_SET(&dev->err, VERR_DEV_NXIO, "kmem disk stores no data");
  return VERR_DEV_NXIO;
}

int bdrv_kmem_write(bd_dev* dev, void*, int64_t, const void*, uint32_t) {
  ERRP_SET(&dev->err, VERR_GENERAL, "kmem disk stores no data");
  return VERR_GENERAL;
}

int64_t bdrv_kmem_size(bd_dev*, void* priv) { return static_cast<bdrv_kmem_state*>(priv)->size; }

int bdrv_kmem_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t payload_len) {
  return bd_bdev_ioctl(dev, code, payload, payload_len, static_cast<bdrv_kmem_state*>(priv)->size, dev->offset + dev->vol_start, dev->sector_size, "kmem");
}

}  // namespace

const bd_drv bd_drv_kmem = {
    .type = BD_DRV_KMEM,
    .probe_ctx = nullptr,
    .name = "kmem",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_NO_CIPHER | BD_CAP_CONCURRENT_READ | BD_CAP_NO_TABLES | BD_CAP_OWN_THREAD,
    .priv_size = 0,
    .bdrv_probe = bdrv_kmem_probe,
    .bdrv_open = bdrv_kmem_open,
    .bdrv_close = bdrv_kmem_close,
    .bdrv_read = bdrv_kmem_read,
    .bdrv_readz = nullptr,
    .bdrv_write = bdrv_kmem_write,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_kmem_size,
    .bdrv_ioctl = bdrv_kmem_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
