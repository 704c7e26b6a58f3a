// The memory test driver (bd_mem_drv.h).
#include "libblock/testing/bd_mem_drv.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "libpal/string/url.h"

namespace {

// A std::map keeps its nodes in place, so a reference from bd_mem_get or a pointer kept as
// dev->priv stays valid while other names are added, until bd_mem_reset.
std::map<std::string, bd_mem_dev>& named() {
  static std::map<std::string, bd_mem_dev> m;
  return m;
}

// The shifted term moves the sequence on by one in each 256-byte block; otherwise all blocks would
// be equal. Byte 300 is 2100 + 1 = 2101, masked to 0x35. Tests compare against the same formula in
// bd_test_util.h, so change both together.
uint8_t pattern_byte(int64_t i) { return (uint8_t)((i * 7 + (i >> 8)) & 0xFF); }

int bd_mem_probe(const char* url, uint32_t, void* ctx) {
  const char* scheme = static_cast<const char*>(ctx);
  return strncmp(url, scheme, strlen(scheme)) == 0 ? 0 : 1;
}

// Both opens call this before they can fail, so refused opens are counted and the opens can exceed
// the closes.
void note_open(const char* url, bd_open_ctx* ctx) {
  bd_mem_seen& s = bd_mem_last();
  s.url = url;
  s.flags = ctx->flags;
  s.vol_idx = ctx->vol_idx;
  s.url_orig = ctx->url_orig ? ctx->url_orig : "";
  s.opens++;
}

// "tst://NAME": the named record.
void* bd_mem_open_named(const char* url, bd_open_ctx* ctx) {
  note_open(url, ctx);
  std::string name(url + 6);
  size_t q = name.find_first_of("?/");
  if (q != std::string::npos) name.resize(q);
  // A lookup with find, as operator[] would create the missing record and the open could not fail.
  auto it = named().find(name);
  if (it == named().end()) {
    ERRP_SET(&ctx->dev->err, VERR_FILE_NOT_FOUND, "%s", "File not found.");
    return nullptr;
  }
  bd_mem_dev* d = &it->second;
  d->opens++;
  d->last_open_flags = ctx->flags;
  d->last_url = url;
  if ((ctx->flags & BD_OPEN_TRUNC) && d->kind != BD_KIND_DISK) d->data.clear();  // a disk ignores it
  // Read after the truncation above, so a truncated growable record reports 0.
  ctx->dev->fsize = (int64_t)d->data.size();
  ctx->dev->sector_size = d->sector_size;
  return d;
}

// "tmem://...", "tro://...", "tzqz://...": a fresh record of pattern bytes.
void* bd_mem_open_fresh(const char* url, bd_open_ctx* ctx) {
  note_open(url, ctx);
  int64_t size = url_get_param_int64(url, "size", 4096);
  // Tested before the record is allocated, so a forced failure leaves nothing to free.
  if (url_get_param_int(url, "fail", 0)) {
    ERRP_SET(&ctx->dev->err, VERR_DEV_IO, "tmem open failed on purpose");
    return nullptr;
  }
  auto* d = new bd_mem_dev;
  // Marks the record as owned by this handle: bd_mem_close deletes it, while named records stay in
  // the map for the next open.
  d->anonymous = true;
  d->type_name = "tmem";
  d->kind = BD_KIND_BDEV;
  d->data.resize((size_t)size);
  for (int64_t i = 0; i < size; ++i) d->data[(size_t)i] = pattern_byte(i);
  d->pack.pack_type = url_get_param_int(url, "pack", 0);
  d->pack.new_image = url_get_param_int(url, "new", 0);
  d->pack.block_len = url_get_param_int(url, "bl", 0);
  d->pack.sector_size = 512;
  d->opens = 1;
  d->last_open_flags = ctx->flags;
  d->last_url = url;
  ctx->dev->fsize = size;
  return d;
}

int bd_mem_close(void* priv) {
  bd_mem_last().closes++;
  auto* d = static_cast<bd_mem_dev*>(priv);
  if (!d->anonymous) return 0;
  delete d;
  return 7;  // a recognisable result for bd_close
}

int bd_mem_read(bd_dev* dev, void* priv, int64_t off, void* buf, uint32_t len) {
  auto* d = static_cast<bd_mem_dev*>(priv);
  // Noted before any check, so failed reads show up here too.
  d->last_read_off = off;
  if (off < 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "the memory test driver needs an offset");
    return VERR_INVALID_PARAM;
  }
  if (d->read_delay_ms) usleep((useconds_t)d->read_delay_ms * 1000);
  // Only successful reads raise reads_ok. With a threshold of 2, two reads succeed and faults
  // apply from the third; failures do not close the gate again.
  if (d->reads_ok >= d->good_reads_before_faults) {
    for (auto& f : d->faults) {
      // Half-open ranges overlap: a fault at 4096 of length 512 hits a read of 100 bytes at 4000
      // (4096 < 4100), but not one starting at 4608. The first match ends the read, so later
      // entries get no hit.
      if (off < f.off + f.len && f.off < off + (int64_t)len && (f.times == 0 || f.hits < f.times)) {
        __atomic_fetch_add(&f.hits, 1, __ATOMIC_RELEASE);
        ERRP_SET0(&dev->err, f.no);
        return f.no;
      }
    }
  }
  // Reads at or past the end return 0 but still count as good ones.
  __atomic_fetch_add(&d->reads_ok, 1, __ATOMIC_RELEASE);
  if (off >= (int64_t)d->data.size()) return 0;
  // Shortens a read that crosses the end: 512 bytes at 4000 of a 4096-byte record give 96.
  uint32_t n = (uint32_t)std::min<int64_t>(len, (int64_t)d->data.size() - off);
  memcpy(buf, d->data.data() + off, n);
  return (int)n;
}

