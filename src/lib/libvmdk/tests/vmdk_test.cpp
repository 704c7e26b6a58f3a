// The VMDK writer over an in-memory container, read back by this test's own decoder of the
// layout (header with the fields of an unfinished image, descriptor, directory, tables,
// markers, end marker): layouts of the edge sizes, resume at whole grains, refused writes,
// damaged headers (the container left as it was), the 32-bit sector limit, short writes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libvmdk/vmdk.h"

namespace {

// A container in memory: a byte string, or a sparse one of a declared size (sectors kept in a
// map) for images near the 32-bit sector limit.
struct mem_file {
  std::string data;
  // When set, the container lives in sectors and declared, and data stays unused.
  bool sparse = false;
  // The size m_size reports in sparse mode. Writes only raise it, and a test can set it by hand to
  // stand for a huge file that holds few sectors.
  int64_t declared = 0;
  // Keyed by byte offset / 512, each value exactly 512 bytes. A sector without an entry reads as
  // zeros.
  std::map<int64_t, std::string> sectors;
  int64_t fail_write_at = -1;  // a write reaching this offset writes nothing past it
  errp err{};
};

// Plain mode acts like a file: a read across the end comes back short, one at or past it returns
// 0. Sparse mode fills the whole length whatever declared says, and expects off to be a multiple
// of 512, because each lookup copies from the start of a sector.
int m_pread(void* h, void* buf, uint32_t len, int64_t off) {
  auto* f = static_cast<mem_file*>(h);
  if (f->sparse) {
    auto* b = static_cast<char*>(buf);
    memset(b, 0, len);
    for (uint32_t i = 0; i < len; i += 512) {
      auto it = f->sectors.find((off + i) / 512);
      if (it != f->sectors.end()) memcpy(b + i, it->second.data(), std::min<uint32_t>(512, len - i));
    }
    return (int)len;
  }
  if (off >= (int64_t)f->data.size()) return 0;
  uint32_t n = (uint32_t)std::min<int64_t>(len, (int64_t)f->data.size() - off);
  memcpy(buf, f->data.data() + off, n);
  return (int)n;
}

// With a limit set, a write crossing it is cut and returns the short count, and one starting at or
// past it fails. With the limit at 15360, 1024 bytes at 14848 store 512 and return 512. Writes
// wholly below the limit still work, so a full container can have its header and tables rewritten.
int m_pwrite(void* h, void* buf, uint32_t len, int64_t off) {
  auto* f = static_cast<mem_file*>(h);
  if (f->fail_write_at >= 0 && off + len > f->fail_write_at) {
    if (off >= f->fail_write_at) {
      ERRP_SET(&f->err, VERR_DISK_FULL, "No space left on device");
      return VERR_DISK_FULL;
    }
    len = (uint32_t)(f->fail_write_at - off);
  }
  if (f->sparse) {
    // Whole sectors are taken from buf, so off and len must both be multiples of 512 in this mode.
    for (uint32_t i = 0; i < len; i += 512) f->sectors[(off + i) / 512] = std::string(static_cast<char*>(buf) + i, 512);
    f->declared = std::max<int64_t>(f->declared, off + len);
    return (int)len;
  }
  // A write past the end fills the gap with zeros, as a file would.
  if ((int64_t)f->data.size() < off + len) f->data.resize(off + len, '\0');
  memcpy(&f->data[off], buf, len);
  return (int)len;
}

int64_t m_size(void* h) {
  auto* f = static_cast<mem_file*>(h);
  return f->sparse ? f->declared : (int64_t)f->data.size();
}

void m_err(void* h, errp* out) { errp_copy(out, &static_cast<mem_file*>(h)->err); }

// The result keeps a pointer to f, so f must outlive each image opened through it. A test may
// change f between calls and the writer sees the change.
vmdk_io io_of(mem_file* f) { return vmdk_io{f, m_pread, m_pwrite, m_size, m_err}; }

// Reads n bytes at at, little-endian, from the highest byte down. The cast to uint8_t keeps a byte
// of 0x80 or more from being sign-extended over the bytes above it. The caller makes sure that the
// range is inside s.
uint64_t le(const std::string& s, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | (uint8_t)s[at + i];
  return v;
}
// The inverse of le: stores the low n bytes of v, lowest first, over bytes that s must already
// have.
void put(std::string& s, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; i++) s[at + i] = char(v >> (8 * i));
}

