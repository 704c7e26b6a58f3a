// libFuzzer target of the rescue map reader: the input is a map file (checks in map_fuzz_one.h).
#include "libdd/fuzz/map_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  map_fuzz::run_one(data, size);
  return 0;
}
