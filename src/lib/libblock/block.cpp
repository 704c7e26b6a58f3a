// Block device core: the driver registry and probing, the open sequence (bd_open2s) with every
// parameter it reads, closing, the library's start and stop, and the accessors.
#include "libblock/block.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "libblock/block_int.h"
#include "libzqcli/zqcli.h"
#include "libconf/conf.h"
#include "libpal/hash/file_bcount.h"
#include "libpal/hash/file_hash.h"
#include "libpal/string/url.h"
#include "libpal/utils/pl_assert.h"
#include "liblog/log2.h"

namespace {

// The registry. Built once by bd_init; driver tables are never changed after registration.
struct bd_registry {
  bool inited = false;
  std::vector<const bd_drv*> builtin;  // registration order; probed last to first
  std::vector<const bd_drv*> plugins;  // load order; probed first to last
  const bd_drv* first = nullptr;       // probed before all others ("zqi")
  const bd_drv* def = nullptr;         // plain paths ("file")
  std::string exe_dir;
};

bd_registry g_reg;
std::mutex g_reg_mu;

std::string exe_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  char* slash = strrchr(buf, '/');
  if (slash) *slash = 0;
  return buf;
}

// Splits the "flags" parameter into words (separators ",", "." and "-") and returns the bits
// they add. Of "rw" and "readonly" the later one counts.
uint32_t parse_flag_words(const char* text) {
  uint32_t bits = 0, access = 0;
  std::string word;
  auto take = [&](const std::string& w) {
    if (w.empty()) return;
    if (w == "rw")
      access = BD_OPEN_RDWR;
    else if (w == "readonly")
      access = BD_OPEN_READ;
    else if (w == "direct")
      bits |= BD_OPEN_DIRECT;
    else if (w == "sync")
      bits |= BD_OPEN_SYNC;
    else if (w == "vss")
      bits |= BD_OPEN_VSS;
    else
      LOG_WARN(BD_LOG_TAG, "flags=[%s] not support\n", w.c_str());
  };
  for (const char* p = text;; ++p) {
    if (*p == 0 || *p == ',' || *p == '.' || *p == '-') {
      take(word);
      word.clear();
      if (*p == 0) break;
    } else {
      word += *p;
    }
  }
  return bits | access;
}

// The "vol_idx" parameter: absent or empty is 0; anything but a whole decimal number in the
// int range fails with -2 "vol_idx=%s invalid" rather than opening the whole device.
int parse_vol_idx(const char* s, int* out, errp* e) {
  char val[BD_URL_MAX];
  url_get_param(s, "vol_idx", "", val, sizeof val);
  *out = 0;
  if (!val[0]) return 0;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(val, &end, 10);
  if (errno != 0 || end == val || *end != 0 || !(isdigit((unsigned char)val[0]) || val[0] == '-') ||
      v < INT_MIN || v > INT_MAX) {
    ERRP_SET(e, VERR_INVALID_PARAM, "vol_idx=%s invalid", val);
    return VERR_INVALID_PARAM;
  }
  *out = (int)v;
  return 0;
}

// The "sector_off" parameter: absent or empty is 0; a negative number or one outside the
// 64-bit range is refused rather than read as 0, which would copy from the wrong place.
int parse_sector_off(const char* s, int64_t* out, errp* e) {
  int64_t v = url_get_param_int64(s, "sector_off", INT64_MIN);
  if (v == INT64_MIN) {
    char val[BD_URL_MAX];
    url_get_param(s, "sector_off", "", val, sizeof val);
    if (val[0]) {
      ERRP_SET(e, VERR_INVALID_PARAM, "sector_off=%s invalid", val);
      return VERR_INVALID_PARAM;
    }
    v = 0;
  }
  if (v < 0) {
    ERRP_SET(e, VERR_INVALID_PARAM, "sector_off=%lld invalid", (long long)v);
    return VERR_INVALID_PARAM;
  }
  *out = v;
  return 0;
}

// Releases the engines a device carries (hash, byte counter, cipher, fill writer); before the
// driver is closed, since they read and write through it. A second call does nothing.
static void dev_release_engines(bd_dev* dev) {
  if (dev->hash) {
    file_hash_close(dev->hash);
    dev->hash = nullptr;
  }
  if (dev->bcount) {
    file_bcount_close(dev->bcount);
    dev->bcount = nullptr;
  }
  bd_cipher_close(dev);
  pwritex_free(&dev->pwx);
}

