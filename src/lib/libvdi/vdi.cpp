// VDI reader (see vdi.h): header checks at open, the block map loaded a page at a time as reads
// need it, and reads that go straight into the caller's buffer, one container read per piece.
#include "libvdi/vdi.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "liblog/log2.h"
#include "libpal/os/os_file.h"

namespace {

constexpr const char* kBadHead = "Unexpected header size or the magic number has lost its magic.";
constexpr uint32_t kPageBytes = VDI_MAP_PAGE_ENTRIES * 4;
constexpr uint32_t kMinHeaderSize = VDI_H_BLOCKS_ALLOCATED + 4 - VDI_H_HEADER_SIZE;  // 320

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t get64(const uint8_t* p) { return get32(p) | (uint64_t)get32(p + 4) << 32; }

}  // namespace

struct vdi_img {
  vdi_src src;
  errp* e;
  uint8_t head[VDI_HEAD_LEN];
  uint32_t map_off, data_off, block_size, blocks, allocated;
  uint64_t disk_size;
  uint32_t* map;            // blocks entries; page p valid when its loaded bit is set
  uint8_t* loaded;          // one bit per map page
  uint8_t* dirty;           // one bit per map page; never set (nothing is written)
  int64_t pos;              // 0 <= pos <= disk size
};

// ---------------------------------------------------------------- open and close

vdi_img* vdi_open(const char* path, uint32_t flags, errp* e) {
  (void)flags;  // the reader never writes: the file is opened for reading only
  os_file* f = os_file_open(path, OS_FILE_READ, e);
  if (!f) {
    LOG_ERR(VDI_TAG, "Error opening file.\n");
    return nullptr;
  }
  int64_t size = os_file_size(f);
  if (size < 0) {
    errp_copy(e, os_file_errp(f));
    LOG_ERR(VDI_TAG, "Error opening file.\n");
    os_file_close(f);
    return nullptr;
  }
  vdi_src src{};
  src.h = f;
  src.pread = os_file_pread_fn;
  src.err_copy = os_file_err_copy;
  src.size = size;
  src.close = [](void* h) { os_file_close(static_cast<os_file*>(h)); };
  return vdi_open_src(&src, e);
}

static void vdi_free(vdi_img* v) {
  delete[] v->map;
  v->map = nullptr;
  delete[] v->loaded;
  v->loaded = nullptr;
  delete[] v->dirty;
  v->dirty = nullptr;
  if (v->src.close) v->src.close(v->src.h);
  v->src.close = nullptr;
  delete v;
}

// Fails the open: -147 with the standard text and the reason.
static vdi_img* bad_head(vdi_img* v, errp* e, const char* why) {
  LOG_ERR(VDI_TAG, "%s\n", kBadHead);
  ERRP_SET(e, VERR_BAD_FILE_HEAD, "%s %s", kBadHead, why);
  vdi_free(v);
  return nullptr;
}

// True when [a, a + an) and [b, b + bn) share a byte.
static bool overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) {
  return an != 0 && bn != 0 && a < b + bn && b < a + an;
}

vdi_img* vdi_open_src(const vdi_src* src, errp* e) {
  auto* v = new (std::nothrow) vdi_img{};
  if (!v) {
    if (src->close) src->close(src->h);
    ERRP_SET0(e, VERR_NO_MEMORY);
    return nullptr;
  }
  v->src = *src;
  v->e = e;
  int n = src->size < VDI_HEAD_LEN ? 0 : src->pread(src->h, v->head, VDI_HEAD_LEN, 0);
  if (n < 0) {
    src->err_copy(src->h, e);
    LOG_ERR(VDI_TAG, "Error opening file.\n");
    vdi_free(v);
    return nullptr;
  }
  if (n != VDI_HEAD_LEN) return bad_head(v, e, "(short header)");
  const uint8_t* h = v->head;
  if (get32(h + VDI_H_SIGNATURE) != VDI_SIGNATURE) return bad_head(v, e, "(wrong signature)");
  if (get32(h + VDI_H_HEADER_SIZE) < kMinHeaderSize) return bad_head(v, e, "(header size too small)");
  v->map_off = get32(h + VDI_H_MAP_OFFSET);
  v->data_off = get32(h + VDI_H_DATA_OFFSET);
  v->disk_size = get64(h + VDI_H_DISK_SIZE);
  v->block_size = get32(h + VDI_H_BLOCK_SIZE);
  v->blocks = get32(h + VDI_H_BLOCKS);
  v->allocated = get32(h + VDI_H_BLOCKS_ALLOCATED);
  const uint32_t extra = get32(h + VDI_H_BLOCK_EXTRA);
  LOG_DBG(VDI_TAG, "disk_size=%llu block_size=%u blocks=%u allocated=%u map_off=%u data_off=%u\n",
          (unsigned long long)v->disk_size, v->block_size, v->blocks, v->allocated, v->map_off,
          v->data_off);
  if (v->block_size == 0 || v->block_size % 512 != 0) return bad_head(v, e, "(block size not a multiple of 512)");
  if (extra != 0) return bad_head(v, e, "(block extra not 0)");
  // Sizes in 64 bits: blocks x block size and blocks x 4 cannot wrap there.
  const uint64_t capacity = (uint64_t)v->blocks * v->block_size;
  if (v->disk_size > capacity) return bad_head(v, e, "(disk size above blocks x block size)");
  const uint64_t map_len = (uint64_t)v->blocks * 4;
  const uint64_t file = (uint64_t)src->size;
  if (v->map_off + map_len > file) return bad_head(v, e, "(block map outside the file)");
  if (overlap(v->map_off, map_len, 0, VDI_HEAD_LEN)) return bad_head(v, e, "(block map overlaps the header)");
  const uint64_t data_len = (uint64_t)v->allocated * v->block_size;
  if (overlap(0, VDI_HEAD_LEN, v->data_off, data_len)) return bad_head(v, e, "(data overlaps the header)");
  if (overlap(v->map_off, map_len, v->data_off, data_len)) return bad_head(v, e, "(block map overlaps the data)");
  // The map fits the file, so none of these can be huge.
  const uint64_t bits = ((uint64_t)v->blocks + 8191) / 8192;
  v->map = new (std::nothrow) uint32_t[std::max<uint64_t>(v->blocks, 1)];
  if (!v->map) {
    LOG_ERR(VDI_TAG, "Error allocating pageMap.\n");
    ERRP_SET0(e, VERR_NO_MEMORY);
    vdi_free(v);
    return nullptr;
  }
  v->loaded = new (std::nothrow) uint8_t[bits + 1]();
  if (!v->loaded) {
    LOG_ERR(VDI_TAG, "Error allocating pageBitmap.\n");
    ERRP_SET0(e, VERR_NO_MEMORY);
    vdi_free(v);
    return nullptr;
  }
  v->dirty = new (std::nothrow) uint8_t[bits + 1]();
  if (!v->dirty) {
    LOG_ERR(VDI_TAG, "Error allocating dirtyBitmap.\n");
    ERRP_SET0(e, VERR_NO_MEMORY);
    vdi_free(v);
    return nullptr;
  }
  return v;
}

