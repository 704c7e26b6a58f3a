// Control codes of a driver-made device without control codes of its own (memory disks,
// read-only images, URL sources): pack type 0, the device information, every other code -37.
#include <cstdio>
#include <cstring>

#include "libblock/block.h"
#include "libblock/block_int.h"

int bd_bdev_ioctl(bd_dev* dev, int code, void* payload, uint32_t payload_len, int64_t size, int64_t pos,
                  uint32_t sector_size, const char* type) {
  auto need = [&](uint32_t n) {
    if (payload && (payload_len == 0 || payload_len >= n)) return true;
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "code=%d payload len=%u", code, payload_len);
    return false;
  };
  switch (code) {
    case BLOCK_GET_PACK_TYPE: {
      if (!need(sizeof(uint32_t))) return VERR_INVALID_PARAM;
      const uint32_t t = 0;
      memcpy(payload, &t, sizeof t);
      return 0;
    }
    case BLOCK_GET_INFO: {
      if (!need(sizeof(bd_raw_info))) return VERR_INVALID_PARAM;
      bd_raw_info ri{};
      ri.kind = BD_KIND_BDEV;
      ri.size = size;
      ri.pos = pos;
      ri.sector_size = sector_size;
      snprintf(ri.desc, sizeof ri.desc, "bd_type=%s", type);
      memcpy(payload, &ri, sizeof ri);
      return 0;
    }
    default:
      ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
      return VERR_NOT_SUPPORTED;
  }
}
