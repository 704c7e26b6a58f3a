// Damaged images: each listed damage fails with its number, and a seeded loop of random byte
// flips and truncations never crashes, hangs or answers an error outside the listed ones.
#include <chrono>

#include "zqz_test_util.h"

namespace {

using namespace zt;

enum Stage { kAtOpen, kAtRead, kAtReadz };

struct Damage {
  const char* what;
  bytes (*make)();
  uint32_t flags;
  Stage stage;
  verrno want;
};

Writer base_writer(uint32_t pack = 1) {
  Writer w;
  w.block_len = 1024;
  w.off_blksize = 2048;
  w.pack_type = pack;
  return w;
}

bytes with_trailer() {
  Writer w = base_writer();
  w.data(mixed(1024 * 6, 1));
  return w.finish(true);
}

void put32(bytes& f, size_t at, uint32_t v) { put_n(f.data() + at, v, 4, false); }
void put64(bytes& f, size_t at, uint64_t v) { put_n(f.data() + at, v, 8, false); }

const Damage kDamages[] = {
    {"1 byte", [] { return bytes{'Z'}; }, kRead, kAtOpen, VERR_BAD_FILE_HEAD},
    {"63 bytes", [] { bytes f = with_trailer(); f.resize(63); return f; }, kRead, kAtOpen,
     VERR_BAD_FILE_HEAD},
    {"63 bytes, writable", [] { bytes f = with_trailer(); f.resize(63); return f; }, kResume, kAtOpen,
     VERR_BAD_FILE_HEAD},
    {"bad magic", [] { bytes f = with_trailer(); f[3] = '9'; return f; }, kRead, kAtOpen, VERR_INVALID_MAGIC},
    {"block_len 0", [] { bytes f = with_trailer(); put32(f, 12, 0); return f; }, kRead, kAtOpen, VERR_BAD_FILE_HEAD},
    {"block_len too big", [] { bytes f = with_trailer(); put32(f, 12, 0x40000001); return f; }, kRead, kAtOpen,
     VERR_BAD_FILE_HEAD},
    {"file_len negative", [] { bytes f = with_trailer(); put64(f, 24, ~0ull); return f; }, kRead, kAtOpen,
     VERR_BAD_FILE_HEAD},
    {"off_cache negative", [] { bytes f = with_trailer(); put64(f, 40, 1ull << 63); return f; }, kRead, kAtOpen,
     VERR_BAD_FILE_HEAD},
    {"trailer last word differs",
     [] {
       bytes f = with_trailer();
       f[f.size() - 4] ^= 1;
       return f;
     },
     kRead, kAtOpen, VERR_NO_MEMORY},
    {"trailer without its bit",
     [] {
       bytes f = with_trailer();
       Layout L = parse(f);
       f[L.trailer_pos + 3] &= 0x7F;
       f[f.size() - 1] &= 0x7F;
       return f;
     },
     kRead, kAtOpen, VERR_NO_MEMORY},
    {"record longer than 2 x block_len",
     [] {
       bytes f = with_trailer();
       put32(f, 64, 2049);
       return f;
     },
     kRead, kAtRead, VERR_BAD_FILE_DATA},
    {"record length 0",
     [] {
       bytes f = with_trailer();
       put32(f, 64, 0);
       return f;
     },
     kRead, kAtRead, VERR_DEV_IO},
    {"undecodable block",
     [] {
       bytes f = with_trailer();
       Layout L = parse(f);
       for (uint32_t i = 0; i < L.recs[0].zlen; i++) f[68 + i] = 0xFF;
       return f;
     },
     kRead, kAtRead, VERR_DEV_IO},
    {"none block of the wrong length",
     [] {
       Writer w = base_writer(0);
       w.raw_record(bytes(1000, 7), 1024);
       return w.finish(false);
     },
     kRead, kAtRead, VERR_DEV_IO},
    {"stored block cut short by the file end",
     [] {
       Writer w = base_writer();
       w.data(random_bytes(1024 * 3, 2));
       bytes f = w.finish(false);
       f.resize(f.size() - 600);
       return f;
     },
     kRead, kAtRead, VERR_DEV_IO},
    {"walk meets a record longer than 2 x block_len",
     [] {
       Writer w = base_writer();
       w.data(random_bytes(1024 * 6, 4));  // no index, and more than one record after the damage
       bytes f = w.finish(false);
       put32(f, 64, 5000);
       return f;
     },
     kRead, kAtReadz, VERR_BAD_FILE_DATA},
    {"unknown pack type", [] { bytes f = with_trailer(); put32(f, 8, 9); return f; }, kRead, kAtRead,
     VERR_INVALID_PARAM},
};

TEST(ZqzCorrupt, EachDamageFailsWithItsNumber) {
  for (const Damage& dmg : kDamages) {
    SCOPED_TRACE(dmg.what);
    TempDir td;
    const std::string p = td.file("c.zqz");
    write_file(p, dmg.make());
    Img im(p, dmg.flags);
    if (dmg.stage == kAtOpen) {
      EXPECT_EQ(im.z, nullptr);
      EXPECT_EQ(im.e.no, dmg.want) << errp_text(&im.e);
      continue;
    }
    ASSERT_NE(im.z, nullptr) << errp_text(&im.e);
    bytes buf(4096);
    if (dmg.stage == kAtRead) {
      int64_t r = 0, total = 0;
      while ((r = zqz_pread(im.z, total, buf.data(), 4096)) > 0) total += r;
      EXPECT_EQ(r, -1);
    } else {
      uint32_t zl = 0;
      EXPECT_EQ(zqz_preadz_imp(im.z, 2048, buf.data(), 4096, &zl), -1);
    }
    EXPECT_EQ(im.e.no, dmg.want) << errp_text(&im.e);
  }
}

// The edge of the stored length: 2 x block_len is a valid record, one byte more is not.
TEST(ZqzCorrupt, StoredLengthLimitIsTwiceTheBlock) {
  for (uint32_t zlen : {2048u, 2049u}) {
    SCOPED_TRACE(zlen);
    TempDir td;
    const std::string p = td.file("l.zqz");
    Writer w = base_writer();
    w.raw_record(bytes(zlen, 0x11), 1024);
    w.data(mixed(1024, 3));
    write_file(p, w.finish(false));
    Img im(p, kRead);
    ASSERT_NE(im.z, nullptr);
    bytes buf(4096);
    uint32_t zl = 0;
    int32_t n = zqz_preadz_imp(im.z, 0, buf.data(), 4096, &zl);
    if (zlen == 2048) {
      EXPECT_EQ(n, 1024);
      EXPECT_EQ(zl, 2048u);
      EXPECT_EQ(zqz_preadz_imp(im.z, 1024, buf.data(), 4096, &zl), 1024);  // the walk steps over it
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(im.e.no, VERR_BAD_FILE_DATA);
    }
  }
}

// Header offsets and lengths near the top of the signed 64-bit range: checks on them must not
// overflow (the sanitizer build stops on it). A trailer position that cannot lie inside the
// file is ignored and the records are read instead; a huge stream length lets a read at its end
// fail or end without touching memory outside the buffers.
TEST(ZqzCorrupt, HeaderValuesAtTheTopOfTheRange) {
  const bytes d = mixed(1024 * 3, 8);
  for (int64_t back = 0; back < 8; back++) {
    SCOPED_TRACE(back);
    TempDir td;
    const std::string p = td.file("t.zqz");
    Writer w = base_writer();
    w.data(d);
    bytes f = w.finish(false);
    put64(f, 40, static_cast<uint64_t>(INT64_MAX - back));
    write_file(p, f);
    Img im(p, kRead);
    ASSERT_NE(im.z, nullptr) << errp_text(&im.e);
    bytes out(d.size() + 10);
    EXPECT_EQ(zqz_pread(im.z, 0, out.data(), static_cast<uint32_t>(out.size())), static_cast<int64_t>(d.size()));
    out.resize(d.size());
    EXPECT_EQ(out, d);
  }
  TempDir td;
  const std::string p = td.file("l.zqz");
  Writer w = base_writer();
  w.data(d);
  bytes f = w.finish(false);
  // A length no file of this size could hold (near INT64_MAX, which would also wrap the sums of
  // its readers) is refused at the open; the largest one the file could hold opens.
  const int64_t room = (static_cast<int64_t>(f.size()) - 64) / 12;
  for (int64_t len : {INT64_MAX, INT64_MAX - 1023, room * 1024 + 1}) {
    SCOPED_TRACE(len);
    put64(f, 24, static_cast<uint64_t>(len));
    write_file(p, f);
    Img im(p, kRead);
    EXPECT_EQ(im.z, nullptr);
    EXPECT_EQ(im.e.no, VERR_BAD_FILE_HEAD);
  }
  put64(f, 24, static_cast<uint64_t>(room * 1024));
  write_file(p, f);
  Img im(p, kRead);
  ASSERT_NE(im.z, nullptr) << errp_text(&im.e);
  bytes out(4096);
  EXPECT_EQ(zqz_pread(im.z, 1024, out.data(), 1024), 1024);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 1024), bytes(d.begin() + 1024, d.begin() + 2048));
}

