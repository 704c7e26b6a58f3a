// Physical memory size and the sparse in-memory disk: zeros where nothing was written, writes and
// reads across chunk boundaries and cut at the end, chunks taken only by writes, failed chunk
// allocations, and writers racing into one fresh chunk.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/pl_mem.h"

namespace {

constexpr int64_t kChunk = MEM_DISK_CHUNK;

struct disk_closer {
  void operator()(mem_disk* d) const { mem_disk_close(d); }
};
using disk_ptr = std::unique_ptr<mem_disk, disk_closer>;

disk_ptr open_disk(int64_t size) {
  errp e{};
  disk_ptr d(mem_disk_open(size, &e));
  EXPECT_TRUE(d) << errp_text(&e);
  return d;
}

TEST(PlMem, PhysicalSizeIsMemTotal) {
  errp e{};
  int64_t phys = pl_mem_phys_size(&e);
  ASSERT_GT(phys, 0) << errp_text(&e);
  std::ifstream f("/proc/meminfo");
  std::string key;
  int64_t kib = -1;
  while (f >> key) {
    if (key == "MemTotal:") {
      f >> kib;
      break;
    }
    f.ignore(1 << 10, '\n');
  }
  ASSERT_GT(kib, 0);
  EXPECT_EQ(phys, kib * 1024);
}

TEST(MemDisk, SizesAndRefusedArguments) {
  errp e{};
  EXPECT_EQ(mem_disk_open(0, &e), nullptr);
  EXPECT_EQ(e.no, VERR_INVALID_PARAM);
  EXPECT_EQ(mem_disk_open(-5, &e), nullptr);
  EXPECT_EQ(e.no, VERR_INVALID_PARAM);
  disk_ptr d = open_disk(1000);
  ASSERT_TRUE(d);
  EXPECT_EQ(mem_disk_size(d.get()), 1000);
  uint8_t b[16];
  EXPECT_EQ(mem_disk_read(d.get(), -1, b, 16, &e), VERR_INVALID_PARAM);
  EXPECT_EQ(mem_disk_write(d.get(), -1, b, 16, &e), VERR_INVALID_PARAM);
  EXPECT_EQ(mem_disk_read(d.get(), INT64_MIN, b, 16, &e), VERR_INVALID_PARAM);
  // Offsets near the top of the 64-bit range are simply past the end (no wrap of off + len).
  EXPECT_EQ(mem_disk_read(d.get(), INT64_MAX, b, 16, &e), 0);
  EXPECT_EQ(mem_disk_write(d.get(), INT64_MAX - 3, b, 16, &e), 0);
  EXPECT_EQ(mem_disk_used(d.get()), 0);
}

// A fresh disk reads as zeros everywhere, also in large reads across chunks, and reading takes
// no memory: a disk of 40 % of physical memory can be read at once.
TEST(MemDisk, UnwrittenBytesReadAsZerosWithoutTakingMemory) {
  errp e{};
  int64_t big = pl_mem_phys_size(&e) / 100 * 40;
  ASSERT_GT(big, 3 * kChunk);
  disk_ptr d = open_disk(big);
  ASSERT_TRUE(d);
  std::vector<uint8_t> b(3 * kChunk + 777, 0xCC);
  for (int64_t off : {int64_t(0), kChunk - 1, big / 2 + 12345, big - (int64_t)b.size()}) {
    std::fill(b.begin(), b.end(), 0xCC);
    ASSERT_EQ(mem_disk_read(d.get(), off, b.data(), (uint32_t)b.size(), &e), (int)b.size()) << off;
    ASSERT_EQ(std::count(b.begin(), b.end(), 0), (long)b.size()) << off;
  }
  // The last bytes: a read that runs past the end answers what is left, then 0.
  ASSERT_EQ(mem_disk_read(d.get(), big - 10, b.data(), 4096, &e), 10);
  ASSERT_EQ(mem_disk_read(d.get(), big, b.data(), 4096, &e), 0);
  EXPECT_EQ(mem_disk_used(d.get()), 0);
}

// Seeded writes at odd offsets and lengths, across chunk boundaries and past the end, checked
// against a plain copy after every step; only the chunks written are taken.
TEST(MemDisk, WritesAndReadsMatchAReferenceCopy) {
  const int64_t size = 3 * kChunk + 4321;  // the last chunk is partial
  disk_ptr d = open_disk(size);
  ASSERT_TRUE(d);
  std::vector<uint8_t> ref((size_t)size, 0), got;
  std::vector<bool> touched(4, false);
  const uint32_t seed = 20261231;
  std::mt19937 g(seed);
  errp e{};
  for (int step = 0; step < 300; step++) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
    int64_t off = (int64_t)(g() % (uint32_t)(size + 3000));
    if (step % 7 == 0) off = (int64_t)(g() % 4) * kChunk - (g() % 9);  // around a boundary
    if (off < 0) off = 0;
    uint32_t len = g() % 10 == 0 ? g() % (2 * kChunk) : g() % 5000;
    std::vector<uint8_t> w(len);
    for (auto& c : w) c = (uint8_t)g();
    int want = off >= size ? 0 : (int)std::min<int64_t>(len, size - off);
    ASSERT_EQ(mem_disk_write(d.get(), off, w.data(), len, &e), want) << off << "+" << len;
    if (want > 0) {
      memcpy(ref.data() + off, w.data(), (size_t)want);
      for (int64_t c = off / kChunk; c <= (off + want - 1) / kChunk; c++) touched[(size_t)c] = true;
    }
    int64_t roff = (int64_t)(g() % (uint32_t)size);
    uint32_t rlen = g() % 10 == 0 ? g() % (kChunk + 100) : g() % 9000;
    got.assign(rlen + 16, 0xAB);  // sentinel bytes after the request
    int rwant = (int)std::min<int64_t>(rlen, size - roff);
    ASSERT_EQ(mem_disk_read(d.get(), roff, got.data(), rlen, &e), rwant);
    ASSERT_EQ(0, memcmp(got.data(), ref.data() + roff, (size_t)rwant)) << roff << "+" << rlen;
    for (size_t i = (size_t)rwant; i < got.size(); i++) ASSERT_EQ(got[i], 0xAB) << i;
  }
  got.assign((size_t)size, 0);
  ASSERT_EQ(mem_disk_read(d.get(), 0, got.data(), (uint32_t)size, &e), (int)size);
  EXPECT_EQ(got, ref);
  EXPECT_EQ(mem_disk_used(d.get()), kChunk * std::count(touched.begin(), touched.end(), true));
}

