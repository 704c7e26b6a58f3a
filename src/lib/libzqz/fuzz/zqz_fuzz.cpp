// libFuzzer target of the ZQZ reader and writer (the input layout is in zqz_fuzz_one.h). Run by
// scripts/test for a bounded time over the corpus folder beside this file; inputs that fail are
// written into that folder, where the suite replays them (zqz_fuzz_corpus_test.cpp).
#include <cstdlib>
#include <string>

#include "liblog/log2.h"
#include "zqz_fuzz_one.h"

namespace {
std::string g_dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log2_set_level(nullptr, "crit");  // the reader's lines about damage are expected here
  char t[] = "/tmp/zqz_fuzz_XXXXXX";
  if (!mkdtemp(t)) abort();
  g_dir = t;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zqz_fuzz::run_one(data, size, g_dir);
}
