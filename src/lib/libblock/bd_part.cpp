// The block layer's side of the partition reader: a part_opener over bd_open2s and
// bd_pread_buf, and the volume selection that bd_open2s runs for vol_idx.
#include <cstdio>
#include <cstring>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libpart/part.h"

namespace {

void* bdp_open(const char* url, uint32_t flags, char* errbuf) {
  return bd_open(url, flags, errbuf);
}

int bdp_info(void* h, part_dev_info* out) {
  auto* dev = static_cast<bd_dev*>(h);
  bd_dev_info di;
  int r = bd_dev_info_get(dev, &di);
  if (r < 0) return r;
  out->size = di.size;
  out->sector_size = di.sector_size;
  out->no_tables = dev->drv && (dev->drv->caps & BD_CAP_NO_TABLES) ? 1 : 0;
  snprintf(out->desc, sizeof out->desc, "%.127s", di.desc);
  return 0;
}

int bdp_pread(void* h, void* buf, uint32_t len, int64_t off) {
  return bd_pread_buf(static_cast<bd_dev*>(h), buf, len, off);
}

const char* bdp_errtext(void* h) { return bd_get_errmsg(static_cast<bd_dev*>(h)); }

void bdp_close(void* h) { bd_close(static_cast<bd_dev*>(h)); }

const part_opener kBdOpener = {bdp_open, bdp_info, bdp_pread, bdp_errtext, bdp_close};

}  // namespace

const part_opener* bd_part_opener() { return &kBdOpener; }

int bd_select_volume(const char* url, int vol_idx, int64_t* start, int64_t* size, char* errbuf) {
  return libpart_get_vol(url, &kBdOpener, vol_idx, start, size, errbuf);
}
