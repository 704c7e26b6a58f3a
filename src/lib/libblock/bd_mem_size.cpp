// The "size" parameter of the memory-backed drivers ("mem", "kmem"): 1 to 99 is that percentage
// of the machine's physical memory, 100 and above a byte count, never more than the physical
// memory (a larger disk would be killed by the system once enough of it is written).
#include <climits>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "liblog/log2.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/string/str.h"
#include "libpal/string/url.h"

int64_t bd_mem_size_param(const char* url, errp* e) {
  char text[256];
  url_get_param(url, "size", "", text, sizeof text);
  const uint64_t v = str_size_parse(text);
  if (v == 0) {
    LOG_DBG(BD_LOG_TAG, "size=[%s] failed to get mem disk size\n", text);
    ERRP_SET(e, VERR_GENERAL, "failed to get mem disk size");
    return VERR_GENERAL;
  }
  errp pe{};
  const int64_t phys = pl_mem_phys_size(&pe);
  if (phys <= 0) {
    LOG_ERR(BD_LOG_TAG, "failed to get phy memory size: %s\n", errp_text(&pe));
    ERRP_SET(e, VERR_GENERAL, "failed to get phy memory size");
    return VERR_GENERAL;
  }
  if (v < 100) {
    LOG_INFO(BD_LOG_TAG, "memory Percentage mode\n");
    // 128-bit product: a share of any memory size is exact and cannot wrap.
    const int64_t size = (int64_t)((unsigned __int128)phys * v / 100);
    if (size < 100) {
      LOG_DBG(BD_LOG_TAG, "size=%llu%% of %lld failed to get kmem disk size\n",
              (unsigned long long)v, (long long)phys);
      ERRP_SET(e, VERR_GENERAL, "failed to get kmem disk size");
      return VERR_GENERAL;
    }
    return size;
  }
  if (v > (uint64_t)phys) {
    const long long shown = v > (uint64_t)INT64_MAX ? LLONG_MAX : (long long)v;
    LOG_DBG(BD_LOG_TAG, "size=%lld avail=%lld size need <= avail\n", shown, (long long)phys);
    ERRP_SET(e, VERR_NO_MEMORY, "size=%lld avail=%lld size need <= avail", shown, (long long)phys);
    return VERR_NO_MEMORY;
  }
  return (int64_t)v;
}
