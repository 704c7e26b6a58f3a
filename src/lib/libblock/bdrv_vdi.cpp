// Driver "vdi" (type BD_DRV_VDI): VDI images (paths ending in ".vdi"), read-only, through libvdi.
// The image file is opened as a child device of the block layer (bd_open_child), read-only, so
// the reader works over whatever block source holds it. The core keeps the position (drv_pos
// false).
#include <cstdio>
#include <cstring>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"
#include "libvdi/vdi.h"

namespace {

struct bdrv_vdi_state {
  vdi_img* img;  // its error record is the device's err
};

vdi_img* img_of(void* priv) { return static_cast<bdrv_vdi_state*>(priv)->img; }

constexpr uint32_t kWriteFlags = BD_OPEN_WRITE | BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_APPEND | BD_OPEN_TRUNC;

int bdrv_vdi_probe(const char* url, uint32_t, void*) { return bd_url_is_file_ext(url, ".vdi") ? 0 : 1; }

void* bdrv_vdi_open(const char* url, bd_open_ctx* ctx) {
  bd_dev* dev = ctx->dev;
  if (ctx->flags & kWriteFlags) {
    LOG_DBG(VDI_TAG, "oflag=0x%x Only read-only open files are supported\n", ctx->flags);
    ERRP_SET(&dev->err, VERR_GENERAL, "oflag=0x%x Only read-only open files are supported", ctx->flags);
    return nullptr;
  }
  // The container: the image's own string without its parameters, read-only, through the block
  // layer (a plain file, a remote file or a URL alike).
  bd_dev* child = bd_open_child(url, ctx);
  if (!child) {
    LOG_ERR(VDI_TAG, "Error opening file.\n");
    if (dev->err.no >= 0) ERRP_SET0(&dev->err, VERR_GENERAL);
    return nullptr;
  }
  vdi_src src{};
  src.h = child;
  src.pread = bd_pread_fn;
  src.err_copy = bd_err_copy;
  src.size = bd_size(child);
  src.close = [](void* h) { bd_close(static_cast<bd_dev*>(h)); };
  if (src.size < 0) {
    errp_copy(&dev->err, &child->err);
    bd_close(child);
    return nullptr;
  }
  vdi_img* img = vdi_open_src(&src, &dev->err);  // closes the child on failure
  if (!img) {
    if (dev->err.no >= 0) ERRP_SET0(&dev->err, VERR_GENERAL);
    return nullptr;
  }
  const int64_t size = vdi_size(img);
  if (size < 0) {
    vdi_close(img);
    ERRP_SET(&dev->err, VERR_GENERAL, "failed to get VDI file size");
    return nullptr;
  }
  auto* st = static_cast<bdrv_vdi_state*>(ctx->priv);  // zero-filled by the core
  st->img = img;
  dev->fsize = size;
  return st;
}

int bdrv_vdi_close(void* priv) {
  auto* st = static_cast<bdrv_vdi_state*>(priv);
  if (!st) return 0;
  int r = vdi_close(st->img);
  st->img = nullptr;
  return r;
}

int bdrv_vdi_read(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t len) {
  vdi_img* img = img_of(priv);
  if (offset < 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "offset=%lld", (long long)offset);
    return VERR_INVALID_PARAM;
  }
  if (offset >= dev->fsize) return 0;
  if ((int64_t)len > dev->fsize - offset) len = (uint32_t)(dev->fsize - offset);
  if (vdi_seek(img, offset) < 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "offset=%lld", (long long)offset);
    return VERR_INVALID_PARAM;
  }
  return vdi_read(img, buf, len);
}

int bdrv_vdi_write(bd_dev* dev, void*, int64_t, const void*, uint32_t) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

int64_t bdrv_vdi_size(bd_dev*, void* priv) { return vdi_size(img_of(priv)); }

int bdrv_vdi_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t payload_len) {
  return bd_bdev_ioctl(dev, code, payload, payload_len, vdi_size(img_of(priv)), dev->offset + dev->vol_start, dev->sector_size, "vdi");
}

}  // namespace

const bd_drv bd_drv_vdi = {
    .type = BD_DRV_VDI,
    .probe_ctx = nullptr,
    .name = "vdi",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_IMAGE | BD_CAP_OWN_THREAD,
    .priv_size = sizeof(bdrv_vdi_state),
    .bdrv_probe = bdrv_vdi_probe,
    .bdrv_open = bdrv_vdi_open,
    .bdrv_close = bdrv_vdi_close,
    .bdrv_read = bdrv_vdi_read,
    .bdrv_readz = nullptr,
    .bdrv_write = bdrv_vdi_write,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_vdi_size,
    .bdrv_ioctl = bdrv_vdi_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
