// File driver (type 1, "file"): every plain path, local files, disks and the virtual /dev/ files,
// through the platform file layer. It keeps the position itself (drv_pos).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libpal/os/os_file.h"
#include "libpal/string/url.h"
#include "libpal/tframe/file_chain.h"
#include "liblog/log2.h"

namespace {

struct bdrv_file_state {
  os_file* f;
  os_file_info info;       // as found at open
  int (*pread)(os_file*, void*, uint32_t, int64_t);
  int (*pwrite)(os_file*, const void*, uint32_t, int64_t);
  void (*last_error)(void*, errp*);
  int64_t written_end;     // highest end offset written so far (absolute)
  bool written;            // at least one write succeeded
  uint32_t flags;          // open flags in effect
};
static_assert(std::is_trivial_v<bdrv_file_state>, "core-allocated state is a plain record");

// Converts "<param> seconds" to milliseconds, keeping the product inside 32 bits so that the
// platform layer's clamp sees the real order of magnitude. 0 seconds: no limit.
int32_t timeout_ms(const char* url, const char* key, int def_s) {
  int64_t s = url_get_param_int64(url, key, def_s);
  if (s == 0) return OS_FILE_TIMEOUT_NONE;
  int64_t ms = s * 1000;
  if (s > INT32_MAX / 1000) ms = INT32_MAX;
  if (s < INT32_MIN / 1000) ms = INT32_MIN;
  return (int32_t)ms;
}

void report(bd_dev* dev, bdrv_file_state* st) { errp_copy(&dev->err, os_file_errp(st->f)); }

void* bdrv_file_open(const char* url, bd_open_ctx* ctx) {
  bd_dev* dev = ctx->dev;
  std::vector<char> path(URL_MAX);
  if (url_get_path(url, path.data(), path.size()) != 0 || !path[0]) {
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return nullptr;
  }
  uint32_t flags = ctx->flags | BD_OPEN_SHARED;
  os_file* f = os_file_open(path.data(), flags, &dev->err);
  if (!f) {
    LOG_DBG(BD_LOG_TAG, "os_file_open [%s] error: %s\n", path.data(), errp_text(&dev->err));
    return nullptr;
  }
  os_file_info info;
  if (os_file_get_info(f, &info) < 0) {
    errp_copy(&dev->err, os_file_errp(f));
    LOG_DBG(BD_LOG_TAG, "OS_FILE_GET_INFO error: %s\n", errp_text(&dev->err));
    os_file_close(f);
    return nullptr;
  }
  if (os_file_is_stream(f)) {
    // A stream waits as long as its peer takes (dd waits on a pipe for ever) unless the user's
    // own open string names a limit; the block layer's defaults are for devices and servers.
    const char* given = ctx->url_orig ? ctx->url_orig : "";
    os_file_set_read_timeout(f, url_has_param_q(given, "read_timeout")
                                    ? timeout_ms(given, "read_timeout", 15)
                                    : (int32_t)OS_FILE_TIMEOUT_NONE);
    os_file_set_write_timeout(f, url_has_param_q(given, "write_timeout")
                                     ? timeout_ms(given, "write_timeout", 8)
                                     : (int32_t)OS_FILE_TIMEOUT_NONE);
    dev->caps |= BD_CAP_STREAM;
  } else {
    os_file_set_read_timeout(f, timeout_ms(url, "read_timeout", 15));
    os_file_set_write_timeout(f, timeout_ms(url, "write_timeout", 8));
  }
  auto* st = static_cast<bdrv_file_state*>(ctx->priv);  // zero-filled by the core
  st->f = f;
  st->info = info;
  st->pread = os_file_pread;
  st->pwrite = os_file_pwrite;
  st->last_error = os_file_err_copy;
  st->flags = os_file_flags(f);
  if (dev->sector_size == 0) dev->sector_size = info.sector_size;
  dev->fsize = info.size;
  dev->drv_pos = 1;
  // A stream (pipe, terminal) is read in order only.
  if (!os_file_seekable(f)) dev->caps &= ~BD_CAP_CONCURRENT_READ;
  return st;
}

int bdrv_file_close(void* priv) {
  auto* st = static_cast<bdrv_file_state*>(priv);
  if (!st) return 0;
  int r = os_file_close(st->f);
  st->f = nullptr;
  return r;
}

int bdrv_file_read(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t len) {
  auto* st = static_cast<bdrv_file_state*>(priv);
  int n = st->pread(st->f, buf, len, offset);
  if (n < 0) report(dev, st);
  return n;
}

int bdrv_file_write(bd_dev* dev, void* priv, int64_t offset, const void* buf, uint32_t len) {
  auto* st = static_cast<bdrv_file_state*>(priv);
  int n = st->pwrite(st->f, buf, len, offset);
  if (n < 0) {
    report(dev, st);
    return n;
  }
  int64_t end = offset == -1 ? os_file_tell(st->f) : offset + n;
  if (end > st->written_end) st->written_end = end;
  st->written = true;
  return n;
}

int64_t bdrv_file_size(bd_dev* dev, void* priv) {
  auto* st = static_cast<bdrv_file_state*>(priv);
  int64_t n = os_file_size(st->f);
  if (n < 0) {
    report(dev, st);
    return -1;
  }
  return n;
}

// Chains run through the device's own read and write, so their offsets are relative to the
// volume start like every other offset of the block layer (and a cipher applies to them).
int chain_pread(void* dev, void* buf, int len, int64_t off) {
  if (len < 0) return VERR_INVALID_PARAM;
  return bd_pread(static_cast<bd_dev*>(dev), buf, (uint32_t)len, off);
}

int chain_pwrite(void* dev, const void* buf, int len, int64_t off) {
  if (len < 0) return VERR_INVALID_PARAM;
  // Chained writes hand their data over once; an encrypting write may change it in place.
  return bd_pwrite(static_cast<bd_dev*>(dev), const_cast<void*>(buf), (uint32_t)len, off);
}

int bdrv_file_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t len) {
  auto* st = static_cast<bdrv_file_state*>(priv);
  auto need = [&](size_t n) {
    if (payload && (len == 0 || len >= n)) return true;
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "code=%d payload len=%u", code, len);
    return false;
  };
  int r = 0;
  switch (code) {
    case BLOCK_FSYNC:
      r = os_file_flush(st->f);
      break;
    case BLOCK_SEEK: {
      if (!need(sizeof(int64_t))) return VERR_INVALID_PARAM;
      int64_t to = os_file_seek(st->f, *static_cast<int64_t*>(payload), SEEK_SET);
      r = to < 0 ? (int)to : 0;
      break;
    }
    case BLOCK_TRUNCATE:
      if (!need(sizeof(int64_t))) return VERR_INVALID_PARAM;
      r = os_file_truncate(st->f, *static_cast<int64_t*>(payload));
      break;
    case BLOCK_TRUNCATE_WRITTEN:
      // The file is cut only where that is what the user asked for: never with the append flag
      // (conv=notrunc, resume), never on a disk or a virtual file, never before anything was
      // written (a copy of nothing leaves the output as the set-up made it).
      if ((st->flags & BD_OPEN_APPEND) || st->info.kind != OS_FILE_KIND_FILE || !st->written)
        return 0;
      {
        int64_t size = os_file_size(st->f);
        if (size < 0) {
          r = (int)size;
          break;
        }
        if (size <= st->written_end) return 0;  // nothing beyond the written end
        r = os_file_truncate(st->f, st->written_end);
      }
      break;
    case BLOCK_GET_PACK_TYPE:
      if (!need(sizeof(uint32_t))) return VERR_INVALID_PARAM;
      *static_cast<uint32_t*>(payload) = 0;
      return 0;
    case BLOCK_CHAIN_PREAD:
    case BLOCK_CHAIN_PWRITE: {
      if (!need(sizeof(file_chain_io))) return VERR_INVALID_PARAM;
      auto* io = static_cast<file_chain_io*>(payload);
      int n = code == BLOCK_CHAIN_PREAD
                  ? file_chain_cpread_buf(dev, chain_pread, bd_err_copy, io->req, io->req_len,
                                          io->ans, io->ans_cap, &dev->err)
                  : file_chain_cpwrite_buf(dev, chain_pwrite, bd_err_copy, io->req, io->req_len,
                                           io->ans, io->ans_cap, &dev->err);
      if (n < 0) return n;
      io->ans_len = n;
      return n;
    }
    case BLOCK_COPY_RANGE: {
      if (!need(sizeof(bd_copy_range_arg))) return VERR_INVALID_PARAM;
      auto* a = static_cast<bd_copy_range_arg*>(payload);
      if (!a->src || a->src->drv != dev->drv || !a->src->priv) {
        ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
        return VERR_NOT_SUPPORTED;
      }
      auto* from = static_cast<bdrv_file_state*>(a->src->priv);
      int n = os_file_copy_range(from->f, a->src_off, st->f, a->dst_off, a->len);
      if (n < 0) {
        report(dev, st);
        return n;
      }
      if (n > 0) {
        st->written_end = std::max(st->written_end, a->dst_off + n);
        st->written = true;
      }
      return n;
    }
    case BLOCK_GET_INFO: {
      if (!need(sizeof(bd_raw_info))) return VERR_INVALID_PARAM;
      os_file_info fi;
      r = os_file_get_info(st->f, &fi);
      if (r < 0) break;
      auto* ri = static_cast<bd_raw_info*>(payload);
      ri->kind = fi.kind;
      ri->size = fi.size;
      ri->pos = os_file_tell(st->f);
      ri->sector_size = dev->sector_size;
      snprintf(ri->desc, sizeof ri->desc, "%.127s", fi.desc);
      return 0;
    }
    default:
      ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
      return VERR_NOT_SUPPORTED;
  }
  if (r < 0) report(dev, st);
  return r < 0 ? r : 0;
}

// The catch-all: takes every string.
// Plain paths and "file://" strings; any other scheme belongs to another driver or to none.
int bdrv_file_probe(const char* url, uint32_t, void*) {
  return !strstr(url, "://") || url_kind(url) == URL_KIND_FILE ? 0 : 1;
}

}  // namespace

const bd_drv bd_drv_file = {
    .type = BD_DRV_FILE,
    .probe_ctx = nullptr,
    .name = "file",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_CHAIN | BD_CAP_CONCURRENT_READ | BD_CAP_GROWS | BD_CAP_OWN_THREAD | BD_CAP_COPY_RANGE,
    .priv_size = sizeof(bdrv_file_state),
    .bdrv_probe = bdrv_file_probe,
    .bdrv_open = bdrv_file_open,
    .bdrv_close = bdrv_file_close,
    .bdrv_read = bdrv_file_read,
    .bdrv_readz = nullptr,
    .bdrv_write = bdrv_file_write,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_file_size,
    .bdrv_ioctl = bdrv_file_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};
