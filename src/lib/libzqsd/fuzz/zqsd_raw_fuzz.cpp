// libFuzzer target of the raw read's reply check: a reply body decoded with the read policy and
// checked for a request length taken from the input, with the lz4 and none codecs. A reply the
// check lets through must hold a length within the request and bytes that unpack to exactly it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "libpack/zcomp.h"
#include "libzqsd/zqsd_cli_int.h"
#include "libzqsd/zqsd_wire.h"

namespace {

const zqsd_pol kPolRead[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"len", ZQSD_T_INT32},
                             {"flags", ZQSD_T_INT32}, {"data", ZQSD_T_BYTES}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Request length: 0 .. 1 MiB from the first three bytes; the rest is the body as received.
  const uint32_t asked = ((uint32_t)data[0] << 16 | (uint32_t)data[1] << 8 | data[2]) & 0xFFFFFu;
  std::string copy(reinterpret_cast<const char*>(data + 3), size - 3);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(copy.data());
  zqsd_val v[5];
  if (cli_blobmsg_parse(kPolRead, 5, b, (uint32_t)copy.size(), v) != 0 || zqsd_val_i32(&v[0]) != 0) return 0;
  for (const char* name : {"lz4", "none"}) {
    zcomp z{};
    snprintf(z.name, sizeof z.name, "%s", name);
    if (zcomp_open_ex(&z) != 0) __builtin_trap();
    std::vector<uint8_t> check;
    if (zqsd_cli_raw_reply_check(&z, v, asked, &check) == ZQSD_ST_OK) {
      const int32_t rlen = zqsd_val_i32(&v[2]);
      if (rlen < 0 || (uint32_t)rlen > asked || v[4].n > 2ull * asked) __builtin_trap();
      if (rlen > 0) {
        std::vector<uint8_t> out((size_t)rlen);
        if (zcomp_decompress(&z, v[4].p, (int32_t)v[4].n, out.data(), rlen) != rlen) __builtin_trap();
      }
    }
    zcomp_close(&z);
  }
  return 0;
}
