// Driver "curl" (type BD_DRV_CURL): URL sources (ftp, ftps, http, https, scp, sftp).
// This build has its probe, so that such strings reach it, but not its open: the open answers
// "Not supported." until the driver itself is built.
#include <cstring>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libpal/string/url.h"

namespace {

int bdrv_curl_probe(const char* url, uint32_t flags, void*) {
  (void)flags;
  static const char* const kSchemes[] = {"ftp://", "ftps://", "http://", "https://", "scp://", "sftp://"};
  for (const char* s : kSchemes)
    if (strncmp(url, s, strlen(s)) == 0) return 0;
  return 1;
}

void* bdrv_curl_open(const char* url, bd_open_ctx* ctx) { return bd_drv_open_unsupported("curl", url, ctx); }

int bdrv_curl_close(void*) { return 0; }

int bdrv_curl_read(bd_dev* dev, void*, int64_t, void*, uint32_t) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

int64_t bdrv_curl_size(bd_dev* dev, void*) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return -1;
}

int bdrv_curl_ioctl(bd_dev* dev, void*, int, void*, uint32_t) {
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

}  // namespace

const bd_drv bd_drv_curl = {
    .type = BD_DRV_CURL,
    .probe_ctx = nullptr,
    .name = "curl",
    .exts = "",
    .support_open = 0,
    .caps = 0,
    .priv_size = 0,
    .bdrv_probe = bdrv_curl_probe,
    .bdrv_open = bdrv_curl_open,
    .bdrv_close = bdrv_curl_close,
    .bdrv_read = bdrv_curl_read,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_curl_size,
    .bdrv_ioctl = bdrv_curl_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
