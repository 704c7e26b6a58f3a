// The VDI reader against images made by qemu-img: every byte of dynamic and static images equals
// the source, zero blocks read without touching the data, the map is read a page at a time, and
// damaged headers and maps fail the open or the read of their block, never more.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "libvdi/vdi.h"
#include "vdi_test_util.h"
#include "vdi_bad_images.h"

using namespace vdit;

namespace {

// A container held in memory that records every read made of it.
struct mem_src {
  std::string data;
  std::vector<std::pair<int64_t, uint32_t>> reads;
  int fail_from = -1;  // reads at or past this offset fail (-1: none)
  static int pread(void* h, void* buf, uint32_t len, int64_t off) {
    auto* s = static_cast<mem_src*>(h);
    s->reads.push_back({off, len});
    if (s->fail_from >= 0 && off + len > s->fail_from) return VERR_DEV_IO;
    if (off < 0) return VERR_INVALID_PARAM;
    if ((uint64_t)off >= s->data.size()) return 0;
    size_t n = std::min<size_t>(len, s->data.size() - (size_t)off);
    memcpy(buf, s->data.data() + off, n);
    return (int)n;
  }
  static void err_copy(void*, errp* out) { ERRP_SET(out, VERR_DEV_IO, "test source read failed"); }
  vdi_src src() { return {this, pread, err_copy, (int64_t)data.size(), nullptr}; }
};

struct img_closer {
  void operator()(vdi_img* v) const { vdi_close(v); }
};
using img_ptr = std::unique_ptr<vdi_img, img_closer>;

// Reads len bytes at off through the reader. Returns the count or the negative result.
int read_at(vdi_img* v, int64_t off, std::string& out, uint32_t len) {
  out.assign(len, '\x5A');
  if (vdi_seek(v, off) < 0) return -1000;
  int n = vdi_read(v, out.data(), len);
  if (n >= 0) out.resize((size_t)n);
  return n;
}

class VdiTest : public ::testing::Test {
 protected:
  tmp_dir t_;
  // The image of a source, made by qemu-img (ASSERTs that it worked).
  std::string image(const std::string& src, bool static_on, const std::string& name) {
    std::string raw = t_.file(name + ".raw"), img = t_.file(name + ".vdi");
    spit(raw, src);
    EXPECT_TRUE(make_vdi(raw, img, static_on)) << name;
    return img;
  }
};

TEST_F(VdiTest, EveryByteEqualsTheSource) {
  struct row {
    const char* name;
    size_t size;
    std::vector<size_t> zero_blocks;
  } rows[] = {
      {"mixed", 4 * kMiB + 1536, {1, 3}},
      {"one_block", 300 * 512, {}},
      {"exact_blocks", 2 * kMiB, {0}},
      {"empty", 0, {}},
  };
  std::mt19937 g(30);
  for (const row& r : rows) {
    for (bool st : {false, true}) {
      SCOPED_TRACE(testing::Message() << r.name << (st ? " static" : " dynamic"));
      const std::string src = mixed_source(r.size, 7 + (uint32_t)r.size, r.zero_blocks);
      std::string img = image(src, st, std::string(r.name) + (st ? "_s" : "_d"));
      errp e{};
      img_ptr v(vdi_open(img.c_str(), 0, &e));
      ASSERT_TRUE(v) << errp_text(&e);
      ASSERT_EQ(vdi_size(v.get()), (int64_t)r.size);
      if (!st && !r.zero_blocks.empty()) {
        // Zero blocks stay unallocated in a dynamic image.
        std::string f = slurp(img);
        head h = parse(f);
        for (size_t b : r.zero_blocks) EXPECT_EQ(le32(f, h.map_off + 4 * b), VDI_BLOCK_FREE) << b;
      }
      // Whole, in odd pieces from the start.
      std::string all, piece;
      ASSERT_EQ(vdi_seek(v.get(), 0), r.size ? 0 : -1);
      for (uint32_t len : {1u, 511u, 70001u, kMiB, 3 * kMiB + 5, 4096u}) {
        std::string b(len, '\0');
        int n = vdi_read(v.get(), b.data(), len);
        ASSERT_GE(n, 0) << errp_text(&e);
        all += b.substr(0, (size_t)n);
      }
      while (true) {
        std::string b(kMiB, '\0');
        int n = vdi_read(v.get(), b.data(), kMiB);
        ASSERT_GE(n, 0) << errp_text(&e);
        if (n == 0) break;
        all += b.substr(0, (size_t)n);
      }
      ASSERT_TRUE(all == src) << all.size() << " of " << src.size();
      if (r.size == 0) continue;
      // Seeded ranges, many across block boundaries.
      for (int i = 0; i < 40; i++) {
        int64_t off = i % 2 ? (int64_t)(g() % r.size) : (int64_t)((g() % 5) * kMiB) - (int64_t)(g() % 3000);
        off = std::clamp<int64_t>(off, 0, (int64_t)r.size - 1);
        uint32_t len = 1 + g() % (2 * kMiB);
        int want = (int)std::min<int64_t>(len, (int64_t)r.size - off);
        ASSERT_EQ(read_at(v.get(), off, piece, len), want) << off << "+" << len;
        ASSERT_TRUE(piece == src.substr((size_t)off, (size_t)want)) << off << "+" << len;
      }
      // 4096 bytes from 100 before the end answer 100; at the end nothing, and no seek there.
      ASSERT_EQ(read_at(v.get(), (int64_t)r.size - 100, piece, 4096), 100);
      EXPECT_TRUE(piece == src.substr(r.size - 100));
      EXPECT_EQ(vdi_seek(v.get(), (int64_t)r.size), -1);
      EXPECT_EQ(vdi_seek(v.get(), -1), -1);
    }
  }
}

// Never-written blocks read as zeros without a read of the data area; a read across a block
// boundary reads two places; each piece goes straight into the caller's buffer.
TEST_F(VdiTest, ReadsTouchOnlyWhatTheyNeed) {
  const std::string src = mixed_source(4 * kMiB, 11, {1, 2});
  mem_src m;
  m.data = slurp(image(src, false, "touch"));
  head h = parse(m.data);
  ASSERT_EQ(le32(m.data, h.map_off + 4), VDI_BLOCK_FREE);
  // Entry 0xFFFFFFFE (written as zeros) reads as zeros too.
  put32(m.data, h.map_off + 8, VDI_BLOCK_ZERO);
  errp e{};
  vdi_src s = m.src();
  img_ptr v(vdi_open_src(&s, &e));
  ASSERT_TRUE(v) << errp_text(&e);
  m.reads.clear();
  std::string b;
  ASSERT_EQ(read_at(v.get(), kMiB + 100, b, 2 * kMiB - 200), (int)(2 * kMiB - 200));
  EXPECT_EQ(b, std::string(2 * kMiB - 200, '\0'));
  ASSERT_EQ(m.reads.size(), 1u);  // the first map page, nothing else
  EXPECT_EQ(m.reads[0].first, (int64_t)h.map_off);
  EXPECT_EQ(m.reads[0].second, 4 * 4u);  // the whole map of 4 entries
  // Blocks 0 and 3 are stored; a read from the end of 0 into 1 reads one place of the data area.
  m.reads.clear();
  ASSERT_EQ(read_at(v.get(), kMiB - 10, b, 20), 20);
  EXPECT_EQ(b, src.substr(kMiB - 10, 20));
  ASSERT_EQ(m.reads.size(), 1u);
  const uint32_t e0 = le32(m.data, h.map_off), e3 = le32(m.data, h.map_off + 12);
  EXPECT_EQ(m.reads[0], (std::pair<int64_t, uint32_t>{h.data_off + (int64_t)e0 * kMiB + kMiB - 10, 10}));
  // Across the boundary of two stored blocks: two reads, at their two places.
  put32(m.data, h.map_off + 4, e3);  // block 1 now shares block 3's data (read as it stands)
  errp e2{};
  vdi_src s2 = m.src();
  img_ptr v2(vdi_open_src(&s2, &e2));
  ASSERT_TRUE(v2);
  m.reads.clear();
  ASSERT_EQ(read_at(v2.get(), kMiB - 10, b, 20), 20);
  EXPECT_EQ(b, src.substr(kMiB - 10, 10) + src.substr(3 * kMiB, 10));
  ASSERT_EQ(m.reads.size(), 3u);  // map page, then the two pieces
  EXPECT_EQ(m.reads[1].first, h.data_off + (int64_t)e0 * kMiB + kMiB - 10);
  EXPECT_EQ(m.reads[2].first, h.data_off + (int64_t)e3 * kMiB);
}

// A disk of more than 1024 blocks: map pages are read one at a time, each once, when a read
// needs them; a page that fails to load fails that read and is tried again by the next.
TEST_F(VdiTest, MapIsLoadedPageByPage) {
  const int64_t size = 1100LL * kMiB;
  std::string raw = t_.file("big.raw"), img = t_.file("big.vdi");
  spit(raw, "");
  ASSERT_EQ(truncate(raw.c_str(), size), 0);
  const std::string mark = "block 1050 marker";
  {
    std::fstream f(raw, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1050LL * kMiB + 7);
    f.write(mark.data(), (std::streamsize)mark.size());
  }
  ASSERT_TRUE(make_vdi(raw, img, false));
  unlink(raw.c_str());
  mem_src m;
  m.data = slurp(img);
  head h = parse(m.data);
  ASSERT_EQ(h.blocks, 1100u);
  m.fail_from = h.map_off + 4096;  // the second map page cannot be read at first
  errp e{};
  vdi_src s = m.src();
  img_ptr v(vdi_open_src(&s, &e));
  ASSERT_TRUE(v) << errp_text(&e);
  std::string b;
  EXPECT_EQ(read_at(v.get(), 1050LL * kMiB, b, 100), VERR_DEV_IO);
  EXPECT_NE(std::string(errp_text(&e)).find("block 1050"), std::string::npos) << errp_text(&e);
  m.fail_from = -1;
  m.reads.clear();
  ASSERT_EQ(read_at(v.get(), 1050LL * kMiB, b, 100), 100);
  EXPECT_EQ(b.substr(7, mark.size()), mark);
  ASSERT_EQ(m.reads.size(), 2u);
  EXPECT_EQ(m.reads[0], (std::pair<int64_t, uint32_t>{h.map_off + 4096, (1100 - 1024) * 4}));
  // Both pages now loaded: reads at either end touch no map.
  ASSERT_EQ(read_at(v.get(), 1049LL * kMiB, b, 100), 100);
  m.reads.clear();
  ASSERT_EQ(read_at(v.get(), 5LL * kMiB, b, 100), 100);  // page 0: loaded once, here
  ASSERT_EQ(read_at(v.get(), 6LL * kMiB, b, 100), 100);
  ASSERT_EQ(read_at(v.get(), 1090LL * kMiB, b, 100), 100);
  EXPECT_EQ(m.reads.size(), 1u);
  EXPECT_EQ(b, std::string(100, '\0'));
}

// The table of hand-edited images: each fails the open with -147 and the reason, or fails only
// the reads of its damaged blocks with -250 naming the block, or reads as it should.
TEST_F(VdiTest, DamagedImages) {
  const std::string src = bad_source();
  const std::string base = slurp(image(src, false, "base"));
  for (const bad_image& r : bad_images()) {
    SCOPED_TRACE(r.name);
    mem_src m;
    m.data = base;
    r.edit(m.data);
    errp e{};
    vdi_src s = m.src();
    img_ptr v(vdi_open_src(&s, &e));
    if (r.open_fails) {
      EXPECT_FALSE(v);
      EXPECT_EQ(e.no, VERR_BAD_FILE_HEAD);
      EXPECT_EQ(std::string(errp_text(&e)).rfind("Unexpected header size or the magic number has lost its magic.", 0), 0u)
          << errp_text(&e);
      EXPECT_NE(std::string(errp_text(&e)).find(r.reason), std::string::npos) << errp_text(&e);
      continue;
    }
    ASSERT_TRUE(v) << errp_text(&e);
    const std::string want = r.expected(src);
    for (uint32_t blk = 0; blk * (size_t)kMiB < src.size(); blk++) {
      SCOPED_TRACE(blk);
      std::string b;
      uint32_t len = (uint32_t)std::min<size_t>(kMiB, src.size() - blk * (size_t)kMiB);
      int n = read_at(v.get(), blk * (int64_t)kMiB, b, len);
      if (std::find(r.bad_blocks.begin(), r.bad_blocks.end(), blk) != r.bad_blocks.end()) {
        EXPECT_EQ(n, VERR_DEV_IO);
        EXPECT_NE(std::string(errp_text(&e)).find("block " + std::to_string(blk)), std::string::npos)
            << errp_text(&e);
      } else {
        ASSERT_EQ(n, (int)len) << errp_text(&e);
        EXPECT_TRUE(b == want.substr(blk * (size_t)kMiB, len));
      }
    }
  }
}

// Seeded flips of header and map bytes and cuts of the two qemu-img fixtures: every image opens
// or fails with a clear error, every read answers data or -250, and no read of the container
// goes outside the header, the map or the data area the header names. VDI_FUZZ_CASES raises
// the count (VDI_FUZZ_SEED changes the seed).
TEST_F(VdiTest, CorruptionLoop) {
  int cases = 1000;
  uint32_t seed = 4006;
  if (const char* s = getenv("VDI_FUZZ_CASES")) cases = atoi(s);
  if (const char* s = getenv("VDI_FUZZ_SEED")) seed = (uint32_t)strtoul(s, nullptr, 0);
  const std::string src = mixed_source(3 * kMiB + 1536, 12, {1});
  const std::string fixtures[2] = {slurp(image(src, false, "fz_d")), slurp(image(src, true, "fz_s"))};
  // Bytes of the header worth flipping: the fields the reader uses.
  const std::vector<uint32_t> fields = {64, 65, 66, 67, 72, 73, 340, 341, 342, 344, 345, 346, 368, 369,
                                        370, 371, 372, 376, 377, 378, 379, 380, 384, 385, 386, 387, 388, 389};
  std::mt19937 g(seed);
  int opened = 0, refused = 0, read_errors = 0;
  for (int c = 0; c < cases; c++) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << c);
    mem_src m;
    m.data = fixtures[c % 2];
    const head orig = parse(m.data);
    const int kind = (int)(g() % 4);
    const int flips = 1 + (int)(g() % 4);
    for (int i = 0; i < flips; i++) {
      size_t at;
      if (kind == 0)
        at = fields[g() % fields.size()];
      else if (kind == 1)
        at = g() % 512;
      else
        at = orig.map_off + g() % (orig.blocks * 4);
      m.data[at] = char(m.data[at] ^ (1 << (g() % 8)));
    }
    if (kind == 3 || g() % 8 == 0) m.data.resize(g() % (m.data.size() + 1));
    const head h = m.data.size() >= 512 ? parse(m.data) : head{};
    errp e{};
    vdi_src s = m.src();
    img_ptr v(vdi_open_src(&s, &e));
    if (!v) {
      ASSERT_TRUE(e.no == VERR_BAD_FILE_HEAD || e.no == VERR_NO_MEMORY) << e.no << " " << errp_text(&e);
      refused++;
      continue;
    }
    opened++;
    const int64_t size = vdi_size(v.get());
    const uint64_t map_end = h.map_off + (uint64_t)h.blocks * 4;
    const uint64_t data_end = h.data_off + (uint64_t)h.allocated * h.block_size;
    ASSERT_LE((uint64_t)size, (uint64_t)h.blocks * h.block_size);
    std::string b(kMiB, '\0');
    for (int64_t off = 0; off < size && off < (int64_t)(64 * kMiB); off += kMiB) {
      ASSERT_EQ(vdi_seek(v.get(), off), off);
      int n = vdi_read(v.get(), b.data(), kMiB);
      if (n < 0) {
        ASSERT_EQ(n, VERR_DEV_IO) << errp_text(&e);
        read_errors++;
      } else {
        ASSERT_EQ(n, (int)std::min<int64_t>(kMiB, size - off));
      }
    }
    for (auto [off, len] : m.reads) {
      const uint64_t end = (uint64_t)off + len;
      bool in_head = off == 0 && len == 512;
      bool in_map = (uint64_t)off >= h.map_off && end <= map_end;
      bool in_data = (uint64_t)off >= h.data_off && end <= data_end && end <= m.data.size();
      ASSERT_TRUE(in_head || in_map || in_data) << "read " << off << "+" << len;
    }
  }
  // The loop must have reached both outcomes, else it tests nothing.
  EXPECT_GT(opened, cases / 10);
  EXPECT_GT(refused, cases / 10);
  RecordProperty("opened", opened);
  RecordProperty("refused", refused);
  RecordProperty("read_errors", read_errors);
  printf("corruption loop: %d cases, %d opened (%d read errors), %d refused\n", cases, opened, read_errors, refused);
}

}  // namespace
