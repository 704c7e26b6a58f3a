// Stream-optimized VMDK writer (see vmdk.h). Grains are buffered one at a time, compressed in
// one deflate call each and appended as grain markers; the grain directory and tables live in
// memory and are written at close, with the descriptor (new images) and the header last.
#include "libvmdk/vmdk.h"

#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/os_random.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kFlagNL = 0x1, kFlagCompressed = 0x10000, kFlagMarkers = 0x20000;
constexpr uint64_t kMaxSector = 0xFFFFFFFFull;  // grain and table entries are 32-bit sectors

inline uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
inline void put_le(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * i));
}

struct vmdk_head {
  uint32_t version = 3;
  uint32_t flags = kFlagNL | kFlagCompressed | kFlagMarkers;
  uint64_t capacity = 0;
  uint64_t grain_sectors = VMDK_GRAIN_SECTORS;
  uint64_t desc_offset = VMDK_DESC_OFFSET;
  uint64_t desc_sectors = VMDK_DESC_SECTORS;
  uint32_t gt_entries = VMDK_GT_ENTRIES;
  uint64_t rgd_offset = 0;
  uint64_t gd_offset = VMDK_GD_OFFSET;
  uint64_t overhead = 0;
  uint8_t unclean = 0;
  uint16_t compress = 1;
  uint64_t w_offset = 0;
  uint32_t next_free = 0;
  uint32_t zflag = 0;
};

void head_put(const vmdk_head& h, bool finished, uint8_t* b) {
  memset(b, 0, kSector);
  memcpy(b, finished ? "KDMV" : "kdmv", 4);
  put_le(b + 4, h.version, 4);
  put_le(b + 8, h.flags, 4);
  put_le(b + 12, h.capacity, 8);
  put_le(b + 20, h.grain_sectors, 8);
  put_le(b + 28, h.desc_offset, 8);
  put_le(b + 36, h.desc_sectors, 8);
  put_le(b + 44, h.gt_entries, 4);
  put_le(b + 48, h.rgd_offset, 8);
  put_le(b + 56, h.gd_offset, 8);
  put_le(b + 64, h.overhead, 8);
  b[72] = h.unclean;
  b[73] = 0x0A;
  b[74] = 0x20;
  b[75] = 0x0D;
  b[76] = 0x0A;
  put_le(b + 77, h.compress, 2);
  if (!finished) {
    put_le(b + 79, h.w_offset, 8);
    put_le(b + 87, h.next_free, 4);
    put_le(b + 91, h.zflag, 4);
  }
}

bool pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

bool vmdk_geometry_of(uint64_t capacity, uint64_t grain_sectors, uint32_t gt_entries, uint64_t gd_offset,
                      vmdk_geometry* g) {
  if (!pow2(grain_sectors) || grain_sectors > 128 || !pow2(gt_entries) || gt_entries < 128 ||
      gt_entries > 65536 || capacity == 0 || capacity > (kMaxSector << 7))
    return false;
  g->capacity = capacity;
  g->grains = (capacity + grain_sectors - 1) / grain_sectors;
  g->tables = (g->grains + gt_entries - 1) / gt_entries;
  g->gd_sectors = (g->tables * 4 + kSector - 1) / kSector;
  g->gt_sectors = ((uint64_t)gt_entries * 4 + kSector - 1) / kSector;
  g->overhead = gd_offset + g->gd_sectors + g->tables * g->gt_sectors;
  return g->overhead <= kMaxSector;
}

uint32_t vmdk_cylinders(uint64_t capacity) {
  if (capacity > 65535ull * 16065ull) return 65535;
  return (uint32_t)((capacity + 16064) / 16065);
}

struct vmdk_img {
  vmdk_io io{};
  std::string name;
  vmdk_head h;
  vmdk_geometry g{};
  int64_t fsize = 0;
  uint64_t grain_bytes = 0;
  bool created = false;    // this open made the image
  bool finished = false;   // "KDMV" when opened
  uint8_t* tables = nullptr;  // directory, then the tables (gd_sectors + tables * gt_sectors sectors)
  size_t tables_len = 0;
  // The grain being filled.
  std::vector<uint8_t> grain;
  int64_t grain_idx = -1;
  uint64_t r_begin = 0, r_end = 0;  // bytes of it that hold data (empty when equal)
  std::vector<uint8_t> zbuf;        // marker, deflate stream, padding
  z_stream zs{};
  bool z_inited = false;
};

