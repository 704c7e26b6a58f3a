// ZQI cache: header and block table checked as outside input, reads from the cache or the raw
// source (kept when read caching is on), writes that copy a block in before changing it.
#include "libzqi/zqi.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/os/os_file.h"

namespace {

// Magic 4, major 2, minor 2, sector size 4, block size 4, raw size 8; the table follows directly.
constexpr uint32_t kHead = 24;
// 67108864 entries of 8 bytes make a table of 512 MiB, which still fits the 32-bit lengths of the
// file calls.
constexpr int64_t kTableMax = 64LL * 1024 * 1024;  // entries: a raw source of 64 TiB at 1 MiB

uint16_t sw16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }
uint32_t sw32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t sw64(uint64_t v) { return __builtin_bswap64(v); }

}  // namespace

// One open cache. table[b] decides where block b is read from: 0 means the raw source, anything
// else the cache.
struct zqi_img {
  zqi_src src;
  // It is also null when a missing cache is opened read-only, so code that stores blocks must test
  // f as well as memory.
  os_file* f = nullptr;          // null for "memory"
  bool memory = false;
  bool big = false;              // "ZQI1": fields big-endian
  // Cleared by write_head when the first block is stored; until then a newly created cache file
  // stays empty.
  bool is_new = false;           // header and table not written yet
  bool writable = false;
  bool read_cache = false;
  // read_cached counts bytes stored by reads through this handle. It starts at 0 on each open and
  // ignores blocks cached by writes or found in the file.
  uint64_t read_cache_max = 0, read_cached = 0;
  uint32_t sector_size = 512, block_size = ZQI_BLOCK_SIZE;
  uint64_t nblocks = 0;
  // File offset of each block; for "memory" just the mark 1, with the data in mem.
  std::vector<uint64_t> table;                 // host order
  std::vector<std::unique_ptr<char[]>> mem;    // "memory": one buffer per cached block
  std::vector<char> scratch;                   // one block
  int64_t file_end = 0;                        // where the next block goes
  std::string path;
};