// ---- the decoder ----

struct decoded {
  std::string problem;  // empty when the layout is sound
  bool finished = false;
  uint64_t capacity = 0, overhead = 0, w_offset = 0, gd_offset = 0;
  uint32_t next_free = 0, zflag = 0;
  std::vector<std::string> desc;  // descriptor lines
  std::vector<uint32_t> gt;       // every grain's sector
  size_t grains_stored = 0;
  bool end_marker = false;
  std::string disk;  // capacity * 512 bytes (stored grains inflated, the rest zeros)
};

// Checks the layout from front to back and returns at the first mismatch with problem set, leaving
// later fields at their defaults. Tests therefore look at problem before they use anything else.
decoded decode(const std::string& f) {
  decoded d;
  if (f.size() < 512) return d.problem = "short", d;
  if (f.compare(0, 4, "KDMV") == 0)
    d.finished = true;
  else if (f.compare(0, 4, "kdmv") != 0)
    return d.problem = "magic", d;
  // The fixed fields must agree with each other: the descriptor starts at sector 1 and takes 20
  // sectors, which puts the directory at sector 21.
  if (le(f, 4, 4) != 3 || le(f, 8, 4) != 0x30001 || le(f, 20, 8) != 128 || le(f, 28, 8) != 1 ||
      le(f, 36, 8) != 20 || le(f, 44, 4) != 512 || le(f, 48, 8) != 0 || le(f, 56, 8) != 21 || f[72] != 0 ||
      f.compare(73, 4, "\n \r\n") != 0 || le(f, 77, 2) != 1)
    return d.problem = "header fields", d;
  d.capacity = le(f, 12, 8);
  d.gd_offset = 21;
  d.overhead = le(f, 64, 8);
  d.w_offset = le(f, 79, 8);
  d.next_free = (uint32_t)le(f, 87, 4);
  d.zflag = (uint32_t)le(f, 91, 4);
  // If nothing but zeros follows, the search returns npos, which is above 512 and passes.
  if (f.find_first_not_of('\0', 95) < 512) return d.problem = "header tail", d;
  // The three fields that let an unfinished image be resumed must be back at zero once it is
  // finished.
  if (d.finished && (d.w_offset || d.next_free || d.zflag)) return d.problem = "finished extra fields", d;
  std::string text = f.substr(512, 20 * 512);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  // The text after the last newline counts as a line too, so a descriptor ending in a newline
  // would yield one more, empty, line.
  for (size_t p = 0;;) {
    size_t q = text.find('\n', p);
    d.desc.push_back(text.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) break;
    p = q + 1;
  }
  // Both divisions round up: 128 sectors to a grain, 512 entries to a table. For 1 MiB, 2048
  // sectors give 16 grains, 1 table and 1 directory sector, so the overhead is 21 + 1 + 4 = 26
  // sectors.
  const uint64_t grains = (d.capacity + 127) / 128, tables = (grains + 511) / 512;
  const uint64_t gd_sectors = (tables * 4 + 511) / 512;
  if (d.overhead != 21 + gd_sectors + tables * 4) return d.problem = "overhead", d;
  // Has to come before the directory and table reads, since le does no bounds check.
  if (f.size() < d.overhead * 512) return d.problem = "tables past the end", d;
  // Tables must follow the directory back to back, 4 sectors (512 entries of 4 bytes) each. That
  // is what lets the grain loop index them all as one flat array.
  for (uint64_t t = 0; t < tables; t++)
    if (le(f, 21 * 512 + t * 4, 4) != 21 + gd_sectors + t * 4) return d.problem = "directory", d;
  d.disk.assign(d.capacity * 512, '\0');
  uint64_t pos = d.overhead * 512;
  for (uint64_t g = 0; g < grains; g++) {
    uint32_t s = (uint32_t)le(f, (21 + gd_sectors) * 512 + g * 4, 4);
    d.gt.push_back(s);
    // A zero entry means the grain is not stored; its part of disk keeps the zeros it was filled
    // with.
    if (s == 0) continue;
    // Stored grains must lie in disk order without gaps, the first right after the overhead.
    if ((uint64_t)s * 512 != pos) return d.problem = "grain out of order", d;
    // A grain begins with a 12-byte marker: its first disk sector in 8 bytes, then the compressed
    // length in 4.
    if (le(f, pos, 8) != g * 128) return d.problem = "marker lba", d;
    uint32_t zl = (uint32_t)le(f, pos + 8, 4);
    if (pos + 12 + zl > f.size()) return d.problem = "marker length", d;
    uLongf out = 65536;
    std::string buf(out, '\0');
    if (uncompress(reinterpret_cast<Bytef*>(&buf[0]), &out, reinterpret_cast<const Bytef*>(f.data() + pos + 12), zl) !=
        Z_OK)
      return d.problem = "inflate", d;
    // The last grain ends at the capacity, not at a full 65536 bytes: with 196 sectors, grain 1
    // must inflate to 100352 - 65536 = 34816 bytes.
    const uint64_t glen = std::min<uint64_t>(65536, d.capacity * 512 - g * 65536);
    if (out != glen) return d.problem = "grain length", d;
    memcpy(&d.disk[g * 65536], buf.data(), out);
    // Marker and data are rounded up to whole sectors: 500 compressed bytes take 512 in all, 501
    // take 1024.
    uint64_t total = (12 + zl + 511) / 512 * 512;
    if (f.find_first_not_of('\0', pos + 12 + zl) < pos + total) return d.problem = "marker padding", d;
    pos += total;
    d.grains_stored++;
  }
  if (d.finished) {
    // A finished file ends with exactly one sector of zeros after the last grain.
    if (f.size() != pos + 512 || f.find_first_not_of('\0', pos) != std::string::npos) return d.problem = "end marker", d;
    d.end_marker = true;
  } else if (d.next_free * 512ull != pos) {
    // Only the next free sector is compared here, not the file size: bytes of a grain that was cut
    // off by a failed write may still follow it.
    return d.problem = "next free sector", d;
  }
  return d;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
// Random bytes hardly compress, which keeps stored grains close to their full size.
std::string seeded(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 g(seed);
  for (auto& c : s) c = char(g());
  return s;
}

// Writes data as one image (pieces of piece bytes) and closes it. The image's bytes.
std::string write_image(const std::string& data, int64_t fsize, int level, size_t piece, const char* name = "disk.vmdk") {
  mem_file f;
  vmdk_io io = io_of(&f);
  errp e{};
  vmdk_img* m = vmdk_open(&io, name, fsize, level, &e);
  // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which a function
  // returning a string cannot do. The null check below ends the function instead.
  EXPECT_NE(m, nullptr) << errp_text(&e);
  if (!m) return {};
  for (size_t o = 0; o < data.size(); o += piece) {
    uint32_t n = (uint32_t)std::min(piece, data.size() - o);
    EXPECT_EQ(vmdk_pwrite(m, data.data() + o, n, (int64_t)o, &e), (int)n) << errp_text(&e);
  }
  EXPECT_EQ(vmdk_close(m, &e), 0) << errp_text(&e);
  return f.data;
}

TEST(VmdkLayout, EdgeSizesDecodeToTheirData) {
  // Capacity is n rounded up to sectors and the grain count is that rounded up to 128 sectors:
  // 65537 bytes make 129 sectors and so 2 grains.
  struct row {
    size_t n;
    uint64_t capacity, grains_stored;
  } rows[] = {{1, 1, 1}, {511, 1, 1}, {512, 1, 1}, {100000, 196, 2}, {65535, 128, 1}, {65537, 129, 2}, {3u << 20, 6144, 48}};
  for (const row& r : rows) {
    for (int level : {0, 1, 6, 9}) {
      SCOPED_TRACE(std::to_string(r.n) + " bytes, level " + std::to_string(level));
      std::string data = seeded(r.n, uint32_t(r.n + level));
      // Clears exactly grains 5 and 6, so 46 of the 48 are expected to be stored. A range off the
      // grain boundaries would clear fewer whole grains.
      if (r.n > 200000) std::fill(data.begin() + 65536 * 5, data.begin() + 65536 * 7, '\0');  // zero grains
      // Pieces of 4113 bytes divide neither a sector nor a grain, so writes straddle both kinds of
      // boundary.
      decoded d = decode(write_image(data, (int64_t)r.n, level, 4096 + 17));
      ASSERT_EQ(d.problem, "");
      EXPECT_TRUE(d.finished);
      EXPECT_EQ(d.capacity, r.capacity);
      EXPECT_EQ(d.grains_stored, r.n > 200000 ? r.grains_stored - 2 : r.grains_stored);
      EXPECT_EQ(d.disk.substr(0, r.n), data);
      EXPECT_EQ(d.disk.find_first_not_of('\0', r.n), std::string::npos);
    }
  }
  // 100000 bytes: 196 sectors, 2 grains (the second 34816 bytes), one table.
  decoded d = decode(write_image(seeded(100000, 1), 100000, 1, 65536));
  ASSERT_EQ(d.problem, "");
  EXPECT_EQ(d.gt.size(), 2u);
  EXPECT_EQ(d.overhead, 21u + 1 + 4);
  vmdk_geometry g{};
  ASSERT_TRUE(vmdk_geometry_of(196, 128, 512, 21, &g));
  EXPECT_EQ(g.grains, 2u);
  EXPECT_EQ(g.tables, 1u);
  EXPECT_EQ((196 % 128) * 512, 34816);
}

TEST(VmdkLayout, DescriptorLinesAndCylinders) {
  decoded d = decode(write_image(seeded(100000, 2), 100000, 0, 8192, "case 7.vmdk"));
  ASSERT_EQ(d.problem, "");
  ASSERT_EQ(d.desc.size(), 21u);
  const char* fixed[] = {"# Disk DescriptorFile", "version=1", "encoding=\"UTF-8\"", nullptr, "parentCID=ffffffff",
                         "createType=\"streamOptimized\"", "", "# Extent description", "RW 196 SPARSE \"case 7.vmdk\"",
                         "", "# The Disk Data Base", "#DDB", "", nullptr, "ddb.virtualHWVersion = \"4\"",
                         "ddb.geometry.cylinders = \"1\"", "ddb.geometry.heads = \"255\"", "ddb.geometry.sectors = \"63\"",
                         "ddb.adapterType = \"lsilogic\"", "ddb.toolsInstallType = \"4\"", "ddb.toolsVersion = \"2147483647\""};
  for (size_t i = 0; i < 21; i++)
    if (fixed[i]) {
      EXPECT_EQ(d.desc[i], fixed[i]) << i;
    }
  // "CID=" and 8 digits.
  ASSERT_EQ(d.desc[3].size(), 12u);
  const std::string cid = d.desc[3].substr(4);
  EXPECT_NE(cid, "fffffffe");
  // ffffffff is the value parentCID uses for "no parent", so an image must not have it as its own.
  EXPECT_NE(cid, "ffffffff");
  ASSERT_EQ(d.desc[13].size(), std::string("ddb.longContentID = \"\"").size() + 32);
  // 21 characters come before the 32 digits, so the last 8 digits start at 21 + 24.
  EXPECT_EQ(d.desc[13].substr(21 + 24, 8), cid);  // the long content identifier ends in the CID
  // A cylinder is 255 heads x 63 sectors = 16065 sectors. The count rounds up and stops at 65535.
  EXPECT_EQ(vmdk_cylinders(16065), 1u);
  EXPECT_EQ(vmdk_cylinders(16066), 2u);
  EXPECT_EQ(vmdk_cylinders(65535ull * 16065), 65535u);
  EXPECT_EQ(vmdk_cylinders(65535ull * 16065 + 1), 65535u);
}

TEST(VmdkLayout, OnlyZerosStoreNoGrain) {
  std::string img = write_image(std::string(300000, '\0'), 300000, 6, 65536);
  decoded d = decode(img);
  ASSERT_EQ(d.problem, "");
  EXPECT_EQ(d.grains_stored, 0u);
  for (uint32_t s : d.gt) EXPECT_EQ(s, 0u);
  EXPECT_EQ(img.size(), (d.overhead + 1) * 512);  // header, descriptor, tables, end marker
}

TEST(VmdkResume, StoppedImagesContinueFromTheLastWholeGrain) {
  const std::string data = seeded(200000, 3);
  mem_file f;
  vmdk_io io = io_of(&f);
  errp e{};
  vmdk_img* m = vmdk_open(&io, "r.vmdk", 200000, 1, &e);
  ASSERT_NE(m, nullptr);
  // 100000 bytes are one whole grain and 34464 bytes of the next. The close below keeps only the
  // whole one, which is why w_offset is 65536.
  ASSERT_EQ(vmdk_pwrite(m, data.data(), 100000, 0, &e), 100000);
  ASSERT_EQ(vmdk_close(m, &e), 0);
  decoded d = decode(f.data);
  ASSERT_EQ(d.problem, "");
  EXPECT_FALSE(d.finished);
  EXPECT_EQ(d.w_offset, 65536u);
  EXPECT_EQ(d.zflag, 1u);
  // Reopened: its size is the whole grains stored; a write before it is refused, the file
  // unchanged; another level is taken as the stored one.
  m = vmdk_open(&io, "r.vmdk", 200000, 9, &e);
  ASSERT_NE(m, nullptr) << errp_text(&e);
  EXPECT_EQ(vmdk_size(m), 65536);
  const std::string before = f.data;
  EXPECT_EQ(vmdk_pwrite(m, data.data(), 512, 0, &e), VERR_INVALID_PARAM);
  EXPECT_STREQ(errp_text(&e), "Only supports tail write data");
  EXPECT_EQ(f.data, before);
  // A second stop with nothing new, then the rest.
  ASSERT_EQ(vmdk_close(m, &e), 0);
  m = vmdk_open(&io, "r.vmdk", 200000, 1, &e);
  ASSERT_NE(m, nullptr) << errp_text(&e);
  // Starts at the stored size, not at 100000: the bytes of the partial grain were dropped at the
  // first close and must be sent again.
  ASSERT_EQ(vmdk_pwrite(m, data.data() + 65536, 200000 - 65536, 65536, &e), 200000 - 65536);
  ASSERT_EQ(vmdk_close(m, &e), 0);
  d = decode(f.data);
  ASSERT_EQ(d.problem, "");
  EXPECT_TRUE(d.finished);
  EXPECT_EQ(d.disk.substr(0, 200000), data);
  // Resume works at a size off a sector boundary (capacity is the size rounded up).
  EXPECT_EQ(d.capacity, 391u);
  // A finished image opens at its full size and takes no writes; the file stays as it is.
  m = vmdk_open(&io, "r.vmdk", 200000, 1, &e);
  ASSERT_NE(m, nullptr) << errp_text(&e);
  EXPECT_EQ(vmdk_is_finished(m), 1);
  // The size given at open, not the capacity of 391 x 512 = 200192 bytes.
  EXPECT_EQ(vmdk_size(m), 200000);
  const std::string done = f.data;
  EXPECT_EQ(vmdk_pwrite(m, data.data(), 512, 200000 - 512, &e), VERR_INVALID_PARAM);
  EXPECT_STREQ(errp_text(&e), "Only supports tail write data");
  EXPECT_EQ(vmdk_close(m, &e), 0);
  EXPECT_EQ(f.data, done);
  // Another disk size does not fit the image.
  EXPECT_EQ(vmdk_open(&io, "r.vmdk", 300000, 1, &e), nullptr);
  // o_fize is the capacity in bytes, so it shows the rounded 200192 and not 200000.
  EXPECT_TRUE(strstr(errp_text(&e), "n_fize=300000 != o_fize=200192")) << errp_text(&e);
}

// An unfinished image with two stored grains, for the damage cases.
std::string unfinished_image() {
  mem_file f;
  vmdk_io io = io_of(&f);
  errp e{};
  vmdk_img* m = vmdk_open(&io, "u.vmdk", 1 << 20, 1, &e);
  // 1 << 17 bytes are exactly two grains of the 16 in the image, so the close loses nothing and
  // leaves it unfinished.
  std::string data = seeded(1 << 17, 4);
  vmdk_pwrite(m, data.data(), (uint32_t)data.size(), 0, &e);
  vmdk_close(m, &e);
  return f.data;
}

TEST(VmdkDamage, DamagedHeadersAreRefusedAndLeftAsTheyWere) {
  const std::string good = unfinished_image();
  ASSERT_EQ(decode(good).problem, "");
  // One damage: n bytes at offset at are replaced by value, little-endian. The values clash with
  // this image in particular: 4096 sectors is twice its capacity, 70000 is not a multiple of
  // 65536, and sector 10 or a grain at sector 3 lies inside its 26 sectors of overhead.
  struct row {
    const char* what;
    size_t at;
    uint64_t value;
    int n;
  } rows[] = {
      {"version", 4, 4, 4},          {"flags", 8, 0x40001, 4},        {"markers without compression", 8, 0x20001, 4},
      {"new-line bytes", 74, 0x0A, 1}, {"capacity", 12, 4096, 8},     {"grain size", 20, 96, 8},
      {"table entries", 44, 100, 4}, {"descriptor offset", 28, 2, 8}, {"directory offset", 56, 5000, 8},
      {"overhead", 64, 30, 8},       {"w_offset past fsize", 79, 2 << 20, 8}, {"w_offset off a grain", 79, 70000, 8},
      {"next free before overhead", 87, 10, 4}, {"next free past the end", 87, 100000, 4}, {"zflag", 91, 10, 4},
      {"compression", 77, 2, 2},     {"magic", 0, 0x574d444b, 4},    {"grain table entry", 21 * 512 + 512, 3, 4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    mem_file f;
    f.data = good;
    put(f.data, r.at, r.value, r.n);
    const std::string before = f.data;
    vmdk_io io = io_of(&f);
    errp e{};
    vmdk_img* m = vmdk_open(&io, "u.vmdk", 1 << 20, 1, &e);
    EXPECT_EQ(m, nullptr);
    if (m) vmdk_close(m, &e);
    EXPECT_EQ(e.no, VERR_BAD_FILE_HEAD) << errp_text(&e);
    EXPECT_EQ(f.data, before);
  }
  for (size_t n : {1, 100, 511}) {
    mem_file f;
    f.data = good.substr(0, n);
    vmdk_io io = io_of(&f);
    errp e{};
    EXPECT_EQ(vmdk_open(&io, "u.vmdk", 1 << 20, 1, &e), nullptr);
    EXPECT_EQ(e.no, VERR_BAD_FILE_HEAD);
    EXPECT_EQ(f.data, good.substr(0, n));
  }
  // Random damage of the header and tables: refused unchanged, or accepted and written on.
  std::mt19937 g(77);
  for (int k = 0; k < 400; k++) {
    mem_file f;
    f.data = good;
    for (int j = 0; j < 1 + k % 4; j++) {
      // Odd cases hit the first 96 header bytes, even ones the directory sector and the 4 table
      // sectors after it. Each flips 1 to 4 bits; two flips may cancel out, so acceptance is a
      // valid result.
      size_t at = k % 2 ? g() % 96 : 21 * 512 + g() % (5 * 512);
      f.data[at] = char(f.data[at] ^ (1 << (g() % 8)));
    }
    const std::string before = f.data;
    vmdk_io io = io_of(&f);
    errp e{};
    vmdk_img* m = vmdk_open(&io, "u.vmdk", 1 << 20, 1, &e);
    if (!m) {
      EXPECT_EQ(f.data, before) << "case " << k;
      continue;
    }
    // Cut to what is left of the 1 MiB disk, since damage may have changed the size the image
    // resumes at.
    std::string more = seeded(std::min<size_t>(70000, (1 << 20) - (size_t)vmdk_size(m)), 5);
    EXPECT_EQ(vmdk_pwrite(m, more.data(), (uint32_t)more.size(), vmdk_size(m), &e), (int)more.size());
    EXPECT_EQ(vmdk_close(m, &e), 0);
  }
}

TEST(VmdkLimits, RefusedArgumentsSectorLimitAndShortWrites) {
  mem_file f;
  vmdk_io io = io_of(&f);
  errp e{};
  EXPECT_EQ(vmdk_open(&io, "a.vmdk", 0, 0, &e), nullptr);
  EXPECT_STREQ(errp_text(&e), "Only supports read-only");
  EXPECT_EQ(vmdk_open(&io, "a.vmdk", 4096, 10, &e), nullptr);
  EXPECT_EQ(e.no, VERR_INVALID_PARAM);
  // The name goes between quotes on one line of the descriptor, which a quote or a line break
  // would split.
  for (const char* name : {"a\".vmdk", "a\nb.vmdk", "a\tb.vmdk"}) {
    EXPECT_EQ(vmdk_open(&io, name, 4096, 0, &e), nullptr) << name;
    EXPECT_EQ(e.no, VERR_INVALID_PARAM);
  }
  EXPECT_TRUE(f.data.empty());
  // An unfinished image whose next free sector is near 2^32 - 1: the next grain does not fit
  // a 32-bit sector number and fails, nothing is written over the file's start.
  mem_file s;
  // Sparse because the grain tables of a 1 TiB disk alone take 64 MiB: 32768 tables of 2048 bytes.
  s.sparse = true;
  const int64_t disk = int64_t(1) << 40;  // 1 TiB
  {
    vmdk_io sio = io_of(&s);
    vmdk_img* m = vmdk_open(&sio, "big.vmdk", disk, 0, &e);
    ASSERT_NE(m, nullptr) << errp_text(&e);
    ASSERT_EQ(vmdk_close(m, &e), 0);
  }
  // A reference, so the edit below changes the stored header itself, whereas head is a copy to
  // compare with later.
  std::string& h = s.sectors[0];
  put(h, 87, 0xFFFFFFF0u, 4);
  // The container must appear to reach the forged next free sector, as an open refuses one that
  // lies past the end.
  s.declared = int64_t(0xFFFFFFF0u) * 512;
  const std::string head = h;
  {
    vmdk_io sio = io_of(&s);
    vmdk_img* m = vmdk_open(&sio, "big.vmdk", disk, 0, &e);
    ASSERT_NE(m, nullptr) << errp_text(&e);
    std::string grain = seeded(65536, 6);
    EXPECT_EQ(vmdk_pwrite(m, grain.data(), 65536, 0, &e), 65536);
    // Only 16 sector numbers are left from 0xFFFFFFF0 on, while a random grain at level 0 takes
    // about 129 sectors, so whatever follows it would need a number above 32 bits.
    EXPECT_EQ(vmdk_pwrite(m, grain.data(), 65536, 65536, &e), VERR_DISK_FULL);
    EXPECT_STREQ(errp_text(&e), "vmdk sector limit");
    // A sector number that wrapped round would land at the start of the file, on the header.
    EXPECT_EQ(s.sectors[0], head);
    vmdk_close(m, &e);
  }
  // A container that fills up: "Short write. Disk full?".
  mem_file full;
  // The overhead is 26 sectors, so 4 remain for data and the first grain is cut short.
  full.fail_write_at = 30 * 512;
  vmdk_io fio = io_of(&full);
  vmdk_img* m = vmdk_open(&fio, "f.vmdk", 1 << 20, 0, &e);
  ASSERT_NE(m, nullptr);
  std::string data = seeded(1 << 20, 7);
  int r = vmdk_pwrite(m, data.data(), (uint32_t)data.size(), 0, &e);
  EXPECT_LT(r, 0);
  EXPECT_NE(std::string(errp_text(&e)).find("Short write. Disk full?"), std::string::npos) << errp_text(&e);
  // The image keeps what was stored before the grain that did not fit: nothing, resumable.
  EXPECT_EQ(vmdk_size(m), 0);
  EXPECT_EQ(vmdk_close(m, &e), 0) << errp_text(&e);
  decoded d = decode(full.data);
  EXPECT_EQ(d.problem, "");
  EXPECT_FALSE(d.finished);
  EXPECT_EQ(d.w_offset, 0u);
  // A grain lost after others were stored: the image ends at its start.
  mem_file half;
  // Three grains of about 129 sectors end near sector 413. The limit of 416 lets them in and cuts
  // the fourth.
  half.fail_write_at = (26 + 3 * 130) * 512;
  fio = io_of(&half);
  m = vmdk_open(&fio, "h.vmdk", 1 << 20, 0, &e);
  ASSERT_NE(m, nullptr);
  EXPECT_LT(vmdk_pwrite(m, data.data(), (uint32_t)data.size(), 0, &e), 0);
  EXPECT_EQ(vmdk_size(m), 3 * 65536);
  EXPECT_EQ(vmdk_close(m, &e), 0) << errp_text(&e);
  d = decode(half.data);
  ASSERT_EQ(d.problem, "");
  EXPECT_EQ(d.w_offset, 3u * 65536);
  EXPECT_EQ(d.grains_stored, 3u);
  // What the cut fourth grain left in the container must not stop the image from being opened
  // again.
  m = vmdk_open(&fio, "h.vmdk", 1 << 20, 0, &e);
  ASSERT_NE(m, nullptr) << errp_text(&e);
  EXPECT_EQ(vmdk_size(m), 3 * 65536);
  vmdk_close(m, &e);
}

}  // namespace
