// Driver "zqsd" (type BD_DRV_ZQSD): a file or disk on a remote zqsd server (zqp://, zqps://) as
// a block device. One connection and one open remote file per device; the open connects and logs
// in with the engine's cancel record, so a stop request ends every wait. Reads and writes go by
// the connection's block size (libzqsd). Device-side hashing, counting, fills and chained I/O are
// not built: their control codes answer "Not supported." and the caps do not offer them, so the
// core runs those engines locally over the connection.
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "liblog/log2.h"
#include "libnet/net.h"
#include "libpack/zcomp.h"
#include "libpal/string/url.h"
#include "libzqsd/zqsd_cli.h"

namespace {

struct bdrv_zqsd_state {
  zqsd_cli_ctx* conn;
  zqsd_cli_file* file;
  bd_raw_info info;  // as fetched at open
};
static_assert(std::is_trivial_v<bdrv_zqsd_state>, "core-allocated state is a plain record");

void report(bd_dev* dev, bdrv_zqsd_state* st) { errp_copy(&dev->err, zqsd_cli_errp(st->conn)); }

int fail(bd_dev* dev, bdrv_zqsd_state* st) {
  report(dev, st);
  return dev->err.no < 0 ? dev->err.no : VERR_GENERAL;
}

int bdrv_zqsd_probe(const char* url, uint32_t flags, void*) {
  (void)flags;
  return strncmp(url, "zqp://", 6) == 0 || strncmp(url, "zqps://", 7) == 0 ? 0 : 1;
}

void* bdrv_zqsd_open(const char* url, bd_open_ctx* ctx) {
  bd_dev* dev = ctx->dev;
  auto* st = static_cast<bdrv_zqsd_state*>(ctx->priv);  // zero-filled by the core
  net_connect_opts o{};
  o.cancel = static_cast<net_cancel*>(ctx->open_arg);
  st->conn = zqsd_cli_connect3_imp(url, &o, 1, &dev->err);
  if (!st->conn) {
    LOG_INFO(BD_LOG_TAG, "zqsd_cli_connect [%s] failed\n", url_masked(url).c_str());
    return nullptr;
  }
  std::vector<char> path(URL_MAX);
  if (url_get_path(url, path.data(), path.size()) != 0 || !path[0]) {
    LOG_ERR(BD_LOG_TAG, "url_get_path [%s] failed\n", url_masked(url).c_str());
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "no path in the address");
    zqsd_cli_exit_imp(st->conn, 1);
    st->conn = nullptr;
    return nullptr;
  }
  const uint32_t flags = ctx->flags | BD_OPEN_SHARED;
  st->file = zqsd_cli_open(st->conn, path.data(), flags);
  if (!st->file) {
    report(dev, st);
    LOG_ERR(BD_LOG_TAG, "zqsd_cli_open [%s] oflag=0x%x error: %s\n", url_masked(url).c_str(), flags,
            errp_text(&dev->err));
    zqsd_cli_exit_imp(st->conn, 1);
    st->conn = nullptr;
    return nullptr;
  }
  zqsd_cli_devinfo di;
  if (zqsd_cli_devinfo_get(st->file, &di) != 0) {
    report(dev, st);
    LOG_ERR(BD_LOG_TAG, "zqsd_cli_ioctl get_info error: %s\n", errp_text(&dev->err));
    zqsd_cli_exit_imp(st->conn, 1);  // closes the file too
    st->conn = nullptr;
    st->file = nullptr;
    return nullptr;
  }
  st->info.kind = di.type;
  st->info.size = di.len;
  st->info.pos = di.offset;
  st->info.sector_size = di.sector_bytes > 0 ? (uint32_t)di.sector_bytes : 512;
  snprintf(st->info.desc, sizeof st->info.desc, "%.127s", di.info);
  if (dev->sector_size == 0) dev->sector_size = st->info.sector_size;
  dev->fsize = di.len;
  dev->drv_pos = 1;
  return st;
}

int bdrv_zqsd_close(void* priv) {
  auto* st = static_cast<bdrv_zqsd_state*>(priv);
  if (!st) return 0;
  int r = 0;
  if (st->file && zqsd_cli_close(st->file) != 0) r = -1;
  st->file = nullptr;
  zqsd_cli_exit_imp(st->conn, 1);
  st->conn = nullptr;
  return r;
}

