// Replays the corpus of the ZQZ fuzz target (its seeds, and every input a fuzz run found
// failing, kept in src/lib/libzqz/fuzz/corpus): each one must run clean in the suite's build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "libzqz/fuzz/zqz_fuzz_one.h"
#include "liblog/log2.h"
#include "zqz_test_util.h"

namespace {

TEST(ZqzFuzzCorpus, EveryCorpusInputRunsClean) {
  const std::filesystem::path dir = std::filesystem::path(ZQ_SOURCE_DIR) / "src/lib/libzqz/fuzz/corpus";
  std::vector<std::filesystem::path> files;
  for (const auto& f : std::filesystem::directory_iterator(dir))
    if (f.is_regular_file()) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 6u) << "the seeds are missing from " << dir;
  zt::TempDir td;
  log2_set_level(nullptr, "crit");
  for (const auto& p : files) {
    SCOPED_TRACE(p.filename().string());
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(zqz_fuzz::run_one(data.data(), data.size(), td.path), 0);  // a failure aborts
  }
}

}  // namespace