int bd_mem_write_slot(bd_dev* dev, void* priv, int64_t off, const void* buf, uint32_t len) {
  auto* d = static_cast<bd_mem_dev*>(priv);
  if (off < 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "the memory test driver needs an offset");
    return VERR_INVALID_PARAM;
  }
  // A test may change write_fail and watch writes_ok from its own thread while the job runs.
  const verrno fail = __atomic_load_n(&d->write_fail, __ATOMIC_ACQUIRE);
  // With write_fail_after 3, three writes succeed and the fourth fails. Using the single loaded
  // value keeps the recorded and returned numbers equal even if a test changes write_fail
  // meanwhile.
  if (fail && __atomic_load_n(&d->writes_ok, __ATOMIC_ACQUIRE) >= d->write_fail_after) {
    ERRP_SET0(&dev->err, fail);
    return fail;
  }
  if ((size_t)off + len > d->data.size()) {
    // A disk refuses the whole write, with no partial copy and no entry in writes.
    if (d->kind == BD_KIND_DISK) {
      ERRP_SET0(&dev->err, VERR_DISK_FULL);
      return VERR_DISK_FULL;
    }
    // Growth fills with zeros, so a gap between the old end and off reads back as zeros.
    d->data.resize((size_t)off + len);
  }
  memcpy(d->data.data() + off, buf, len);
  d->writes.push_back({off, len});
  __atomic_fetch_add(&d->writes_ok, 1, __ATOMIC_RELEASE);
  return (int)len;
}

int bd_mem_readz(bd_dev*, void*, int64_t, void*, uint32_t, uint32_t* stored) {
  *stored = 0;
  return 0;
}

int bd_mem_writez(bd_dev*, void*, int64_t, const void*, uint32_t len, uint32_t) { return (int)len; }

int64_t bd_mem_size(bd_dev*, void* priv) { return (int64_t) static_cast<bd_mem_dev*>(priv)->data.size(); }