namespace {

uint32_t* gt_entry(vmdk_img* m, uint64_t grain) {
  return reinterpret_cast<uint32_t*>(m->tables + m->g.gd_sectors * kSector) + grain;
}

int io_fail(vmdk_img* m, errp* e, verrno def) {
  m->io.err_copy(m->io.h, e);
  if (!e || e->no >= 0) ERRP_SET0(e, def);
  return e ? e->no : def;
}

// Writes all of len bytes at off. 0 or negative.
int safe_write(vmdk_img* m, void* buf, uint32_t len, int64_t off, errp* e) {
  int n = m->io.pwrite(m->io.h, buf, len, off);
  if (n < 0) {
    io_fail(m, e, VERR_FILE_IO);
    LOG_ERR(VMDK_TAG, "Short write. Disk full?\n");
    ERRP_SET(e, e && e->no < 0 ? e->no : VERR_DISK_FULL, "Short write. Disk full? %s", e ? errp_text(e) : "");
    return e ? e->no : VERR_DISK_FULL;
  }
  if ((uint32_t)n != len) {
    LOG_ERR(VMDK_TAG, "Short write. Disk full?\n");
    ERRP_SET(e, VERR_DISK_FULL, "Short write. Disk full?");
    return VERR_DISK_FULL;
  }
  return 0;
}

int init_zlib(vmdk_img* m, errp* e) {
  try {
    m->grain.assign(m->grain_bytes, 0);
    uLong bound = deflateBound(nullptr, (uLong)m->grain_bytes);
    // deflateBound without a stream assumes the defaults: enough for every level.
    size_t zlen = ((size_t)bound + 12 + 64 + kSector - 1) / kSector * kSector;
    m->zbuf.assign(zlen, 0);
  } catch (...) {
    ERRP_SET0(e, VERR_NO_MEMORY);
    return VERR_NO_MEMORY;
  }
  if (deflateInit(&m->zs, (int)m->h.zflag) != Z_OK) {
    ERRP_SET0(e, VERR_NO_MEMORY);
    return VERR_NO_MEMORY;
  }
  m->z_inited = true;
  return 0;
}

int alloc_tables(vmdk_img* m, errp* e) {
  m->tables_len = (size_t)(m->g.gd_sectors + m->g.tables * m->g.gt_sectors) * kSector;
  m->tables = static_cast<uint8_t*>(aligned_alloc(kSector, m->tables_len));
  if (!m->tables) {
    ERRP_SET0(e, VERR_NO_MEMORY);
    return VERR_NO_MEMORY;
  }
  memset(m->tables, 0, m->tables_len);
  return 0;
}

// A new image (empty container).
int init_new_head(vmdk_img* m, int pack_level, errp* e) {
  vmdk_head& h = m->h;
  h.capacity = ((uint64_t)m->fsize + kSector - 1) / kSector;
  h.zflag = (uint32_t)pack_level;
  if (!vmdk_geometry_of(h.capacity, h.grain_sectors, h.gt_entries, h.gd_offset, &m->g)) {
    ERRP_SET(e, VERR_INVALID_PARAM, "fsize=%lld: vmdk sector limit", (long long)m->fsize);
    return VERR_INVALID_PARAM;
  }
  h.overhead = m->g.overhead;
  h.next_free = (uint32_t)m->g.overhead;
  if (alloc_tables(m, e) < 0) return e->no;
  uint32_t* gd = reinterpret_cast<uint32_t*>(m->tables);
  for (uint64_t t = 0; t < m->g.tables; t++)
    gd[t] = (uint32_t)(h.gd_offset + m->g.gd_sectors + t * m->g.gt_sectors);  // little-endian host
  m->created = true;
  return init_zlib(m, e);
}

int bad_head(errp* e, const char* why) {
  LOG_ERR(VMDK_TAG, "vmdk header: %s\n", why);
  ERRP_SET(e, VERR_BAD_FILE_HEAD, "vmdk header: %s", why);
  return VERR_BAD_FILE_HEAD;
}

// An existing image: header checks, then the tables of an unfinished one.
int init_old_head(vmdk_img* m, int64_t file_size, int pack_level, errp* e) {
  uint8_t b[kSector];
  int n = m->io.pread(m->io.h, b, kSector, 0);
  if (n < 0) return io_fail(m, e, VERR_FILE_IO);
  if (n != (int)kSector) {
    ERRP_SET(e, VERR_BAD_FILE_HEAD, "Short read, %zu instead of %zu", (size_t)n, (size_t)kSector);
    return VERR_BAD_FILE_HEAD;
  }
  vmdk_head& h = m->h;
  if (memcmp(b, "KDMV", 4) == 0)
    m->finished = true;
  else if (memcmp(b, "kdmv", 4) != 0)
    return bad_head(e, "magic");
  h.version = (uint32_t)get_le(b + 4, 4);
  h.flags = (uint32_t)get_le(b + 8, 4);
  h.capacity = get_le(b + 12, 8);
  h.grain_sectors = get_le(b + 20, 8);
  h.desc_offset = get_le(b + 28, 8);
  h.desc_sectors = get_le(b + 36, 8);
  h.gt_entries = (uint32_t)get_le(b + 44, 4);
  h.rgd_offset = get_le(b + 48, 8);
  h.gd_offset = get_le(b + 56, 8);
  h.overhead = get_le(b + 64, 8);
  h.unclean = b[72];
  h.compress = (uint16_t)get_le(b + 77, 2);
  h.w_offset = get_le(b + 79, 8);
  h.next_free = (uint32_t)get_le(b + 87, 4);
  h.zflag = (uint32_t)get_le(b + 91, 4);
  // The published checks.
  if (h.version == 0 || h.version > 3) return bad_head(e, "version");
  if (h.flags > 0x3FFFF) return bad_head(e, "flags");
  if ((h.flags & kFlagNL) && !(b[73] == 0x0A && b[74] == 0x20 && b[75] == 0x0D && b[76] == 0x0A))
    return bad_head(e, "new-line bytes");
  if ((h.flags & kFlagMarkers) && !(h.flags & kFlagCompressed)) return bad_head(e, "flags");
  // This writer's layout.
  if (!(h.flags & kFlagCompressed) || h.compress != 1) return bad_head(e, "compression");
  if (!vmdk_geometry_of(h.capacity, h.grain_sectors, h.gt_entries, h.gd_offset, &m->g))
    return bad_head(e, "geometry");
  const uint64_t file_sectors = (uint64_t)file_size / kSector;
  if (h.desc_offset != VMDK_DESC_OFFSET || h.desc_sectors != VMDK_DESC_SECTORS ||
      h.gd_offset < h.desc_offset + h.desc_sectors)
    return bad_head(e, "descriptor offset");
  if (h.overhead != m->g.overhead || h.overhead > file_sectors) return bad_head(e, "directory offset");
  const uint64_t want_cap = ((uint64_t)m->fsize + kSector - 1) / kSector;
  if (h.capacity != want_cap) {
    LOG_ERR(VMDK_TAG, "n_fize=%ld != o_fize=%ld\n", (long)m->fsize, (long)(h.capacity * kSector));
    ERRP_SET(e, VERR_BAD_FILE_HEAD, "n_fize=%ld != o_fize=%ld", (long)m->fsize, (long)(h.capacity * kSector));
    return VERR_BAD_FILE_HEAD;
  }
  m->grain_bytes = h.grain_sectors * kSector;
  if (m->finished) return 0;  // closed only: the tables are not needed
  if (h.w_offset > (uint64_t)m->fsize) {
    LOG_ERR(VMDK_TAG, "w_offset=%ld > o_fize=%ld\n", (long)h.w_offset, (long)m->fsize);
    ERRP_SET(e, VERR_BAD_FILE_HEAD, "w_offset=%ld > o_fize=%ld", (long)h.w_offset, (long)m->fsize);
    return VERR_BAD_FILE_HEAD;
  }
  if (h.w_offset % m->grain_bytes != 0) return bad_head(e, "w_offset");
  if (h.next_free < h.overhead || h.next_free > file_sectors) return bad_head(e, "next free sector");
  if (h.zflag > 9) return bad_head(e, "zflag");
  if ((int)h.zflag != pack_level)
    LOG_WARN(VMDK_TAG, "zflag=%d !=old_zflag=%d\n", pack_level, (int)h.zflag);
  if (alloc_tables(m, e) < 0) return e->no;
  n = m->io.pread(m->io.h, m->tables, (uint32_t)m->tables_len, (int64_t)(h.gd_offset * kSector));
  if (n < 0) return io_fail(m, e, VERR_FILE_IO);
  if ((size_t)n != m->tables_len) {
    LOG_ERR(VMDK_TAG, "Short read, %zu instead of %zu\n", (size_t)n, m->tables_len);
    ERRP_SET(e, VERR_BAD_FILE_HEAD, "Short read, %zu instead of %zu", (size_t)n, m->tables_len);
    return VERR_BAD_FILE_HEAD;
  }
  // The directory points at the tables this writer lays out, and every stored grain lies
  // between the overhead and the next free sector, before the stored end.
  const uint32_t* gd = reinterpret_cast<const uint32_t*>(m->tables);
  for (uint64_t t = 0; t < m->g.tables; t++)
    if (gd[t] != h.gd_offset + m->g.gd_sectors + t * m->g.gt_sectors) return bad_head(e, "grain directory");
  const uint64_t stored_grains = h.w_offset / m->grain_bytes;
  for (uint64_t gi = 0; gi < m->g.grains; gi++) {
    uint32_t s = *gt_entry(m, gi);
    if (s == 0) continue;
    if (gi >= stored_grains || s < h.overhead || s >= h.next_free) return bad_head(e, "grain table");
  }
  if (h.flags & kFlagCompressed) return init_zlib(m, e);
  return 0;
}

bool all_zero(const uint8_t* p, size_t n) {
  static const uint8_t z[4096] = {};
  while (n >= sizeof z) {
    if (memcmp(p, z, sizeof z) != 0) return false;
    p += sizeof z;
    n -= sizeof z;
  }
  return memcmp(p, z, n) == 0;
}

uint64_t grain_len(const vmdk_img* m, int64_t idx) {
  const uint64_t rem = m->h.capacity % m->h.grain_sectors;
  if (rem != 0 && (uint64_t)idx == m->g.grains - 1) return rem * kSector;
  return m->grain_bytes;
}

int fill_grain(vmdk_img* m, errp* e) {
  const uint64_t full = grain_len(m, m->grain_idx);
  if (m->r_begin == 0 && m->r_end >= full) return 0;
  if (*gt_entry(m, (uint64_t)m->grain_idx) != 0) {
    LOG_ERR(VMDK_TAG, "Unimplemented read-modify-write.\n");
    ERRP_SET(e, VERR_NOT_SUPPORTED, "Unimplemented read-modify-write.");
    return VERR_NOT_SUPPORTED;
  }
  if (m->r_end > m->r_begin) {
    memset(m->grain.data(), 0, m->r_begin);
    memset(m->grain.data() + m->r_end, 0, full - m->r_end);
  } else {
    memset(m->grain.data(), 0, full);
  }
  m->r_begin = 0;
  m->r_end = full;
  return 0;
}

int flush_grain_imp(vmdk_img* m, errp* e) {
  if (m->grain_idx < 0 || m->r_end <= m->r_begin) return 0;
  int r = fill_grain(m, e);
  if (r < 0) return r;
  const uint64_t idx = (uint64_t)m->grain_idx;
  uint32_t* ent = gt_entry(m, idx);
  if (*ent != 0) {
    LOG_ERR(VMDK_TAG, "Cannot update already written grain\n");
    ERRP_SET(e, VERR_GENERAL, "Cannot update already written grain");
    return VERR_GENERAL;
  }
  const uint64_t full = grain_len(m, m->grain_idx);
  m->r_begin = m->r_end = 0;
  if (all_zero(m->grain.data(), full)) return 0;
  if (deflateReset(&m->zs) != Z_OK) {
    LOG_ERR(VMDK_TAG, "DeflateReset failed\n");
    ERRP_SET(e, VERR_GENERAL, "DeflateReset failed");
    return VERR_GENERAL;
  }
  m->zs.next_in = m->grain.data();
  m->zs.avail_in = (uInt)full;
  m->zs.next_out = m->zbuf.data() + 12;
  m->zs.avail_out = (uInt)(m->zbuf.size() - 12);
  if (deflate(&m->zs, Z_FINISH) != Z_STREAM_END) {
    LOG_ERR(VMDK_TAG, "Deflate failed\n");
    ERRP_SET(e, VERR_GENERAL, "Deflate failed");
    return VERR_GENERAL;
  }
  const uint32_t zlen = (uint32_t)m->zs.total_out;
  put_le(m->zbuf.data(), idx * m->h.grain_sectors, 8);
  put_le(m->zbuf.data() + 8, zlen, 4);
  const uint32_t total = (12 + zlen + kSector - 1) / kSector * kSector;
  memset(m->zbuf.data() + 12 + zlen, 0, total - 12 - zlen);
  const uint64_t sectors = total / kSector;
  if ((uint64_t)m->h.next_free + sectors > kMaxSector) {
    LOG_ERR(VMDK_TAG, "vmdk sector limit: next free sector %u + %llu\n", m->h.next_free,
            (unsigned long long)sectors);
    ERRP_SET(e, VERR_DISK_FULL, "vmdk sector limit");
    return VERR_DISK_FULL;
  }
  r = safe_write(m, m->zbuf.data(), total, (int64_t)m->h.next_free * kSector, e);
  if (r < 0) return r;
  *ent = m->h.next_free;
  m->h.next_free += (uint32_t)sectors;
  return 0;
}

// A grain that could not be stored is lost: the image holds the bytes before it.
int flush_grain(vmdk_img* m, errp* e) {
  const int64_t idx = m->grain_idx;
  int r = flush_grain_imp(m, e);
  if (r < 0) {
    m->r_begin = m->r_end = 0;
    m->grain_idx = -1;
    const uint64_t start = (uint64_t)idx * m->grain_bytes;
    if (m->h.w_offset > start) m->h.w_offset = start;
  }
  return r;
}

std::string descriptor(const vmdk_img* m, const uint32_t ids[5]) {
  std::string d;
  char line[512];
  auto add = [&](const char* s) {
    if (!d.empty()) d += '\n';
    d += s;
  };
  add("# Disk DescriptorFile");
  add("version=1");
  add("encoding=\"UTF-8\"");
  snprintf(line, sizeof line, "CID=%08x", ids[0]);
  add(line);
  add("parentCID=ffffffff");
  add("createType=\"streamOptimized\"");
  add("");
  add("# Extent description");
  snprintf(line, sizeof line, "RW %llu SPARSE \"%s\"", (unsigned long long)m->h.capacity, m->name.c_str());
  add(line);
  add("");
  add("# The Disk Data Base");
  add("#DDB");
  add("");
  snprintf(line, sizeof line, "ddb.longContentID = \"%08x%08x%08x%08x\"", ids[1], ids[2], ids[3], ids[0]);
  add(line);
  add("ddb.virtualHWVersion = \"4\"");
  snprintf(line, sizeof line, "ddb.geometry.cylinders = \"%u\"", vmdk_cylinders(m->h.capacity));
  add(line);
  add("ddb.geometry.heads = \"255\"");
  add("ddb.geometry.sectors = \"63\"");
  add("ddb.adapterType = \"lsilogic\"");
  add("ddb.toolsInstallType = \"4\"");
  add("ddb.toolsVersion = \"2147483647\"");
  return d;
}

void img_free(vmdk_img* m) {
  if (!m) return;
  if (m->z_inited) deflateEnd(&m->zs);
  free(m->tables);
  delete m;
}

}  // namespace

