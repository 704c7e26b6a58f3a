// ZQZ image reader and tail-only writer (byte layout in zqz.h).
//
// Robustness rules kept throughout: every length read from the file is checked before it sizes a
// read or a buffer; a record walk stops at the trailer word, at the end of the file or at a
// length over 2 x block_len; an image whose header length is stale (the writer was killed before
// it could rewrite the header) is measured from its records, so that it reads back what was
// written and a resumed copy appends where the records end.
#include "libzqz/zqz.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpack/zcomp.h"
#include "libpal/os/os_file.h"

namespace {

constexpr int64_t kHead = ZQZ_HEAD_LEN;

uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }
int64_t rec_size(uint32_t zlen) { return 8 + static_cast<int64_t>(align4(zlen)); }

uint16_t get16(const uint8_t* p, bool be) {
  return be ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
uint32_t get32(const uint8_t* p, bool be) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(p[be ? i : 3 - i]) << (8 * (3 - i));
  return v;
}
uint64_t get64(const uint8_t* p, bool be) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(p[be ? i : 7 - i]) << (8 * (7 - i));
  return v;
}
void put16(uint8_t* p, uint16_t v, bool be) {
  p[be ? 0 : 1] = static_cast<uint8_t>(v >> 8);
  p[be ? 1 : 0] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v, bool be) {
  for (int i = 0; i < 4; i++) p[be ? i : 3 - i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
void put64(uint8_t* p, uint64_t v, bool be) {
  for (int i = 0; i < 8; i++) p[be ? i : 7 - i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
}

struct index_ent {
  int64_t loff;  // logical offset k x S
  int64_t foff;  // file offset of the record that begins there
};

// Side-file writer: entry k (k >= 1) is the file offset of the record starting at k x step.
struct side_writer {
  os_file* f = nullptr;
  int64_t step = 0;
  int32_t last_idx = 0;  // entries written so far
};

}  // namespace

struct zqz_img {
  zqz_io io{};             // the image's own bytes (a file, or a device of the block layer)
  bool io_open = false;
  uint32_t flags = 0;      // flags as given to zqz_open
  bool writable = false;   // opened for writing (0x2 or 0x4)
  bool side_fresh = false; // the side file is made afresh when the writer opens it
  bool with_read = false;  // opened with the read bit: in-memory index
  errp* err = nullptr;
  std::string path, side_path;

  // header
  bool be = false;
  uint16_t major_ver = ZQZ_MAJOR_VER, minor_ver = ZQZ_MINOR_VER;
  int32_t pack_type = ZCOMP_PACK_LZ4;
  uint32_t block_len = 0, sector_size = 512, off_blksize = ZQZ_DEF_OFF_BLKSIZE;
  int64_t file_len = 0;
  int64_t off_cache = 0;        // trailer position in use, 0 when none
  bool head_off_cache = false;  // header field 40 on disk is not 0
  uint32_t off_cache_size = 0;  // trailer entry bytes
  uint8_t id[ZQZ_ID_LEN] = {};

  bool read_only = false, is_new = false, head_pending = false, len_dirty = false;
  bool end_reached = false;
  bool damaged = false;                  // a record inside the data is malformed
  int64_t pos = 0;                       // logical position
  int64_t cur_loff = -1, cur_foff = 0;   // walk cursor: next record
  int64_t wpos = 0;                      // where the next record goes

  std::unique_ptr<index_ent[]> index;    // read opens only
  uint32_t index_cap = 0, index_count = 0;
  std::vector<uint8_t> trailer_keep;     // entries of a trailer to carry over on append
  side_writer side;

  zcomp zc{};
  bool zc_ready = false;
  // Buffers grow to what the image can need: a read never needs more than the stream or the
  // file holds, so a damaged header's block_len does not size them.
  uint8_t* blk = nullptr;   // up to block_len bytes: partial blocks, one-block cache
  size_t blk_cap = 0;
  uint8_t* zbuf = nullptr;  // framing word + stored bytes (up to 2 x block_len) + padding + word
  size_t zbuf_cap = 0;      // bytes after the 4-byte framing word
  int64_t fsize0 = 0;       // file size at open
  int64_t cache_off = -1;
  uint32_t cache_len = 0;
};

namespace {

// ---- file helpers: full reads and writes, errors into the image's record ----

void set_os_err(zqz_img* z) { z->io.errcopy(z->io.h, z->err); }

// The container through its function table: truncate answers -12 when it has none.
int io_truncate(zqz_img* z, int64_t len) {
  if (!z->io.truncate) {
    ERRP_SET0(z->err, VERR_NOT_IMPLEMENTED);
    return VERR_NOT_IMPLEMENTED;
  }
  return z->io.truncate(z->io.h, len);  // the caller copies the reason (set_os_err)
}

// Reads up to len bytes; returns bytes read (short only at the end of the file) or -1.
int64_t rd_at(zqz_img* z, void* buf, uint32_t len, int64_t off) {
  uint32_t done = 0;
  while (done < len) {
    int n = z->io.pread(z->io.h, static_cast<uint8_t*>(buf) + done, len - done, off + done);
    if (n < 0) {
      set_os_err(z);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

int wr_at(os_file* f, errp* e, const void* buf, uint32_t len, int64_t off) {
  uint32_t done = 0;
  while (done < len) {
    int n = os_file_pwrite(f, static_cast<const uint8_t*>(buf) + done, len - done, off + done);
    if (n <= 0) {
      if (n < 0)
        errp_copy(e, os_file_errp(f));
      else
        ERRP_SET(e, VERR_FILE_IO, "short write at %lld", static_cast<long long>(off + done));
      return -1;
    }
    done += static_cast<uint32_t>(n);
  }
  return 0;
}

// wr_at on the image's own bytes.
int wr_main(zqz_img* z, const void* buf, uint32_t len, int64_t off) {
  if (!z->io.pwrite) {
    ERRP_SET0(z->err, VERR_WRITE_PROTECT);
    return -1;
  }
  uint32_t done = 0;
  while (done < len) {
    int n = z->io.pwrite(z->io.h, static_cast<const uint8_t*>(buf) + done, len - done, off + done);
    if (n <= 0) {
      if (n < 0)
        set_os_err(z);
      else
        ERRP_SET(z->err, VERR_FILE_IO, "short write at %lld", static_cast<long long>(off + done));
      return -1;
    }
    done += static_cast<uint32_t>(n);
  }
  return 0;
}

int64_t step_of(const zqz_img* z) {
  if (z->block_len == 0) return 0;
  uint32_t ob = z->off_blksize ? z->off_blksize : ZQZ_DEF_OFF_BLKSIZE;
  return static_cast<int64_t>(ob / z->block_len) * z->block_len;
}

void encode_header(const zqz_img* z, uint8_t* h) {
  memset(h, 0, kHead);
  memcpy(h, z->be ? ZQZ_MAGIC_BE : ZQZ_MAGIC_LE, 4);
  put16(h + ZQZ_H_MAJOR, z->major_ver, z->be);
  put16(h + ZQZ_H_MINOR, z->minor_ver, z->be);
  put32(h + ZQZ_H_PACK_TYPE, static_cast<uint32_t>(z->pack_type), z->be);
  put32(h + ZQZ_H_BLOCK_LEN, z->block_len, z->be);
  put32(h + ZQZ_H_SECTOR_SIZE, z->sector_size, z->be);
  put64(h + ZQZ_H_FILE_LEN, static_cast<uint64_t>(z->file_len), z->be);
  put32(h + ZQZ_H_OFF_BLKSIZE, z->off_blksize, z->be);
  put64(h + ZQZ_H_OFF_CACHE, static_cast<uint64_t>(z->off_cache), z->be);
  memcpy(h + ZQZ_H_ID, z->id, ZQZ_ID_LEN);
}

void make_id(uint8_t* id) {
  ssize_t n = getrandom(id, ZQZ_ID_LEN, 0);
  if (n == ZQZ_ID_LEN) return;
  std::random_device rd;
  for (int i = 0; i < ZQZ_ID_LEN; i++) id[i] = static_cast<uint8_t>(rd());
}

// Writes file_len at offset 24.
int update_len(zqz_img* z) {
  uint8_t b[8];
  put64(b, static_cast<uint64_t>(z->file_len), z->be);
  if (wr_main(z, b, 8, ZQZ_H_FILE_LEN) < 0) {
    LOG_ERR(ZQZ_TAG, "os_file_pwrit 8 error\n");
    return -1;
  }
  z->len_dirty = false;
  return 0;
}

int write_off_cache_field(zqz_img* z, int64_t v) {
  uint8_t b[8];
  put64(b, static_cast<uint64_t>(v), z->be);
  if (wr_main(z, b, 8, ZQZ_H_OFF_CACHE) < 0) return -1;
  z->head_off_cache = v != 0;
  return 0;
}

// ---- side file ----

int read_word(zqz_img* z, int64_t foff, uint32_t* word);
bool record_ok(zqz_img* z, int64_t foff, int64_t fsize, uint32_t* zlen_out = nullptr);
int walk(zqz_img* z, int64_t sl, int64_t sf, int64_t target, int64_t* foff, bool fill_index);

// Reads the whole side file and checks it. Returns 1 with the entries, 0 when there is no side
// file, -1 (logged, e set to -147) when it is damaged or belongs to another image.
int side_read(zqz_img* z, std::vector<uint8_t>* entries, errp* e) {
  errp tmp{};
  os_file* f = os_file_open(z->side_path.c_str(), OS_FILE_READ, &tmp);
  if (!f) return 0;
  int64_t len = os_file_size(f);
  int ret = 1;
  if (len < ZQZ_ID_LEN || len % 8 != 0 || len > ZQZ_ID_LEN + static_cast<int64_t>(ZQZ_TRAILER_MAX)) {
    LOG_ERR(ZQZ_TAG, "cache_file len=%d error\n", static_cast<int>(len));
    ERRP_SET0(e, VERR_BAD_FILE_HEAD);
    ret = -1;
  } else {
    std::vector<uint8_t> all(static_cast<size_t>(len));
    int64_t got = 0;
    while (got < len) {
      int n = os_file_pread(f, all.data() + got, static_cast<uint32_t>(len - got), got);
      if (n <= 0) break;
      got += n;
    }
    if (got != len) {
      LOG_ERR(ZQZ_TAG, "cache_file len=%d error\n", static_cast<int>(got));
      ERRP_SET0(e, VERR_BAD_FILE_HEAD);
      ret = -1;
    } else if (memcmp(all.data(), z->id, ZQZ_ID_LEN) != 0) {
      LOG_ERR(ZQZ_TAG, "guid unequal error\n");
      ERRP_SET0(e, VERR_BAD_FILE_HEAD);
      ret = -1;
    } else {
      entries->assign(all.begin() + ZQZ_ID_LEN, all.end());
    }
  }
  os_file_close(f);
  return ret;
}

void side_close(zqz_img* z) {
  if (z->side.f) os_file_close(z->side.f);
  z->side.f = nullptr;
}

// Checks an open side file: length and identifier. 0 with *len, or -1 (logged, e = -147).
int side_check(zqz_img* z, os_file* f, int64_t* len, errp* e) {
  int64_t n = os_file_size(f);
  if (n < ZQZ_ID_LEN || n % 8 != 0) {
    LOG_ERR(ZQZ_TAG, "cache_file len=%d error\n", static_cast<int>(n));
    ERRP_SET0(e, VERR_BAD_FILE_HEAD);
    return -1;
  }
  uint8_t id[ZQZ_ID_LEN];
  if (os_file_pread(f, id, ZQZ_ID_LEN, 0) != ZQZ_ID_LEN || memcmp(id, z->id, ZQZ_ID_LEN) != 0) {
    LOG_ERR(ZQZ_TAG, "guid unequal error\n");
    ERRP_SET0(e, VERR_BAD_FILE_HEAD);
    return -1;
  }
  *len = n;
  return 0;
}

// Makes the side file agree with the records: entries that do not frame a record inside the
// data (left by a writer that was cut back) are dropped, and entries a killed writer never wrote
// are filled in by walking the records.
void side_trim_fill(zqz_img* z) {
  const int64_t step = z->side.step;
  if (step == 0 || z->file_len == 0) return;
  const int64_t fsize = z->wpos;
  int32_t valid = 0;
  int64_t sl = 0, sf = kHead;
  for (int32_t k = 1; k <= z->side.last_idx; k++) {
    uint8_t b[8];
    if (os_file_pread(z->side.f, b, 8, ZQZ_ID_LEN + 8LL * (k - 1)) != 8) break;
    int64_t foff = static_cast<int64_t>(get64(b, z->be));
    if (step * k >= z->file_len || foff <= sf || !record_ok(z, foff, fsize)) break;
    valid = k;
    sl = step * k;
    sf = foff;
  }
  if (valid < z->side.last_idx) {
    LOG_WARN(ZQZ_TAG, "side file entries %d..%d dropped\n", valid + 1, z->side.last_idx);
    if (os_file_truncate(z->side.f, ZQZ_ID_LEN + 8LL * valid) < 0) return;
    z->side.last_idx = valid;
  }
  errp keep{};
  errp_copy(&keep, z->err);
  while (step * (z->side.last_idx + 1) < z->file_len) {
    const int64_t target = step * (z->side.last_idx + 1);
    int64_t foff = 0;
    if (walk(z, sl, sf, target, &foff, false) != 1) break;
    uint8_t b[8];
    put64(b, static_cast<uint64_t>(foff), z->be);
    errp tmp{};
    if (wr_at(z->side.f, &tmp, b, 8, ZQZ_ID_LEN + 8LL * z->side.last_idx) < 0) break;
    z->side.last_idx++;
    sl = target;
    sf = foff;
  }
  errp_copy(z->err, &keep);
}

// Opens the side-file writer (write_cache_info_init). 0, or -1 with z->err set. A side file that
// is to be made afresh is kept when it belongs to this image and the image holds data (its
// entries stay valid); otherwise it is created empty with the image identifier.
int side_open(zqz_img* z) {
  if (z->side.f) return 0;
  errp tmp{};
  os_file* f = nullptr;
  int64_t len = 0;
  if (!z->side_fresh || z->file_len > 0) {
    f = os_file_open(z->side_path.c_str(), OS_FILE_RDWR, &tmp);
    if (f && side_check(z, f, &len, z->side_fresh ? &tmp : z->err) < 0) {
      os_file_close(f);
      f = nullptr;
      if (!z->side_fresh) return -1;
    }
  }
  if (!f) {
    f = os_file_open(z->side_path.c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC, &tmp);
    if (!f) {
      errp_copy(z->err, &tmp);
      return -1;
    }
    if (wr_at(f, z->err, z->id, ZQZ_ID_LEN, 0) < 0) {
      os_file_close(f);
      return -1;
    }
    len = ZQZ_ID_LEN;
  }
  z->side.f = f;
  z->side.last_idx = static_cast<int32_t>(len / 8 - 2);
  z->side.step = step_of(z);
  z->side_fresh = false;
  LOG_DBG(ZQZ_TAG, "ctx->last_idx=%d\n", z->side.last_idx);
  side_trim_fill(z);
  return 0;
}

// Records the file offset of a record that begins an offset block (write_cache_info_set).
void side_set(zqz_img* z, int64_t loff, int64_t foff) {
  if (!z->side.f) return;
  if (z->side.step == 0) z->side.step = step_of(z);
  const int64_t step = z->side.step;
  if (step == 0 || loff != step * (z->side.last_idx + 1)) return;
  uint8_t b[8];
  put64(b, static_cast<uint64_t>(foff), z->be);
  errp tmp{};
  if (wr_at(z->side.f, &tmp, b, 8, ZQZ_ID_LEN + 8LL * z->side.last_idx) < 0) {
    LOG_ERR(ZQZ_TAG, "error: %s\n", errp_text(&tmp));
    return;
  }
  z->side.last_idx++;
}

// ---- in-memory index ----

// Stores trailer or side-file entries into index slots 1, 2, ... (off_cache_set_buf). Entries
// that are not increasing record offsets inside the data end the index (it is only a shortcut).
// Index slots an image may have past slot 0: one per offset block of its length, never more than
// the file could hold records (8 bytes each); none when the offset block is smaller than a block.
int64_t index_slots(const zqz_img* z, int64_t fsize) {
  const int64_t step = step_of(z);
  return step > 0 ? std::min(z->file_len / step, fsize / 8) : 0;
}

int index_set_buf(zqz_img* z, const uint8_t* buf, uint32_t len, int64_t data_end) {
  uint32_t n = len / 8;
  if (n > z->index_cap - 1) {
    LOG_ERR(ZQZ_TAG, "last_idx=%d max_idx=%d\n", static_cast<int>(n), static_cast<int>(z->index_cap - 1));
    return -2;
  }
  const int64_t step = step_of(z);
  int64_t prev = kHead;
  uint32_t k = 0;
  for (; k < n; k++) {
    int64_t foff = static_cast<int64_t>(get64(buf + 8 * k, z->be));
    if (foff <= prev || foff + 8 > data_end) {
      LOG_WARN(ZQZ_TAG, "off_cache entry %u=%lld out of order, index cut\n", k + 1, static_cast<long long>(foff));
      break;
    }
    z->index[k + 1] = {step * (k + 1), foff};
    prev = foff;
  }
  z->index_count = k + 1;
  return 0;
}

// Reads and checks the trailer at off_cache (zqz_off_cache_file); *out gets the entries.
int trailer_read(zqz_img* z, int64_t fsize, std::vector<uint8_t>* out) {
  uint8_t w0[4], w1[4];
  if (rd_at(z, w0, 4, z->off_cache) != 4 || rd_at(z, w1, 4, fsize - 4) != 4) return -2;
  uint32_t t0 = get32(w0, z->be), t1 = get32(w1, z->be);
  if (t0 != t1) {
    LOG_ERR(ZQZ_TAG, "off_cache tlen=%x != tlen1=%x\n", t0, t1);
    return -2;
  }
  if (!(t0 & ZQZ_TRAILER_BIT)) {
    LOG_ERR(ZQZ_TAG, "off cache len data error\n");
    return -2;
  }
  uint32_t tlen = t0 & ~ZQZ_TRAILER_BIT;
  if (tlen < 8 || tlen > ZQZ_TRAILER_MAX) {
    LOG_ERR(ZQZ_TAG, "tlen=%u off cache len data error2\n", tlen);
    return -2;
  }
  if (static_cast<int64_t>(tlen) != fsize - z->off_cache - 8) {
    LOG_ERR(ZQZ_TAG, "len=%u tlen=%u off cache len data error3\n",
            static_cast<uint32_t>(fsize - z->off_cache - 8), tlen);
    return -2;
  }
  out->resize(tlen);
  if (rd_at(z, out->data(), tlen, z->off_cache + 4) != tlen) return -2;
  return 0;
}

// Enables the in-memory index and loads the trailer or the side file into it. 0 or -1.
int index_enable(zqz_img* z, int64_t fsize) {
  if (z->off_blksize == 0) z->off_blksize = ZQZ_DEF_OFF_BLKSIZE;
  int64_t cap = index_slots(z, fsize) + 1;
  z->index.reset(new (std::nothrow) index_ent[static_cast<size_t>(cap)]);
  if (!z->index) return -1;
  z->index_cap = static_cast<uint32_t>(cap);
  z->index[0] = {0, kHead};
  z->index_count = 1;
  if (z->off_cache != 0) {
    std::vector<uint8_t> buf;
    if (trailer_read(z, fsize, &buf) < 0 || index_set_buf(z, buf.data(), static_cast<uint32_t>(buf.size()), z->off_cache) < 0) {
      LOG_ERR(ZQZ_TAG, "zqz_off_cache_init_form_file failed\n");
      return -1;
    }
    return 0;
  }
  // Without a trailer the index is built by the walk over the records at open (recover_tail),
  // which also checks the side file against them.
  return 0;
}

// Reads the record length word at foff. 1 with *zlen, 0 at the end of the file or at the trailer
// word (*zlen keeps the word), -1 on a read error.
int read_word(zqz_img* z, int64_t foff, uint32_t* word) {
  uint8_t b[4];
  int64_t n = rd_at(z, b, 4, foff);
  if (n < 0) return -1;
  if (n < 4) return 0;
  *word = get32(b, z->be);
  return 1;
}

// True when a whole, well-framed record starts at foff (head and tail words agree).
bool record_ok(zqz_img* z, int64_t foff, int64_t fsize, uint32_t* zlen_out) {
  uint32_t w = 0, t = 0;
  if (foff < kHead || foff + 8 > fsize) return false;
  if (read_word(z, foff, &w) != 1 || (w & ZQZ_TRAILER_BIT) || w == 0 ||
      static_cast<uint64_t>(w) > 2ull * z->block_len)
    return false;
  if (foff + rec_size(w) > fsize) return false;
  if (read_word(z, foff + 4 + align4(w), &t) != 1 || t != w) return false;
  if (zlen_out) *zlen_out = w;
  return true;
}

// Skips records from (sl, sf) until the logical offset target (block-aligned, >= sl). 1 with
// *foff, 0 when the records end first, -1 with z->err set. With fill_index, records that begin
// the next unfilled offset block enter the in-memory index.
int walk(zqz_img* z, int64_t sl, int64_t sf, int64_t target, int64_t* foff, bool fill_index) {
  const uint64_t max_z = 2ull * z->block_len;
  const int64_t step = step_of(z);
  while (sl < target) {
    uint32_t w = 0;
    int r = read_word(z, sf, &w);
    if (r <= 0) return r;
    if (w & ZQZ_TRAILER_BIT) {
      z->end_reached = true;
      return 0;
    }
    if (w > max_z) {
      LOG_ERR(ZQZ_TAG, "zlen=0x%x data baby error!\n", w);
      ERRP_SET0(z->err, VERR_BAD_FILE_DATA);
      return -1;
    }
    sl += z->block_len;
    sf += rec_size(w);
    if (fill_index && z->index && step > 0 && z->index_count < z->index_cap && sl == step * z->index_count)
      z->index[z->index_count++] = {sl, sf};
  }
  *foff = sf;
  return 1;
}

// Finds the file offset of the record of a block-aligned logical offset (zqz_get_block_offset).
// 1 with *foff, 0 when the records end first, -1 with z->err set.
int find_block(zqz_img* z, int64_t loff, int64_t* foff) {
  if (z->block_len == 0 || loff % z->block_len != 0) {
    ERRP_SET0(z->err, VERR_INVALID_PARAM);
    return -1;
  }
  if (loff == 0) {
    *foff = kHead;
    return 1;
  }
  if (loff == z->cur_loff && z->cur_foff >= kHead) {
    *foff = z->cur_foff;
    return 1;
  }
  int64_t sl = 0, sf = kHead;
  const int64_t step = step_of(z);
  if (z->index && step > 0 && z->index_count > 1) {
    uint32_t k = static_cast<uint32_t>(std::min<int64_t>(loff / step, z->index_count - 1));
    sl = z->index[k].loff;
    sf = z->index[k].foff;
  }
  if (z->cur_foff >= kHead && z->cur_loff >= 0 && z->cur_loff <= loff && z->cur_loff > sl) {
    sl = z->cur_loff;
    sf = z->cur_foff;
  }
  if (sl > loff) {
    LOG_ERR(ZQZ_TAG, "op.boff=%llu > offset=%llu error\n", static_cast<unsigned long long>(sl),
            static_cast<unsigned long long>(loff));
    ERRP_SET0(z->err, VERR_BAD_FILE_DATA);
    return -1;
  }
  return walk(z, sl, sf, loff, foff, true);
}

// Reads one stored block at a block-aligned logical offset into buf. The logical length, 0 at
// the end, -1 with z->err set. Does not move the logical position.
int32_t preadz_raw(zqz_img* z, int64_t offset, void* buf, uint32_t cap, uint32_t* zlen) {
  if (cap == 0) return 0;
  if (offset < 0) {
    ERRP_SET0(z->err, VERR_INVALID_PARAM);
    return -1;
  }
  if (offset >= z->file_len) {
    LOG_DBG(ZQZ_TAG, "offset=%llu>=f_len return 0\n", static_cast<unsigned long long>(offset));
    return 0;
  }
  int64_t foff = 0;
  int r = find_block(z, offset, &foff);
  if (r <= 0) return r;
  uint32_t w = 0;
  r = read_word(z, foff, &w);
  if (r < 0) return -1;
  const auto uoff = static_cast<unsigned long long>(offset);
  const auto ufoff = static_cast<unsigned long long>(foff);
  if (r == 0) {
    LOG_DBG(ZQZ_TAG, "offset=%llu foffset=%llu pread ret=0\n", uoff, ufoff);
    return 0;
  }
  const uint64_t max_z = 2ull * z->block_len;
  if (w & ZQZ_TRAILER_BIT) {
    z->end_reached = true;
    if ((w & ~ZQZ_TRAILER_BIT) > max_z)
      LOG_DBG(ZQZ_TAG, "offset=%llu foffset=%llu zlen=0x%x baby_error\n", uoff, ufoff, w);
    else
      LOG_DBG(ZQZ_TAG, "offset=%llu foffset=%llu last_file_off ret=0\n", uoff, ufoff);
    return 0;
  }
  if (w == 0) {
    LOG_ERR(ZQZ_TAG, "zlen==0 bad block\n");
    z->cur_loff = offset + z->block_len;
    z->cur_foff = foff + 8;
    ERRP_SET0(z->err, VERR_DEV_IO);
    return -1;
  }
  if (w > max_z) {
    LOG_ERR(ZQZ_TAG, "offset=%llu foffset=%llu zlen=0x%x baby_error\n", uoff, ufoff, w);
    ERRP_SET0(z->err, VERR_BAD_FILE_DATA);
    return -1;
  }
  if (w > cap) {
    if (foff + 4 + static_cast<int64_t>(w) > std::max(z->wpos, z->fsize0))
      ERRP_SET0(z->err, VERR_DEV_IO);  // the file ends inside the block
    else
      ERRP_SET(z->err, VERR_INVALID_PARAM, "stored block of %u bytes does not fit in %u", w, cap);
    return -1;
  }
  int64_t n = rd_at(z, buf, w, foff + 4);
  if (n < 0) return -1;
  if (n != w) {
    ERRP_SET0(z->err, VERR_DEV_IO);
    return -1;
  }
  *zlen = w;
  int64_t blen = std::min<int64_t>(z->block_len, z->file_len - offset);
  if (blen <= 0) {
    LOG_DBG(ZQZ_TAG, "offset=%llu foffset=%llu blen=0!!\n", uoff, ufoff);
    return 0;
  }
  z->cur_loff = offset + z->block_len;
  z->cur_foff = foff + rec_size(w);
  return static_cast<int32_t>(blen);
}

// Grows a buffer to at least need bytes (contents not kept). False on allocation failure.
bool grow(uint8_t** buf, size_t* cap, size_t need, size_t extra) {
  if (*cap >= need && *buf) return true;
  free(*buf);
  *buf = static_cast<uint8_t*>(malloc(need + extra));
  *cap = *buf ? need : 0;
  return *buf != nullptr;
}

// Room for reading one stored block: 2 x block_len, but never more than the file holds.
bool grow_zbuf_read(zqz_img* z) {
  const int64_t fmax = std::max(z->wpos, z->fsize0);
  const size_t need = static_cast<size_t>(std::min<int64_t>(2ll * z->block_len, std::max<int64_t>(fmax, 8)));
  return grow(&z->zbuf, &z->zbuf_cap, need, 12);
}

// Room for one decoded block: block_len, but never more than the stream holds.
bool grow_blk(zqz_img* z) {
  const size_t need = static_cast<size_t>(std::min<int64_t>(z->block_len, std::max<int64_t>(z->file_len, 1)));
  if (z->blk_cap < need) z->cache_off = -1;
  return grow(&z->blk, &z->blk_cap, need, 0);
}

// Opens the codec once (zqz_pack_init). 0 or -1.
int pack_init(zqz_img* z) {
  if (z->zc_ready) return 0;
  if (z->block_len == 0) {
    ERRP_SET(z->err, VERR_INVALID_PARAM, "block_len is not set");
    return -1;
  }
  zcomp_close(&z->zc);
  z->zc = zcomp{};
  z->zc.pack_type = z->pack_type;
  if (zcomp_open_ex(&z->zc) < 0) {
    LOG_ERR(ZQZ_TAG, "zcomp_open_ex pack_type=%d failed\n", z->pack_type);
    ERRP_SET0(z->err, VERR_INVALID_PARAM);
    return -1;
  }
  z->cache_off = -1;
  z->zc_ready = true;
  return 0;
}

// Decodes the block at a block-aligned offset into dst (capacity: its logical length). The
// logical length, 0 at the end, -1 with z->err set (zqz_pread_block).
int32_t pread_block(zqz_img* z, int64_t boff, uint8_t* dst) {
  if (z->cache_off == boff) {
    if (dst != z->blk) memcpy(dst, z->blk, z->cache_len);
    return static_cast<int32_t>(z->cache_len);
  }
  uint32_t zl = 0;
  if (!grow_zbuf_read(z)) {
    ERRP_SET0(z->err, VERR_NO_MEMORY);
    return -1;
  }
  int32_t n = preadz_raw(z, boff, z->zbuf + 4, static_cast<uint32_t>(z->zbuf_cap), &zl);
  if (n <= 0) return n;
  if (dst == z->blk) z->cache_off = -1;
  int32_t d = zcomp_decompress(&z->zc, z->zbuf + 4, static_cast<int32_t>(zl), dst, n);
  if (d != n) {
    LOG_ERR(ZQZ_TAG, "offset=%lld zlen=%u decompress ret=%d != %d\n", static_cast<long long>(boff), zl, d, n);
    ERRP_SET0(z->err, VERR_DEV_IO);
    return -1;
  }
  if (dst == z->blk) {
    z->cache_off = boff;
    z->cache_len = static_cast<uint32_t>(n);
  }
  return n;
}

// True when well-framed records fill the file from the first one exactly up to end, one for each
// block of file_len.
bool records_fill(zqz_img* z, int64_t end) {
  int64_t sf = kHead, n = 0;
  uint32_t zl = 0;
  while (sf < end && record_ok(z, sf, end, &zl)) {
    sf += rec_size(zl);
    n++;
  }
  const int64_t blocks = z->file_len / z->block_len + (z->file_len % z->block_len != 0);
  return sf == end && n == blocks;
}

// Compares the offset index (read opens: loaded from the side file) or the side file (write
// opens) with the record starts found by a walk from the first record, and rebuilds it from the
// walk when they differ. 0, or -1 with z->err set when a rebuilt side file cannot be written.
int index_check_rebuild(zqz_img* z, const std::vector<int64_t>& starts, int64_t fsize) {
  const int64_t step = step_of(z);
  std::vector<uint8_t> side;
  errp tmp{};
  const int have_side = side_read(z, &side, &tmp);
  bool differs = false;
  if (have_side == 1) {
    const size_t n = side.size() / 8;
    for (size_t k = 0; k < n && !differs; k++)
      differs = k >= starts.size() || static_cast<int64_t>(get64(side.data() + 8 * k, z->be)) != starts[k];
  }
  // A side file that is not this image's (length, identifier) is left to the writer's checks,
  // which refuse it; a reader ignores it.
  if (z->index) {
    for (uint32_t k = 1; k < z->index_count && !differs; k++)
      differs = k - 1 >= starts.size() || z->index[k].foff != starts[k - 1];
    // The index of a read open is the walk's, whatever the side file said.
    const size_t cap = starts.size() + 1;
    if (cap > z->index_cap) {
      std::unique_ptr<index_ent[]> ix(new (std::nothrow) index_ent[cap]);
      if (!ix) {
        ERRP_SET0(z->err, VERR_NO_MEMORY);
        return -1;
      }
      z->index = std::move(ix);
      z->index_cap = static_cast<uint32_t>(cap);
    }
    z->index[0] = {0, kHead};
    for (size_t k = 0; k < starts.size(); k++) z->index[k + 1] = {step * static_cast<int64_t>(k + 1), starts[k]};
    z->index_count = static_cast<uint32_t>(cap);
  }
  if (differs) {
    LOG_ERR(ZQZ_TAG, "[%s] side file does not match the records: offset index rebuilt from the records\n",
            z->path.c_str());
    if (z->writable && have_side == 1) {
      // The writer's side file becomes the walk's, so that the trailer written at the end of
      // the copy points at the right records.
      std::vector<uint8_t> buf(ZQZ_ID_LEN + 8 * starts.size());
      memcpy(buf.data(), z->id, ZQZ_ID_LEN);
      for (size_t k = 0; k < starts.size(); k++) put64(buf.data() + ZQZ_ID_LEN + 8 * k, static_cast<uint64_t>(starts[k]), z->be);
      os_file* f = os_file_open(z->side_path.c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC, z->err);
      if (!f) return -1;
      int r = wr_at(f, z->err, buf.data(), static_cast<uint32_t>(buf.size()), 0);
      os_file_close(f);
      if (r < 0) return -1;
      z->side_fresh = false;
    }
  }
  (void)fsize;
  return 0;
}

// Measures an image without a trailer (left by a writer that did not finish) from its records,
// walking them from the first: neither a stale header length nor a side file that does not match
// the records can make the image read shorter or longer than what it holds. The index (read
// opens) and the side file (write opens) are rebuilt from the walk when they disagree with it,
// and that is said on the screen. Corrects a stale header length; with a writable image cuts a
// partial record or a trailer remnant at the end. Damage inside the data (more than one record's
// worth of bytes after the last good record) leaves the image readable up to there and refuses
// appends.
int recover_tail(zqz_img* z, int64_t fsize) {
  const int64_t step = step_of(z);
  int64_t sl = 0, sf = kHead;
  std::vector<int64_t> starts;  // file offsets of the records that begin offset blocks 1, 2, ...
  int64_t last_foff = -1;
  uint32_t last_zlen = 0;
  for (;;) {
    uint32_t zl = 0;
    if (!record_ok(z, sf, fsize, &zl)) break;
    if (sl > 0 && step > 0 && sl % step == 0) starts.push_back(sf);
    last_foff = sf;
    last_zlen = zl;
    sl += z->block_len;
    sf += rec_size(zl);
  }
  int64_t walked = sl;
  const int64_t rest = fsize - sf;
  bool tail_ok = rest == 0;
  if (!tail_ok) {
    uint32_t w = 0;
    if (rest < 4) {
      tail_ok = true;  // not even a length word
    } else if (read_word(z, sf, &w) == 1) {
      if (w & ZQZ_TRAILER_BIT)
        tail_ok = static_cast<int64_t>(w & ~ZQZ_TRAILER_BIT) + 8 == rest;  // a trailer whose header
                                                                           // field was never written
      else
        tail_ok = w != 0 && w <= 2ull * z->block_len && rec_size(w) > rest;  // a record cut by the end
    }
  }
  // The last record may be a short block whose header update was lost: decode it to learn its
  // logical length.
  if (walked > z->file_len && last_foff >= kHead && tail_ok) {
    int32_t d = static_cast<int32_t>(z->block_len);
    if (pack_init(z) == 0 && grow(&z->zbuf, &z->zbuf_cap, last_zlen, 12) &&
        grow(&z->blk, &z->blk_cap, z->block_len, 0)) {
      d = -1;
      z->cache_off = -1;
      int64_t n = rd_at(z, z->zbuf + 4, last_zlen, last_foff + 4);
      if (n == last_zlen)
        d = zcomp_decompress(&z->zc, z->zbuf + 4, static_cast<int32_t>(last_zlen), z->blk, static_cast<int32_t>(z->block_len));
    } else {
      errp_clear(z->err);  // an unknown codec: reads will say so
    }
    if (d > 0 && static_cast<uint32_t>(d) < z->block_len) {
      walked = walked - z->block_len + d;
    } else if (d <= 0) {
      // An undecodable last record is dropped rather than counted as data.
      walked -= z->block_len;
      sf = last_foff;
      tail_ok = true;
    }
  }
  if (walked != z->file_len || sf != fsize) {
    LOG_WARN(ZQZ_TAG, "file_len=%lld records end at file offset %lld length %lld (file size %lld)\n",
             static_cast<long long>(z->file_len), static_cast<long long>(sf), static_cast<long long>(walked),
             static_cast<long long>(fsize));
  }
  // The walk ends before the last record when the last one could not be counted.
  while (!starts.empty() && starts.back() >= sf) starts.pop_back();
  if (index_check_rebuild(z, starts, fsize) < 0) return -1;
  if (!tail_ok) {
    // Damage inside the data: appends are refused. A header length above what the records before
    // the damage hold is kept (reads past the damage then fail instead of the stream silently
    // ending early); a stale one (a killed writer) would hide records that are there, so the
    // image is what the records hold up to the damage, and that is said.
    LOG_ERR(ZQZ_TAG, "damaged record at file offset %lld: image is read only\n", static_cast<long long>(sf));
    if (walked > z->file_len) {
      LOG_ERR(ZQZ_TAG, "[%s] header length %lld is stale: the image is read as the %lld bytes before the damage\n",
              z->path.c_str(), static_cast<long long>(z->file_len), static_cast<long long>(walked));
      z->file_len = walked;
    }
    z->read_only = true;
    z->damaged = true;
    return 0;
  }
  if (walked > z->file_len || (walked < z->file_len && z->writable)) {
    // A reader keeps a longer header length: the missing blocks then fail as read errors
    // instead of the stream silently ending early. A writer appends where the records end.
    z->file_len = walked;
    z->len_dirty = true;
  }
  z->read_only = z->file_len % z->block_len != 0;
  z->wpos = sf;
  if (z->writable && sf != fsize) {
    if (io_truncate(z, sf) < 0) {
      set_os_err(z);
      return -1;
    }
  }
  if (z->writable && z->len_dirty && update_len(z) < 0) return -1;
  return 0;
}

// Before the first append to an image with a trailer: carry its entries into a fresh side file,
// clear header field 40 and cut the file at the trailer.
int cut_trailer(zqz_img* z) {
  if (z->off_cache != 0) {
    os_file* f = os_file_open(z->side_path.c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC, z->err);
    if (!f) return -1;
    int r = wr_at(f, z->err, z->id, ZQZ_ID_LEN, 0);
    if (r == 0 && !z->trailer_keep.empty())
      r = wr_at(f, z->err, z->trailer_keep.data(), static_cast<uint32_t>(z->trailer_keep.size()), ZQZ_ID_LEN);
    os_file_close(f);
    if (r < 0) return -1;
    z->side_fresh = false;
  }
  if (z->head_off_cache && write_off_cache_field(z, 0) < 0) return -1;
  if (z->off_cache != 0) {
    if (io_truncate(z, z->off_cache) < 0) {
      set_os_err(z);
      return -1;
    }
    z->wpos = z->off_cache;
  }
  z->off_cache = 0;
  z->off_cache_size = 0;
  z->trailer_keep.clear();
  z->trailer_keep.shrink_to_fit();
  return 0;
}

// Appends one record. With framed, data points 4 bytes into z->zbuf and the framing is written
// around it in place (one write); otherwise three writes.
int32_t append(zqz_img* z, int64_t offset, const void* data, uint32_t len, uint32_t zlen, bool framed) {
  if (!z->writable || z->read_only) {
    ERRP_SET0(z->err, VERR_WRITE_PROTECT);
    return -1;
  }
  if (z->block_len == 0) {
    ERRP_SET(z->err, VERR_INVALID_PARAM, "block_len is not set");
    return -1;
  }
  if (offset == -1) offset = z->file_len;
  if (offset != z->file_len) {
    ERRP_SET(z->err, VERR_INVALID_PARAM, "Only supports tail write data");
    return -1;
  }
  if (len == 0) return 0;
  if (len > z->block_len) {
    ERRP_SET(z->err, VERR_INVALID_PARAM, "len=%u > block_len=%u", len, z->block_len);
    return -1;
  }
  if (zlen == 0 || static_cast<uint64_t>(zlen) > 2ull * z->block_len) {
    ERRP_SET(z->err, VERR_INVALID_PARAM, "zlen=%u error: block_len=%u", zlen, z->block_len);
    return -1;
  }
  // Only a block that will be written changes the image: the trailer goes first.
  if (z->off_cache != 0 || z->head_off_cache) {
    if (cut_trailer(z) < 0) return -1;
  }
  if (!z->side.f && side_open(z) < 0) {
    verrno no = z->err->no;
    ERRP_SET(z->err, VERR_WRITE_PROTECT, "side file [%s]: %s", z->side_path.c_str(), verr2str(no));
    return -1;
  }
  if (z->head_pending) {
    uint8_t h[kHead];
    encode_header(z, h);
    if (wr_main(z, h, kHead, 0) < 0) {
      io_truncate(z, 0);
      return -1;
    }
    z->head_pending = false;
    z->is_new = false;
    z->wpos = kHead;
  }
  const uint32_t padded = align4(zlen);
  int r;
  if (framed) {
    uint8_t* p = z->zbuf;
    put32(p, zlen, z->be);
    memset(p + 4 + zlen, 0, padded - zlen);
    put32(p + 4 + padded, zlen, z->be);
    r = wr_main(z, p, 8 + padded, z->wpos);
  } else {
    uint8_t head[4], tail[8] = {};
    put32(head, zlen, z->be);
    put32(tail + (padded - zlen), zlen, z->be);
    r = wr_main(z, head, 4, z->wpos);
    if (r == 0) r = wr_main(z, data, zlen, z->wpos + 4);
    if (r == 0) r = wr_main(z, tail, padded - zlen + 4, z->wpos + 4 + zlen);
  }
  if (r < 0) {
    // Drop the partial record; the error of the write stays in the record.
    io_truncate(z, z->wpos);
    return -1;
  }
  const int64_t loff = z->file_len;
  z->file_len += len;
  z->len_dirty = true;
  if (len < z->block_len) {
    z->read_only = true;
    if (update_len(z) < 0) return -1;
  }
  side_set(z, loff, z->wpos);
  z->wpos += 8 + padded;
  z->pos = z->file_len;
  return static_cast<int32_t>(len);
}

}  // namespace

namespace {

// An os_file as the container of an image.
int of_pread(void* h, void* buf, uint32_t len, int64_t off) { return os_file_pread(static_cast<os_file*>(h), buf, len, off); }
int of_pwrite(void* h, const void* buf, uint32_t len, int64_t off) {
  return os_file_pwrite(static_cast<os_file*>(h), buf, len, off);
}
int64_t of_size(void* h) { return os_file_size(static_cast<os_file*>(h)); }
int of_truncate(void* h, int64_t len) { return os_file_truncate(static_cast<os_file*>(h), len); }
int of_flush(void* h) { return os_file_flush(static_cast<os_file*>(h)); }
void of_errcopy(void* h, errp* out) { errp_copy(out, os_file_errp(static_cast<os_file*>(h))); }
int of_close(void* h) { return os_file_close(static_cast<os_file*>(h)); }

// The open once the container is there: header, trailer or side file, index.
zqz_img* open_imp(std::unique_ptr<zqz_img> z, errp* e) {
  struct closer {
    zqz_img* z;
    ~closer() {
      if (!z) return;
      z->len_dirty = false;  // a failed open leaves the file as it was
      zqz_close(z);
    }
  } guard{z.get()};
  zqz_img* img = z.release();

  int64_t fsize = img->io.size(img->io.h);
  if (fsize < 0) {
    set_os_err(img);
    return nullptr;
  }
  img->fsize0 = fsize;
  if (fsize > 0 && fsize < kHead) {
    ERRP_SET0(e, VERR_BAD_FILE_HEAD);
    return nullptr;
  }
  if (fsize == 0) {
    make_id(img->id);
    img->is_new = true;
    img->head_pending = true;
    img->wpos = 0;
    LOG_INFO(ZQZ_TAG, "new image [%s] flags=0x%x\n", img->path.c_str(), img->flags);
    guard.z = nullptr;
    return img;
  }
  uint8_t h[kHead];
  if (rd_at(img, h, kHead, 0) != kHead) {
    if (e->no == 0) ERRP_SET0(e, VERR_BAD_FILE_HEAD);
    return nullptr;
  }
  if (memcmp(h, ZQZ_MAGIC_LE, 4) == 0) {
    img->be = false;
  } else if (memcmp(h, ZQZ_MAGIC_BE, 4) == 0) {
    img->be = true;
  } else {
    ERRP_SET0(e, VERR_INVALID_MAGIC);
    return nullptr;
  }
  const bool be = img->be;
  img->major_ver = get16(h + ZQZ_H_MAJOR, be);
  img->minor_ver = get16(h + ZQZ_H_MINOR, be);
  img->pack_type = static_cast<int32_t>(get32(h + ZQZ_H_PACK_TYPE, be));
  img->block_len = get32(h + ZQZ_H_BLOCK_LEN, be);
  img->sector_size = get32(h + ZQZ_H_SECTOR_SIZE, be);
  img->file_len = static_cast<int64_t>(get64(h + ZQZ_H_FILE_LEN, be));
  img->off_blksize = get32(h + ZQZ_H_OFF_BLKSIZE, be);
  img->off_cache = static_cast<int64_t>(get64(h + ZQZ_H_OFF_CACHE, be));
  memcpy(img->id, h + ZQZ_H_ID, ZQZ_ID_LEN);
  if (img->block_len < 1 || img->block_len > ZQZ_MAX_BLOCK_LEN_HEAD) {
    LOG_ERR(ZQZ_TAG, "block_len=%u error\n", img->block_len);
    ERRP_SET0(e, VERR_BAD_FILE_HEAD);
    return nullptr;
  }
  if (img->file_len < 0) {
    LOG_ERR(ZQZ_TAG, "file_len=%lld < 0 error\n", static_cast<long long>(img->file_len));
    ERRP_SET0(e, VERR_BAD_FILE_HEAD);
    return nullptr;
  }
  if (img->off_cache < 0) {
    LOG_ERR(ZQZ_TAG, "off_cache=%lld < 0 error\n", static_cast<long long>(img->off_cache));
    ERRP_SET0(e, VERR_BAD_FILE_HEAD);
    return nullptr;
  }
  // Every block takes a record of at least 12 bytes: a length that needs more records than the
  // file has room for is no image's (a damaged header), and would wrap the sums of its readers.
  if (img->file_len > 0 && (img->file_len - 1) / img->block_len + 1 > (fsize - kHead) / 12) {
    LOG_ERR(ZQZ_TAG, "file_len=%lld error: more blocks than a file of %lld bytes holds\n",
            static_cast<long long>(img->file_len), static_cast<long long>(fsize));
    ERRP_SET0(e, VERR_BAD_FILE_HEAD);
    return nullptr;
  }
  img->head_off_cache = img->off_cache != 0;
  if (img->off_cache != 0) {
    if (img->off_cache >= fsize - 8 || img->off_cache < kHead) {
      LOG_ERR(ZQZ_TAG, "off_cache=%llu error\n", static_cast<unsigned long long>(img->off_cache));
      img->off_cache = 0;
    } else if ((fsize - img->off_cache) % 8 != 0) {
      LOG_ERR(ZQZ_TAG, "off_cache=%llu error2\n", static_cast<unsigned long long>(img->off_cache));
      img->off_cache = 0;
    } else {
      img->off_cache_size = static_cast<uint32_t>(std::min<int64_t>(fsize - img->off_cache - 8, UINT32_MAX));
    }
  }
  img->read_only = img->file_len % img->block_len != 0;
  img->wpos = img->off_cache ? img->off_cache : fsize;

  if (img->with_read) {
    LOG_INFO(ZQZ_TAG, "ro flag\n");
    if (index_enable(img, fsize) < 0) {
      ERRP_SET(e, VERR_NO_MEMORY, "zqz_off_cache_init_form_file failed");
      return nullptr;
    }
  }
  if (img->writable && img->off_cache != 0) {
    // Appends carry the trailer's entries over; a trailer that does not check out is ignored and
    // the records are measured instead.
    // A trailer with more entries than a reader would take (index_set_buf) is not carried over
    // either: the image it makes must open again.
    if (trailer_read(img, fsize, &img->trailer_keep) < 0 ||
        static_cast<int64_t>(img->trailer_keep.size() / 8) > index_slots(img, fsize)) {
      img->trailer_keep.clear();
      img->off_cache = 0;
    } else if (!records_fill(img, img->off_cache)) {
      // A block appended after damaged records could never be read back: no appends.
      LOG_ERR(ZQZ_TAG, "[%s] damaged records before the index trailer: image is read only\n", img->path.c_str());
      img->read_only = true;
      img->damaged = true;
    }
  }
  if (img->off_cache == 0) {
    if (recover_tail(img, fsize) < 0) return nullptr;
  }
  if (!img->with_read && img->writable && !img->read_only && img->off_cache == 0 && side_open(img) < 0) {
    e->no = VERR_BAD_FILE_HEAD;
    return nullptr;
  }
  LOG_INFO(ZQZ_TAG, "endian=%d major_ver=%u minor_ver=%u\n", be ? 1 : 0, img->major_ver, img->minor_ver);
  LOG_INFO(ZQZ_TAG, "pack_type=%u block_len=%u  read_only=%u\n", static_cast<uint32_t>(img->pack_type),
           img->block_len, img->read_only ? 1u : 0u);
  LOG_INFO(ZQZ_TAG, "file_len=%llu sector_size=%u\n", static_cast<unsigned long long>(img->file_len), img->sector_size);
  LOG_INFO(ZQZ_TAG, "off_cache=%llu off_cache_size=%u off_blksize=%u\n",
           static_cast<unsigned long long>(img->off_cache), img->off_cache_size, img->off_blksize);
  guard.z = nullptr;
  return img;
}

}  // namespace

// ---- public interface ----


zqz_img* zqz_open(const char* path, uint32_t flags, errp* e) {
  if (!path || !*path) {
    ERRP_SET0(e, VERR_INVALID_PARAM);
    return nullptr;
  }
  auto z = std::make_unique<zqz_img>();
  z->err = e;
  z->flags = flags;
  z->path = path;
  z->side_path = z->path + ZQZ_SIDE_SUFFIX;
  z->with_read = flags & ZQZ_O_READ;
  uint32_t of = flags;
  if (flags & (ZQZ_O_WRITE | ZQZ_O_RDWR)) {
    z->writable = true;
    z->side_fresh = !(flags & ZQZ_O_KEEP_SIDE);
    of &= ~(ZQZ_O_WRITE | ZQZ_O_RDWR | ZQZ_O_KEEP_SIDE);
    of |= ZQZ_O_RDWR;
  }
  // Records are not sector-aligned (4-byte words at any offset): direct I/O cannot serve them.
  if (of & OS_FILE_DIRECT) {
    LOG_INFO(ZQZ_TAG, "direct i/o not used for [%s]\n", path);
    of &= ~static_cast<uint32_t>(OS_FILE_DIRECT);
  }
  os_file* f = os_file_open(path, of, e);
  if (!f) return nullptr;
  z->io = zqz_io{f, of_pread, of_pwrite, of_size, of_truncate, of_flush, of_errcopy, of_close};
  z->io_open = true;
  return open_imp(std::move(z), e);
}

zqz_img* zqz_open_io(const zqz_io* io, const char* name, const char* side_path, uint32_t flags, errp* e) {
  if (!io || !io->pread || !io->size || !io->errcopy) {
    ERRP_SET0(e, VERR_INVALID_PARAM);
    return nullptr;
  }
  if (flags & (ZQZ_O_WRITE | ZQZ_O_RDWR)) {
    // Writing rewrites the header, cuts the tail and keeps the side file beside the image: that
    // needs the file itself (zqz_open).
    ERRP_SET(e, VERR_NOT_SUPPORTED, "image [%s]: writes need the file itself", name ? name : "");
    return nullptr;
  }
  auto z = std::make_unique<zqz_img>();
  z->err = e;
  z->flags = flags;
  z->path = name ? name : "";
  z->side_path = side_path ? side_path : "";
  z->with_read = flags & ZQZ_O_READ;
  z->io = *io;
  z->io_open = true;
  return open_imp(std::move(z), e);
}

int zqz_close(zqz_img* z) {
  if (!z) return 0;
  if (z->writable && z->io_open && z->len_dirty && !z->head_pending) update_len(z);
  side_close(z);
  zcomp_close(&z->zc);
  free(z->blk);
  free(z->zbuf);
  z->blk = z->zbuf = nullptr;
  z->blk_cap = z->zbuf_cap = 0;
  LOG_DBG(ZQZ_TAG, "h=0x%p oflag=%x\n", static_cast<void*>(z), z->flags);
  if (z->io_open && z->io.close) z->io.close(z->io.h);
  z->io_open = false;
  delete z;
  return 0;
}

int64_t zqz_pread(zqz_img* z, int64_t offset, void* buf, uint32_t len) {
  if (!z) return -1;
  if (offset == -1) offset = z->pos;
  if (offset < 0 || (!buf && len)) {
    ERRP_SET0(z->err, VERR_INVALID_PARAM);
    return -1;
  }
  if (offset >= z->file_len || len == 0) return 0;
  if (pack_init(z) < 0) return -1;
  if (!grow_blk(z)) {
    ERRP_SET0(z->err, VERR_NO_MEMORY);
    return -1;
  }
  const int64_t end = len < z->file_len - offset ? offset + len : z->file_len;
  const int64_t bl = z->block_len;
  auto* out = static_cast<uint8_t*>(buf);
  int64_t p = offset;
  while (p < end) {
    const int64_t boff = p - p % bl;
    const int64_t in = p - boff;
    const int64_t blen = std::min<int64_t>(bl, z->file_len - boff);
    const int64_t want = std::min<int64_t>(end - p, blen - in);
    int32_t n;
    if (in == 0 && want == blen) {
      n = pread_block(z, boff, out + (p - offset));
    } else {
      n = pread_block(z, boff, z->blk);
      if (n > 0) {
        if (in + want > n) {
          ERRP_SET0(z->err, VERR_DEV_IO);
          return -1;
        }
        memcpy(out + (p - offset), z->blk + in, static_cast<size_t>(want));
      }
    }
    if (n < 0) return -1;
    if (n == 0) break;
    p += want;
  }
  z->pos = p;
  return p - offset;
}

int32_t zqz_preadz_imp(zqz_img* z, int64_t offset, void* buf, uint32_t cap, uint32_t* zlen) {
  if (!z || !zlen) return -1;
  if (offset == -1) offset = z->pos;
  int32_t n = preadz_raw(z, offset, buf, cap, zlen);
  if (n > 0) z->pos = offset + n;
  return n;
}

int32_t zqz_pwrite(zqz_img* z, int64_t offset, const void* buf, uint32_t len) {
  if (!z) return -1;
  if (z->block_len == 0) {
    ERRP_SET(z->err, VERR_INVALID_PARAM, "block_len is not set");
    return -1;
  }
  if (len > z->block_len) {
    ERRP_SET(z->err, VERR_INVALID_PARAM, "len=%u > block_len=%u", len, z->block_len);
    return -1;
  }
  if (!z->writable || z->read_only) {
    ERRP_SET0(z->err, VERR_WRITE_PROTECT);
    return -1;
  }
  if (len == 0) return append(z, offset, buf, 0, 1, false);
  if (pack_init(z) < 0) return -1;
  if (!grow(&z->zbuf, &z->zbuf_cap, 2ull * len, 12)) {
    ERRP_SET0(z->err, VERR_NO_MEMORY);
    return -1;
  }
  int32_t zl = zcomp_compress(&z->zc, buf, static_cast<int32_t>(len), z->zbuf + 4, static_cast<int32_t>(2 * len));
  if (zl <= 0) {
    ERRP_SET(z->err, VERR_DEV_IO, "compress len=%u failed ret=%d", len, zl);
    return -1;
  }
  return append(z, offset, z->zbuf + 4, len, static_cast<uint32_t>(zl), true);
}

int32_t zqz_pwritez(zqz_img* z, int64_t offset, const void* buf, uint32_t len, uint32_t zlen) {
  if (!z) return -1;
  if (z->read_only || !z->writable) {
    ERRP_SET0(z->err, VERR_WRITE_PROTECT);
    return -1;
  }
  if (zlen == 0) return zqz_pwrite(z, offset, buf, len);
  return append(z, offset, buf, len, zlen, false);
}

int64_t zqz_size(zqz_img* z) {
  if (!z) return -1;
  LOG_DBG(ZQZ_TAG, "file_len=%lld\n", static_cast<long long>(z->file_len));
  return z->file_len;
}

int zqz_truncate(zqz_img* z, int64_t len) {
  if (!z) return -1;
  if (len != 0) {
    ERRP_SET0(z->err, VERR_NOT_IMPLEMENTED);
    return -1;
  }
  if (!z->writable) {
    ERRP_SET0(z->err, VERR_WRITE_PROTECT);
    return -1;
  }
  if (io_truncate(z, 0) < 0) {
    set_os_err(z);
    return -1;
  }
  side_close(z);
  unlink(z->side_path.c_str());
  z->side_fresh = true;
  z->file_len = 0;
  z->off_cache = 0;
  z->head_off_cache = false;
  z->off_cache_size = 0;
  z->trailer_keep.clear();
  z->read_only = false;
  z->is_new = true;
  z->head_pending = true;
  z->len_dirty = false;
  z->end_reached = false;
  z->pos = 0;
  z->cur_loff = -1;
  z->cur_foff = 0;
  z->wpos = 0;
  z->cache_off = -1;
  z->index_count = z->index ? 1 : 0;
  return 0;
}

int zqz_sync(zqz_img* z) {
  if (!z) return -1;
  if (!z->writable) return 0;
  if (z->len_dirty && !z->head_pending && update_len(z) < 0) return -1;
  if (z->io.flush && z->io.flush(z->io.h) < 0) {
    set_os_err(z);
    return -1;
  }
  return 0;
}

int zqz_set_offset(zqz_img* z, int64_t offset) {
  if (!z) return -1;
  if (offset < 0 || (offset > z->file_len && !z->with_read)) {
    ERRP_SET(z->err, VERR_INVALID_PARAM, "Offset cannot be greater than file length");
    return -1;
  }
  z->pos = offset;
  return 0;
}

int64_t zqz_get_offset(const zqz_img* z) { return z ? z->pos : -1; }

int zqz_woff_cache_write_to_file(zqz_img* z) {
  if (!z) return -1;
  if (!z->writable) {
    ERRP_SET0(z->err, VERR_WRITE_PROTECT);
    return -1;
  }
  side_close(z);
  if (z->head_pending || z->off_cache != 0) return 0;  // nothing written, or the trailer is current
  if (z->damaged) {
    // The records after the damage are not reachable: an index trailer would seal the image as
    // complete. It stays as it was, side file included.
    LOG_ERR(ZQZ_TAG, "[%s] damaged image: no index trailer written\n", z->path.c_str());
    return 0;
  }
  if (z->len_dirty && update_len(z) < 0) return -1;
  std::vector<uint8_t> ent;
  errp tmp{};
  int r = side_read(z, &ent, &tmp);
  if (r < 0) {
    errp_copy(z->err, &tmp);
    return -1;
  }
  if (r == 0 || ent.empty()) {
    LOG_INFO(ZQZ_TAG, "no off_cache data\n");
    if (r == 1) unlink(z->side_path.c_str());
    return 0;
  }
  const int64_t p = z->wpos;
  const uint32_t tlen = static_cast<uint32_t>(ent.size());
  std::vector<uint8_t> t(tlen + 8);
  put32(t.data(), tlen | ZQZ_TRAILER_BIT, z->be);
  memcpy(t.data() + 4, ent.data(), tlen);
  put32(t.data() + 4 + tlen, tlen | ZQZ_TRAILER_BIT, z->be);
  if (wr_main(z, t.data(), static_cast<uint32_t>(t.size()), p) < 0) {
    io_truncate(z, p);
    return -1;
  }
  if (write_off_cache_field(z, p) < 0) {
    io_truncate(z, p);
    return -1;
  }
  z->off_cache = p;
  z->off_cache_size = tlen;
  z->trailer_keep = std::move(ent);
  unlink(z->side_path.c_str());
  z->side_fresh = true;
  return 0;
}

int zqz_set_block_len(zqz_img* z, uint32_t len) {
  if (!z) return -1;
  if (!z->is_new || !z->head_pending) {
    ERRP_SET(z->err, VERR_INVALID_PARAM, "block_len of an image holding data cannot change");
    return -1;
  }
  if (len == 0 || len >= ZQZ_MAX_BLOCK_LEN_SET) {
    LOG_ERR(ZQZ_TAG, "len=%u error: max=%u\n", len, ZQZ_MAX_BLOCK_LEN_SET);
    ERRP_SET0(z->err, VERR_INVALID_PARAM);
    return -1;
  }
  if (z->block_len != len) {
    z->block_len = len;
    z->zc_ready = false;  // buffers follow the block length
    z->cache_off = -1;
    z->side.step = 0;
  }
  return 0;
}

uint32_t zqz_get_block_len(const zqz_img* z) { return z ? z->block_len : 0; }

int zqz_set_pack_type(zqz_img* z, int32_t pack_type) {
  if (!z) return -1;
  if (!z->is_new || !z->head_pending) {
    if (pack_type == z->pack_type) return 0;
    ERRP_SET(z->err, VERR_INVALID_PARAM, "pack_type of an image holding data cannot change");
    return -1;
  }
  if (!zcomp_find_by_type(pack_type)) {
    ERRP_SET(z->err, VERR_INVALID_PARAM, "pack_type=%d not support", pack_type);
    return -1;
  }
  if (z->pack_type != pack_type) {
    z->pack_type = pack_type;
    z->zc_ready = false;
  }
  return 0;
}

int32_t zqz_get_pack_type(const zqz_img* z) { return z ? z->pack_type : -1; }

int zqz_set_sector_size(zqz_img* z, uint32_t sector_size) {
  if (!z) return -1;
  if (!z->head_pending) return sector_size == z->sector_size ? 0 : -1;
  z->sector_size = sector_size;
  return 0;
}

uint32_t zqz_get_sector_size(const zqz_img* z) { return z ? z->sector_size : 0; }
int zqz_is_new(const zqz_img* z) { return z && z->is_new && z->head_pending ? 1 : 0; }
int zqz_is_read_only(const zqz_img* z) { return z && z->read_only ? 1 : 0; }
int zqz_is_big_endian(const zqz_img* z) { return z && z->be ? 1 : 0; }
