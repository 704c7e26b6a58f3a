// Cached images through zqdd: writes into an overlay of a raw file (seek, notrunc) read back as
// the raw with the writes applied while the raw file stays as it was; the project file reopens
// the same overlay; the default cache name in ZQ_CACHE; read caching that serves a second pass
// with every read of the raw file failing; projects naming each other.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "e2e_util.h"

namespace {

using e2e::has;
using e2e::slurp;
using e2e::spit;

const std::string kZqdd = ZQDD_BIN;

e2e::run_result zqdd(const e2e::tmp_dir& t, const std::string& words, const std::string& env = "") {
  return e2e::run_sh(t.path, env + " '" + kZqdd + "' " + words);
}

TEST(ZqiE2E, OverlayWritesMatchTheModelAndTheRawStays) {
  e2e::tmp_dir t;
  const std::string raw = t.file("raw"), cache = t.file("c.cache");
  const std::string data = e2e::seeded(3 * 1048576 + 1000, 21);  // no whole sector at the end
  spit(raw, data);
  std::string model = data;
  std::mt19937 g(3);
  struct w { int64_t sector; int64_t sectors; } rows[] = {{1, 1}, {2047, 2}, {2048, 2048}, {6000, 1}, {1, 3}};
  for (const w& r : rows) {
    std::string piece = e2e::seeded((size_t)r.sectors * 512, (uint32_t)g());
    spit(t.file("piece"), piece);
    e2e::run_result res = zqdd(t, "if=" + t.file("piece") + " 'of=" + raw + "?wcache=" + cache +
                                      "' conv=notrunc bs=512 seek=" + std::to_string(r.sector));
    ASSERT_EQ(res.status, 0) << res.err;
    model.replace((size_t)r.sector * 512, piece.size(), piece);
  }
  EXPECT_EQ(slurp(raw), data);
  e2e::run_result res = zqdd(t, "'if=" + raw + "?wcache=" + cache + "' of=" + t.file("out") + " bs=64k");
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(slurp(t.file("out")), model);
  // The project written beside the cache opens the same overlay.
  ASSERT_TRUE(std::filesystem::exists(t.file("c.zqi")));
  res = zqdd(t, "if=" + t.file("c.zqi") + " of=" + t.file("out2"));
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(slurp(t.file("out2")), model);
  // A raw file whose size changed no longer matches its cache.
  spit(raw, data + "x");
  res = zqdd(t, "if=" + t.file("c.zqi") + " of=" + t.file("out3"));
  EXPECT_NE(res.status, 0);
  EXPECT_TRUE(has(res.err, "mismatch file_size")) << res.err;
}

TEST(ZqiE2E, DefaultCacheNameInZqCacheIsStable) {
  e2e::tmp_dir t;
  std::string cdir = t.file("cachedir");
  std::filesystem::create_directory(cdir);
  spit(t.file("raw"), e2e::seeded(1048576, 2));
  spit(t.file("s"), std::string(512, 'S'));
  for (int i = 0; i < 2; i++) {
    e2e::run_result r = zqdd(t, "if=" + t.file("s") + " 'of=" + t.file("raw") + "?wcache=' conv=notrunc bs=512 seek=" +
                                    std::to_string(i), "ZQ_CACHE='" + cdir + "'");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  int caches = 0, projects = 0;
  for (auto& e : std::filesystem::directory_iterator(cdir)) {
    caches += e.path().extension() == ".cache";
    projects += e.path().extension() == ".zqi";
  }
  EXPECT_EQ(caches, 1);  // both runs found the same cache
  EXPECT_EQ(projects, 1);
}

#ifdef ZQ_FAULT_SHIM
TEST(ZqiE2E, ReadCachingServesASecondPassWithoutTheRaw) {
  e2e::tmp_dir t;
  const std::string raw = t.file("raw"), data = e2e::seeded(4 * 1048576, 4);
  spit(raw, data);
  e2e::run_result r = zqdd(t, "'if=" + raw + "?wcache=" + t.file("rc.cache") + "&wcache_read=1' of=/dev/null bs=1M");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string shim = "LD_PRELOAD='" ZQ_FAULT_SHIM "' ASAN_OPTIONS=verify_asan_link_order=0 ZQ_FAULT_FILE='" + raw +
                     "' ZQ_FAULT_RANGES=0+" + std::to_string(data.size());
  r = zqdd(t, "'if=" + raw + "?wcache=" + t.file("rc.cache") + "' of=" + t.file("out") + " bs=1M", shim);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(t.file("out")), data);
  // The same without read caching fails on the raw file.
  r = zqdd(t, "'if=" + raw + "?wcache=" + t.file("other.cache") + "' of=" + t.file("out2") + " bs=1M conv=noerror",
           shim);
  EXPECT_NE(r.status, 0);
}
#endif

TEST(ZqiE2E, ProjectsNamingEachOtherEndClearly) {
  e2e::tmp_dir t;
  spit(t.file("a.zqi"), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=b.zqi\ncache_file=a.cache\n");
  spit(t.file("b.zqi"), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=a.zqi\ncache_file=b.cache\n");
  e2e::run_result r = zqdd(t, "if=" + t.file("a.zqi") + " of=" + t.file("o"));
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "cached image nesting too deep")) << r.err;
  spit(t.file("c.zqi"), "[base]\ntype=other\n");
  r = zqdd(t, "if=" + t.file("c.zqi") + " of=" + t.file("o"));
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "Unsupported type=[other]")) << r.err;
}

}  // namespace