vmdk_img* vmdk_open(const vmdk_io* io, const char* name, int64_t fsize, int pack_level, errp* e) {
  if (!io || !io->pread || !io->pwrite || !io->size || !io->err_copy || !name) {
    ERRP_SET0(e, VERR_INVALID_PARAM);
    return nullptr;
  }
  if (fsize <= 0) {
    ERRP_SET(e, VERR_INVALID_PARAM, "Only supports read-only");
    return nullptr;
  }
  // The name stands between double quotes on one descriptor line.
  size_t nl = strlen(name);
  for (size_t i = 0; i < nl; i++) {
    unsigned char c = (unsigned char)name[i];
    if (c == '"' || c < 0x20 || c == 0x7F) {
      ERRP_SET(e, VERR_INVALID_PARAM, "vmdk file name [%s] has a double quote or a control character", name);
      return nullptr;
    }
  }
  if (nl == 0 || nl > 4096) {
    ERRP_SET(e, VERR_INVALID_PARAM, "vmdk file name of %zu bytes", nl);
    return nullptr;
  }
  if (pack_level < 0 || pack_level > 9) {
    ERRP_SET(e, VERR_INVALID_PARAM, "pack_level=%d invalid", pack_level);
    return nullptr;
  }
  auto* m = new (std::nothrow) vmdk_img();
  if (!m) {
    ERRP_SET0(e, VERR_NO_MEMORY);
    return nullptr;
  }
  m->io = *io;
  m->name = name;
  m->fsize = fsize;
  m->grain_bytes = (uint64_t)VMDK_GRAIN_SECTORS * kSector;
  const int64_t size = io->size(io->h);
  if (size < 0) {
    io_fail(m, e, VERR_FILE_IO);
    img_free(m);
    return nullptr;
  }
  if (size > 0 && size < (int64_t)kSector) {
    ERRP_SET(e, VERR_BAD_FILE_HEAD, "vmdk file of %lld bytes", (long long)size);
    img_free(m);
    return nullptr;
  }
  int r = size == 0 ? init_new_head(m, pack_level, e) : init_old_head(m, size, pack_level, e);
  if (r < 0) {
    img_free(m);
    return nullptr;
  }
  return m;
}