int bd_mem_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t) {
  auto* d = static_cast<bd_mem_dev*>(priv);
  // Inside the switch, return means the code was handled; break leads to the shared "not
  // supported" answer at the end.
  const bool packed = (dev->caps & BD_CAP_PACKED) != 0;
  switch (code) {
    case BLOCK_FSYNC:
      if (d->anonymous) break;
      return 0;
    case BLOCK_TRUNCATE: {
      if (d->anonymous) break;
      int64_t n = *static_cast<int64_t*>(payload);
      d->truncates.push_back(n);
      // Works for both kinds, disks included; a larger length extends the record with zeros.
      d->data.resize((size_t)n);
      return 0;
    }
    case BLOCK_TRUNCATE_WRITTEN:
      if (d->anonymous) break;
      d->truncate_written++;
      return 0;
    case BLOCK_GET_PACK_TYPE:
      *static_cast<uint32_t*>(payload) = (uint32_t)d->pack.pack_type;
      return 0;
    case BLOCK_GET_PACK_INFO:
      if (!packed) break;
      *static_cast<bd_pack_info*>(payload) = d->pack;
      return 0;
    case BLOCK_SET_PACK_INFO:
      if (!packed) break;
      d->pack = *static_cast<bd_pack_info*>(payload);
      d->set_pack_calls++;
      return 0;
    case BLOCK_GET_INFO: {
      auto* ri = static_cast<bd_raw_info*>(payload);
      memset(ri, 0, sizeof *ri);
      ri->kind = d->kind;
      ri->size = (int64_t)d->data.size();
      ri->pos = 0;
      ri->sector_size = dev->sector_size;
      snprintf(ri->desc, sizeof ri->desc, "bd_type=%s", d->type_name);
      return 0;
    }
    default:
      break;
  }
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

// The four tables differ in their scheme, their open and which slots they declare.
constexpr bd_drv mem_table(int32_t type, const char* scheme, const char* name, uint32_t caps,
                           void* (*open)(const char*, bd_open_ctx*), bool writes) {
  // Either capability bit brings in both stored-block slots.
  const bool stored = (caps & (BD_CAP_STORED_IN | BD_CAP_STORED_OUT)) != 0;
  return bd_drv{
      .type = type,
      .probe_ctx = const_cast<char*>(scheme),
      .name = name,
      .exts = "",
      .support_open = 0,
      .caps = caps,
      .priv_size = 0,
      .bdrv_probe = bd_mem_probe,
      .bdrv_open = open,
      .bdrv_close = bd_mem_close,
      .bdrv_read = bd_mem_read,
      .bdrv_readz = stored ? bd_mem_readz : nullptr,
      .bdrv_write = writes ? bd_mem_write_slot : nullptr,
      .bdrv_writez = stored ? bd_mem_writez : nullptr,
      .bdrv_size = bd_mem_size,
      .bdrv_ioctl = bd_mem_ioctl,
      .bdrv_init = nullptr,
      .bdrv_exit = nullptr,
  };
}

}  // namespace

const bd_drv bd_mem_tst_drv = mem_table(90, "tst://", "tst", BD_CAP_IMAGE, bd_mem_open_named, true);
const bd_drv bd_mem_tmem_drv = mem_table(100, "tmem://", "tmem", 0, bd_mem_open_fresh, true);
const bd_drv bd_mem_tro_drv = mem_table(101, "tro://", "tro", 0, bd_mem_open_fresh, false);
const bd_drv bd_mem_tzqz_drv = mem_table(102, "tzqz://", "tzqz",
                                         BD_CAP_STORED_IN | BD_CAP_STORED_OUT | BD_CAP_IMAGE | BD_CAP_PACKED,
                                         bd_mem_open_fresh, true);

bd_mem_seen& bd_mem_last() {
  static bd_mem_seen s;
  return s;
}

void bd_mem_register_tst() {
  static std::once_flag once;
  // Runs once per process, so a table unregistered later is not registered again by bd_mem_get.
  std::call_once(once, [] { bd_register_drv(&bd_mem_tst_drv); });
}

bd_mem_dev& bd_mem_get(const std::string& name) {
  bd_mem_register_tst();
  // Creates an empty growable record for a new name; a known name returns its record with earlier
  // data, faults and counters.
  return named()[name];
}

// Close devices opened on named records first, because their priv points into this map.
void bd_mem_reset() { named().clear(); }

std::string bd_mem_url(const std::string& name) { return "tst://" + name; }

// The cast is unchecked, so pass only devices opened through these four tables.
bd_mem_dev* bd_mem_of(bd_dev* dev) { return dev ? static_cast<bd_mem_dev*>(dev->priv) : nullptr; }
