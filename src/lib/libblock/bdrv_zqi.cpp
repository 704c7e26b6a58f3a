// Driver "zqi" (type BD_DRV_ZQI): a cached image (libzqi) in front of any source: an open
// string with a "wcache" parameter, or a ".zqi" project path; probed before every other driver.
// A back end of the common adaptor (kind 1). The raw source is opened read-only through the
// block layer without flags, sector_off and vol_idx (the outer device applies them), so a file,
// a disk, an image, a remote file or a URL can sit under an overlay.
// Parameters: wcache (the cache file, "memory", or empty for the default name), wcache_read
// (1: keep blocks read from the source), wcache_max_size (limit of read caching).
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <zlib.h>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "liblog/log2.h"
#include "libpal/env/env.h"
#include "libpal/string/url.h"
#include "libzqi/zqi.h"

namespace {

constexpr int kMaxNesting = 8;
thread_local int t_depth = 0;  // zqi opens under way on this thread (a source may be an overlay)
// The raw sources being opened on this thread: a loop (a project naming itself, two naming each
// other) ends at its first repeat instead of going the whole depth.
thread_local std::vector<std::string> t_chain;

struct zqi_dev {
  bd_dev* raw = nullptr;
  zqi_img* img = nullptr;
  errp* err = nullptr;
  int64_t size = 0;
  uint32_t sector_size = 512;
};

// Parameters of the overlay and of the outer device, never handed to the raw source.
const char* const kOuterParams[] = {"wcache", "wcache_read", "wcache_max_size", "flags", "sector_off",
                                    "vol_idx", "fsize", "acquiry_soft_ver"};
// What the block layer and the engine add: left out of the default cache name, so that the name
// stays the same from run to run.
const char* const kVolatileParams[] = {"connect_timeout", "read_timeout", "write_timeout", "sector_size"};

std::string without(const std::string& url, const char* const* keys, size_t n) {
  std::vector<char> b(BD_URL_MAX);
  snprintf(b.data(), b.size(), "%s", url.c_str());
  for (size_t i = 0; i < n; i++)
    while (url_has_param(b.data(), keys[i])) url_set_query2(keys[i], b.data(), b.size(), "", 0, URL_DEL_EXIST);
  std::string s = b.data();
  while (!s.empty() && (s.back() == '?' || s.back() == '&')) s.pop_back();
  return s;
}

std::string dir_of(const std::string& p) {
  size_t s = p.find_last_of('/');
  return s == std::string::npos ? "." : s == 0 ? "/" : p.substr(0, s);
}

std::string absolute_path(const std::string& p, const std::string& base) {
  if (!p.empty() && p[0] == '/') return p;
  std::string b = base;
  if (b.empty()) {
    char cwd[PATH_MAX];
    b = getcwd(cwd, sizeof cwd) ? cwd : ".";
  }
  return b + "/" + p;
}

bool is_plain(const std::string& s) { return s.find("://") == std::string::npos; }

int raw_read(void* ctx, void* buf, uint32_t len, int64_t off) {
  return bd_pread(static_cast<bd_dev*>(ctx), buf, len, off);
}
void raw_err(void* ctx, errp* out) { bd_err_copy(ctx, out); }

void* zqi_be_open(const char* url, bd_open_ctx* ctx) {
  errp* err = &ctx->dev->err;
  if (t_depth >= kMaxNesting) {
    ERRP_SET(err, VERR_INVALID_PARAM, "cached image nesting too deep");
    return nullptr;
  }
  std::string s = url;
  std::string raw, cache, proj_dir;
  bool project = false;
  std::vector<char> v(BD_URL_MAX);
  if (url_has_param(url, "wcache")) {
    url_get_param(url, "wcache", "", v.data(), v.size());
    cache = v.data();
    raw = without(s, kOuterParams, sizeof kOuterParams / sizeof *kOuterParams);
  } else {
    std::vector<char> path(BD_URL_MAX);
    if (url_get_path(url, path.data(), path.size()) != 0) {
      ERRP_SET0(err, VERR_INVALID_PARAM);
      return nullptr;
    }
    std::string p = path.data();
    if (zqi_project_read(p.c_str(), &raw, &cache, err) < 0) return nullptr;
    project = true;
    proj_dir = dir_of(absolute_path(p, ""));
    if (is_plain(raw)) raw = absolute_path(raw, proj_dir);
    // The project string's own query goes with the raw source.
    size_t q = s.find('?');
    if (q != std::string::npos) {
      std::string own = without(s.substr(0, q) + s.substr(q), kOuterParams, sizeof kOuterParams / sizeof *kOuterParams);
      size_t q2 = own.find('?');
      if (q2 != std::string::npos) raw += (raw.find('?') == std::string::npos ? "?" : "&") + own.substr(q2 + 1);
    }
  }
  const bool read_cache = url_get_param_int(url, "wcache_read", 0) != 0;
  const uint64_t max = url_get_param_size(url, "wcache_max_size", 0);
  const bool outer_writes = (ctx->flags & (BD_OPEN_WRITE | BD_OPEN_RDWR)) != 0;

  auto* d = new (std::nothrow) zqi_dev;
  if (!d) {
    ERRP_SET0(err, VERR_NO_MEMORY);
    return nullptr;
  }
  d->err = err;
  uint32_t rflags = (ctx->flags & ~0x3fu) | BD_OPEN_READ;
  for (const std::string& c : t_chain) {
    if (c == raw) {
      ERRP_SET(err, VERR_INVALID_PARAM, "cached image nesting too deep");
      delete d;
      return nullptr;
    }
  }
  t_chain.push_back(raw);
  t_depth++;
  // Error records on the heap: overlays may nest, each level on the same stack.
  auto re = std::make_unique<errp>();
  d->raw = bd_open2s(raw.c_str(), rflags, ctx->open_arg, re.get());
  t_depth--;
  t_chain.pop_back();
  if (!d->raw) {
    LOG_ERR(ZQI_TAG, "bd_open2s url=%s oflag=0x%x error: %s\n", url_masked(raw.c_str()).c_str(), rflags,
            errp_text(re.get()));
    errp_copy(err, re.get());
    delete d;
    return nullptr;
  }
  d->size = bd_size(d->raw);
  bd_dev_info di{};
  if (d->size < 0 || bd_dev_info_get(d->raw, &di) < 0) {
    bd_err_copy(d->raw, err);
    bd_close(d->raw);
    delete d;
    return nullptr;
  }
  d->sector_size = di.sector_size ? di.sector_size : 512;

  // The cache file's name.
  LOG_INFO(ZQI_TAG, "cache_file=[%s]\n", cache.c_str());
  std::string real = cache;
  if (cache != "memory") {
    if (cache.empty()) {
      std::string key = without(raw, kVolatileParams, sizeof kVolatileParams / sizeof *kVolatileParams);
      uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(key.data()), (uInt)key.size());
      char name[32];
      snprintf(name, sizeof name, "%x.cache", (unsigned)crc);
      real = name;
      LOG_INFO(ZQI_TAG, "cache_file= use default\n");
    }
    LOG_INFO(ZQI_TAG, "cache_file_2=[%s]\n", real.c_str());
    if (real[0] != '/') real = absolute_path(real, project ? proj_dir : env_get(ZQ_ENV_CACHE, ""));
    if (!project) {
      // The project of this overlay: named after the cache file up to its first ".", beside it;
      // its raw_file absolute for plain paths, with no password and no key value.
      std::string cdir = dir_of(real), cname = real.substr(cdir.size() + 1);
      std::string pname = cname.substr(0, cname.find('.')) + ".zqi";
      std::string ppath = cdir + "/" + pname;
      std::string rf = without(raw, kVolatileParams, sizeof kVolatileParams / sizeof *kVolatileParams);
      if (is_plain(rf)) rf = absolute_path(rf, "");
      rf = url_masked(rf.c_str()).c_str();
      struct stat st;
      auto pe = std::make_unique<errp>();
      if (stat(ppath.c_str(), &st) == 0 && !zqi_is_project(ppath.c_str()))
        LOG_WARN(ZQI_TAG, "[%s] exists and is no cache project: left alone\n", ppath.c_str());
      else if (zqi_project_write(ppath.c_str(), rf.c_str(), cname.c_str(), pe.get()) < 0)
        LOG_ERR(ZQI_TAG, "zqi_create_wcache_proj error: %s\n", errp_text(pe.get()));
    }
    LOG_INFO(ZQI_TAG, "cache_file_real=[%s]\n", real.c_str());
  }
  zqi_src src{d->raw, raw_read, raw_err, d->size, d->sector_size};
  zqi_opts o{real.c_str(), outer_writes || read_cache, read_cache, max};
  d->img = zqi_open(&o, &src, err);
  if (!d->img) {
    bd_close(d->raw);
    delete d;
    return nullptr;
  }
  ctx->dev->fsize = d->size;
  return d;
}

