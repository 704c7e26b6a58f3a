// Codec table, bound, round trips with sentinels, malformed input and the aligned buffer.
#include "libpack/zcomp.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Closes the record on the early return of a failed ASSERT too. zcomp_close accepts a record that
// was never opened or whose opening failed, as codec and inst are then null.
struct ZcompOwner {
  zcomp z{};
  ~ZcompOwner() { zcomp_close(&z); }
};

// Half random, half repeating text, so LZ4 finds matches but not only matches.
std::vector<uint8_t> mixed_data(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  // Runs of 64 bytes alternate: bytes 0 to 63 repeat the 11 characters of the text, 64 to 127 are
  // random, and so on. The same seed gives the same data.
  for (size_t i = 0; i < n; i++) v[i] = (i / 64) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("zqdd block "[i % 11]);
  return v;
}

TEST(Zcomp, OpenChoosesByNameThenType) {
  struct Row {
    const char* name;
    int32_t type;
    int want_ret;
    int32_t want_type;
    const char* want_name;
  } rows[] = {
      {"lz4", 0, 0, ZCOMP_PACK_LZ4, "lz4"},   // the name wins over the number
      {"none", 1, 0, ZCOMP_PACK_NONE, "none"},
      {"", 0, 0, ZCOMP_PACK_NONE, "none"},
      {"", 1, 0, ZCOMP_PACK_LZ4, "lz4"},
      {"", 2, -1, 2, nullptr},
      {"", -1, -1, -1, nullptr},
      {"LZ4", 1, -1, 1, nullptr},  // names compare exactly
      {"lz", 1, -1, 1, nullptr},
  };
  // A failed open leaves pack_type as the caller set it, so the rows with -1 expect the number
  // they put in; a successful open by name overwrites it, as in {"lz4", 0}, which ends with 1.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "/" + std::to_string(r.type));
    ZcompOwner o;
    snprintf(o.z.name, sizeof o.z.name, "%s", r.name);
    o.z.pack_type = r.type;
    EXPECT_EQ(zcomp_open_ex(&o.z), r.want_ret);
    EXPECT_EQ(o.z.pack_type, r.want_type);
    if (r.want_name) {
      ASSERT_NE(o.z.codec, nullptr);
      EXPECT_STREQ(o.z.codec->name, r.want_name);
      EXPECT_NE(o.z.inst, nullptr);
    } else {
      EXPECT_EQ(o.z.codec, nullptr);
      EXPECT_EQ(o.z.inst, nullptr);
      uint8_t b[4] = {1, 2, 3, 4}, out[8];
      // Without a codec both calls answer -1 before they look at the buffers.
      EXPECT_EQ(zcomp_compress(&o.z, b, 4, out, 8), -1);
      EXPECT_LT(zcomp_decompress(&o.z, b, 4, out, 8), 0);
    }
  }
}

TEST(Zcomp, BoundMatchesLz4) {
  // 254, 255 and 256 surround the step of the n / 255 term: 254 gives 254 + 0 + 16 = 270, 255
  // gives 255 + 1 + 16 = 272.
  const uint32_t ns[] = {0, 1, 254, 255, 256, 4096, 65536, 1u << 20, ZCOMP_MAX_INPUT};
  for (uint32_t n : ns) {
    SCOPED_TRACE(n);
    EXPECT_EQ(zcomp_bound(n), static_cast<uint32_t>(LZ4_compressBound(static_cast<int>(n))));
  }
  EXPECT_EQ(zcomp_bound(0), 16u);
  EXPECT_EQ(zcomp_bound(255), 272u);
  // Above the limit the answer is 0 instead of a sum that could wrap around, as 0xFFFFFFFF would
  // in 32 bits.
  EXPECT_EQ(zcomp_bound(ZCOMP_MAX_INPUT + 1), 0u);
  EXPECT_EQ(zcomp_bound(0xFFFFFFFFu), 0u);
}