TEST(MemDisk, WriteCutAtTheEnd) {
  disk_ptr d = open_disk(1 << 20);
  ASSERT_TRUE(d);
  errp e{};
  std::vector<uint8_t> w(4096, 0x5A), r(4096, 0);
  ASSERT_EQ(mem_disk_write(d.get(), (1 << 20) - 576, w.data(), 4096, &e), 576);
  ASSERT_EQ(mem_disk_read(d.get(), (1 << 20) - 576, r.data(), 4096, &e), 576);
  EXPECT_EQ(std::count(r.begin(), r.begin() + 576, 0x5A), 576);
  EXPECT_EQ(mem_disk_write(d.get(), 1 << 20, w.data(), 4096, &e), 0);
}

// A chunk source that gives `left` chunks, then fails.
struct limited_source {
  int left;
  int released = 0;
  static void* alloc(void* a) {
    auto* s = static_cast<limited_source*>(a);
    if (s->left <= 0) return nullptr;
    s->left--;
    return calloc(1, MEM_DISK_CHUNK);
  }
  static void release(void* a, void* p) {
    static_cast<limited_source*>(a)->released++;
    free(p);
  }
};

TEST(MemDisk, FailedChunkAllocationIsMemoryAllocationFailed) {
  limited_source src{1};
  {
    disk_ptr d = open_disk(4 * kChunk);
    ASSERT_TRUE(d);
    mem_disk_set_chunk_source(d.get(), limited_source::alloc, limited_source::release, &src);
    errp e{};
    std::vector<uint8_t> w(kChunk + 100, 0x77), r(kChunk + 100);
    // The write starts in chunk 0 (given) and runs into chunk 1 (refused).
    ASSERT_EQ(mem_disk_write(d.get(), 100, w.data(), (uint32_t)w.size(), &e), VERR_NO_MEMORY);
    EXPECT_EQ(e.no, VERR_NO_MEMORY);
    EXPECT_STREQ(errp_text(&e), "Memory allocation failed.");
    EXPECT_EQ(mem_disk_used(d.get()), kChunk);
    // What fitted stays; the refused chunk still reads as zeros; the disk goes on working.
    ASSERT_EQ(mem_disk_read(d.get(), 0, r.data(), (uint32_t)r.size(), &e), (int)r.size());
    EXPECT_EQ(std::count(r.begin(), r.begin() + 100, 0), 100);
    EXPECT_EQ(std::count(r.begin() + 100, r.begin() + kChunk, 0x77), kChunk - 100);
    EXPECT_EQ(std::count(r.begin() + kChunk, r.end(), 0), 100);
    ASSERT_EQ(mem_disk_write(d.get(), 5, w.data(), 10, &e), 10);
    src.left = 1;
    ASSERT_EQ(mem_disk_write(d.get(), 3 * kChunk, w.data(), 10, &e), 10);
  }
  EXPECT_EQ(src.released, 2);  // close gives back every chunk taken
}

// Threads writing their own stripes into the same fresh chunks at once: every stripe survives,
// each chunk is taken once.
TEST(MemDisk, RacingFirstWritesLoseNoData) {
  const int kThreads = 8, kStripe = 4096, kChunks = 4;
  disk_ptr d = open_disk(kChunks * kChunk);
  ASSERT_TRUE(d);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      std::vector<uint8_t> w(kStripe, (uint8_t)(t + 1));
      errp e{};
      for (int c = 0; c < kChunks; c++)
        for (int64_t at = c * kChunk + t * kStripe; at < (c + 1) * kChunk; at += kThreads * kStripe)
          mem_disk_write(d.get(), at, w.data(), kStripe, &e);
    });
  }
  for (auto& t : ts) t.join();
  std::vector<uint8_t> r((size_t)(kChunks * kChunk));
  errp e{};
  ASSERT_EQ(mem_disk_read(d.get(), 0, r.data(), (uint32_t)r.size(), &e), (int)r.size());
  for (size_t i = 0; i < r.size(); i += 512)
    ASSERT_EQ(r[i], (uint8_t)((i / kStripe) % kThreads + 1)) << i;
  EXPECT_EQ(mem_disk_used(d.get()), kChunks * kChunk);
}

}  // namespace
