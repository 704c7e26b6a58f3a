// Driver "zqsd" (type BD_DRV_ZQSD): a file or disk on a remote zqsd server (zqp://, zqps://) as
// a block device. One connection and one open remote file per device; the open connects and logs
// in with the engine's cancel record, so a stop request ends every wait. Reads and writes go by
// the connection's block size (libzqsd). Hashing, byte counting, fill writes and chained I/O run
// on the server next to the data (BD_CAP_DEV_HASH, _DEV_BCOUNT, _DEV_FILL, _CHAIN), unless the
// job asks for them locally (cal_force_local), which the core then does over the connection.
// Stored blocks (the pack transport) travel in the connection's codec, one request each, up to
// ZQSD_BLOCK_MAX bytes of data (BLOCK_STORED_MAX).
#include <cstdio>
#include <algorithm>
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
  // What an older server does not offer the core does itself, over the connection.
  const zqsd_cli_caps* k = zqsd_cli_caps_get(st->conn);
  if (!k->dev_hash) dev->caps &= ~(uint32_t)BD_CAP_DEV_HASH;
  if (!k->dev_bcount) dev->caps &= ~(uint32_t)BD_CAP_DEV_BCOUNT;
  if (!k->fill_write) dev->caps &= ~(uint32_t)BD_CAP_DEV_FILL;
  if (!k->cap_flag) dev->caps &= ~(uint32_t)BD_CAP_CHAIN;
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

// One block as the connection packs it; buf has room for 2 x len bytes.
int bdrv_zqsd_readz(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t len, uint32_t* stored_len) {
  auto* st = static_cast<bdrv_zqsd_state*>(priv);
  uint32_t packed = 0;
  int n = zqsd_cli_read_raw(st->file, buf, len, &packed, offset);
  if (n < 0) return fail(dev, st);
  if (stored_len) *stored_len = n > 0 ? packed : 0;
  return n;
}

