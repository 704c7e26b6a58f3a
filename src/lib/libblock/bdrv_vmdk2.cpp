// Driver "vmdk2" (type BD_DRV_VMDK2): stream-optimized VMDK writer (.vmdk opened without read access).
// This build has its probe, so that such strings reach it, but not its open: the open answers
// "Not supported." until the driver itself is built.
#include <cstring>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libpal/string/url.h"

namespace {

int bdrv_vmdk2_probe(const char* url, uint32_t flags, void*) {
  if (flags & BD_OPEN_READ) return 1;
  return bd_url_is_file_ext(url, ".vmdk") ? 0 : 1;
}

void* bdrv_vmdk2_open(const char* url, bd_open_ctx* ctx) { return bd_drv_open_unsupported("vmdk2", url, ctx); }

int bdrv_vmdk2_close(void*) { return 0; }

int bdrv_vmdk2_read(bd_dev* dev, void*, int64_t, void*, uint32_t) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

int64_t bdrv_vmdk2_size(bd_dev* dev, void*) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return -1;
}

int bdrv_vmdk2_ioctl(bd_dev* dev, void*, int, void*, uint32_t) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

}  // namespace

const bd_drv bd_drv_vmdk2 = {
    .type = BD_DRV_VMDK2,
    .probe_ctx = nullptr,
    .name = "vmdk2",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_IMAGE,
    .priv_size = 0,
    .bdrv_probe = bdrv_vmdk2_probe,
    .bdrv_open = bdrv_vmdk2_open,
    .bdrv_close = bdrv_vmdk2_close,
    .bdrv_read = bdrv_vmdk2_read,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_vmdk2_size,
    .bdrv_ioctl = bdrv_vmdk2_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
