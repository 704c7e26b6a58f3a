// The tests' memory-backed block driver (see tst_drv.h).
#include "tst_drv.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Keeps named devices in one process-wide map and serves block reads, writes and control calls
// from their in-memory data. A test calls tst_get first, which registers the driver and creates
// the device, then sets its faults, kind or delays and opens its URL. Each open gets its own
// tst_handle pointing at the shared tst_dev, so opens of one name see the same data and counters.
// Map entries stay in place when others are added, so those pointers hold until tst_reset.
std::map<std::string, tst_dev>& devs() {
  static std::map<std::string, tst_dev> m;
  return m;
}

struct tst_handle {
  tst_dev* d;
};

std::string name_of(const char* url) {
  std::string s(url + 6);
  size_t q = s.find_first_of("?/");
  return q == std::string::npos ? s : s.substr(0, q);
}

int tst_probe(const char* url, uint32_t, void*) { return strncmp(url, "tst://", 6) == 0 ? 0 : 1; }

void* tst_open(const char* url, bd_open_ctx* ctx) {
  // A lookup only: a name that was not passed to tst_get fails here instead of creating a device.
  auto it = devs().find(name_of(url));
  if (it == devs().end()) {
    ERRP_SET(&ctx->dev->err, VERR_FILE_NOT_FOUND, "%s", "File not found.");
    return nullptr;
  }
  tst_dev* d = &it->second;
  d->opens++;
  d->last_open_flags = ctx->flags;
  d->last_url = url;
  if ((ctx->flags & BD_OPEN_TRUNC) && d->kind != 5) d->data.clear();  // a disk ignores it
  ctx->dev->fsize = (int64_t)d->data.size();
  ctx->dev->sector_size = d->sector_size;
  return new tst_handle{d};
}

int tst_close(void* priv) {
  delete (tst_handle*)priv;
  return 0;
}

int tst_read(bd_dev* dev, void* priv, int64_t off, void* buf, uint32_t len) {
  tst_dev* d = ((tst_handle*)priv)->d;
  if (d->read_delay_ms) usleep((useconds_t)d->read_delay_ms * 1000);
  // Failed reads are not counted in reads_ok, so with a limit of 2 the first two reads succeed
  // even inside a fault's range.
  if (d->reads_ok >= d->good_reads_before_faults) {
    for (auto& f : d->faults) {
      // The ranges are half-open: a 512-byte read at 0 misses a fault at 512, while one at 1 hits
      // it. With times 0 the fault lasts for ever; with times 2 it fails two reads, then lets them
      // through.
      if (off < f.off + f.len && f.off < off + (int64_t)len && (f.times == 0 || f.hits < f.times)) {
        f.hits++;
        ERRP_SET0(&dev->err, f.no);
        return f.no;
      }
    }
  }
  d->reads_ok++;
  if (off >= (int64_t)d->data.size()) return 0;
  // A read across the end is cut short: with 1000 bytes of data, 512 asked for at 900 give 100.
  uint32_t n = (uint32_t)std::min<int64_t>(len, (int64_t)d->data.size() - off);
  memcpy(buf, d->data.data() + off, n);
  return (int)n;
}

int tst_write(bd_dev* dev, void* priv, int64_t off, const void* buf, uint32_t len) {
  tst_dev* d = ((tst_handle*)priv)->d;
  // With write_fail_after 3, three writes succeed and the later ones fail, leaving the data as it
  // was.
  if (d->write_fail && d->writes_ok >= d->write_fail_after) {
    ERRP_SET0(&dev->err, d->write_fail);
    return d->write_fail;
  }
  if ((size_t)off + len > d->data.size()) {
    // Kind 5 keeps its size, so a write past the end is refused whole; other kinds grow, with
    // zeros in any gap.
    if (d->kind == 5) {
      ERRP_SET0(&dev->err, VERR_DISK_FULL);
      return VERR_DISK_FULL;
    }
    d->data.resize(off + len);
  }
  memcpy(d->data.data() + off, buf, len);
  d->writes.push_back({off, len});
  d->writes_ok++;
  return (int)len;
}

int64_t tst_size(bd_dev*, void* priv) { return (int64_t)((tst_handle*)priv)->d->data.size(); }

int tst_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t) {
  tst_dev* d = ((tst_handle*)priv)->d;
  switch (code) {
    case BLOCK_FSYNC:
      return 0;
    case BLOCK_TRUNCATE: {
      int64_t n = *(int64_t*)payload;
      d->truncates.push_back(n);
      d->data.resize((size_t)n);
      return 0;
    }
    case BLOCK_TRUNCATE_WRITTEN:
      d->truncate_written++;
      return 0;
    case BLOCK_GET_PACK_TYPE:
      *(uint32_t*)payload = 0;
      return 0;
    case BLOCK_GET_INFO: {
      bd_raw_info* ri = (bd_raw_info*)payload;
      memset(ri, 0, sizeof *ri);
      ri->kind = d->kind;
      ri->size = (int64_t)d->data.size();
      ri->sector_size = d->sector_size;
      snprintf(ri->desc, sizeof ri->desc, "bd_type=tst");
      return 0;
    }
    default:
      ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
      return VERR_NOT_SUPPORTED;
  }
}

const bd_drv tst_drv = {
    .type = 90,
    .probe_ctx = nullptr,
    .name = "tst",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_IMAGE,  // its end-of-copy call is recorded, as an image's would be
    .priv_size = 0,
    .bdrv_probe = tst_probe,
    .bdrv_open = tst_open,
    .bdrv_close = tst_close,
    .bdrv_read = tst_read,
    .bdrv_readz = nullptr,
    .bdrv_write = tst_write,
    .bdrv_writez = nullptr,
    .bdrv_size = tst_size,
    .bdrv_ioctl = tst_ioctl,
    .bdrv_init = nullptr,
    .bdrv_exit = nullptr,
};

}  // namespace

tst_dev& tst_get(const std::string& name) {
  static std::once_flag once;
  std::call_once(once, [] { bd_register_drv(&tst_drv); });
  return devs()[name];
}

// Frees the records that open handles and references from tst_get point to, so close the devices
// first.
void tst_reset() { devs().clear(); }

std::string tst_url(const std::string& name) { return "tst://" + name; }