namespace {

// Used for entries added to an existing cache, which must keep the byte order of its header.
uint64_t to_file64(const zqi_img* z, uint64_t v) { return z->big ? sw64(v) : v; }

bool src_read(zqi_img* z, void* buf, uint32_t len, int64_t off, errp* e) {
  // The last piece of a source whose size is no whole sector ends at its last byte.
  int64_t avail = z->src.size - off;
  // For a source of 1000 bytes, 512 bytes at offset 512 give avail = 488: that much is read and
  // the last 24 bytes are zeroed. At or past the end the buffer is all zeros and the source is not
  // called.
  uint32_t want = avail < (int64_t)len ? (uint32_t)(avail > 0 ? avail : 0) : len;
  if (want < len) memset(static_cast<char*>(buf) + want, 0, len - want);
  if (want == 0) return true;
  int r = z->src.read(z->src.ctx, buf, want, off);
  // A short answer counts as failure, because want was already cut to what the source holds.
  if (r == (int)want) return true;
  if (z->src.err) z->src.err(z->src.ctx, e);
  // The source's own error is kept only if the read returned a negative value and the callback set
  // a number.
  if (r >= 0 || e->no == 0) ERRP_SET(e, VERR_DEV_IO, "raw source read %u at %lld answered %d", want, (long long)off, r);
  return false;
}

// Writes header and table in one piece. The table is all zeros, so the new cache starts with no
// block stored.
int write_head(zqi_img* z, errp* e) {
  std::vector<char> h(kHead + z->nblocks * 8, 0);
  memcpy(h.data(), "ZQI0", 4);
  uint16_t major = 1, minor = 0;
  uint32_t ss = z->sector_size, bs = z->block_size;
  uint64_t sz = (uint64_t)z->src.size;
  memcpy(h.data() + 4, &major, 2);
  memcpy(h.data() + 6, &minor, 2);
  memcpy(h.data() + 8, &ss, 4);
  memcpy(h.data() + 12, &bs, 4);
  memcpy(h.data() + 16, &sz, 8);
  if (os_file_pwrite(z->f, h.data(), (uint32_t)h.size(), 0) != (int)h.size()) {
    LOG_ERR(ZQI_TAG, "pwrit error: %s\n", errp_text(os_file_errp(z->f)));
    ERRP_SET0(e, VERR_DISK_FULL);
    return -1;
  }
  z->is_new = false;
  // The first block goes right behind the table: with 4 blocks at 24 + 32 = 56.
  z->file_end = (int64_t)h.size();
  return 0;
}

// Header and table of an existing cache, every value checked against the raw source and the
// file before use.
int load_head(zqi_img* z, errp* e) {
  const char* p = z->path.c_str();
  char h[kHead];
  if (os_file_pread(z->f, h, kHead, 0) != (int)kHead) {
    ERRP_SET(e, VERR_BAD_FILE_HEAD, "[%s] invalid head", p);
    return -1;
  }
  if (memcmp(h, "ZQI0", 4) == 0) z->big = false;
  else if (memcmp(h, "ZQI1", 4) == 0) z->big = true;
  else {
    ERRP_SET(e, VERR_INVALID_MAGIC, "[%s] invalid magic", p);
    return -1;
  }
  uint16_t major;
  uint32_t ss, bs;
  uint64_t sz;
  memcpy(&major, h + 4, 2);
  memcpy(&ss, h + 8, 4);
  memcpy(&bs, h + 12, 4);
  memcpy(&sz, h + 16, 8);
  if (z->big) {
    major = sw16(major);
    ss = sw32(ss);
    bs = sw32(bs);
    sz = sw64(sz);
  }
  // The table is laid out for one raw size; with another size its entries would not match the
  // blocks.
  if (sz != (uint64_t)z->src.size) {
    ERRP_SET(e, VERR_VERSION_MISMATCH, "[%s] mismatch file_size", p);
    return -1;
  }
  // ss & (ss - 1) is zero only for powers of two. The zero tests come before the division by bs
  // below, and the upper bound on bs limits the size of scratch.
  if (ss == 0 || (ss & (ss - 1)) || ss > 65536 || bs == 0 || bs % ss || bs > 64u * 1024 * 1024) {
    ERRP_SET(e, VERR_BAD_FILE_HEAD, "[%s] invalid block table", p);
    return -1;
  }
  z->sector_size = ss;
  // The file's block size replaces the default set by zqi_open, so existing caches keep their own
  // layout.
  z->block_size = bs;
  z->nblocks = (sz + bs - 1) / bs;
  // This and the file size test below come before the table is allocated, so a damaged header
  // cannot demand a table larger than the file itself.
  if ((int64_t)z->nblocks > kTableMax) {
    ERRP_SET(e, VERR_BAD_FILE_HEAD, "[%s] invalid block table", p);
    return -1;
  }
  int64_t fsize = os_file_size(z->f);
  int64_t table_end = (int64_t)kHead + (int64_t)z->nblocks * 8;
  if (fsize < table_end) {
    ERRP_SET(e, VERR_BAD_FILE_HEAD, "[%s] invalid head_2", p);
    return -1;
  }
  z->table.assign(z->nblocks, 0);
  if (z->nblocks &&
      os_file_pread(z->f, z->table.data(), (uint32_t)(z->nblocks * 8), kHead) != (int)(z->nblocks * 8)) {
    ERRP_SET(e, VERR_BAD_FILE_HEAD, "[%s] invalid head_2", p);
    return -1;
  }
  // Starts at the table's end and moves up to the end of the last named block. Any further whole
  // blocks in the file are then counted in: with 3 entries and a file of 48 bytes plus 2.5 blocks,
  // the next block goes to 48 plus 2 blocks.
  z->file_end = table_end;
  for (uint64_t& t : z->table) {
    if (z->big) t = sw64(t);
    // Zero is the mark for an uncached block, not an offset, so it is exempt from the checks.
    if (t == 0) continue;
    // An entry must name a whole block after the table, inside the file.
    if (t < (uint64_t)table_end || (t - (uint64_t)table_end) % bs || t > (uint64_t)fsize - bs ||
        (uint64_t)fsize < bs) {
      ERRP_SET(e, VERR_BAD_FILE_HEAD, "[%s] invalid block table", p);
      return -1;
    }
    if ((int64_t)(t + bs) > z->file_end) z->file_end = (int64_t)(t + bs);
  }
  // Blocks are added at the end of what the table names, never over a block a killed writer
  // left without its entry.
  if (fsize > z->file_end) z->file_end = table_end + (fsize - table_end) / bs * bs;
  return 0;
}

// Makes block b cached (filled from the raw source). 0 or -1.
int reserve(zqi_img* z, uint64_t b, errp* e) {
  // The whole block is read even if the caller needs one sector, because the table can only say
  // that a block is cached or not.
  int64_t boff = (int64_t)(b * z->block_size);
  if (z->memory) {
    char* blk = new (std::nothrow) char[z->block_size];
    if (!blk) {
      LOG_ERR(ZQI_TAG, "malloc %d failed\n", (int)z->block_size);
      ERRP_SET0(e, VERR_DISK_FULL);
      return -1;
    }
    // On failure table[b] stays 0 and the block is still read from the raw source.
    if (!src_read(z, blk, z->block_size, boff, e)) {
      delete[] blk;
      return -1;
    }
    z->mem[b].reset(blk);
    z->table[b] = 1;
    return 0;
  }
  // Must come before file_end is read below, since write_head sets it for a new cache.
  if (z->is_new && write_head(z, e) < 0) return -1;
  if (!src_read(z, z->scratch.data(), z->block_size, boff, e)) return -1;
  int64_t at = z->file_end;
  // The block's data first, then its table entry.
  if (os_file_pwrite(z->f, z->scratch.data(), z->block_size, at) != (int)z->block_size) {
    LOG_ERR(ZQI_TAG, "ftruncate error: %s\n", errp_text(os_file_errp(z->f)));
    ERRP_SET0(e, VERR_DISK_FULL);
    return -1;
  }
  uint64_t ent = to_file64(z, (uint64_t)at);
  if (os_file_pwrite(z->f, &ent, 8, (int64_t)kHead + (int64_t)b * 8) != 8) {
    LOG_ERR(ZQI_TAG, "pwrit error: %s\n", errp_text(os_file_errp(z->f)));
    ERRP_SET0(e, VERR_DISK_FULL);
    return -1;
  }
  // The state in memory changes only after both writes succeeded. After a failure file_end is
  // unchanged and the next attempt uses the same place.
  z->table[b] = (uint64_t)at;
  z->file_end = at + z->block_size;
  return 0;
}

bool range_ok(zqi_img* z, uint32_t len, int64_t off, errp* e) {
  // Whole sectors, except that a piece may end exactly at the end of a raw source whose size is
  // no whole sector.
  int64_t limit = (z->src.size + z->sector_size - 1) / z->sector_size * z->sector_size;
  // For a source of 2098152 bytes with 512-byte sectors the limit is 2098176. From offset 2097152
  // both 1000 bytes (the exact end) and 1024 bytes (the rounded end) are accepted.
  bool tail = off + (int64_t)len == z->src.size;
  // off is compared with limit before the subtraction, so limit - off is not negative when len is
  // tested against it.
  if (off < 0 || off % z->sector_size || (len % z->sector_size && !tail) || off > limit ||
      (int64_t)len > limit - off) {
    ERRP_SET0(e, VERR_INVALID_PARAM);
    return false;
  }
  return true;
}

}  // namespace

