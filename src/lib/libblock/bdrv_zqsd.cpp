// Driver "zqsd" (type BD_DRV_ZQSD): remote file-server device (zqp://, zqps://).
// This build has its probe, so that such strings reach it, but not its open: the open answers
// "Not supported." until the driver itself is built.
#include <cstring>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libpal/string/url.h"

namespace {

int bdrv_zqsd_probe(const char* url, uint32_t flags, void*) {
  (void)flags;
  return strncmp(url, "zqp://", 6) == 0 || strncmp(url, "zqps://", 7) == 0 ? 0 : 1;
}

void* bdrv_zqsd_open(const char* url, bd_open_ctx* ctx) { return bd_drv_open_unsupported("zqsd", url, ctx); }

int bdrv_zqsd_close(void*) { return 0; }

int bdrv_zqsd_read(bd_dev* dev, void*, int64_t, void*, uint32_t) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

int64_t bdrv_zqsd_size(bd_dev* dev, void*) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return -1;
}

int bdrv_zqsd_ioctl(bd_dev* dev, void*, int, void*, uint32_t) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

}  // namespace

const bd_drv bd_drv_zqsd = {
    .type = BD_DRV_ZQSD,
    .probe_ctx = nullptr,
    .name = "zqsd",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_DEV_HASH | BD_CAP_DEV_BCOUNT | BD_CAP_DEV_FILL | BD_CAP_GROWS | BD_CAP_REMOTE,
    .priv_size = 0,
    .bdrv_probe = bdrv_zqsd_probe,
    .bdrv_open = bdrv_zqsd_open,
    .bdrv_close = bdrv_zqsd_close,
    .bdrv_read = bdrv_zqsd_read,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_zqsd_size,
    .bdrv_ioctl = bdrv_zqsd_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
