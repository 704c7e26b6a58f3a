// Driver "zqsd" (type BD_DRV_ZQSD): remote file-server device (zqp://, zqps://).
// The open connects and logs in (with the engine's cancel record, so a stop request ends every
// wait); remote file operations are not built yet, so the open then answers "Not supported.".
#include <cstring>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "liblog/log2.h"
#include "libnet/net.h"
#include "libpal/string/url.h"
#include "libzqsd/zqsd_cli.h"

namespace {

int bdrv_zqsd_probe(const char* url, uint32_t flags, void*) {
  (void)flags;
  return strncmp(url, "zqp://", 6) == 0 || strncmp(url, "zqps://", 7) == 0 ? 0 : 1;
}

void* bdrv_zqsd_open(const char* url, bd_open_ctx* ctx) {
  net_connect_opts o{};
  o.cancel = static_cast<net_cancel*>(ctx->open_arg);
  zqsd_cli_ctx* conn = zqsd_cli_connect3_imp(url, &o, 1, &ctx->dev->err);
  if (!conn) {
    LOG_DBG(BD_LOG_TAG, "zqsd_cli_connect [%s] failed: %s\n", url_masked(url).c_str(),
            errp_text(&ctx->dev->err));
    return nullptr;
  }
  zqsd_cli_exit_imp(conn, 1);
  LOG_ERR(BD_LOG_TAG, "zqsd_cli_open [%s] error: %s\n", url_masked(url).c_str(), verr2str(VERR_NOT_SUPPORTED));
  ERRP_SET0(&ctx->dev->err, VERR_NOT_SUPPORTED);
  return nullptr;
}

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