int bdrv_zqsd_read(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t len) {
  auto* st = static_cast<bdrv_zqsd_state*>(priv);
  int n = zqsd_cli_read(st->file, buf, len, offset);
  return n < 0 ? fail(dev, st) : n;
}

int bdrv_zqsd_write(bd_dev* dev, void* priv, int64_t offset, const void* buf, uint32_t len) {
  auto* st = static_cast<bdrv_zqsd_state*>(priv);
  int n = zqsd_cli_write(st->file, buf, len, offset);
  return n < 0 ? fail(dev, st) : n;
}

int64_t bdrv_zqsd_size(bd_dev* dev, void* priv) {
  auto* st = static_cast<bdrv_zqsd_state*>(priv);
  zqsd_cli_devinfo di;
  if (zqsd_cli_devinfo_get(st->file, &di) != 0) {
    report(dev, st);
    return -1;
  }
  return di.len;
}

int bdrv_zqsd_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t len) {
  auto* st = static_cast<bdrv_zqsd_state*>(priv);
  auto need = [&](size_t n) {
    if (payload && (len == 0 || len >= n)) return true;
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "code=%d payload len=%u", code, len);
    return false;
  };
  switch (code) {
    case BLOCK_FSYNC:
      return zqsd_cli_flush(st->file) == 0 ? 0 : fail(dev, st);
    case BLOCK_SEEK:
      if (!need(sizeof(int64_t))) return VERR_INVALID_PARAM;
      return cli_seek(st->file, *static_cast<int64_t*>(payload), 0) < 0 ? fail(dev, st) : 0;
    case BLOCK_TRUNCATE:
      if (!need(sizeof(int64_t))) return VERR_INVALID_PARAM;
      return zqsd_cli_set_size(st->file, *static_cast<int64_t*>(payload)) == 0 ? 0 : fail(dev, st);
    case BLOCK_TRUNCATE_WRITTEN:
      return 0;  // the set-up cut the file at the seek point; nothing to send
    case BLOCK_GET_PACK_TYPE:
      if (!need(sizeof(uint32_t))) return VERR_INVALID_PARAM;
      *static_cast<uint32_t*>(payload) = (uint32_t)zqsd_cli_pack_type(st->conn);
      return 0;
    case BLOCK_CHAIN_SUPPORTED:
      if (!need(sizeof(uint32_t))) return VERR_INVALID_PARAM;
      *static_cast<uint32_t*>(payload) = 0;
      return 0;
    case BLOCK_GET_INFO: {
      if (!need(sizeof(bd_raw_info))) return VERR_INVALID_PARAM;
      zqsd_cli_devinfo di;
      if (zqsd_cli_devinfo_get(st->file, &di) != 0) return fail(dev, st);
      auto* ri = static_cast<bd_raw_info*>(payload);
      *ri = st->info;
      ri->size = di.len;
      ri->pos = zqsd_cli_file_pos(st->file);
      return 0;
    }
    case BLOCK_CHAIN_PREAD:
    case BLOCK_CHAIN_PWRITE:
    case BLOCK_PWRITEX:
    case BLOCK_PWRITEX_INIT:
    case BLOCK_HASH_INIT:
    case BLOCK_HASH_CAL:
    case BLOCK_HASH_GET:
    case BLOCK_HASH_BS_GET:
    case BLOCK_BCOUNT_INIT:
    case BLOCK_BCOUNT_CAL:
    case BLOCK_GET_HASH_ALGO:
      ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);  // the remote-control operations are not built
      return VERR_NOT_SUPPORTED;
    default:
      LOG_ERR(BD_LOG_TAG, "invliad cmd_code=%d\n", code);
      ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
      return VERR_NOT_SUPPORTED;
  }
}

}  // namespace

const bd_drv bd_drv_zqsd = {
    .type = BD_DRV_ZQSD,
    .probe_ctx = nullptr,
    .name = "zqsd",
    .exts = "",
    .support_open = 0,
    // Hashing, counting, fills and chains on the server come with the remote-control operations.
    .caps = BD_CAP_GROWS | BD_CAP_REMOTE,
    .priv_size = sizeof(bdrv_zqsd_state),
    .bdrv_probe = bdrv_zqsd_probe,
    .bdrv_open = bdrv_zqsd_open,
    .bdrv_close = bdrv_zqsd_close,
    .bdrv_read = bdrv_zqsd_read,
    .bdrv_readz = nullptr,
    .bdrv_write = bdrv_zqsd_write,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_zqsd_size,
    .bdrv_ioctl = bdrv_zqsd_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
