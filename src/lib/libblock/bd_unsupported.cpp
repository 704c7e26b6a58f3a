// Shared open of the drivers that this build registers for probing but cannot open yet: a user
// who names such an image or address gets a clear "Not supported." instead of the file driver
// reading the container as raw bytes.
#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libpal/string/url.h"
#include "liblog/log2.h"

void* bd_drv_open_unsupported(const char* drv_name, const char* url, bd_open_ctx* ctx) {
  LOG_ERR(BD_LOG_TAG, "drv [%s] open [%s] error: %s\n", drv_name, url_masked(url).c_str(),
          verr2str(VERR_NOT_SUPPORTED));
  ERRP_SET0(&ctx->dev->err, VERR_NOT_SUPPORTED);
  return nullptr;
}