// Returns null with e set on failure. The src structure is copied, but what its ctx points to must
// live until zqi_close.
zqi_img* zqi_open(const zqi_opts* o, const zqi_src* src, errp* e) {
  auto z = std::make_unique<zqi_img>();
  z->src = *src;
  z->writable = o->writable;
  z->read_cache = o->read_cache;
  z->read_cache_max = o->read_cache_max;
  z->sector_size = src->sector_size ? src->sector_size : 512;
  z->block_size = ZQI_BLOCK_SIZE;
  // Rounds up to a multiple of the sector size: 3000-byte sectors give 3000 * (349 + 1) = 1050000.
  if (z->block_size % z->sector_size) z->block_size = z->sector_size * (ZQI_BLOCK_SIZE / z->sector_size + 1);
  z->path = o->cache ? o->cache : "";
  z->memory = z->path == "memory";
  if (z->memory) {
    z->nblocks = ((uint64_t)src->size + z->block_size - 1) / z->block_size;
    z->table.assign(z->nblocks, 0);
    z->mem.resize(z->nblocks);
    z->is_new = true;
  } else {
    struct stat st;
    if (stat(z->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      LOG_ERR(ZQI_TAG, "cache_file=[%s] is_dir\n", z->path.c_str());
      ERRP_SET(e, VERR_INVALID_PARAM, "cache_file=[%s] is_dir", z->path.c_str());
      return nullptr;
    }
    // An empty file counts as absent: a writer that stored no block leaves one behind.
    bool exists = stat(z->path.c_str(), &st) == 0 && st.st_size > 0;
    uint32_t flags = o->writable ? OS_FILE_RDWR | OS_FILE_CREATE : OS_FILE_READ;
    if (!o->writable && !exists) {
      // A read-only use of a missing cache: an empty cache that is never written.
      z->is_new = true;
      z->nblocks = ((uint64_t)src->size + z->block_size - 1) / z->block_size;
      z->table.assign(z->nblocks, 0);
      // f stays null and scratch stays empty. Neither is needed, because reserve is only reached
      // through a writable handle.
      return z.release();
    }
    z->f = os_file_open(z->path.c_str(), flags, e);
    if (!z->f) {
      LOG_ERR(ZQI_TAG, "os_file_open url=%s oflag=0x%x error: %s\n", z->path.c_str(), flags, errp_text(e));
      // Copied first because the next line writes to the same e.
      std::string why = errp_text(e);
      ERRP_SET(e, e->no ? e->no : VERR_GENERAL, "open %s failed [%s]", z->path.c_str(), why.c_str());
      return nullptr;
    }
    // One writer at a time, without waiting; read-only opens skip the lock. It is held until the
    // file is closed and is taken before the table is loaded.
    if (o->writable && flock(os_file_fd(z->f), LOCK_EX | LOCK_NB) != 0) {
      os_file_close(z->f);
      ERRP_SET0(e, VERR_BUSY);
      return nullptr;
    }
    if (!exists) {
      z->is_new = true;
      // Nothing is written yet; reserve writes header and table along with the first block.
      z->nblocks = ((uint64_t)src->size + z->block_size - 1) / z->block_size;
      if ((int64_t)z->nblocks > kTableMax) {
        os_file_close(z->f);
        ERRP_SET(e, VERR_INVALID_PARAM, "raw source too large for a cache");
        return nullptr;
      }
      z->table.assign(z->nblocks, 0);
    } else if (load_head(z.get(), e) < 0) {
      os_file_close(z->f);
      return nullptr;
    }
    // Sized only now, since load_head may have changed the block size.
    z->scratch.resize(z->block_size);
  }
  LOG_DBG(ZQI_TAG, "cache_read=%d block_size=%d\n", z->read_cache ? 1 : 0, (int)z->block_size);
  return z.release();
}

// Works through the range one block at a time, so cached and raw pieces can mix in one call.
// Returns len or a negative value; on error buf may be partly filled.
int zqi_read(zqi_img* z, void* buf, uint32_t len, int64_t offset, errp* e) {
  if (!range_ok(z, len, offset, e)) return VERR_INVALID_PARAM;
  char* out = static_cast<char*>(buf);
  uint32_t done = 0;
  while (done < len) {
    int64_t off = offset + done;
    uint64_t b = (uint64_t)off / z->block_size;
    uint32_t in = (uint32_t)(off % z->block_size);
    // Cuts the piece at the block's end: 1024 bytes at 1048064 become 512 from block 0 and 512
    // from block 1.
    uint32_t n = std::min<uint32_t>(len - done, z->block_size - in);
    if (b >= z->nblocks) {  // the last sector past a source of no whole sectors
      memset(out + done, 0, n);
    } else if (z->table[b]) {
      if (z->memory) {
        memcpy(out + done, z->mem[b].get() + in, n);
      } else if (os_file_pread(z->f, out + done, n, (int64_t)z->table[b] + in) != (int)n) {
        LOG_ERR(ZQI_TAG, "pread offset=%llilen=%d rlen=%d  error: %s\n", (long long)z->table[b] + in, (int)n, -1,
                errp_text(os_file_errp(z->f)));
        ERRP_SET(e, VERR_DEV_IO, "[%s] short read of a cached block", z->path.c_str());
        return -1;
      }
    } else if (z->read_cache && (z->f || z->memory) && z->writable &&
               (z->read_cache_max == 0 || z->read_cached + z->block_size <= z->read_cache_max)) {
      // One read of the raw block serves both the piece and the cache.
      if (reserve(z, b, e) < 0) return -1;
      z->read_cached += z->block_size;
      // done has not moved, so the next turn handles the same piece again and finds the block
      // cached.
      continue;
    } else if (!src_read(z, out + done, n, off, e)) {
      return -1;
    }
    done += n;
  }
  return (int)len;
}

// Changes only the cache, not the raw source. After an error, pieces from earlier turns stay
// written.
int zqi_write(zqi_img* z, const void* buf, uint32_t len, int64_t offset, errp* e) {
  if (!range_ok(z, len, offset, e)) return VERR_INVALID_PARAM;
  // A handle without a file or memory buffers has nowhere to keep a block.
  if (!z->writable || (!z->f && !z->memory)) {
    ERRP_SET0(e, VERR_WRITE_PROTECT);
    return VERR_WRITE_PROTECT;
  }
  const char* in = static_cast<const char*>(buf);
  uint32_t done = 0;
  while (done < len) {
    int64_t off = offset + done;
    uint64_t b = (uint64_t)off / z->block_size;
    uint32_t at = (uint32_t)(off % z->block_size);
    uint32_t n = std::min<uint32_t>(len - done, z->block_size - at);
    if (b >= z->nblocks) {
      ERRP_SET0(e, VERR_INVALID_PARAM);
      return VERR_INVALID_PARAM;
    }
    // The block is filled from the raw source first, so the bytes around the written piece are
    // right when the block is later read back.
    if (!z->table[b] && reserve(z, b, e) < 0) return -1;
    if (z->memory) {
      memcpy(z->mem[b].get() + at, in + done, n);
    } else if (os_file_pwrite(z->f, in + done, n, (int64_t)z->table[b] + at) != (int)n) {
      LOG_ERR(ZQI_TAG, "pwrit error: %s\n", errp_text(os_file_errp(z->f)));
      ERRP_SET0(e, VERR_DISK_FULL);
      return -1;
    }
    done += n;
  }
  return (int)len;
}

// Without a file there is nothing to flush, which counts as success.
int zqi_sync(zqi_img* z, errp* e) {
  if (!z->f) return 0;
  int r = os_file_flush(z->f);
  if (r < 0) errp_copy(e, os_file_errp(z->f));
  return r < 0 ? -1 : 0;
}

void zqi_close(zqi_img* z) {
  if (!z) return;
  // Closing the file also releases a writer's lock. zqi_sync is not called here.
  if (z->f) os_file_close(z->f);
  delete z;
}

// Counts blocks stored by reads and writes alike, including those found in the file on opening.
uint64_t zqi_cached_blocks(const zqi_img* z) {
  uint64_t n = 0;
  for (uint64_t t : z->table) n += t != 0;
  return n;
}

// ---- project files ----

int zqi_project_write(const char* path, const char* raw_file, const char* cache_file, errp* e) {
  std::string text = std::string("[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=") + raw_file +
                     "\ncache_file=" + cache_file + "\n";
  os_file* f = os_file_open(path, OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC, e);
  if (!f) return -1;
  int r = os_file_write(f, text.data(), (uint32_t)text.size());
  if (r != (int)text.size()) {
    // The error belongs to f and must be copied before f is closed.
    errp_copy(e, os_file_errp(f));
    os_file_close(f);
    return -1;
  }
  os_file_close(f);
  return 0;
}

// Requires the type and a raw_file; an absent cache_file is returned as an empty string. Both
// outputs may be changed even when the call fails for lack of a raw_file.
int zqi_project_read(const char* path, std::string* raw_file, std::string* cache_file, errp* e) {
  conf* c = conf_load(path);
  if (!c) {
    LOG_ERR(ZQI_TAG, "conf_load [%s] failed\n", path);
    ERRP_SET(e, VERR_FILE_NOT_FOUND, "conf_load [%s] failed", path);
    return -1;
  }
  std::string type = conf_get_str(c, "base", "type", "");
  if (type != "cache_wfile") {
    ERRP_SET(e, VERR_INVALID_PARAM, "Unsupported type=[%s]", type.c_str());
    conf_free(c);
    return VERR_INVALID_PARAM;
  }
  *raw_file = conf_get_str(c, "cache_wfile", "raw_file", "");
  *cache_file = conf_get_str(c, "cache_wfile", "cache_file", "");
  // Both values were copied into the caller's strings above, so they do not depend on c any more.
  conf_free(c);
  if (raw_file->empty()) {
    ERRP_SET(e, VERR_INVALID_PARAM, "[%s] has no raw_file", path);
    return VERR_INVALID_PARAM;
  }
  return 0;
}

// Checks only the type, so true does not promise that zqi_project_read succeeds: raw_file may
// still be empty. A file that conf_load cannot load gives false.
bool zqi_is_project(const char* path) {
  conf* c = conf_load(path);
  if (!c) return false;
  bool ok = std::string(conf_get_str(c, "base", "type", "")) == "cache_wfile";
  conf_free(c);
  return ok;
}