int vmdk_pwrite(vmdk_img* m, const void* buf, uint32_t len, int64_t pos, errp* e) {
  if (m->finished || pos < (int64_t)m->h.w_offset) {
    LOG_ERR(VMDK_TAG, "pos=%ld < w_offset=%ld\n", (long)pos, (long)(m->finished ? m->fsize : (int64_t)m->h.w_offset));
    ERRP_SET(e, VERR_INVALID_PARAM, "Only supports tail write data");
    return VERR_INVALID_PARAM;
  }
  if (pos > m->fsize) {
    LOG_ERR(VMDK_TAG, "pos=%ld > fsize=%ld\n", (long)pos, (long)m->fsize);
    return 0;
  }
  if ((int64_t)len > m->fsize - pos) len = (uint32_t)(m->fsize - pos);
  const uint8_t* src = static_cast<const uint8_t*>(buf);
  uint64_t p = (uint64_t)pos, left = len;
  while (left > 0) {
    const int64_t idx = (int64_t)(p / m->grain_bytes);
    if (idx != m->grain_idx) {
      m->h.w_offset = p;  // every byte before p is taken (a failed flush lowers it)
      int r = flush_grain(m, e);
      if (r < 0) return r;
      m->grain_idx = idx;
      m->r_begin = m->r_end = 0;
    }
    const uint64_t off = p - (uint64_t)idx * m->grain_bytes;
    const uint64_t n = std::min<uint64_t>(left, m->grain_bytes - off);
    if (m->r_end > m->r_begin && (off > m->r_end || off + n < m->r_begin)) {
      int r = fill_grain(m, e);
      if (r < 0) return r;
    }
    memcpy(m->grain.data() + off, src, n);
    if (m->r_end <= m->r_begin) {
      m->r_begin = off;
      m->r_end = off + n;
    } else {
      m->r_begin = std::min(m->r_begin, off);
      m->r_end = std::max(m->r_end, off + n);
    }
    src += n;
    p += n;
    left -= n;
  }
  m->h.w_offset = (uint64_t)pos + len;
  return (int)len;
}

