// Driver "mem" (type BD_DRV_MEM, scheme "dev", host "umem_disk"): a RAM disk of the size the
// "size" parameter gives, stored in the platform's sparse in-memory disk, so that it costs only
// what is written. Each open makes a new, empty disk; close frees it. The core keeps the
// position (drv_pos false): offsets reaching the driver are absolute and never -1.
#include <cstdio>
#include <cstring>
#include <new>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "liblog/log2.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/string/url.h"

namespace {

struct bdrv_mem_state {
  mem_disk* md;  // fsize bytes
};

mem_disk* disk_of(void* priv) { return static_cast<bdrv_mem_state*>(priv)->md; }

int bdrv_mem_probe(const char* url, uint32_t, void*) {
  char scheme[64], host[256];
  if (url_get_scheme(url, scheme, sizeof scheme) != 0 || strcmp(scheme, "dev") != 0) return 1;
  if (url_get_host(url, host, sizeof host) != 0) return 1;
  return strcmp(host, "umem_disk") == 0 ? 0 : 1;
}

void* bdrv_mem_open(const char* url, bd_open_ctx* ctx) {
  bd_dev* dev = ctx->dev;
  const int64_t size = bd_mem_size_param(url, &dev->err);
  if (size < 0) return nullptr;
  auto* st = new (std::nothrow) bdrv_mem_state{};
  if (!st) {
    ERRP_SET0(&dev->err, VERR_NO_MEMORY);
    return nullptr;
  }
  st->md = mem_disk_open(size, &dev->err);
  if (!st->md) {
    LOG_ERR(BD_LOG_TAG, "mem disk size=%lld error: %s\n", (long long)size, errp_text(&dev->err));
    delete st;
    return nullptr;
  }
  dev->fsize = size;
  return st;
}

int bdrv_mem_close(void* priv) {
  auto* st = static_cast<bdrv_mem_state*>(priv);
  if (!st) return 0;
  mem_disk_close(st->md);
  st->md = nullptr;
  delete st;
  return 0;
}

int bdrv_mem_read(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t len) {
  return mem_disk_read(disk_of(priv), offset, buf, len, &dev->err);
}

int bdrv_mem_write(bd_dev* dev, void* priv, int64_t offset, const void* buf, uint32_t len) {
  return mem_disk_write(disk_of(priv), offset, buf, len, &dev->err);
}

int64_t bdrv_mem_size(bd_dev*, void* priv) { return mem_disk_size(disk_of(priv)); }

int bdrv_mem_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t payload_len) {
  return bd_bdev_ioctl(dev, code, payload, payload_len, mem_disk_size(disk_of(priv)), dev->offset + dev->vol_start, dev->sector_size, "mem");
}

}  // namespace

const bd_drv bd_drv_mem = {
    .type = BD_DRV_MEM,
    .probe_ctx = nullptr,
    .name = "mem",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_CONCURRENT_READ | BD_CAP_OWN_THREAD,
    .priv_size = 0,
    .bdrv_probe = bdrv_mem_probe,
    .bdrv_open = bdrv_mem_open,
    .bdrv_close = bdrv_mem_close,
    .bdrv_read = bdrv_mem_read,
    .bdrv_readz = nullptr,
    .bdrv_write = bdrv_mem_write,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_mem_size,
    .bdrv_ioctl = bdrv_mem_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
