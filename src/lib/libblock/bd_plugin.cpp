// The common driver adaptor and disk plug-ins. The adaptor (comm_plugin_*) turns a small table
// of open/read/write/size functions into the slots of a bd_drv: a built-in back end (kind 1,
// bd_backend) or a loaded plug-in (kind 0, its resolved zq_disk_plug_* functions). The driver's
// probe_ctx names which.
//
// Loading a plug-in runs its code: a relative path is taken in the configuration file's folder,
// the file must pass the platform's ownership test, and every symbol is bound at load.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libblock/zq_disk_plug.h"
#include "liblog/log2.h"
#include "libpal/os/os_dl.h"

namespace {

using p_text = const char* (*)();
using p_int = int (*)();
using p_init = void (*)(const zq_disk_plug_setup*);
using p_probe = int (*)(const char*);
using p_open = void* (*)(const char*, uint32_t, char*);
using p_h = int (*)(void*);
using p_fsize = int64_t (*)(void*);
using p_pread = int (*)(void*, void*, uint32_t, int64_t);
using p_pwrite = int (*)(void*, const void*, uint32_t, int64_t);

// One loaded plug-in (kind 0).
struct bd_plugin {
  int32_t kind = 0;
  std::string path;
  std::string name;
  bool used = false;  // "use plugin" was logged
  p_text fn_name = nullptr;
  p_text fn_version = nullptr;
  p_text fn_exts = nullptr;
  p_int fn_support_open = nullptr;
  p_init fn_init = nullptr;
  p_probe fn_probe = nullptr;
  p_open fn_open = nullptr;
  p_h fn_close = nullptr;
  p_h fn_last_errno = nullptr;
  p_fsize fn_fsize = nullptr;
  p_h fn_sector_size = nullptr;
  p_h fn_is_fixed = nullptr;
  p_pread fn_pread = nullptr;
  p_pwrite fn_pwrite = nullptr;
  p_h fn_sync = nullptr;
  std::string exts;
  bd_drv drv{};
};

std::vector<std::unique_ptr<bd_plugin>> g_plugins;
std::mutex g_plugins_mu;

// The adaptor's handle of one open device.
struct comm_dev {
  void* h = nullptr;
  uint32_t kind = 6;             // device kind: 2, 5 or 6
  const bd_backend* be = nullptr;  // kind 1
  bd_plugin* pl = nullptr;         // kind 0
};

int host_log(int level, const char* tag, const char* file, int line, const char* func, intptr_t,
             const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = log2_vprintf(nullptr, (uint32_t)level, tag ? tag : "plugin", file ? file : "", line,
                       func ? func : "", fmt ? fmt : "", ap);
  va_end(ap);
  return r;
}

// The plug-in's last error as a verrno: 0 or a number the table lacks is a device error.
verrno plugin_err(bd_dev* dev, bd_plugin* pl, void* h) {
  int eno = pl->fn_last_errno(h);
  verrno no = VERR_DEV_IO;
  if (eno > 0) {
    verrno v = os_verr_get(eno);
    if (v < 0 && v != VERR_GENERAL && verr_find(v)) no = v;
  }
  ERRP_SET0(&dev->err, no);
  return no;
}

int plugin_probe(const char* url, uint32_t, void* probe_ctx) {
  auto* pl = static_cast<bd_plugin*>(probe_ctx);
  if (pl->fn_probe(url) != 0) return 1;
  if (!pl->used) {
    pl->used = true;
    LOG_INFO(BD_LOG_TAG, "use plugin [%s] [%s]\n", pl->path.c_str(), pl->name.c_str());
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- adaptor slots

void* comm_plugin_open(const char* url, bd_open_ctx* ctx) {
  bd_dev* dev = ctx->dev;
  const int32_t kind = *static_cast<const int32_t*>(ctx->probe_ctx);
  auto* c = new (std::nothrow) comm_dev();
  if (!c) {
    ERRP_SET0(&dev->err, VERR_NO_MEMORY);
    return nullptr;
  }
  int64_t size = 0;
  uint32_t ss = 512;
  if (kind == 1) {
    c->be = static_cast<const bd_backend*>(ctx->probe_ctx);
    c->h = c->be->open(url, ctx);
    if (!c->h) {
      if (dev->err.no >= 0) ERRP_SET0(&dev->err, VERR_GENERAL);
      delete c;
      return nullptr;
    }
    c->kind = c->be->dev_kind ? c->be->dev_kind(c->h) : 6;
    size = c->be->size(c->h);
    ss = c->be->sector_size(c->h);
  } else {
    c->pl = static_cast<bd_plugin*>(ctx->probe_ctx);
    std::vector<char> msg(4096, 0);
    c->h = c->pl->fn_open(url, ctx->flags, msg.data());
    msg.back() = 0;  // whatever the plug-in wrote, the text ends in the buffer
    if (!c->h) {
      ERRP_SET(&dev->err, VERR_GENERAL, "%s", msg[0] ? msg.data() : "plugin open failed");
      delete c;
      return nullptr;
    }
    c->kind = c->pl->fn_is_fixed(c->h) ? 6 : 2;
    size = c->pl->fn_fsize(c->h);
    int s = c->pl->fn_sector_size(c->h);
    ss = s > 0 ? (uint32_t)s : 512;
  }
  if (size < 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "fsize=%lld invalid", (long long)size);
    if (kind == 1)
      c->be->close(c->h);
    else
      c->pl->fn_close(c->h);
    delete c;
    return nullptr;
  }
  dev->fsize = size;
  if (dev->sector_size == 0 && (ss == 512 || ss == 1024 || ss == 2048 || ss == 4096)) dev->sector_size = ss;
  return c;
}

int comm_plugin_close(void* priv) {
  auto* c = static_cast<comm_dev*>(priv);
  if (!c) return 0;
  int r = 0;
  if (c->be)
    r = c->be->close(c->h);
  else if (c->pl)
    c->pl->fn_close(c->h);  // its result is not the host's business
  c->h = nullptr;
  delete c;
  return r < 0 ? -1 : 0;
}

int comm_plugin_read(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t len) {
  auto* c = static_cast<comm_dev*>(priv);
  if (offset < 0) {
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return VERR_INVALID_PARAM;
  }
  if (offset >= dev->fsize) return 0;
  if ((int64_t)len > dev->fsize - offset) len = (uint32_t)(dev->fsize - offset);
  int n;
  if (c->be) {
    n = c->be->read(c->h, buf, len, offset);
    if (n < 0) {
      if (dev->err.no >= 0) ERRP_SET0(&dev->err, VERR_GENERAL);
      return dev->err.no;
    }
  } else {
    n = c->pl->fn_pread(c->h, buf, len, offset);
    if (n < 0) return plugin_err(dev, c->pl, c->h);
  }
  if ((uint32_t)n > len) {
    ERRP_SET(&dev->err, VERR_DEV_IO, "read answered %d bytes for %u", n, len);
    return VERR_DEV_IO;
  }
  return n;
}

int comm_plugin_write(bd_dev* dev, void* priv, int64_t offset, const void* buf, uint32_t len) {
  auto* c = static_cast<comm_dev*>(priv);
  if (offset < 0) {
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return VERR_INVALID_PARAM;
  }
  if (c->kind == 6) {
    if (offset > dev->fsize) {
      LOG_ERR(BD_LOG_TAG, "roffset=%ld > fsize=%ld\n", (long)offset, (long)dev->fsize);
      return 0;
    }
    if ((int64_t)len > dev->fsize - offset) len = (uint32_t)(dev->fsize - offset);
    if (len == 0) return 0;
  }
  int n;
  if (c->be) {
    n = c->be->write(c->h, buf, len, offset);
    if (n < 0) {
      if (dev->err.no >= 0) ERRP_SET0(&dev->err, VERR_GENERAL);
      return dev->err.no;
    }
  } else {
    n = c->pl->fn_pwrite(c->h, buf, len, offset);
    if (n < 0) return plugin_err(dev, c->pl, c->h);
  }
  if ((uint32_t)n > len) {
    ERRP_SET(&dev->err, VERR_DEV_IO, "write answered %d bytes for %u", n, len);
    return VERR_DEV_IO;
  }
  return n;
}

int64_t comm_plugin_size(bd_dev* dev, void*) { return dev->fsize; }

int comm_plugin_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t payload_len) {
  auto* c = static_cast<comm_dev*>(priv);
  switch (code) {
    case BLOCK_GET_INFO: {
      if (!payload || payload_len < sizeof(bd_raw_info)) break;
      auto* ri = static_cast<bd_raw_info*>(payload);
      ri->kind = (int32_t)c->kind;
      ri->size = dev->fsize;
      ri->sector_size = dev->sector_size;
      snprintf(ri->desc, sizeof ri->desc, "bd_type=%s", c->be ? c->be->drv->name : c->pl->name.c_str());
      return 0;
    }
    case BLOCK_GET_PACK_TYPE:
      if (!payload || payload_len < sizeof(uint32_t)) break;
      *static_cast<uint32_t*>(payload) = 0;
      return 0;
    case BLOCK_FSYNC:
      if (c->be) {
        if (c->be->sync && c->be->sync(c->h) < 0) {
          if (dev->err.no >= 0) ERRP_SET0(&dev->err, VERR_GENERAL);
          return -1;
        }
      } else if (c->pl->fn_sync && c->pl->fn_sync(c->h) < 0) {
        plugin_err(dev, c->pl, c->h);
        return -1;
      }
      return 0;
    default:
      ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
      return VERR_NOT_SUPPORTED;
  }
  ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
  return VERR_INVALID_PARAM;
}

// ---------------------------------------------------------------- loading

const bd_drv* libplugin_init(const char* lib_path) {
  if (!lib_path) return nullptr;
  LOG_INFO(BD_LOG_TAG, "[%s] ==>\n", lib_path);
  errp e;
  errp_clear(&e);
  if (os_dl_trusted(lib_path, &e) < 0) {
    LOG_WARN(BD_LOG_TAG, "plugin [%s] refused: %s\n", lib_path, errp_text(&e));
    return nullptr;
  }
  void* dl = os_dlopen2(lib_path, &e);
  if (!dl) {
    LOG_INFO(BD_LOG_TAG, "os_dlopen2 [%s] error: %s\n", lib_path, errp_text(&e));
    return nullptr;
  }
  auto pl = std::make_unique<bd_plugin>();
  pl->path = lib_path;
  // Libraries stay loaded until the process ends (a record may outlive bd_exit's caller).
  auto sym = [&](const char* name) { return os_dlsym(dl, name); };
  pl->fn_name = reinterpret_cast<p_text>(sym("zq_disk_plug_name"));
  if (!pl->fn_name) {
    LOG_INFO(BD_LOG_TAG, "os_dlsym [%s] zq_disk_plug_name failed\n", lib_path);
    return nullptr;
  }
  const char* nm = pl->fn_name();
  pl->name = nm ? nm : "";
  LOG_INFO(BD_LOG_TAG, "plugin_name=[%s]\n", pl->name.c_str());
  bool ok = true;
  auto need = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym(name));
    if (!slot) {
      LOG_INFO(BD_LOG_TAG, "os_dlsym %s failed\n", name);
      ok = false;
    }
    return slot != nullptr;
  };
  if (need(pl->fn_version, "zq_disk_plug_version")) {
    const char* v = pl->fn_version();
    LOG_INFO(BD_LOG_TAG, "plugin_version=[%s]\n", v ? v : "");
  }
  if (need(pl->fn_exts, "zq_disk_plug_support_exts")) {
    const char* x = pl->fn_exts();
    pl->exts = x ? x : "";
    LOG_INFO(BD_LOG_TAG, "exts=[%s]\n", pl->exts.c_str());
  }
  int support_open = 0;
  if (need(pl->fn_support_open, "zq_disk_plug_support_open")) {
    support_open = pl->fn_support_open();
    LOG_INFO(BD_LOG_TAG, "support_open=[%d]\n", support_open);
  }
  if (need(pl->fn_init, "zq_disk_plug_init")) {
    static const zq_disk_plug_setup setup = {8, host_log};
    pl->fn_init(&setup);
  }
  need(pl->fn_probe, "zq_disk_plug_probe");
  need(pl->fn_open, "zq_disk_plug_open");
  need(pl->fn_close, "zq_disk_plug_close");
  need(pl->fn_last_errno, "zq_disk_plug_last_errno");
  need(pl->fn_fsize, "zq_disk_plug_fsize");
  need(pl->fn_sector_size, "zq_disk_plug_sector_size");
  need(pl->fn_is_fixed, "zq_disk_plug_is_fixed_size");
  need(pl->fn_pread, "zq_disk_plug_pread");
  need(pl->fn_pwrite, "zq_disk_plug_pwrite");
  pl->fn_sync = reinterpret_cast<p_h>(sym("zq_disk_plug_sync"));
  if (!pl->fn_sync) LOG_INFO(BD_LOG_TAG, "os_dlsym zq_disk_plug_sync failed\n");
  if (!ok) return nullptr;
  bd_drv& d = pl->drv;
  d.type = BD_DRV_PLUGIN;
  d.probe_ctx = pl.get();
  d.name = pl->name.c_str();
  d.exts = pl->exts.c_str();
  d.support_open = support_open;
  d.caps = 0;
  d.priv_size = 0;
  d.bdrv_probe = plugin_probe;
  d.bdrv_open = comm_plugin_open;
  d.bdrv_close = comm_plugin_close;
  d.bdrv_read = comm_plugin_read;
  d.bdrv_write = comm_plugin_write;
  d.bdrv_size = comm_plugin_size;
  d.bdrv_ioctl = comm_plugin_ioctl;
  std::lock_guard<std::mutex> lk(g_plugins_mu);
  g_plugins.push_back(std::move(pl));
  return &g_plugins.back()->drv;
}

void bd_plugins_free() {
  std::lock_guard<std::mutex> lk(g_plugins_mu);
  g_plugins.clear();
}
