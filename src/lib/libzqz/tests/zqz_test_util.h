// Test helpers for ZQZ images: a temporary folder, data makers, and an independent minimal
// reader and writer of the image bytes (they use LZ4 directly, never libzqz), so that the
// library's output is checked against the byte layout rather than against itself.
#pragma once
#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/errp.h"
#include "libzqz/zqz.h"

namespace zt {

using bytes = std::vector<uint8_t>;

// Owns one directory for a test: the constructor makes it or aborts the process, and the
// destructor deletes it with everything left inside, so images opened from file() should be closed
// before it goes out of scope.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array, not
    // a pointer to a literal.
    char t[] = "/tmp/zqz_test_XXXXXX";
    const char* p = mkdtemp(t);
    if (!p) abort();
    path = p;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// Runs of repeated text, zeros and random bytes: compressible, but not trivially.
inline bytes mixed(size_t n, uint32_t seed) {
  // The fixed seed makes the bytes repeatable: the same n and seed give the same data on each run.
  std::mt19937 rng(seed);
  bytes v(n);
  size_t i = 0;
  while (i < n) {
    // Runs are 1 to 3000 bytes long, so a 4096-byte block usually mixes several kinds of content;
    // the last run is cut at n.
    size_t run = 1 + rng() % 3000;
    uint32_t kind = rng() % 3;
    for (size_t k = 0; k < run && i < n; k++, i++)
      v[i] = kind == 0 ? static_cast<uint8_t>("acquired sector data "[i % 21]) : kind == 1 ? 0 : static_cast<uint8_t>(rng());
  }
  return v;
}

// Incompressible data: LZ4 output for it tends to be slightly longer than the input, which
// exercises records whose stored length exceeds the logical one.
inline bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A file that cannot be opened and an empty file both give an empty vector; use exists() where the
// difference matters.
inline bytes read_file(const std::string& p) {
  bytes v;
  FILE* f = fopen(p.c_str(), "rb");
  if (!f) return v;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  fclose(f);
  return v;
}

inline void write_file(const std::string& p, const bytes& v) {
  FILE* f = fopen(p.c_str(), "wb");
  // ASSERT macros leave the function with a plain return, so this helper must return void, and a
  // caller carries on after a failure here.
  ASSERT_NE(f, nullptr);
  if (!v.empty()) {
    ASSERT_EQ(fwrite(v.data(), 1, v.size(), f), v.size());
  }
  fclose(f);
}

inline bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// ---- byte order ----
inline uint64_t get_n(const uint8_t* p, int n, bool be) {
  // Takes the most significant byte first in either order. Bytes 01 02 with n = 2 give 0x0102 when
  // be is set and 0x0201 otherwise.
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[be ? i : n - 1 - i];
  return v;
}
inline void put_n(uint8_t* p, uint64_t v, int n, bool be) {
  // Stores the low n bytes of v and silently drops higher ones; n may be at most 8.
  for (int i = 0; i < n; i++) p[be ? n - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- minimal reader ----
struct Header {
  // Not a stored field: parse() sets it from the magic, and the byte order of all later words
  // depends on it.
  bool be = false;
  uint16_t major = 0, minor = 0;
  uint32_t pack_type = 0, block_len = 0, sector_size = 0, res20 = 0, off_blksize = 0, res36 = 0;
  int64_t file_len = 0, off_cache = 0;
  uint8_t id[16] = {};
};

// foff is where the leading length word sits, not the data. zlen counts the stored bytes without
// padding, and stored holds exactly those.
struct Record {
  uint64_t foff;
  uint32_t zlen;
  bytes stored;
};

// When problem is set, the members keep what was parsed before the fault, so recs may hold a valid
// prefix of the image.
struct Layout {
  Header h;
  std::vector<Record> recs;
  bool has_trailer = false;
  uint64_t trailer_pos = 0;
  std::vector<uint64_t> trailer_entries;
  std::string problem;  // empty when the bytes follow the layout
};

// Parses a whole image the slow, obvious way and notes the first thing that breaks the layout.
inline Layout parse(const bytes& f) {
  Layout L;
  if (f.size() < 64) {
    L.problem = "short header";
    return L;
  }
  Header& h = L.h;
  if (memcmp(f.data(), "ZQZ0", 4) == 0)
    h.be = false;
  else if (memcmp(f.data(), "ZQZ1", 4) == 0)
    h.be = true;
  else {
    L.problem = "magic";
    return L;
  }
  const uint8_t* p = f.data();
  h.major = static_cast<uint16_t>(get_n(p + 4, 2, h.be));
  h.minor = static_cast<uint16_t>(get_n(p + 6, 2, h.be));
  h.pack_type = static_cast<uint32_t>(get_n(p + 8, 4, h.be));
  h.block_len = static_cast<uint32_t>(get_n(p + 12, 4, h.be));
  h.sector_size = static_cast<uint32_t>(get_n(p + 16, 4, h.be));
  h.res20 = static_cast<uint32_t>(get_n(p + 20, 4, h.be));
  h.file_len = static_cast<int64_t>(get_n(p + 24, 8, h.be));
  h.off_blksize = static_cast<uint32_t>(get_n(p + 32, 4, h.be));
  h.res36 = static_cast<uint32_t>(get_n(p + 36, 4, h.be));
  h.off_cache = static_cast<int64_t>(get_n(p + 40, 8, h.be));
  memcpy(h.id, p + 48, 16);
  uint64_t pos = 64;
  // Each turn needs a whole length word; one to three stray bytes end the loop and are reported
  // after it.
  while (pos + 4 <= f.size()) {
    uint32_t w = static_cast<uint32_t>(get_n(p + pos, 4, h.be));
    // The top bit tells the trailer from a record, so it is tested before the word is used as a
    // length.
    if (w & 0x80000000u) {
      uint32_t tlen = w & 0x7FFFFFFFu;
      L.has_trailer = true;
      L.trailer_pos = pos;
      // The trailer is two 4-byte words around tlen bytes and must end the file exactly. Its
      // position is not compared with h.off_cache; a test that cares compares trailer_pos itself.
      if (pos + 8 + tlen != f.size()) {
        L.problem = "trailer length";
        return L;
      }
      if (get_n(p + pos + 4 + tlen, 4, h.be) != w) {
        L.problem = "trailer last word";
        return L;
      }
      if (tlen % 8) {
        L.problem = "trailer entries";
        return L;
      }
      for (uint32_t k = 0; k < tlen / 8; k++) L.trailer_entries.push_back(get_n(p + pos + 4 + 8 * k, 8, h.be));
      return L;
    }
    // Stored bytes are padded to a multiple of 4: w = 5 gives padded = 8 and a record of 4 + 8 + 4
    // = 16 bytes.
    uint32_t padded = (w + 3) & ~3u;
    // This bound has to come before the padding and tail word are read, since w is taken from the
    // file unchecked.
    if (w == 0 || pos + 8 + padded > f.size()) {
      L.problem = "record framing at " + std::to_string(pos);
      return L;
    }
    for (uint32_t k = w; k < padded; k++)
      if (p[pos + 4 + k] != 0) {
        L.problem = "padding not zero at " + std::to_string(pos);
        return L;
      }
    if (get_n(p + pos + 4 + padded, 4, h.be) != w) {
      L.problem = "record tail word at " + std::to_string(pos);
      return L;
    }
    L.recs.push_back({pos, w, bytes(p + pos + 4, p + pos + 4 + w)});
    pos += 8 + padded;
  }
  if (pos != f.size()) L.problem = "bytes after the last record";
  return L;
}

// Decodes the logical stream from the parsed records (lz4 or none), checking lengths.
inline bool decode(const Layout& L, bytes* out, std::string* why) {
  out->clear();
  const uint32_t bl = L.h.block_len;
  for (size_t n = 0; n < L.recs.size(); n++) {
    // With file_len 10000 and block_len 4096, records 0 and 1 must give 4096 bytes and record 2
    // the remaining 1808; a fourth would have left < 0 and fail.
    int64_t left = L.h.file_len - static_cast<int64_t>(n) * bl;
    if (left <= 0) {
      *why = "more records than file_len";
      return false;
    }
    uint32_t want = static_cast<uint32_t>(std::min<int64_t>(bl, left));
    bytes blk(want);
    const Record& r = L.recs[n];
    if (L.h.pack_type == 0) {
      if (r.zlen != want) {
        *why = "none record length";
        return false;
      }
      blk = r.stored;
    } else {
      // The capacity is the exact logical length, so a record that decodes to more makes LZ4
      // return a negative value, and one that decodes to less fails the comparison below.
      int d = LZ4_decompress_safe(reinterpret_cast<const char*>(r.stored.data()), reinterpret_cast<char*>(blk.data()),
                                  static_cast<int>(r.zlen), static_cast<int>(want));
      if (d != static_cast<int>(want)) {
        *why = "lz4 record " + std::to_string(n) + " decodes to " + std::to_string(d);
        return false;
      }
    }
    out->insert(out->end(), blk.begin(), blk.end());
  }
  // Catches the opposite case to the check in the loop: too few records for file_len.
  if (static_cast<int64_t>(out->size()) != L.h.file_len) {
    *why = "records hold " + std::to_string(out->size()) + " bytes, file_len " + std::to_string(L.h.file_len);
    return false;
  }
  return true;
}

// ---- minimal writer (crafted images: any byte order, any off_blksize, any record bytes) ----
struct Writer {
  // Set the byte order and the sizes before adding records: each record is encoded at once, while
  // the header is encoded in finish().
  bool be = false;
  // The default off_blksize is 134217728 bytes, so shorter streams get no index entries; set a
  // smaller value to test the trailer.
  uint32_t pack_type = 1, block_len = 4096, sector_size = 512, off_blksize = 0x8000000;
  uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  bytes out;
  int64_t file_len = 0;
  std::vector<uint64_t> offs;  // file offsets of every record

  // Reserves the 64 header bytes so that the first record lands at offset 64.
  Writer() { out.resize(64); }
  // Takes the length and the trailer position as arguments, so a test can declare values that
  // disagree with the records. finish() calls it too and overwrites earlier values.
  void header(int64_t flen, int64_t off_cache) {
    uint8_t* p = out.data();
    memcpy(p, be ? "ZQZ1" : "ZQZ0", 4);
    put_n(p + 4, 1, 2, be);
    put_n(p + 6, 0, 2, be);
    put_n(p + 8, pack_type, 4, be);
    put_n(p + 12, block_len, 4, be);
    put_n(p + 16, sector_size, 4, be);
    put_n(p + 20, 0, 4, be);
    put_n(p + 24, static_cast<uint64_t>(flen), 8, be);
    put_n(p + 32, off_blksize, 4, be);
    put_n(p + 36, 0, 4, be);
    put_n(p + 40, static_cast<uint64_t>(off_cache), 8, be);
    memcpy(p + 48, id, 16);
  }
  // Writes stored as it is and adds logical to file_len without relating the two, which lets a
  // test frame bytes that do not decode or that decode to another length.
  void raw_record(const bytes& stored, uint32_t logical) {
    offs.push_back(out.size());
    uint32_t padded = (static_cast<uint32_t>(stored.size()) + 3) & ~3u;
    size_t at = out.size();
    // The zero fill supplies the padding between the stored bytes and the tail word.
    out.resize(at + 8 + padded, 0);
    put_n(out.data() + at, stored.size(), 4, be);
    if (!stored.empty()) memcpy(out.data() + at + 4, stored.data(), stored.size());
    put_n(out.data() + at + 4 + padded, stored.size(), 4, be);
    file_len += logical;
  }
  void block(const uint8_t* data, uint32_t n) {
    bytes z;
    if (pack_type == 0) {
      z.assign(data, data + n);
    } else {
      // With LZ4_compressBound bytes of room the compression cannot run out of space; the buffer
      // is then cut to the real size, because raw_record() takes the length word from it.
      z.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))));
      int zl = LZ4_compress_default(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(z.data()),
                                    static_cast<int>(n), static_cast<int>(z.size()));
      z.resize(static_cast<size_t>(zl));
    }
    raw_record(z, n);
  }
  // Only the last block of an image may be short, as entries() finds records by dividing a logical
  // offset by block_len. Another call after a short block would break that.
  void data(const bytes& d) {
    for (size_t o = 0; o < d.size(); o += block_len)
      block(d.data() + o, static_cast<uint32_t>(std::min<size_t>(block_len, d.size() - o)));
  }
  // Rounds off_blksize down to whole blocks: 10000 with block_len 4096 gives 8192. It is 0 when
  // off_blksize is below block_len, and entries() is then empty.
  uint64_t step() const { return static_cast<uint64_t>(off_blksize / block_len) * block_len; }
  // Entries of offset blocks 1, 2, ... as the layout defines them.
  std::vector<uint64_t> entries() const {
    std::vector<uint64_t> e;
    uint64_t s = step();
    // With a step of 8192, blocks of 4096 and file_len 20000, k = 1 and 2 pick offs[2] and
    // offs[4]. The comparison is strict because no record begins at file_len itself.
    for (uint64_t k = 1; s && k * s < static_cast<uint64_t>(file_len); k++) e.push_back(offs[k * s / block_len]);
    return e;
  }
  // Finishes the image; with_trailer appends the index trailer and points field 40 at it.
  bytes finish(bool with_trailer) {
    // Stays 0 when no trailer is wanted or there are no entries, which the header uses to mean
    // that there is none.
    int64_t oc = 0;
    std::vector<uint64_t> e = entries();
    if (with_trailer && !e.empty()) {
      oc = static_cast<int64_t>(out.size());
      // Two entries give tlen = 16, a framing word of 0x80000010 and 24 trailer bytes in all.
      uint32_t tlen = static_cast<uint32_t>(e.size() * 8);
      size_t at = out.size();
      out.resize(at + 8 + tlen);
      put_n(out.data() + at, tlen | 0x80000000u, 4, be);
      for (size_t k = 0; k < e.size(); k++) put_n(out.data() + at + 4 + 8 * k, e[k], 8, be);
      put_n(out.data() + at + 4 + tlen, tlen | 0x80000000u, 4, be);
    }
    // Comes last because the total length and the trailer position are known only now.
    header(file_len, oc);
    return out;
  }
};

