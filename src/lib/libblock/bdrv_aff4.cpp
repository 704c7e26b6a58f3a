// Driver "aff4" (type BD_DRV_AFF4): AFF4 images (.aff4), read through libaff4's plain function
// interface ("libaff4.so", loaded at the first open by the loader's search path). The format's
// insides are the library's; a failed start of the library is remembered and answers every
// later open with "libaff4 init failed" and the reason.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "liblog/log2.h"
#include "libpal/os/os_dl.h"
#include "libpal/string/url.h"

namespace {

using fn_version = const char* (*)();
using fn_init = void (*)();
using fn_open = int (*)(const char*);
using fn_close = int (*)(int);
using fn_size = uint64_t (*)(int);
using fn_read = int (*)(int, uint64_t, void*, int);

struct aff4_lib {
  bool tried = false;
  bool ok = false;
  std::string why;  // the reason of a failed start
  void* dl = nullptr;
  fn_open open = nullptr;
  fn_close close = nullptr;
  fn_size size = nullptr;
  fn_read read = nullptr;
};

aff4_lib g_aff4;
std::mutex g_aff4_mu;
const char* g_aff4_file = "libaff4.so";

// Starts the library once; the outcome is kept.
bool aff4_start() {
  if (g_aff4.tried) return g_aff4.ok;
  g_aff4.tried = true;
  LOG_DBG(BD_LOG_TAG, "==>\n");
  errp e;
  errp_clear(&e);
  g_aff4.dl = os_dlopen2(g_aff4_file, &e);
  auto done = [](const std::string& why) {
    g_aff4.why = why;
    LOG_DBG(BD_LOG_TAG, "<==\n");
    return g_aff4.ok;
  };
  if (!g_aff4.dl) {
    LOG_INFO(BD_LOG_TAG, "os_dlopen2 %s error: %s\n", g_aff4_file, errp_text(&e));
    return done(errp_text(&e));
  }
  auto ver = reinterpret_cast<fn_version>(os_dlsym(g_aff4.dl, "AFF4_version"));
  if (!ver) {
    LOG_INFO(BD_LOG_TAG, "os_dlsym AFF4_version failed\n");
    return done("AFF4_version missing");
  }
  const char* v = ver();
  LOG_INFO(BD_LOG_TAG, "aff4_version=[%s]\n", v ? v : "");
  auto init = reinterpret_cast<fn_init>(os_dlsym(g_aff4.dl, "AFF4_init"));
  if (!init) {
    LOG_INFO(BD_LOG_TAG, "os_dlsym AFF4_init failed\n");
    return done("AFF4_init missing");
  }
  init();
  g_aff4.open = reinterpret_cast<fn_open>(os_dlsym(g_aff4.dl, "AFF4_open"));
  g_aff4.close = reinterpret_cast<fn_close>(os_dlsym(g_aff4.dl, "AFF4_close"));
  g_aff4.size = reinterpret_cast<fn_size>(os_dlsym(g_aff4.dl, "AFF4_object_size"));
  g_aff4.read = reinterpret_cast<fn_read>(os_dlsym(g_aff4.dl, "AFF4_read"));
  if (!g_aff4.open || !g_aff4.close || !g_aff4.size || !g_aff4.read) {
    std::string miss;
    if (!g_aff4.open) miss += " AFF4_open";
    if (!g_aff4.close) miss += " AFF4_close";
    if (!g_aff4.size) miss += " AFF4_object_size";
    if (!g_aff4.read) miss += " AFF4_read";
    LOG_INFO(BD_LOG_TAG, "os_dlsym%s failed\n", miss.c_str());
    return done("missing" + miss);
  }
  g_aff4.ok = true;
  return done("");
}

struct aff4_dev {
  int h = -1;
  std::string path;
};

int bdrv_aff4_probe(const char* url, uint32_t, void*) { return bd_url_is_file_ext(url, ".aff4") ? 0 : 1; }

void* bdrv_aff4_open(const char* url, bd_open_ctx* ctx) {
  bd_dev* dev = ctx->dev;
  if (ctx->flags & (BD_OPEN_WRITE | BD_OPEN_RDWR)) {
    ERRP_SET(&dev->err, VERR_GENERAL, "Only read-only operations are supported");
    return nullptr;
  }
  std::vector<char> pbuf(BD_URL_MAX);
  if (url_get_path(url, pbuf.data(), pbuf.size()) != 0 || !pbuf[0]) {
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return nullptr;
  }
  std::string path = pbuf.data();
  if (path.compare(0, 7, "file://") == 0) path.erase(0, 7);
  for (char& c : path)
    if (c == '\\') c = '/';
  fn_open op;
  fn_size sz;
  fn_close cl;
  {
    std::lock_guard<std::mutex> lk(g_aff4_mu);
    if (!aff4_start()) {
      ERRP_SET(&dev->err, VERR_GENERAL, "libaff4 init failed: %s", g_aff4.why.c_str());
      return nullptr;
    }
    op = g_aff4.open;
    sz = g_aff4.size;
    cl = g_aff4.close;
  }
  errno = 0;
  int h = op(path.c_str());
  int eno = errno;
  LOG_INFO(BD_LOG_TAG, "open [%s] h=%d errno=%d\n", path.c_str(), h, eno);
  if (h < 0) {
    verrno no = eno ? os_verr_get(eno) : VERR_GENERAL;
    ERRP_SET(&dev->err, no, "AFF4_open [%s] failed: %s", path.c_str(), eno ? strerror(eno) : verr2str(no));
    return nullptr;
  }
  uint64_t size = sz(h);
  if (size > (uint64_t)INT64_MAX) {
    cl(h);
    ERRP_SET(&dev->err, VERR_BAD_FILE_HEAD, "AFF4_object_size [%s] = %llu invalid", path.c_str(),
             (unsigned long long)size);
    return nullptr;
  }
  auto* d = new (std::nothrow) aff4_dev();
  if (!d) {
    cl(h);
    ERRP_SET0(&dev->err, VERR_NO_MEMORY);
    return nullptr;
  }
  d->h = h;
  d->path = path;
  dev->fsize = (int64_t)size;
  return d;
}

int bdrv_aff4_close(void* priv) {
  auto* d = static_cast<aff4_dev*>(priv);
  if (!d) return 0;
  if (d->h >= 0 && g_aff4.close) g_aff4.close(d->h);
  d->h = -1;
  delete d;
  return 0;
}

int bdrv_aff4_read(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t len) {
  auto* d = static_cast<aff4_dev*>(priv);
  if (offset < 0) {
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return VERR_INVALID_PARAM;
  }
  if (offset >= dev->fsize) return 0;
  if ((int64_t)len > dev->fsize - offset) len = (uint32_t)(dev->fsize - offset);
  if (len > (uint32_t)INT32_MAX) len = INT32_MAX;
  errno = 0;
  int n = g_aff4.read(d->h, (uint64_t)offset, buf, (int)len);
  if (n < 0) {
    int eno = errno;
    verrno no = eno ? os_verr_get(eno) : VERR_DEV_IO;
    ERRP_SET(&dev->err, no, "AFF4_read offset=%lld len=%u: %s", (long long)offset, len,
             eno ? strerror(eno) : verr2str(no));
    return no;
  }
  if ((uint32_t)n > len) {
    ERRP_SET(&dev->err, VERR_DEV_IO, "AFF4_read answered %d bytes for %u", n, len);
    return VERR_DEV_IO;
  }
  return n;
}

int64_t bdrv_aff4_size(bd_dev* dev, void*) { return dev->fsize; }

int bdrv_aff4_ioctl(bd_dev* dev, void*, int code, void* payload, uint32_t payload_len) {
  switch (code) {
    case BLOCK_GET_PACK_TYPE:
      if (!payload || payload_len < sizeof(uint32_t)) break;
      *static_cast<uint32_t*>(payload) = 0;
      return 0;
    case BLOCK_GET_INFO: {
      if (!payload || payload_len < sizeof(bd_raw_info)) break;
      auto* ri = static_cast<bd_raw_info*>(payload);
      ri->kind = 6;
      ri->size = dev->fsize;
      snprintf(ri->desc, sizeof ri->desc, "bd_type=aff4");
      return 0;
    }
    default:
      ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
      return VERR_NOT_SUPPORTED;
  }
  ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
  return VERR_INVALID_PARAM;
}

}  // namespace

const bd_drv bd_drv_aff4 = {
    .type = BD_DRV_AFF4,
    .probe_ctx = nullptr,
    .name = "aff4",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_IMAGE,
    .priv_size = 0,
    .bdrv_probe = bdrv_aff4_probe,
    .bdrv_open = bdrv_aff4_open,
    .bdrv_close = bdrv_aff4_close,
    .bdrv_read = bdrv_aff4_read,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_aff4_size,
    .bdrv_ioctl = bdrv_aff4_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