TEST(Zcomp, RoundTripsEveryCodecAndSize) {
  // The sizes lie around 16 and 4096 and at the small end, where overhead weighs most: one byte
  // takes two in LZ4, a token and the literal, which is just 2 x n.
  const int32_t sizes[] = {1, 2, 15, 16, 17, 511, 4095, 4096, 4097, 65536, 1 << 20};
  const uint8_t kSentinel = 0xA5;
  for (int32_t type : {ZCOMP_PACK_NONE, ZCOMP_PACK_LZ4}) {
    ZcompOwner o;
    o.z.pack_type = type;
    ASSERT_EQ(zcomp_open_ex(&o.z), 0);
    for (int32_t n : sizes) {
      for (uint32_t kind = 0; kind < 3; kind++) {
        SCOPED_TRACE("type " + std::to_string(type) + " n " + std::to_string(n) + " kind " + std::to_string(kind));
        std::vector<uint8_t> in = mixed_data(static_cast<size_t>(n), static_cast<uint32_t>(n) * 3 + kind);
        if (kind == 1) std::fill(in.begin(), in.end(), 0);  // very compressible
        if (kind == 2) {                                     // incompressible
          std::mt19937 rng(static_cast<uint32_t>(n));
          for (auto& b : in) b = static_cast<uint8_t>(rng());
        }
        const int32_t cap = static_cast<int32_t>(zcomp_bound(static_cast<uint32_t>(n)));
        // The 16 bytes past the stated capacity hold the sentinel; a codec that wrote beyond cap
        // would change them. The output buffer below is guarded the same way past n.
        std::vector<uint8_t> packed(static_cast<size_t>(cap) + 16, kSentinel);
        int32_t zl = zcomp_compress(&o.z, in.data(), n, packed.data(), cap);
        ASSERT_GT(zl, 0);
        ASSERT_LE(zl, cap);
        for (size_t i = static_cast<size_t>(cap); i < packed.size(); i++) ASSERT_EQ(packed[i], kSentinel);
        if (type == ZCOMP_PACK_NONE) {
          EXPECT_EQ(zl, n);
          EXPECT_EQ(memcmp(packed.data(), in.data(), static_cast<size_t>(n)), 0);
        }
        // Stored blocks are later read into 2 x block_len buffers: they always fit.
        EXPECT_LE(zl, 2 * n);
        std::vector<uint8_t> out(static_cast<size_t>(n) + 16, kSentinel);
        ASSERT_EQ(zcomp_decompress(&o.z, packed.data(), zl, out.data(), n), n);
        EXPECT_EQ(memcmp(out.data(), in.data(), static_cast<size_t>(n)), 0);
        for (size_t i = static_cast<size_t>(n); i < out.size(); i++) ASSERT_EQ(out[i], kSentinel);
      }
    }
  }
}

TEST(Zcomp, NoneKeeps4096BytesAsTheyAre) {
  ZcompOwner o;
  snprintf(o.z.name, sizeof o.z.name, "none");
  ASSERT_EQ(zcomp_open_ex(&o.z), 0);
  std::vector<uint8_t> in = mixed_data(4096, 7), out(4096);
  EXPECT_EQ(zcomp_compress(&o.z, in.data(), 4096, out.data(), 4096), 4096);
  EXPECT_EQ(in, out);
  // The two directions report a lack of room differently: compress answers 0, decompress a
  // negative number.
  EXPECT_EQ(zcomp_compress(&o.z, in.data(), 4096, out.data(), 4095), 0);  // does not fit
  EXPECT_LT(zcomp_decompress(&o.z, in.data(), 4096, out.data(), 4095), 0);
}

TEST(Zcomp, CompressThatDoesNotFitAnswersZero) {
  ZcompOwner o;
  o.z.pack_type = ZCOMP_PACK_LZ4;
  ASSERT_EQ(zcomp_open_ex(&o.z), 0);
  std::vector<uint8_t> in(4096);
  std::mt19937 rng(1);
  for (auto& b : in) b = static_cast<uint8_t>(rng());
  // Random bytes do not shrink, so 4096 of them cannot fit in 4000. Bytes 4000 to 4103 must keep
  // their filling even though the vector has room there.
  std::vector<uint8_t> out(4096 + 8, 0xEE);
  EXPECT_EQ(zcomp_compress(&o.z, in.data(), 4096, out.data(), 4000), 0);
  for (size_t i = 4000; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE);
}

// Malformed LZ4 input never writes past the output and answers a negative length; seeded
// random flips of a valid block either decode within bounds or fail.
TEST(Zcomp, Lz4MalformedInputStaysInBounds) {
  ZcompOwner o;
  o.z.pack_type = ZCOMP_PACK_LZ4;
  ASSERT_EQ(zcomp_open_ex(&o.z), 0);
  std::vector<uint8_t> in = mixed_data(4096, 11);
  std::vector<uint8_t> packed(zcomp_bound(4096));
  int32_t zl = zcomp_compress(&o.z, in.data(), 4096, packed.data(), static_cast<int32_t>(packed.size()));
  ASSERT_GT(zl, 0);
  // Too small an output and a cut input both fail.
  std::vector<uint8_t> out(4096 + 32, 0x5A);
  EXPECT_LT(zcomp_decompress(&o.z, packed.data(), zl, out.data(), 4095), 0);
  // Without its last byte the block ends inside its final literals, so the decoder runs out of
  // input.
  EXPECT_LT(zcomp_decompress(&o.z, packed.data(), zl - 1, out.data(), 4096), 0);
  EXPECT_LT(zcomp_decompress(&o.z, packed.data(), 0, out.data(), 4096), 0);
  const uint32_t seed = 20261231;
  std::mt19937 rng(seed);
  for (int i = 0; i < 2000; i++) {
    // The copy is exactly zl bytes long, so a read past the block would leave the allocation,
    // where a memory checker can see it.
    std::vector<uint8_t> bad(packed.begin(), packed.begin() + zl);
    int flips = 1 + static_cast<int>(rng() % 4);
    // Two flips can hit the same bit and cancel out, and a flipped literal still decodes. That is
    // why a result of up to 4096 passes and only the bounds are checked.
    for (int f = 0; f < flips; f++) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    std::fill(out.begin(), out.end(), 0x5A);
    int32_t n = zcomp_decompress(&o.z, bad.data(), static_cast<int32_t>(bad.size()), out.data(), 4096);
    ASSERT_LE(n, 4096) << "seed " << seed << " case " << i;
    for (size_t k = 4096; k < out.size(); k++) ASSERT_EQ(out[k], 0x5A) << "seed " << seed << " case " << i;
  }
}

