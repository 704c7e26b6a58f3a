// The ZQI cache in-process against an in-memory raw source: seeded writes checked against a
// model, reopening, read caching and its limit, the "memory" cache, the header and table
// checked as outside input (a table of damaged caches and a bounded corruption loop), locking.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "libzqi/zqi.h"

namespace {

// Raw source held in a string. Setting fail makes later reads return an error, which shows whether
// data came from the cache.
struct mem_src {
  std::string data;
  int reads = 0;
  bool fail = false;
  static int read(void* c, void* buf, uint32_t len, int64_t off) {
    auto* m = static_cast<mem_src*>(c);
    m->reads++;
    if (m->fail) return -250;
    if (off >= (int64_t)m->data.size()) return 0;
    // Answers a short count at the end of the data and 0 past it, as a file read would.
    uint32_t n = (uint32_t)std::min<int64_t>(len, (int64_t)m->data.size() - off);
    memcpy(buf, m->data.data() + off, n);
    return (int)n;
  }
  static void err(void*, errp* out) { ERRP_SET(out, -250, "raw source failed"); }
  // Hands out a pointer to this object and the size as it is now, so the object must outlive the
  // opened image and keep its length.
  zqi_src src() { return {this, read, err, (int64_t)data.size(), 512}; }
};

// The same seed gives the same bytes on each run, so a failure can be repeated.
std::string seeded(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 g(seed);
  for (char& c : s) c = (char)g();
  return s;
}

// A file that cannot be opened gives an empty string.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

// Truncation matters: a shortened cache must not keep the tail of the previous one.
void spit(const std::string& p, const std::string& d) { std::ofstream(p, std::ios::binary | std::ios::trunc) << d; }

struct zqi_fix : ::testing::Test {
  std::string dir, cache;
  void SetUp() override {
    // mkdtemp writes the final name into its argument, hence an array and not a pointer to a
    // literal.
    char t[] = "/tmp/zq_zqi_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    cache = dir + "/c.cache";
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
  // By default opens the fixture's cache for writing without read caching. The error is copied to
  // out on success as well as on failure.
  zqi_img* open(mem_src& m, bool writable = true, const char* path = nullptr, bool rc = false, uint64_t max = 0,
                errp* out = nullptr) {
    zqi_src s = m.src();
    zqi_opts o{path ? path : cache.c_str(), writable, rc, max};
    errp e{};
    zqi_img* z = zqi_open(&o, &s, &e);
    if (out) *out = e;
    return z;
  }
  // n may be a size of no whole sectors, as long as it is the exact size of the source.
  std::string read_all(zqi_img* z, size_t n) {
    std::string out(n, '\0');
    errp e{};
    EXPECT_EQ(zqi_read(z, out.data(), (uint32_t)n, 0, &e), (int)n) << errp_text(&e);
    return out;
  }
};

TEST_F(zqi_fix, WritesMatchAModelAndTheRawStaysAsItWas) {
  // The first size ends in a partly filled fourth block. The second also ends inside a sector:
  // 1000 bytes are one sector and 488 bytes.
  for (size_t size : {(size_t)3 * 1048576 + 4096, (size_t)2 * 1048576 + 1000}) {
    mem_src m{seeded(size, 5)};
    const std::string raw = m.data;
    std::string model = raw;
    // The cache of the previous round records another raw size and would be refused.
    unlink(cache.c_str());
    zqi_img* z = open(m);
    ASSERT_NE(z, nullptr);
    std::mt19937 g(11);
    struct w { int64_t off; uint32_t len; } rows[] = {
        {512, 512},                 // a sector of a block never cached
        {1048576 - 1024, 4096},     // across a block boundary
        {1048576, 1048576},         // a whole block
        {(int64_t)(size / 512 * 512) - 512, 512},  // the last whole sector
        {512, 1024},                // a rewrite of a cached block
    };
    for (const w& r : rows) {
      std::string d = seeded(r.len, (uint32_t)g());
      errp e{};
      ASSERT_EQ(zqi_write(z, d.data(), r.len, r.off, &e), (int)r.len) << errp_text(&e);
      model.replace((size_t)r.off, r.len, d);
      // The whole image is compared after each write, so damage outside the written range shows as
      // well.
      EXPECT_EQ(read_all(z, size), model) << r.off;
      // Random ranges.
      for (int i = 0; i < 5; i++) {
        int64_t off = (int64_t)(g() % (size / 512)) * 512;
        // Lengths reach 3000 sectors, about 1.46 blocks, so some reads cross from cached into
        // uncached blocks. The end is cut to the source and rounded down to a sector.
        uint32_t len = (uint32_t)std::min<int64_t>(512 * (1 + g() % 3000), (int64_t)size - off) / 512 * 512;
        if (!len) continue;
        std::string part(len, '\0');
        errp e2{};
        ASSERT_EQ(zqi_read(z, part.data(), len, off, &e2), (int)len);
        EXPECT_EQ(part, model.substr((size_t)off, len));
      }
    }
    EXPECT_EQ(m.data, raw);
    // Closing also gives up the writer's lock, which the reopening below needs.
    zqi_close(z);
    // The cache's own layout: magic, fields, entries on whole blocks after the table.
    std::string c = slurp(cache);
    ASSERT_GE(c.size(), 24u);
    EXPECT_EQ(c.substr(0, 4), "ZQI0");
    uint32_t bs;
    uint64_t rs;
    memcpy(&bs, c.data() + 12, 4);
    memcpy(&rs, c.data() + 16, 8);
    EXPECT_EQ(bs, 1048576u);
    EXPECT_EQ(rs, size);
    // Rounded up: 3 MiB + 4096 gives 4 entries, 2 MiB + 1000 gives 3.
    uint64_t n = (size + bs - 1) / bs;
    for (uint64_t i = 0; i < n; i++) {
      uint64_t t;
      memcpy(&t, c.data() + 24 + 8 * i, 8);
      // Zero marks a block that is not cached. With 4 entries the table ends at 24 + 32 = 56, so
      // valid entries are 56, 56 + 1048576 and so on.
      if (t) {
        EXPECT_EQ((t - (24 + 8 * n)) % bs, 0u);
      }
    }
    // Reopened, the overlay holds the same bytes.
    z = open(m);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(read_all(z, size), model);
    zqi_close(z);
  }
}

TEST_F(zqi_fix, ReadCachingServesLaterReadsWithoutTheRaw) {
  mem_src m{seeded(4 * 1048576, 3)};
  // Read caching with a limit of 2 MiB, that is two blocks out of four.
  zqi_img* z = open(m, true, nullptr, true, 2 * 1048576);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(read_all(z, m.data.size()), m.data);
  EXPECT_EQ(zqi_cached_blocks(z), 2u);  // the limit: the first two blocks only
  zqi_close(z);
  // From here a read succeeds only if the cache alone can serve it.
  m.fail = true;
  z = open(m, false);
  ASSERT_NE(z, nullptr);
  std::string two(2 * 1048576, '\0');
  errp e{};
  EXPECT_EQ(zqi_read(z, two.data(), (uint32_t)two.size(), 0, &e), (int)two.size()) << errp_text(&e);
  EXPECT_EQ(two, m.data.substr(0, two.size()));
  EXPECT_LT(zqi_read(z, two.data(), 512, 3 * 1048576, &e), 0);  // not cached: the raw fails
  zqi_close(z);
  // Without read caching a read-only use never writes the cache.
  unlink(cache.c_str());
  m.fail = false;
  z = open(m, false);
  ASSERT_NE(z, nullptr);
  read_all(z, m.data.size());
  zqi_close(z);
  struct stat st;
  // The file must not even have been created.
  EXPECT_NE(stat(cache.c_str(), &st), 0);
}

TEST_F(zqi_fix, MemoryCacheAndRefusals) {
  // The second block holds only 4096 bytes of the source, so filling it goes through the short end
  // of the data.
  mem_src m{seeded(1048576 + 4096, 9)};
  zqi_img* z = open(m, true, "memory");
  ASSERT_NE(z, nullptr);
  std::string d(4096, 'q');
  errp e{};
  ASSERT_EQ(zqi_write(z, d.data(), 4096, 1048576, &e), 4096);
  std::string model = m.data;
  model.replace(1048576, 4096, d);
  EXPECT_EQ(read_all(z, model.size()), model);
  // Unaligned offsets and lengths, ranges past the table.
  EXPECT_EQ(zqi_write(z, d.data(), 100, 0, &e), -2);
  EXPECT_EQ(zqi_read(z, d.data(), 512, 1, &e), -2);
  // Starts one sector before the end and asks for two, so 512 bytes lie outside.
  EXPECT_EQ(zqi_read(z, d.data(), 1024, 1048576 + 3584, &e), -2);
  zqi_close(z);
  // A directory as the cache; a second writer of one cache.
  mkdir((dir + "/d").c_str(), 0755);
  EXPECT_EQ(open(m, true, (dir + "/d").c_str(), false, 0, &e), nullptr);
  EXPECT_NE(std::string(errp_text(&e)).find("is_dir"), std::string::npos);
  // a stays open to hold the lock. flock belongs to the open file, so a second open conflicts even
  // within one process.
  zqi_img* a = open(m);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(open(m, true, nullptr, false, 0, &e), nullptr);
  EXPECT_EQ(e.no, VERR_BUSY);
  zqi_img* r = open(m, false);  // readers are not blocked
  EXPECT_NE(r, nullptr);
  zqi_close(r);
  zqi_close(a);
}

TEST_F(zqi_fix, DamagedCachesAreRefusedAndLeftAsTheyWere) {
  mem_src m{seeded(3 * 1048576, 4)};
  zqi_img* z = open(m);
  ASSERT_NE(z, nullptr);
  std::string d(1048576, 'w');
  errp e{};
  // Caches only block 1: the table ends at 24 + 3 * 8 = 48, the block's data starts there, and its
  // entry is at 24 + 8.
  ASSERT_EQ(zqi_write(z, d.data(), (uint32_t)d.size(), 1048576, &e), (int)d.size());
  zqi_close(z);
  const std::string good = slurp(cache);
  // These overwrite one field in host byte order, which is how a "ZQI0" cache stores it.
  auto put64 = [](std::string& s, size_t at, uint64_t v) { memcpy(s.data() + at, &v, 8); };
  auto put32 = [](std::string& s, size_t at, uint32_t v) { memcpy(s.data() + at, &v, 4); };
  struct row { std::string name; std::string bytes; const char* text; };
  std::vector<row> rows;
  rows.push_back({"short head", good.substr(0, 20), "invalid head"});
  rows.push_back({"bad magic", "ZQIX" + good.substr(4), "invalid magic"});
  std::string t = good; put64(t, 16, 12345); rows.push_back({"size", t, "mismatch file_size"});
  t = good; put32(t, 12, 0); rows.push_back({"block size 0", t, "invalid block table"});
  t = good; put32(t, 12, 1000); rows.push_back({"block size off sectors", t, "invalid block table"});
  t = good; put64(t, 24 + 8, 8); rows.push_back({"entry into the header", t, "invalid block table"});
  // Still a whole number of blocks after the table, so only the check against the file's end can
  // refuse it.
  t = good; put64(t, 24 + 8, good.size() + 1048576); rows.push_back({"entry past the end", t, "invalid block table"});
  // 48 + 7 lies inside the file but not on a block boundary.
  t = good; put64(t, 24 + 8, 24 + 24 + 7); rows.push_back({"entry off a block", t, "invalid block table"});
  // 30 bytes hold the full header but only 6 bytes of the table.
  rows.push_back({"short table", good.substr(0, 30), "invalid head_2"});
  for (const row& r : rows) {
    spit(cache, r.bytes);
    // Opened for writing on purpose: even then a refusal must leave the file's bytes unchanged.
    zqi_img* bad = open(m, true, nullptr, false, 0, &e);
    EXPECT_EQ(bad, nullptr) << r.name;
    if (bad) zqi_close(bad);
    EXPECT_NE(std::string(errp_text(&e)).find(r.text), std::string::npos) << r.name << ": " << errp_text(&e);
    EXPECT_EQ(slurp(cache), r.bytes) << r.name;
  }
}

TEST_F(zqi_fix, CorruptionLoopNeverReadsOutsideTheData) {
  mem_src m{seeded(2 * 1048576 + 512, 8)};
  zqi_img* z = open(m);
  ASSERT_NE(z, nullptr);
  std::string d(4096, 'x');
  errp e{};
  // Spans the boundary between blocks 0 and 1, so two entries are set and the third stays zero.
  ASSERT_EQ(zqi_write(z, d.data(), 4096, 1048576 - 2048, &e), 4096);
  zqi_close(z);
  const std::string good = slurp(cache);
  // The variable changes the number of rounds; the fixed seed keeps their order the same.
  const char* env = getenv("ZQ_CORRUPT_CASES");
  int cases = env ? atoi(env) : 300;
  std::mt19937 g(1234);
  for (int i = 0; i < cases; i++) {
    std::string b = good;
    if (g() % 4 == 0) {
      // The new length may be 0. An empty file counts as a new cache, so that open succeeds.
      b.resize(g() % b.size());
    } else {
      // Changes stay within the first 112 bytes: header, three table entries and 64 bytes of block
      // data. The XOR value is 1 to 255, so each step changes its byte.
      for (int k = 0; k < 1 + (int)(g() % 4); k++) b[g() % std::min<size_t>(b.size(), 24 + 8 * 3 + 64)] ^= (char)(1 + g() % 255);
    }
    spit(cache, b);
    zqi_img* c = open(m, false, nullptr, false, 0, &e);
    if (!c) continue;
    std::string all(m.data.size(), '\0');
    // The result is not checked, since damage in block data can go unnoticed and damaged entries
    // can still be valid. What counts is that the read stays in bounds and leaves the file alone.
    zqi_read(c, all.data(), (uint32_t)all.size() / 512 * 512, 0, &e);
    zqi_close(c);
    ASSERT_EQ(slurp(cache), b) << "seed case " << i;
  }
}

TEST_F(zqi_fix, ProjectFiles) {
  std::string p = dir + "/x.zqi";
  errp e{};
  ASSERT_EQ(zqi_project_write(p.c_str(), "/img/raw.bin", "x.cache", &e), 0);
  // Compared byte for byte, so a change of the written format shows up here.
  EXPECT_EQ(slurp(p), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=/img/raw.bin\ncache_file=x.cache\n");
  std::string raw, c;
  ASSERT_EQ(zqi_project_read(p.c_str(), &raw, &c, &e), 0);
  EXPECT_EQ(raw, "/img/raw.bin");
  EXPECT_EQ(c, "x.cache");
  EXPECT_TRUE(zqi_is_project(p.c_str()));
  spit(p, "[base]\ntype=other\n");
  EXPECT_LT(zqi_project_read(p.c_str(), &raw, &c, &e), 0);
  EXPECT_NE(std::string(errp_text(&e)).find("Unsupported type=[other]"), std::string::npos);
  EXPECT_FALSE(zqi_is_project(p.c_str()));
}

}  // namespace