int vdi_close(vdi_img* v) {
  if (!v) return 0;
  // The changed-page bits stay clear in read-only use: there is nothing to write back.
  vdi_free(v);
  return 0;
}

// ---------------------------------------------------------------- position and size

int64_t vdi_size(const vdi_img* v) { return (int64_t)v->disk_size; }
uint32_t vdi_block_size(const vdi_img* v) { return v->block_size; }
int64_t vdi_tell(const vdi_img* v) { return v->pos; }

int64_t vdi_seek(vdi_img* v, int64_t offset) {
  if (offset < 0 || (uint64_t)offset >= v->disk_size) return -1;
  v->pos = offset;
  return offset;
}

// ---------------------------------------------------------------- reads

// Fails a read of block idx with -250 and the reason.
static int block_fail(vdi_img* v, uint32_t idx, const char* why) {
  ERRP_SET(v->e, VERR_DEV_IO, "%s block %u: %s", verr2str(VERR_DEV_IO), idx, why);
  LOG_DBG(VDI_TAG, "block %u: %s\n", idx, why);
  return VERR_DEV_IO;
}

// The map entry of block idx (< blocks), loading its page when needed. 0 or -250.
static int map_entry(vdi_img* v, uint32_t idx, uint32_t* entry) {
  const uint32_t page = idx / VDI_MAP_PAGE_ENTRIES;
  if (!(v->loaded[page / 8] & (1u << (page % 8)))) {
    const uint32_t first = page * VDI_MAP_PAGE_ENTRIES;
    const uint32_t len = (uint32_t)std::min<uint64_t>(kPageBytes, ((uint64_t)v->blocks - first) * 4);
    uint8_t raw[kPageBytes];
    int n = v->src.pread(v->src.h, raw, len, (int64_t)v->map_off + (int64_t)page * kPageBytes);
    if (n < 0) {
      errp why{};
      v->src.err_copy(v->src.h, &why);
      return block_fail(v, idx, errp_text(&why));
    }
    if ((uint32_t)n != len) return block_fail(v, idx, "block map cut short");
    for (uint32_t i = 0; i < len / 4; i++) v->map[first + i] = get32(raw + 4 * i);
    v->loaded[page / 8] |= (uint8_t)(1u << (page % 8));
  }
  *entry = v->map[idx];
  return 0;
}

int vdi_read(vdi_img* v, void* buf, uint32_t len) {
  if (!v) return VERR_INVALID_HANDLE;
  if ((uint64_t)v->pos >= v->disk_size) return 0;
  const uint32_t total = (uint32_t)std::min<uint64_t>({len, v->disk_size - (uint64_t)v->pos, (uint64_t)INT32_MAX});
  auto* out = static_cast<uint8_t*>(buf);
  int64_t pos = v->pos;
  for (uint32_t done = 0; done < total;) {
    const uint32_t idx = (uint32_t)((uint64_t)pos / v->block_size);
    const uint32_t in = (uint32_t)((uint64_t)pos % v->block_size);
    const uint32_t piece = std::min<uint32_t>(total - done, v->block_size - in);
    uint32_t entry = VDI_BLOCK_FREE;
    int r = map_entry(v, idx, &entry);
    if (r < 0) return r;
    if (entry == VDI_BLOCK_FREE || entry == VDI_BLOCK_ZERO) {
      memset(out + done, 0, piece);
    } else {
      if (entry >= v->allocated) return block_fail(v, idx, "map entry past the allocated blocks");
      const uint64_t at = v->data_off + (uint64_t)entry * v->block_size + in;
      if (at + piece > (uint64_t)v->src.size) return block_fail(v, idx, "block past the end of the file");
      int n = v->src.pread(v->src.h, out + done, piece, (int64_t)at);
      if (n < 0) {
        errp why{};
        v->src.err_copy(v->src.h, &why);
        return block_fail(v, idx, errp_text(&why));
      }
      if ((uint32_t)n != piece) return block_fail(v, idx, "short read");
    }
    done += piece;
    pos += piece;
  }
  v->pos = pos;
  return (int)total;
}
