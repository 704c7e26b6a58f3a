// Driver "mem" (type BD_DRV_MEM): user memory disk (scheme "dev", host "umem_disk").
// This build has its probe, so that such strings reach it, but not its open: the open answers
// "Not supported." until the driver itself is built.
#include <cstring>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libpal/string/url.h"

namespace {

int bdrv_mem_probe(const char* url, uint32_t flags, void*) {
  (void)flags;
  char scheme[64], host[256];
  if (url_get_scheme(url, scheme, sizeof scheme) != 0 || strcmp(scheme, "dev") != 0) return 1;
  if (url_get_host(url, host, sizeof host) != 0) return 1;
  return strcmp(host, "umem_disk") == 0 ? 0 : 1;
}

void* bdrv_mem_open(const char* url, bd_open_ctx* ctx) { return bd_drv_open_unsupported("mem", url, ctx); }

int bdrv_mem_close(void*) { return 0; }

int bdrv_mem_read(bd_dev* dev, void*, int64_t, void*, uint32_t) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

int64_t bdrv_mem_size(bd_dev* dev, void*) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return -1;
}

int bdrv_mem_ioctl(bd_dev* dev, void*, int, void*, uint32_t) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

}  // namespace

const bd_drv bd_drv_mem = {
    .type = BD_DRV_MEM,
    .probe_ctx = nullptr,
    .name = "mem",
    .exts = "",
    .support_open = 0,
    .caps = 0,
    .priv_size = 0,
    .bdrv_probe = bdrv_mem_probe,
    .bdrv_open = bdrv_mem_open,
    .bdrv_close = bdrv_mem_close,
    .bdrv_read = bdrv_mem_read,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_mem_size,
    .bdrv_ioctl = bdrv_mem_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