TEST(Zcomp, DecompressAlignGivesTheBufferOnlyForTheExpectedLength) {
  ZcompOwner o;
  o.z.pack_type = ZCOMP_PACK_LZ4;
  ASSERT_EQ(zcomp_open_ex(&o.z), 0);
  std::vector<uint8_t> in = mixed_data(10000, 3);
  std::vector<uint8_t> packed(zcomp_bound(10000));
  int32_t zl = zcomp_compress(&o.z, in.data(), 10000, packed.data(), static_cast<int32_t>(packed.size()));
  ASSERT_GT(zl, 0);
  void* out = nullptr;
  ASSERT_EQ(zcomp_decompress_align(&o.z, packed.data(), zl, &out, 10000), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(out) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_EQ(memcmp(out, in.data(), 10000), 0);
  // The pointer is the record's own scratch buffer: it is not freed here, and the next aligned
  // call may overwrite or replace it.
  EXPECT_EQ(out, o.z.abuf);
  // Less room than the block needs, or a block shorter than expected: -1.
  EXPECT_EQ(zcomp_decompress_align(&o.z, packed.data(), zl, &out, 9999), -1);
  std::vector<uint8_t> small_packed(zcomp_bound(100));
  int32_t sl = zcomp_compress(&o.z, in.data(), 100, small_packed.data(), static_cast<int32_t>(small_packed.size()));
  ASSERT_GT(sl, 0);
  // The block decodes without error to 100 bytes, but 200 were expected, so the length check alone
  // turns it into -1.
  EXPECT_EQ(zcomp_decompress_align(&o.z, small_packed.data(), sl, &out, 200), -1);
  EXPECT_EQ(zcomp_decompress_align(&o.z, small_packed.data(), sl, &out, 100), 0);
}

TEST(Zcomp, AlignedBufferIsReusedAndGrows) {
  ZcompOwner o;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto* a = static_cast<uint8_t*>(zcomp_alloc_align_pagesize(&o.z, 8192));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % page, 0u);
  EXPECT_EQ(a[0], 0);
  memset(a, 0x77, 8192);  // the whole size is usable
  // 100 fits in the 8192 bytes held, so the same buffer comes back and abuf_size does not shrink.
  // Just its first byte is cleared: b[1] still shows the 0x77 written before.
  auto* b = static_cast<uint8_t*>(zcomp_alloc_align_pagesize(&o.z, 100));
  EXPECT_EQ(b, a);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 0x77);
  EXPECT_EQ(o.z.abuf_size, 8192u);
  // 24576 bytes do not fit, so a new buffer replaces the old one; a and b point to freed memory
  // from here on.
  auto* c = static_cast<uint8_t*>(zcomp_alloc_align_pagesize(&o.z, 3 * 8192));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % page, 0u);
  EXPECT_EQ(o.z.abuf_size, 3u * 8192);
  memset(c, 1, 3 * 8192);
}

TEST(Zcomp, CloseReleasesAndTheRecordOpensAgain) {
  zcomp z{};
  z.pack_type = ZCOMP_PACK_LZ4;
  ASSERT_EQ(zcomp_open_ex(&z), 0);
  ASSERT_NE(zcomp_alloc_align_pagesize(&z, 4096), nullptr);
  zcomp_close(&z);
  EXPECT_EQ(z.codec, nullptr);
  EXPECT_EQ(z.inst, nullptr);
  EXPECT_EQ(z.abuf, nullptr);
  EXPECT_EQ(z.abuf_size, 0u);
  zcomp_close(&z);  // a second close does nothing
  // Reopening an open record releases the old instance first (the sanitizer build sees leaks).
  z.pack_type = ZCOMP_PACK_LZ4;
  ASSERT_EQ(zcomp_open_ex(&z), 0);
  z.pack_type = ZCOMP_PACK_NONE;
  ASSERT_EQ(zcomp_open_ex(&z), 0);
  EXPECT_STREQ(z.codec->name, "none");
  // No codec has type 7. The old instance is released before the lookup, so the record ends up
  // empty rather than keeping "none".
  z.pack_type = 7;
  EXPECT_EQ(zcomp_open_ex(&z), -1);
  EXPECT_EQ(z.codec, nullptr);
  zcomp_close(&z);
}

TEST(Zcomp, TableLookups) {
  EXPECT_STREQ(zcomp_type_name(0), "none");
  EXPECT_STREQ(zcomp_type_name(1), "lz4");
  EXPECT_EQ(zcomp_type_name(2), nullptr);
  EXPECT_EQ(zcomp_find_by_name(nullptr), nullptr);
  ASSERT_NE(zcomp_find_by_name("lz4"), nullptr);
  EXPECT_EQ(zcomp_find_by_name("lz4")->pack_type, 1);
}

}  // namespace
