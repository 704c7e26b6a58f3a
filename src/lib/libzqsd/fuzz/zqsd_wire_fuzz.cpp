// libFuzzer target of the frame and body decoders: the head check, the policy walk with the
// policies of the client's replies and the daemon's requests, the reply rule, version texts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "libzqsd/zqsd_wire.h"

namespace {

const zqsd_pol kPols[][6] = {
    {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"fd", ZQSD_T_INT64}, {"info", ZQSD_T_STRING},
     {"data", ZQSD_T_BYTES}, {"len", ZQSD_T_INT32}},
    {{"user", ZQSD_T_STRING}, {"passwd", ZQSD_T_STRING}, {"ver", ZQSD_T_INT32}, {"lkey", ZQSD_T_STRING},
     {"cmd", ZQSD_T_INT32}, {"x", 0}},
    {{"a", 0}, {"ab", ZQSD_T_INT8}, {"abc", ZQSD_T_INT16}, {"abcdef", ZQSD_T_TABLE}, {"abcdefghi", ZQSD_T_ARRAY},
     {"", ZQSD_T_RAW}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= ZQSD_HEAD_LEN) {
    uint32_t padded = 0;
    if (zqsd_head_check(data, &padded) == ZQSD_ST_OK && padded < 4) __builtin_trap();
  }
  // The body as received: a copy of exactly its length, so an overrun reads outside it.
  const uint8_t* body = size >= 4 ? data + 4 : data;
  uint32_t len = size >= 4 ? (uint32_t)(size - 4) : (uint32_t)size;
  std::string copy(reinterpret_cast<const char*>(body), len);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(copy.data());
  for (const auto& pol : kPols) {
    zqsd_val v[6];
    zqsd_parse(pol, 6, b, len, v);
    for (const auto& x : v) {
      if (!x.set) continue;
      if (x.p < b || x.p + x.n > b + len) __builtin_trap();
      if (x.type == ZQSD_T_STRING && strlen(zqsd_val_str(&x)) >= x.n) __builtin_trap();
      (void)zqsd_val_i32(&x);
      (void)zqsd_val_i64(&x);
    }
    cli_blobmsg_parse(pol, 6, b, len, v);
  }
  std::string ver(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  (void)zqsd_ver_num(ver.c_str());
  return 0;
}