// stored_len 0: plain data (a block filled after a read error), sent packed like any write.
int bdrv_zqsd_writez(bd_dev* dev, void* priv, int64_t offset, const void* buf, uint32_t len, uint32_t stored_len) {
  auto* st = static_cast<bdrv_zqsd_state*>(priv);
  int n = zqsd_cli_write_raw(st->file, buf, len, stored_len, offset);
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

// Chained read or write on the server. A chain beyond what one request may carry (ZQSD_BLOCK_MAX
// each way) runs here instead, through the landed executor over this device's reads and
// writes: slower, but the same answer.
int zqsd_dev_read(void* d, void* buf, int len, int64_t off) {
  auto* dev = static_cast<bd_dev*>(d);
  return dev->drv->bdrv_read(dev, dev->priv, off, buf, (uint32_t)len);
}
int zqsd_dev_write(void* d, const void* buf, int len, int64_t off) {
  auto* dev = static_cast<bd_dev*>(d);
  return dev->drv->bdrv_write(dev, dev->priv, off, buf, (uint32_t)len);
}
void zqsd_dev_errcopy(void* d, errp* e) { errp_copy(e, &static_cast<bd_dev*>(d)->err); }

int bdrv_zqsd_chain(bd_dev* dev, bdrv_zqsd_state* st, bool write, bd_chain_arg* a) {
  if (!a->req || a->req_len < 0 || a->ans_cap < 0 || (a->ans_cap && !a->ans)) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "chain req_len=%d ans_cap=%d", a->req_len, a->ans_cap);
    return VERR_INVALID_PARAM;
  }
  // A read's answer holds each piece's count and data: what it may need at most.
  int64_t need = 0;
  if (!write) {
    const auto* r = static_cast<const uint8_t*>(a->req);
    for (int32_t p = 8; p + 8 <= a->req_len; p += 8)
      need += 4 + (int64_t)((uint32_t)r[p + 4] | (uint32_t)r[p + 5] << 8 | (uint32_t)r[p + 6] << 16 |
                            (uint32_t)r[p + 7] << 24);
  }
  int n;
  if ((uint32_t)a->req_len > ZQSD_BLOCK_MAX || need > (int64_t)ZQSD_BLOCK_MAX || !zqsd_cli_chain_supported(st->conn)) {
    errp e{};
    n = write ? file_chain_cpwrite_buf(dev, zqsd_dev_write, zqsd_dev_errcopy, a->req, a->req_len, a->ans, a->ans_cap, &e)
              : file_chain_cpread_buf(dev, zqsd_dev_read, zqsd_dev_errcopy, a->req, a->req_len, a->ans, a->ans_cap, &e);
    if (n < 0) {
      errp_copy(&dev->err, &e);
      return dev->err.no < 0 ? dev->err.no : VERR_GENERAL;
    }
  } else {
    const uint32_t cap = std::min<uint32_t>((uint32_t)a->ans_cap, ZQSD_BLOCK_MAX);
    n = write ? zqsd_cli_chain_pwrite(st->file, a->req, (uint32_t)a->req_len, a->ans, cap)
              : zqsd_cli_chain_pread(st->file, a->req, (uint32_t)a->req_len, a->ans, cap);
    if (n < 0) return fail(dev, st);
  }
  a->ans_len = n;
  return n;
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
      // The device's bit: the server's version, and no cipher of the open string (block.cpp).
      *static_cast<uint32_t*>(payload) = (dev->caps & BD_CAP_CHAIN) && zqsd_cli_chain_supported(st->conn) ? 1 : 0;
      return 0;
    case BLOCK_STORED_MAX:
      if (!need(sizeof(uint32_t))) return VERR_INVALID_PARAM;
      *static_cast<uint32_t*>(payload) = ZQSD_BLOCK_MAX;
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
    case BLOCK_CHAIN_PWRITE: {
      if (!need(sizeof(bd_chain_arg))) return VERR_INVALID_PARAM;
      return bdrv_zqsd_chain(dev, st, code == BLOCK_CHAIN_PWRITE, static_cast<bd_chain_arg*>(payload));
    }
    case BLOCK_PWRITEX_INIT: {
      if (!need(sizeof(bd_pwritex_init_arg))) return VERR_INVALID_PARAM;
      auto* a = static_cast<bd_pwritex_init_arg*>(payload);
      return zqsd_cli_pwritex_init(st->file, a->fill, a->buf_size) == 0 ? 0 : fail(dev, st);
    }
    case BLOCK_PWRITEX: {
      if (!need(sizeof(bd_pwritex_arg))) return VERR_INVALID_PARAM;
      auto* a = static_cast<bd_pwritex_arg*>(payload);
      int64_t n = zqsd_cli_pwritex(st->file, a->fill, a->len, a->offset);
      if (n < 0) return fail(dev, st);
      return n > INT32_MAX ? INT32_MAX : (int)n;
    }
    case BLOCK_HASH_INIT: {
      if (!need(sizeof(bd_hash_param))) return VERR_INVALID_PARAM;
      auto* p = static_cast<bd_hash_param*>(payload);
      return zqsd_cli_hash_init(st->file, p->modes, p->hash_bs, p->use_pool, p->init_state) == 0 ? 0 : fail(dev, st);
    }
    case BLOCK_HASH_CAL:
    case BLOCK_BCOUNT_CAL: {
      if (!need(sizeof(bd_cal_arg))) return VERR_INVALID_PARAM;
      auto* a = static_cast<bd_cal_arg*>(payload);
      int r = code == BLOCK_HASH_CAL ? zqsd_cli_hash_cal(st->file, a->offset, a->len, a->text, a->text_size)
                                     : zqsd_cli_bcount_cal(st->file, a->offset, a->len, a->text, a->text_size);
      return r == 0 ? 0 : fail(dev, st);
    }
    case BLOCK_HASH_GET: {
      if (!need(sizeof(bd_hash_get_arg))) return VERR_INVALID_PARAM;
      auto* a = static_cast<bd_hash_get_arg*>(payload);
      return zqsd_cli_hash_get(st->file, a->mode, a->out, a->out_size) < 0 ? fail(dev, st) : 0;
    }
    case BLOCK_HASH_BS_GET: {
      if (!need(sizeof(bd_hash_get_arg))) return VERR_INVALID_PARAM;
      auto* a = static_cast<bd_hash_get_arg*>(payload);
      return zqsd_cli_hash_get2(st->file, static_cast<char*>(a->out), a->out_size) == 0 ? 0 : fail(dev, st);
    }
    case BLOCK_BCOUNT_INIT: {
      if (!need(sizeof(bd_count_param))) return VERR_INVALID_PARAM;
      auto* p = static_cast<bd_count_param*>(payload);
      return zqsd_cli_bcount_init(st->file, (int32_t)p->mode, p->chunk_size, p->use_pool, p->init_counts) == 0
                 ? 0
                 : fail(dev, st);
    }
    case BLOCK_GET_HASH_ALGO:
      if (!need(sizeof(uint64_t))) return VERR_INVALID_PARAM;
      return zqsd_cli_hash_algo(st->file, static_cast<uint64_t*>(payload)) == 0 ? 0 : fail(dev, st);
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
    // Hashing, counting, fills and chains run on the server (an older server's device drops the
    // bits it does not offer at open).
    .caps = BD_CAP_STORED_IN | BD_CAP_STORED_OUT | BD_CAP_GROWS | BD_CAP_REMOTE | BD_CAP_DEV_HASH | BD_CAP_DEV_BCOUNT | BD_CAP_DEV_FILL | BD_CAP_CHAIN,
    .priv_size = sizeof(bdrv_zqsd_state),
    .bdrv_probe = bdrv_zqsd_probe,
    .bdrv_open = bdrv_zqsd_open,
    .bdrv_close = bdrv_zqsd_close,
    .bdrv_read = bdrv_zqsd_read,
    .bdrv_readz = bdrv_zqsd_readz,
    .bdrv_write = bdrv_zqsd_write,
    .bdrv_writez = bdrv_zqsd_writez,
    .bdrv_size = bdrv_zqsd_size,
    .bdrv_ioctl = bdrv_zqsd_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