int vmdk_close(vmdk_img* m, errp* e) {
  if (!m) return 0;
  if (m->finished) {
    img_free(m);
    return 0;
  }
  int r = 0;
  const bool done = m->h.w_offset == (uint64_t)m->fsize;
  if (done || m->h.w_offset % m->grain_bytes == 0) r = flush_grain(m, e);
  // Otherwise the partly filled grain is dropped: the next run writes it again.
  std::vector<uint8_t> sec(kSector, 0);
  if (r == 0 && done) r = safe_write(m, sec.data(), kSector, (int64_t)m->h.next_free * kSector, e);
  if (r == 0) r = safe_write(m, m->tables, (uint32_t)m->tables_len, (int64_t)(m->h.gd_offset * kSector), e);
  if (r == 0 && m->created) {
    uint32_t ids[5];
    if (os_random(ids, sizeof ids, e) < 0) {
      r = -1;
    } else {
      if (ids[0] >= 0xFFFFFFFEu) ids[0] &= 0x7FFFFFFFu;  // those two mean "no disk"
      std::string d = descriptor(m, ids);
      std::vector<uint8_t> db(VMDK_DESC_SECTORS * kSector, 0);
      memcpy(db.data(), d.data(), std::min(d.size(), db.size()));
      r = safe_write(m, db.data(), (uint32_t)db.size(), VMDK_DESC_OFFSET * kSector, e);
    }
  }
  if (r == 0) {
    vmdk_head h = m->h;
    if (!done) h.w_offset -= h.w_offset % m->grain_bytes;
    head_put(h, done, sec.data());
    r = safe_write(m, sec.data(), kSector, 0, e);
  }
  img_free(m);
  return r < 0 ? -1 : 0;
}

int64_t vmdk_size(const vmdk_img* m) { return m->finished ? m->fsize : (int64_t)m->h.w_offset; }

int vmdk_is_finished(const vmdk_img* m) { return m->finished ? 1 : 0; }