// Frees a device whose driver was not opened or has been closed.
void dev_free(bd_dev* dev) {
  if (!dev) return;
  dev_release_engines(dev);
  // The open string may carry a key or a password.
  if (dev->path) OPENSSL_cleanse(dev->path, strlen(dev->path));
  delete[] dev->path;
  dev->path = nullptr;
  delete dev;
}

// Closes the driver of an open device and frees the state the core allocated for it.
int drv_close(bd_dev* dev) {
  int r = 0;
  if (dev->priv && dev->drv && dev->drv->bdrv_close) r = dev->drv->bdrv_close(dev->priv);
  if (dev->priv && dev->drv && dev->drv->priv_size) free(dev->priv);
  dev->priv = nullptr;
  return r;
}

// Fails the open: the error goes to the caller's record, the driver is closed when it was opened.
bd_dev* open_fail(bd_dev* dev, errp* e) {
  if (dev) {
    if (dev->err.no == 0) ERRP_SET(&dev->err, VERR_GENERAL, "open failed");
    errp_copy(e, &dev->err);
    drv_close(dev);
    dev_free(dev);
  }
  return nullptr;
}

// A table's capabilities must match its slots: the core calls the slots the bits promise.
bool caps_match_slots(const bd_drv* d) {
  if ((d->caps & BD_CAP_STORED_IN) && !d->bdrv_readz) return false;
  if ((d->caps & BD_CAP_STORED_OUT) && !d->bdrv_writez) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- registry

int bd_init() {
  std::lock_guard<std::mutex> lk(g_reg_mu);
  if (g_reg.inited) return 0;
  g_reg.builtin.clear();
  g_reg.plugins.clear();
  g_reg.exe_dir = exe_dir();
  // The client configuration (zq_client.ini): saved connections and the time-out defaults.
  zqcli_conf_locate();
  // Registration order decides probing (last registered is probed first).
  const bd_drv* order[] = {&bd_drv_file, &bd_drv_mem,  &bd_drv_kmem, &bd_drv_zqsd,
                           &bd_drv_zqz,  &bd_drv_zqi,  &bd_drv_curl, &bd_drv_vdi,
                           &bd_drv_smif, &bd_drv_vmdk2, &bd_drv_aff4};
  for (const bd_drv* d : order) {
    pl_assert(caps_match_slots(d));
    if (d->bdrv_init && d->bdrv_init() != 0)
      LOG_WARN(BD_LOG_TAG, "drv [%s] init failed\n", d->name);
    g_reg.builtin.push_back(d);
  }
  g_reg.def = &bd_drv_file;
  g_reg.first = &bd_drv_zqi;
  g_reg.inited = true;
  return 0;
}

void bd_exit() {
  std::lock_guard<std::mutex> lk(g_reg_mu);
  if (!g_reg.inited) return;
  for (const bd_drv* d : g_reg.builtin)
    if (d->bdrv_exit) d->bdrv_exit();
  for (const bd_drv* d : g_reg.plugins)
    if (d->bdrv_exit) d->bdrv_exit();
  g_reg.builtin.clear();
  g_reg.plugins.clear();
  bd_plugins_free();
  g_reg.first = nullptr;
  g_reg.def = nullptr;
  g_reg.inited = false;
}

int bd_register_drv(const bd_drv* drv) {
  if (!drv || !drv->bdrv_probe || !drv->bdrv_open) return -1;
  if (!caps_match_slots(drv)) {
    LOG_ERR(BD_LOG_TAG, "drv [%s] caps=0x%x without the slots they need\n", drv->name ? drv->name : "",
            drv->caps);
    return -1;
  }
  bd_init();
  std::lock_guard<std::mutex> lk(g_reg_mu);
  if (g_reg.builtin.size() >= 256) return -1;
  g_reg.builtin.push_back(drv);
  return 0;
}

int bd_unregister_drv(const bd_drv* drv) {
  std::lock_guard<std::mutex> lk(g_reg_mu);
  for (auto it = g_reg.builtin.begin(); it != g_reg.builtin.end(); ++it) {
    if (*it == drv && drv != g_reg.def && drv != g_reg.first) {
      g_reg.builtin.erase(it);
      return 0;
    }
  }
  return -1;
}

int bd_load_conf_plugins(const char* conf_path) {
  conf* c = conf_path ? conf_load(conf_path) : nullptr;
  if (!c) {
    LOG_DBG(BD_LOG_TAG, "load [%s] failed\n", conf_path ? conf_path : "");
    return -1;
  }
  bd_init();
  std::string list;
  std::vector<std::string> libs;
  for (const std::string& key : conf_keys(c, "bd_plugins_load")) {
    bool digits = !key.empty();
    for (char ch : key) digits = digits && isdigit((unsigned char)ch);
    if (!digits) continue;
    std::string v = conf_get_str(c, "bd_plugins_load", key.c_str(), "");
    list += v + "|";
    libs.push_back(v);
  }
  conf_free(c);
  LOG_INFO(BD_LOG_TAG, "bd_plug_list=[%s]\n", list.c_str());
  // A relative path is the configuration file's neighbour, never a name the loader searches for
  // nor one in the current folder.
  std::string dir = conf_path;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  for (const std::string& lib : libs) {
    if (lib.empty()) continue;
    std::string p = lib[0] == '/' ? lib : dir + "/" + lib;
    const bd_drv* d = libplugin_init(p.c_str());
    if (!d) continue;
    std::lock_guard<std::mutex> lk(g_reg_mu);
    g_reg.plugins.push_back(d);
  }
  return 0;
}

const bd_drv* bd_probe(const char* url, uint32_t flags) {
  if (!url) return nullptr;
  bd_init();
  std::lock_guard<std::mutex> lk(g_reg_mu);
  // The container of an image is opened as plain bytes: no image driver takes it.
  auto takes = [&](const bd_drv* d) {
    if ((flags & BD_OPEN_CONTAINER) && (d->caps & BD_CAP_IMAGE)) return false;
    return d->bdrv_probe(url, flags, d->probe_ctx) == 0;
  };
  if (g_reg.first && takes(g_reg.first)) return g_reg.first;
  for (const bd_drv* d : g_reg.plugins)
    if (takes(d)) return d;
  for (auto it = g_reg.builtin.rbegin(); it != g_reg.builtin.rend(); ++it) {
    const bd_drv* d = *it;
    if (d == g_reg.first) continue;
    if (takes(d)) return d;
  }
  return nullptr;
}

bd_dev* bd_open_child(const char* url, bd_open_ctx* ctx) {
  std::vector<char> child(BD_URL_MAX);
  const char* q = strchr(url, '?');
  size_t base = q ? (size_t)(q - url) : strlen(url);
  if (base >= BD_URL_MAX) base = BD_URL_MAX - 1;
  memcpy(child.data(), url, base);
  child[base] = 0;
  char val[BD_URL_MAX];
  for (const char* key : {"connect_timeout", "read_timeout", "write_timeout", "proxy", "proxy_url"}) {
    if (!url_has_param(url, key)) continue;
    url_get_param(url, key, "", val, sizeof val);
    if (url_set_query2(key, child.data(), child.size(), val, 1, URL_SET_ALWAYS) != 0) {
      ERRP_SET(&ctx->dev->err, VERR_INVALID_PARAM, "open string [%s] cannot take its parameters",
               url_masked(url).c_str());
      return nullptr;
    }
  }
  uint32_t flags = (ctx->flags & ~(uint32_t)BD_OPEN_PROBE) | BD_OPEN_CONTAINER;
  errp_clear(&ctx->dev->err);
  return bd_open2s(child.data(), flags, ctx->open_arg, &ctx->dev->err);
}

// ---------------------------------------------------------------- open and close

// Step 1 of the open: the normalised string in buf (BD_URL_MAX bytes). Returns 0, or a negative
// verrno with the reason in e.
int bd_normalize_url(const char* url, char* buf, errp* e) {
  snprintf(buf, BD_URL_MAX, "%s", url);
  url_normalize(buf);
  if (strncmp(buf, "///", 3) != 0) return 0;
  // A saved connection ("///NAME/path") becomes the address the client configuration gives.
  std::string name(buf);
  if (zqcli_resolve(name.c_str(), buf, BD_URL_MAX, e) < 0) {
    LOG_ERR(BD_LOG_TAG, "saved connection [%s]: %s\n", url_masked(name.c_str()).c_str(),
            errp_text(e));
    explicit_bzero(name.data(), name.size());
    return -1;
  }
  explicit_bzero(name.data(), name.size());
  url_normalize(buf);
  return 0;
}

bd_dev* bd_open2s(const char* url, uint32_t flags, void* open_arg, errp* e) {
  if (!url) {
    ERRP_SET(e, VERR_INVALID_PARAM, "open string is null");
    return nullptr;
  }
  bd_init();
  std::vector<char> norm(BD_URL_MAX);
  char* s = norm.data();
  // The normalised string may carry a key or a password: wiped on every way out.
  struct wipe_on_exit {
    std::vector<char>& v;
    ~wipe_on_exit() { OPENSSL_cleanse(v.data(), v.size()); }
  } wipe_norm{norm};
  // 1. Normalise.
  if (bd_normalize_url(url, s, e) < 0) return nullptr;
  // 2. The three time-out parameters (client configuration, else defaults), unless given.
  if (zqcli_add_timeouts(s, BD_URL_MAX, e) < 0) return nullptr;
  // Parameters that do not parse whole refuse the open: none of them falls back to its default
  // (a sector offset read as 0 would copy from the wrong place).
  {
    char bad[256];
    if (url_query_check(s, bad, sizeof bad) != 0) {
      ERRP_SET(e, VERR_INVALID_PARAM, "parameter [%.64s] is not key=value", bad);
      return nullptr;
    }
    for (const char* key : {"sector_size", "vol_idx", "sector_off", "connect_timeout",
                            "read_timeout", "write_timeout"}) {
      int64_t v;
      if (url_get_param_num(s, key, 0, &v) < 0) {
        url_get_param(s, key, "", bad, sizeof bad);
        ERRP_SET(e, VERR_INVALID_PARAM, "%s=%.64s invalid", key, bad);
        return nullptr;
      }
    }
  }
  // 3. The device.
  auto* dev = new (std::nothrow) bd_dev();
  if (!dev) {
    ERRP_SET0(e, VERR_NO_MEMORY);
    return nullptr;
  }
  dev->sector_size = 512;
  dev->open_flags = flags;
  // 4. Parameters.
  char val[BD_URL_MAX];
  url_get_param(s, "alg", "", val, sizeof val);
  if (val[0]) {
    const bd_drv* d = bd_probe(s, flags);
    if (d && (d->caps & BD_CAP_NO_CIPHER)) {
      ERRP_SET(&dev->err, VERR_INVALID_PARAM, "KMEM_DISK Unsupported encryption");
      return open_fail(dev, e);
    }
    if (bd_cipher_open(dev, s, val) < 0) return open_fail(dev, e);
  }
  url_get_param(s, "flags", "", val, sizeof val);
  if (val[0]) dev->open_flags |= parse_flag_words(val);
  dev->sector_size = (uint32_t)url_get_param_int(s, "sector_size", 0);
  int vol_idx = 0;
  if (parse_vol_idx(s, &vol_idx, &dev->err) < 0) return open_fail(dev, e);
  int64_t vol_start = 0, vol_size = 0;
  if (vol_idx != 0) {
    // The partition reader opens the same string for the whole device (vol_idx=0) and lists
    // its volumes through the block layer, so tables inside images are found the same way.
    std::vector<char> whole(s, s + BD_URL_MAX);
    std::vector<char> why(ERRP_TEXT_MAX + 1);
    if (url_set_query_int("vol_idx", whole.data(), 0, URL_SET_ALWAYS) != 0 ||
        bd_select_volume(whole.data(), vol_idx, &vol_start, &vol_size, why.data()) < 0) {
      LOG_ERR(BD_LOG_TAG, "libpart_get_vol vol_idx=%d error: %s\n", vol_idx, why.data());
      ERRP_SET(&dev->err, VERR_INVALID_PARAM, "%s", why[0] ? why.data() : "volume selection failed");
      return open_fail(dev, e);
    }
  }
  // The sector offset is read now (used after the driver's open): a window that does not start
  // at 0 is never emptied by the open, only the bytes the copy writes change.
  int64_t sector_off = 0;
  if (parse_sector_off(s, &sector_off, &dev->err) < 0) return open_fail(dev, e);
  if ((vol_idx != 0 || sector_off != 0) && (dev->open_flags & BD_OPEN_TRUNC)) {
    LOG_DBG(BD_LOG_TAG, "vol_idx=%d sector_off=%lld: opened without truncation\n", vol_idx,
            (long long)sector_off);
    dev->open_flags &= ~(uint32_t)BD_OPEN_TRUNC;
  }
  // 5. The driver.
  const bd_drv* drv = nullptr;
  if ((dev->open_flags & BD_OPEN_PROBE) || strstr(s, "://"))
    drv = bd_probe(s, dev->open_flags);
  else
    drv = g_reg.def;
  if (!drv) {
    // A scheme no driver takes (a "net://" saved connection, a misspelt scheme) is never
    // handed to the file driver as a local path.
    LOG_ERR(BD_LOG_TAG, "open [%s] error: no driver takes this scheme\n", url_masked(s).c_str());
    ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
    return open_fail(dev, e);
  }
  dev->drv = drv;
  dev->caps = drv->caps;
  // 6. The open line (masked: no password, no key).
  LOG_INFO(BD_LOG_TAG, "open [%s] flag=0x%x vol_idx=%d vol_start=%lld vol_size=%lld drv_type=[%s]\n",
           url_masked(s).c_str(), dev->open_flags, vol_idx, (long long)vol_start,
           (long long)vol_size, drv->name);
  // 7. The driver's open.
  bd_open_ctx ctx{};
  ctx.open_arg = open_arg;
  ctx.flags = dev->open_flags;
  ctx.vol_idx = (uint32_t)vol_idx;
  ctx.dev = dev;
  ctx.probe_ctx = drv->probe_ctx;
  ctx.url_orig = url;
  ctx.vol_start = vol_start;
  ctx.vol_size = vol_size;
  if (drv->priv_size) {
    ctx.priv = calloc(1, drv->priv_size);
    if (!ctx.priv) {
      ERRP_SET0(&dev->err, VERR_NO_MEMORY);
      return open_fail(dev, e);
    }
  }
  dev->priv = drv->bdrv_open(s, &ctx);
  if (!dev->priv) {
    free(ctx.priv);
    return open_fail(dev, e);
  }
  pl_assert(!drv->priv_size || dev->priv == ctx.priv);
  // A device's own engines see its stored bytes; with the open string's cipher those are
  // ciphertext, so hashing, counting, fills and chains go through this layer's reads and writes.
  if (dev->cipher) dev->caps &= ~(uint32_t)(BD_CAP_DEV_HASH | BD_CAP_DEV_BCOUNT | BD_CAP_DEV_FILL | BD_CAP_CHAIN);
  // 8. Sector size as the device answers it (512 unless 512, 1024, 2048 or 4096).
  uint32_t ss = 0;
  if (bd_ioctl(dev, BLOCK_GET_SECTOR_SIZE, &ss, sizeof ss) < 0) return open_fail(dev, e);
  dev->sector_size = ss;
  LOG_DBG(BD_LOG_TAG, "fsize=%lld sector_size=%d\n", (long long)dev->fsize, (int)dev->sector_size);
  // 9. Sector offset (read in step 4).
  LOG_DBG(BD_LOG_TAG, "sector_offset=%lld\n", (long long)sector_off);
  if (sector_off > INT64_MAX / (int64_t)dev->sector_size) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "sector_off=%lld invalid", (long long)sector_off);
    return open_fail(dev, e);
  }
  int64_t dev_off = sector_off * (int64_t)dev->sector_size;
  if (dev_off != 0 && dev_off >= dev->fsize) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "dev_offset=%llu >= %llu", (unsigned long long)dev_off,
             (unsigned long long)dev->fsize);
    return open_fail(dev, e);
  }
  dev->vol_start = 0;
  if (bd_set_offset(dev, dev_off) < 0) return open_fail(dev, e);
  // 10. The visible range.
  if (vol_idx != 0) {
    // A volume that starts at or past the end is refused; one that runs past the end is cut.
    const int64_t listed = vol_size;
    if (__builtin_add_overflow(vol_start, dev_off, &vol_start)) vol_start = INT64_MAX;
    vol_size = vol_start >= dev->fsize ? 0 : std::min(vol_size, dev->fsize - vol_start);
    if (vol_size == 0) {
      ERRP_SET(&dev->err, VERR_GENERAL, "volume size error [start=%llu size=%llu]",
               (unsigned long long)vol_start, (unsigned long long)listed);
      return open_fail(dev, e);
    }
    LOG_DBG(BD_LOG_TAG, "1_vol_start=%lld vol_size=%lld\n", (long long)vol_start, (long long)vol_size);
    dev->vol_fixed = 1;
    if (bd_set_offset(dev, vol_start) < 0) return open_fail(dev, e);
  } else {
    vol_start = dev_off;
    vol_size = dev->fsize - dev_off;
    LOG_DBG(BD_LOG_TAG, "2_vol_start=%lld vol_size=%lld\n", (long long)vol_start, (long long)vol_size);
  }
  // 11. Done: the position is the start of the visible range.
  dev->vol_start = vol_start;
  dev->vol_size = vol_size;
  dev->offset = 0;
  size_t n = strlen(url);
  dev->path = new (std::nothrow) char[n + 1];
  if (!dev->path) {
    ERRP_SET0(&dev->err, VERR_NO_MEMORY);
    return open_fail(dev, e);
  }
  memcpy(dev->path, url, n + 1);
  errp_clear(&dev->err);
  return dev;
}

