// Driver "vmdk2" (type BD_DRV_VMDK2): stream-optimized VMDK images written by libvmdk (.vmdk
// opened without read access; reading goes to the image libraries). A back end of the common
// adaptor (kind 1): the image's container is a child device opened through the block layer
// (bd_open_child), so a local file or a remote one serve alike.
// Parameters: fsize (the disk's size, required), sector_size (512 only), pack_level (deflate
// level 0..9, default 0).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"
#include "libvmdk/vmdk.h"

namespace {

struct vmdk2_dev {
  bd_dev* child = nullptr;  // the file
  vmdk_img* img = nullptr;
  errp* err = nullptr;      // the device's record
  bool finished = false;
};

int child_pread(void* h, void* buf, uint32_t len, int64_t off) {
  return bd_pread(static_cast<bd_dev*>(h), buf, len, off);
}
int child_pwrite(void* h, void* buf, uint32_t len, int64_t off) {
  return bd_pwrite(static_cast<bd_dev*>(h), buf, len, off);
}
int64_t child_size(void* h) { return bd_size(static_cast<bd_dev*>(h)); }

void* vmdk2_open(const char* url, bd_open_ctx* ctx) {
  errp* err = &ctx->dev->err;
  std::vector<char> pbuf(BD_URL_MAX);
  if (url_get_path(url, pbuf.data(), pbuf.size()) != 0 || !pbuf[0]) {
    ERRP_SET0(err, VERR_INVALID_PARAM);
    return nullptr;
  }
  std::string path = pbuf.data();
  if (path.compare(0, 7, "file://") == 0) path.erase(0, 7);
  for (char& c : path)
    if (c == '\\') c = '/';
  const int64_t fsize = url_get_param_int64(url, "fsize", 0);
  if (fsize <= 0) {
    ERRP_SET(err, VERR_INVALID_PARAM, "Only supports read-only");
    return nullptr;
  }
  const int ss = url_get_param_int(url, "sector_size", 512);
  if (ss != 512) LOG_WARN(VMDK_TAG, "sector_size=%d vmdk Only supports 512\n", ss);
  char lvl[64];
  url_get_param(url, "pack_level", "0", lvl, sizeof lvl);
  char* end = nullptr;
  long level = strtol(lvl, &end, 10);
  if (!lvl[0] || *end || level < 0 || level > 9) {
    ERRP_SET(err, VERR_INVALID_PARAM, "url param %s=%s invalid", "pack_level", lvl);
    return nullptr;
  }
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto* d = new (std::nothrow) vmdk2_dev();
  if (!d) {
    ERRP_SET0(err, VERR_NO_MEMORY);
    return nullptr;
  }
  d->err = err;
  // The container through the block layer; write access is read and write (an unfinished
  // image's header and tables are read back).
  bd_open_ctx cc = *ctx;
  cc.flags = (ctx->flags & ~(uint32_t)(BD_OPEN_WRITE | BD_OPEN_READ)) | BD_OPEN_RDWR;
  d->child = bd_open_child(url, &cc);
  if (!d->child) {
    if (err->no >= 0) ERRP_SET0(err, VERR_GENERAL);
    delete d;
    return nullptr;
  }
  vmdk_io io{d->child, child_pread, child_pwrite, child_size, bd_err_copy};
  d->img = vmdk_open(&io, name.c_str(), fsize, (int)level, err);
  if (!d->img) {
    bd_close(d->child);
    delete d;
    return nullptr;
  }
  d->finished = vmdk_is_finished(d->img) != 0;
  return d;
}

int vmdk2_close(void* h) {
  auto* d = static_cast<vmdk2_dev*>(h);
  if (!d) return 0;
  errp e;
  errp_clear(&e);
  int r = vmdk_close(d->img, &e);
  if (r < 0) LOG_ERR(VMDK_TAG, "vmdk close failed: %s\n", errp_text(&e));
  d->img = nullptr;
  if (bd_close(d->child) < 0) r = -1;
  delete d;
  return r;
}

int64_t vmdk2_size(void* h) { return vmdk_size(static_cast<vmdk2_dev*>(h)->img); }
uint32_t vmdk2_sector_size(void*) { return 512; }
uint32_t vmdk2_dev_kind(void* h) { return static_cast<vmdk2_dev*>(h)->finished ? 5 : 2; }
int vmdk2_read(void*, void*, uint32_t, int64_t) { return 0; }
int vmdk2_write(void* h, const void* buf, uint32_t len, int64_t off) {
  auto* d = static_cast<vmdk2_dev*>(h);
  return vmdk_pwrite(d->img, buf, len, off, d->err);
}
int vmdk2_sync(void*) { return 0; }

int bdrv_vmdk2_probe(const char* url, uint32_t flags, void*) {
  if (flags & BD_OPEN_READ) return 1;
  return bd_url_is_file_ext(url, ".vmdk") ? 0 : 1;
}

extern const bd_backend kVmdk2Backend;

}  // namespace

const bd_drv bd_drv_vmdk2 = {
    .type = BD_DRV_VMDK2,
    .probe_ctx = const_cast<bd_backend*>(&kVmdk2Backend),
    .name = "vmdk2",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_IMAGE | BD_CAP_GROWS,
    .priv_size = 0,
    .bdrv_probe = bdrv_vmdk2_probe,
    .bdrv_open = comm_plugin_open,
    .bdrv_close = comm_plugin_close,
    .bdrv_read = comm_plugin_read,
    .bdrv_readz = nullptr,
    .bdrv_write = comm_plugin_write,
    .bdrv_writez = nullptr,
    .bdrv_size = comm_plugin_size,
    .bdrv_ioctl = comm_plugin_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};

namespace {
const bd_backend kVmdk2Backend = {
    .kind = 1,
    .drv = &bd_drv_vmdk2,
    .open = vmdk2_open,
    .close = vmdk2_close,
    .size = vmdk2_size,
    .sector_size = vmdk2_sector_size,
    .dev_kind = vmdk2_dev_kind,
    .read = vmdk2_read,
    .write = vmdk2_write,
    .sync = vmdk2_sync,
};
}  // namespace
