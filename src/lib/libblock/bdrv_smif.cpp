// Driver "smif" (type BD_DRV_SMIF): external image libraries (EWF, raw segments, VMDK, VHD/VHDX, QCOW).
// This build has its probe, so that such strings reach it, but not its open: the open answers
// "Not supported." until the driver itself is built.
#include <cstring>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libpal/string/url.h"

namespace {

int bdrv_smif_probe(const char* url, uint32_t flags, void*) {
  (void)flags;
  static const char* const kExts[] = {".000", ".001", ".vmdk", ".vhd", ".vhdx", ".s01", ".e01",
                                     ".ex01", ".l01", ".lx01", ".qcow", ".qcow2", ".qcow3"};
  for (const char* e : kExts)
    if (bd_url_is_file_ext(url, e)) return 0;
  return 1;
}

void* bdrv_smif_open(const char* url, bd_open_ctx* ctx) { return bd_drv_open_unsupported("smif", url, ctx); }

int bdrv_smif_close(void*) { return 0; }

int bdrv_smif_read(bd_dev* dev, void*, int64_t, void*, uint32_t) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

int64_t bdrv_smif_size(bd_dev* dev, void*) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return -1;
}

int bdrv_smif_ioctl(bd_dev* dev, void*, int, void*, uint32_t) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

}  // namespace

const bd_drv bd_drv_smif = {
    .type = BD_DRV_SMIF,
    .probe_ctx = nullptr,
    .name = "smif",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_IMAGE,
    .priv_size = 0,
    .bdrv_probe = bdrv_smif_probe,
    .bdrv_open = bdrv_smif_open,
    .bdrv_close = bdrv_smif_close,
    .bdrv_read = bdrv_smif_read,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_smif_size,
    .bdrv_ioctl = bdrv_smif_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