bd_dev* bd_open2(const char* url, uint32_t flags, errp* e) { return bd_open2s(url, flags, nullptr, e); }

bd_dev* bd_opens(const char* url, uint32_t flags, char* errbuf, verrno* eno) {
  auto e = std::make_unique<errp>();
  errp_clear(e.get());
  bd_dev* d = bd_open2s(url, flags, nullptr, e.get());
  if (!d) {
    if (errbuf) snprintf(errbuf, ERRP_TEXT_MAX, "%s", errp_text(e.get()));
    if (eno) *eno = e->no;
  } else {
    if (errbuf) errbuf[0] = 0;
    if (eno) *eno = 0;
  }
  return d;
}

bd_dev* bd_open(const char* url, uint32_t flags, char* errbuf) {
  return bd_opens(url, flags, errbuf, nullptr);
}

int bd_close(bd_dev* dev) {
  if (!dev) return 0;
  dev_release_engines(dev);
  int r = drv_close(dev);
  dev_free(dev);
  return r;
}

// ---------------------------------------------------------------- accessors

verrno bd_get_errno(const bd_dev* dev) { return dev ? dev->err.no : VERR_INVALID_HANDLE; }
const char* bd_get_errmsg(const bd_dev* dev) {
  return dev ? errp_text(&dev->err) : verr2str(VERR_INVALID_HANDLE);
}
int32_t bd_drv_type(const bd_dev* dev) { return dev && dev->drv ? dev->drv->type : 0; }
uint32_t bd_dev_caps(const bd_dev* dev) { return dev ? dev->caps : 0; }
const char* bd_drv_name(const bd_dev* dev) { return dev && dev->drv ? dev->drv->name : "unkown"; }

static const bd_drv* drv_of_url(const char* url) {
  if (!url) return nullptr;
  std::vector<char> norm(BD_URL_MAX);
  snprintf(norm.data(), BD_URL_MAX, "%s", url);
  url_normalize(norm.data());
  return bd_probe(norm.data(), BD_OPEN_READ);
}

int32_t bd_url_drv_type(const char* url) {
  const bd_drv* d = drv_of_url(url);
  return d ? d->type : 0;
}

const char* bd_url_drv_name(const char* url) {
  const bd_drv* d = drv_of_url(url);
  return d ? d->name : "unkown";
}

void bd_err_copy(void* dev, errp* out) {
  if (dev && out) errp_copy(out, &static_cast<bd_dev*>(dev)->err);
}

// ---------------------------------------------------------------- probe helpers

bool bd_url_is_file_ext(const char* url, const char* ext) {
  if (url_kind(url) != URL_KIND_FILE) return false;
  std::vector<char> path(BD_URL_MAX);
  if (url_get_path(url, path.data(), path.size()) != 0) return false;
  size_t n = strlen(path.data()), m = strlen(ext);
  return n >= m && strcasecmp(path.data() + n - m, ext) == 0;
}