// Seeded loop over a valid image: flips of 1 to 8 bytes (mostly in the header, the framing
// words and the trailer, where they matter most) and truncations. Every open and every read
// either succeeds or fails with one of the listed numbers; writable opens of the damaged copy
// also append and write the trailer. ZQZ_FUZZ_CASES raises the count for a long run.
TEST(ZqzCorrupt, RandomFlipsAndTruncationsNeverCrashOrHang) {
  const verrno allowed[] = {VERR_OK, VERR_INVALID_PARAM, VERR_INVALID_MAGIC, VERR_NO_MEMORY, VERR_WRITE_PROTECT,
                            VERR_BAD_FILE_HEAD, VERR_BAD_FILE_DATA, VERR_DEV_IO};
  auto ok_err = [&](verrno no) { return std::find(std::begin(allowed), std::end(allowed), no) != std::end(allowed); };
  int cases = 1500;
  if (const char* s = getenv("ZQZ_FUZZ_CASES")) cases = atoi(s);
  uint32_t seed = 0x5eed2026;
  if (const char* s = getenv("ZQZ_FUZZ_SEED")) seed = static_cast<uint32_t>(strtoul(s, nullptr, 0));
  std::mt19937 rng(seed);

  // Base images: little-endian lz4 with a trailer, big-endian "none" with a trailer, and
  // little-endian lz4 without one (the reader then measures the records).
  const bytes d = mixed(1024 * 9 + 100, 5);
  struct Base {
    bytes img;
    std::vector<size_t> hot;  // header fields, framing words, trailer
  };
  std::vector<Base> bases;
  for (int b = 0; b < 3; b++) {
    Writer w = base_writer(b == 1 ? 0 : 1);
    w.be = b == 1;
    w.data(d);
    Base base{w.finish(b != 2), {}};
    const Layout L = parse(base.img);
    ASSERT_EQ(L.problem, "");
    for (size_t i = 0; i < 64; i++) base.hot.push_back(i);
    for (const Record& r : L.recs) {
      for (size_t i = 0; i < 4; i++) base.hot.push_back(r.foff + i);
      for (size_t i = 0; i < 4; i++) base.hot.push_back(r.foff + 4 + ((r.zlen + 3) & ~3u) + i);
    }
    if (L.has_trailer)
      for (size_t i = L.trailer_pos; i < base.img.size(); i++) base.hot.push_back(i);
    bases.push_back(std::move(base));
  }

  TempDir td;
  const std::string p = td.file("f.zqz");
  const auto t0 = std::chrono::steady_clock::now();
  bytes buf(5000);
  for (int c = 0; c < cases; c++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " case " + std::to_string(c));
    const Base& base = bases[static_cast<size_t>(c) % bases.size()];
    const std::vector<size_t>& hot = base.hot;
    bytes f = base.img;
    const uint32_t kind = rng() % 8;
    if (kind == 0) {
      f.resize(rng() % f.size());
    } else {
      int flips = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < flips; i++) {
        size_t at = (rng() % 4) ? hot[rng() % hot.size()] : rng() % f.size();
        f[at] = (rng() % 2) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(f[at] ^ (1u << (rng() % 8)));
      }
      if (kind == 1) f.resize(f.size() - rng() % 64);
    }
    write_file(p, f);
    unlink((p + "_off").c_str());
    const bool writable = rng() % 4 == 0;
    Img im(p, writable ? kResume : kRead);
    if (!im.z) {
      ASSERT_TRUE(ok_err(im.e.no)) << "open: " << im.e.no << " " << errp_text(&im.e);
      ASSERT_NE(im.e.no, VERR_OK);
      continue;
    }
    const int64_t size = zqz_size(im.z);
    ASSERT_GE(size, 0);
    // Whole stream, then random ranges and stored blocks.
    int64_t off = 0;
    for (int guard = 0; guard < 100000; guard++) {
      int64_t n = zqz_pread(im.z, off, buf.data(), 1500);
      if (n <= 0) {
        if (n < 0) {
          ASSERT_TRUE(ok_err(im.e.no)) << "read: " << im.e.no << " " << errp_text(&im.e);
        }
        break;
      }
      ASSERT_LE(n, 1500);
      off += n;
    }
    ASSERT_LE(off, size);
    for (int i = 0; i < 6; i++) {
      int64_t o = static_cast<int64_t>(rng() % (static_cast<uint64_t>(size) + 2000));
      int64_t n = zqz_pread(im.z, o, buf.data(), rng() % 5000);
      if (n < 0) {
        ASSERT_TRUE(ok_err(im.e.no)) << "range: " << im.e.no << " " << errp_text(&im.e);
      }
      uint32_t zl = 0;
      int32_t z = zqz_preadz_imp(im.z, (o / 1024) * 1024, buf.data(), static_cast<uint32_t>(buf.size()), &zl);
      if (z < 0) {
        ASSERT_TRUE(ok_err(im.e.no)) << "readz: " << im.e.no << " " << errp_text(&im.e);
      }
      if (z > 0) {
        ASSERT_LE(zl, buf.size());
      }
    }
    if (writable) {
      int32_t r = zqz_pwrite(im.z, -1, d.data(), static_cast<uint32_t>(std::min<uint32_t>(1024, zqz_get_block_len(im.z))));
      if (r < 0) {
        ASSERT_TRUE(ok_err(im.e.no)) << "append: " << im.e.no << " " << errp_text(&im.e);
      }
      if (zqz_woff_cache_write_to_file(im.z) < 0) {
        ASSERT_TRUE(ok_err(im.e.no)) << "trailer: " << im.e.no;
      }
      im.close();
      // What a writer left must open again for reading.
      Img again(p, kRead);
      if (!again.z) {
        ASSERT_TRUE(ok_err(again.e.no)) << "reopen: " << again.e.no << " " << errp_text(&again.e);
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("cases_per_second", static_cast<int>(cases / (secs > 0 ? secs : 1)));
}

}  // namespace