int zqi_be_close(void* h) {
  auto* d = static_cast<zqi_dev*>(h);
  zqi_close(d->img);
  int r = bd_close(d->raw);
  delete d;
  return r;
}

int64_t zqi_be_size(void* h) { return static_cast<zqi_dev*>(h)->size; }
uint32_t zqi_be_sector_size(void* h) { return static_cast<zqi_dev*>(h)->sector_size; }

int zqi_be_read(void* h, void* buf, uint32_t len, int64_t off) {
  auto* d = static_cast<zqi_dev*>(h);
  return zqi_read(d->img, buf, len, off, d->err);
}

int zqi_be_write(void* h, const void* buf, uint32_t len, int64_t off) {
  auto* d = static_cast<zqi_dev*>(h);
  return zqi_write(d->img, buf, len, off, d->err);
}

int zqi_be_sync(void* h) {
  auto* d = static_cast<zqi_dev*>(h);
  return zqi_sync(d->img, d->err);
}

int bdrv_zqi_probe(const char* url, uint32_t, void*) {
  if (url_has_param(url, "wcache")) return 0;
  return bd_url_is_file_ext(url, ".zqi") ? 0 : 1;
}

}  // namespace

extern const bd_backend kZqiBackend;

const bd_drv bd_drv_zqi = {
    .type = BD_DRV_ZQI,
    .probe_ctx = const_cast<bd_backend*>(&kZqiBackend),
    .name = "zqi",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_IMAGE,
    .priv_size = 0,
    .bdrv_probe = bdrv_zqi_probe,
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

const bd_backend kZqiBackend = {
    .kind = 1,
    .drv = &bd_drv_zqi,
    .open = zqi_be_open,
    .close = zqi_be_close,
    .size = zqi_be_size,
    .sector_size = zqi_be_sector_size,
    .dev_kind = nullptr,
    .read = zqi_be_read,
    .write = zqi_be_write,
    .sync = zqi_be_sync,
};
