// Driver "vdi" (type BD_DRV_VDI): VDI images (.vdi).
// This build has its probe, so that such strings reach it, but not its open: the open answers
// "Not supported." until the driver itself is built.
#include <cstring>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libpal/string/url.h"

namespace {

int bdrv_vdi_probe(const char* url, uint32_t flags, void*) {
  (void)flags;
  return bd_url_is_file_ext(url, ".vdi") ? 0 : 1;
}

void* bdrv_vdi_open(const char* url, bd_open_ctx* ctx) { return bd_drv_open_unsupported("vdi", url, ctx); }

int bdrv_vdi_close(void*) { return 0; }

int bdrv_vdi_read(bd_dev* dev, void*, int64_t, void*, uint32_t) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

int64_t bdrv_vdi_size(bd_dev* dev, void*) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return -1;
}

int bdrv_vdi_ioctl(bd_dev* dev, void*, int, void*, uint32_t) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

}  // namespace

const bd_drv bd_drv_vdi = {
    .type = BD_DRV_VDI,
    .probe_ctx = nullptr,
    .name = "vdi",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_IMAGE,
    .priv_size = 0,
    .bdrv_probe = bdrv_vdi_probe,
    .bdrv_open = bdrv_vdi_open,
    .bdrv_close = bdrv_vdi_close,
    .bdrv_read = bdrv_vdi_read,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_vdi_size,
    .bdrv_ioctl = bdrv_vdi_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