// ---- libzqz conveniences ----
struct Img {
  // The image keeps a pointer to this record from zqz_open on and writes later errors into it, so
  // it must live as long as z.
  errp e{};
  zqz_img* z = nullptr;
  Img() = default;
  Img(const std::string& p, uint32_t flags) { z = zqz_open(p.c_str(), flags, &e); }
  // Closing may still write the header length, so check the bytes on disk only after the close. A
  // null z from a failed open is accepted.
  ~Img() { zqz_close(z); }
  // A copy would close the same handle twice, and its errors would still go to the e of the first
  // object.
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  void close() {
    zqz_close(z);
    // Keeps the destructor from closing the handle again.
    z = nullptr;
  }
};

constexpr uint32_t kWrite = ZQZ_O_RDWR | ZQZ_O_CREATE;
// With the keep flag, a side file that fails its length or identifier check makes side_open()
// fail; under kWrite such a file is replaced.
constexpr uint32_t kResume = ZQZ_O_RDWR | ZQZ_O_CREATE | ZQZ_O_KEEP_SIDE;
constexpr uint32_t kRead = ZQZ_O_READ;

// Writes a whole stream as a new image through libzqz (blocks of block_len). Returns "" or why not.
inline std::string write_image(const std::string& path, const bytes& d, uint32_t block_len, int32_t pack_type,
                               bool trailer, uint32_t flags = kWrite) {
  Img im(path, flags);
  if (!im.z) return std::string("open: ") + errp_text(&im.e);
  // Both settings are accepted only before the first record is written. An image that already
  // holds data keeps its own, so block_len should then match it.
  if (zqz_is_new(im.z)) {
    if (zqz_set_pack_type(im.z, pack_type) < 0) return "set_pack_type";
    if (zqz_set_block_len(im.z, block_len) < 0) return "set_block_len";
  }
  for (size_t o = 0; o < d.size(); o += block_len) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(block_len, d.size() - o));
    // Offset -1 appends at the current end, so the same loop also continues an existing image. A
    // short block makes the image read-only, which is why it can only be the last.
    if (zqz_pwrite(im.z, -1, d.data() + o, n) != static_cast<int32_t>(n))
      return "pwrite at " + std::to_string(o) + ": " + errp_text(&im.e);
  }
  if (trailer && zqz_woff_cache_write_to_file(im.z) < 0) return std::string("trailer: ") + errp_text(&im.e);
  return "";
}

// Reads the whole logical stream back through libzqz in chunks of chunk bytes.
inline bytes read_all(zqz_img* z, uint32_t chunk, verrno* err = nullptr, errp* e = nullptr) {
  bytes out;
  bytes buf(chunk);
  int64_t off = 0;
  for (;;) {
    // A failure anywhere in the chunk makes the whole call return -1, so blocks decoded earlier in
    // that chunk are not in the result; a smaller chunk keeps more of them.
    int64_t n = zqz_pread(z, off, buf.data(), chunk);
    if (n < 0) {
      // Pass the errp that z was opened with, since errors are recorded there. Without both
      // pointers a failure looks like a shorter stream; on success *err is left untouched.
      if (err && e) *err = e->no;
      break;
    }
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    off += n;
  }
  return out;
}

}  // namespace zt
