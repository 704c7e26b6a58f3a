// ZQZ image driver (type 6, "zqz"): exposes a ZQZ image (libzqz) as a block device, including the
// compressed-block slots through which stored blocks pass unchanged between images and servers.
// The image keeps the logical position itself (drv_pos); offset -1 means that position.
// An image opened for reading is read through its container opened as a child device
// (bd_open_child), so a plain file, a remote file or a URL serve alike. An image opened for
// writing is the file itself: appends cut the tail and rewrite the header in place, and the
// offset index of an unfinished image lives in a side file beside it ("<image>_off").
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"
#include "libzqz/zqz.h"

namespace {

struct bdrv_zqz_state {
  zqz_img* img;   // its error record is the device's err
  bd_dev* child;  // the container of a read open (null for writes: the image owns its file)
};
static_assert(std::is_trivial_v<bdrv_zqz_state>, "core-allocated state is a plain record");

zqz_img* img_of(void* priv) { return static_cast<bdrv_zqz_state*>(priv)->img; }

// A failed library call leaves its reason in dev->err; the slot answers that number.
int fail(bd_dev* dev) {
  if (dev->err.no >= 0) ERRP_SET0(&dev->err, VERR_GENERAL);
  return dev->err.no;
}

// The container of a read open, as libzqz's container table.
int child_pread(void* h, void* buf, uint32_t len, int64_t off) {
  return bd_pread(static_cast<bd_dev*>(h), buf, len, off);
}
int64_t child_size(void* h) { return bd_size(static_cast<bd_dev*>(h)); }

int bdrv_zqz_probe(const char* url, uint32_t, void*) { return bd_url_is_file_ext(url, ".zqz") ? 0 : 1; }

void* bdrv_zqz_open(const char* url, bd_open_ctx* ctx) {
  bd_dev* dev = ctx->dev;
  std::vector<char> path(URL_MAX);
  if (url_get_path(url, path.data(), path.size()) != 0 || !path[0]) {
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return nullptr;
  }
  char* p = path.data();
  if (strncmp(p, "file://", 7) == 0) p += 7;
  for (char* c = p; *c; c++)
    if (*c == '\\') *c = '/';
  errp_clear(&dev->err);
  zqz_img* img = nullptr;
  bd_dev* child = nullptr;
  if (!(ctx->flags & (BD_OPEN_WRITE | BD_OPEN_RDWR))) {
    child = bd_open_child(url, ctx);
    if (!child) {
      if (dev->err.no >= 0) ERRP_SET0(&dev->err, VERR_GENERAL);
      return nullptr;
    }
    const zqz_io io{child, child_pread, nullptr, child_size, nullptr, nullptr, bd_err_copy, nullptr};
    // The side file of an unfinished image sits beside a local image only.
    std::string side = url_kind(url) == URL_KIND_FILE ? std::string(p) + ZQZ_SIDE_SUFFIX : std::string();
    img = zqz_open_io(&io, p, side.c_str(), ctx->flags, &dev->err);
  } else {
    img = zqz_open(p, ctx->flags, &dev->err);
  }
  if (!img) {
    if (dev->err.no >= 0) ERRP_SET0(&dev->err, VERR_GENERAL);
    bd_close(child);
    return nullptr;
  }
  auto* st = static_cast<bdrv_zqz_state*>(ctx->priv);  // zero-filled by the core
  st->img = img;
  st->child = child;
  int64_t size = zqz_size(img);
  if (size < 0) LOG_ERR(ZQZ_TAG, "zqz_size failed\n");
  dev->fsize = size < 0 ? 0 : size;
  const uint32_t ss = zqz_get_sector_size(img);
  if (dev->sector_size == 0 && !zqz_is_new(img) && (ss == 512 || ss == 1024 || ss == 2048 || ss == 4096))
    dev->sector_size = ss;
  dev->drv_pos = 1;
  return st;
}

int bdrv_zqz_close(void* priv) {
  if (!priv) return 0;
  auto* st = static_cast<bdrv_zqz_state*>(priv);
  int r = zqz_close(st->img);
  st->img = nullptr;
  bd_close(st->child);
  st->child = nullptr;
  return r;
}

int bdrv_zqz_read(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t len) {
  int64_t n = zqz_pread(img_of(priv), offset, buf, len);
  return n < 0 ? fail(dev) : static_cast<int>(n);
}

// len is the logical length the caller wants (its block length, less for the last block); as
// with every compressed read, buf has room for a stored block of up to 2 x len bytes (the copy
// loop's buffer holds 2 x block_len). A record longer than that fails rather than overrun.
int bdrv_zqz_readz(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t len, uint32_t* stored_len) {
  uint32_t zl = 0;
  const uint32_t cap = len > UINT32_MAX / 2 ? UINT32_MAX : 2 * len;
  int32_t n = zqz_preadz_imp(img_of(priv), offset, buf, cap, &zl);
  if (n < 0) return fail(dev);
  if (stored_len) *stored_len = n > 0 ? zl : 0;
  return n;
}

int bdrv_zqz_write(bd_dev* dev, void* priv, int64_t offset, const void* buf, uint32_t len) {
  int32_t n = zqz_pwrite(img_of(priv), offset, buf, len);
  return n < 0 ? fail(dev) : n;
}

int bdrv_zqz_writez(bd_dev* dev, void* priv, int64_t offset, const void* buf, uint32_t len, uint32_t stored_len) {
  int32_t n = zqz_pwritez(img_of(priv), offset, buf, len, stored_len);
  return n < 0 ? fail(dev) : n;
}

int64_t bdrv_zqz_size(bd_dev* dev, void* priv) {
  int64_t n = zqz_size(img_of(priv));
  if (n < 0) {
    fail(dev);
    return -1;
  }
  return n;
}

int bdrv_zqz_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t payload_len) {
  zqz_img* img = img_of(priv);
  auto need = [&](uint32_t size) {
    if (payload && payload_len >= size) return true;
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return false;
  };
  switch (code) {
    case BLOCK_FSYNC:
      return zqz_sync(img) < 0 ? fail(dev) : 0;
    case BLOCK_SEEK: {
      if (!need(sizeof(int64_t))) return VERR_INVALID_PARAM;
      int64_t off;
      memcpy(&off, payload, sizeof off);
      return zqz_set_offset(img, off) < 0 ? fail(dev) : 0;
    }
    case BLOCK_TRUNCATE: {
      if (!need(sizeof(int64_t))) return VERR_INVALID_PARAM;
      int64_t len;
      memcpy(&len, payload, sizeof len);
      if (zqz_truncate(img, len) < 0) return fail(dev);
      dev->fsize = 0;
      return 0;
    }
    case BLOCK_TRUNCATE_WRITTEN:
      return zqz_woff_cache_write_to_file(img) < 0 ? fail(dev) : 0;
    case BLOCK_GET_PACK_TYPE: {
      if (!need(sizeof(uint32_t))) return VERR_INVALID_PARAM;
      uint32_t t = static_cast<uint32_t>(zqz_get_pack_type(img));
      memcpy(payload, &t, sizeof t);
      return 0;
    }
    case BLOCK_GET_PACK_INFO: {
      if (!need(sizeof(bd_pack_info))) return VERR_INVALID_PARAM;
      bd_pack_info pi{};
      pi.new_image = zqz_is_new(img);
      pi.pack_type = zqz_get_pack_type(img);
      pi.sector_size = static_cast<int32_t>(dev->sector_size);
      pi.block_len = static_cast<int32_t>(zqz_get_block_len(img));
      memcpy(payload, &pi, sizeof pi);
      return 0;
    }
    case BLOCK_SET_PACK_INFO: {
      if (!need(sizeof(bd_pack_info))) return VERR_INVALID_PARAM;
      bd_pack_info pi;
      memcpy(&pi, payload, sizeof pi);
      if (zqz_set_pack_type(img, pi.pack_type) < 0) return fail(dev);
      if (pi.block_len <= 0 || zqz_set_block_len(img, static_cast<uint32_t>(pi.block_len)) < 0) {
        if (pi.block_len <= 0) ERRP_SET(&dev->err, VERR_INVALID_PARAM, "block_len=%d error", pi.block_len);
        return fail(dev);
      }
      if (pi.sector_size > 0) zqz_set_sector_size(img, static_cast<uint32_t>(pi.sector_size));
      dev->sector_size = zqz_get_sector_size(img);
      return 0;
    }
    case BLOCK_GET_INFO: {
      if (!need(sizeof(bd_raw_info))) return VERR_INVALID_PARAM;
      bd_raw_info ri{};
      ri.kind = zqz_is_read_only(img) ? BD_KIND_DISK : BD_KIND_FILE;
      ri.size = zqz_size(img);
      ri.pos = zqz_get_offset(img);
      ri.sector_size = dev->sector_size;
      snprintf(ri.desc, sizeof ri.desc, "bd_type=zqz");
      memcpy(payload, &ri, sizeof ri);
      return 0;
    }
    default:
      ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
      return VERR_NOT_SUPPORTED;
  }
}

}  // namespace

const bd_drv bd_drv_zqz = {
    .type = BD_DRV_ZQZ,
    .probe_ctx = nullptr,
    .name = "zqz",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_STORED_IN | BD_CAP_STORED_OUT | BD_CAP_IMAGE | BD_CAP_PACKED | BD_CAP_OWN_THREAD,
    .priv_size = sizeof(bdrv_zqz_state),
    .bdrv_probe = bdrv_zqz_probe,
    .bdrv_open = bdrv_zqz_open,
    .bdrv_close = bdrv_zqz_close,
    .bdrv_read = bdrv_zqz_read,
    .bdrv_readz = bdrv_zqz_readz,
    .bdrv_write = bdrv_zqz_write,
    .bdrv_writez = bdrv_zqz_writez,
    .bdrv_size = bdrv_zqz_size,
    .bdrv_ioctl = bdrv_zqz_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
