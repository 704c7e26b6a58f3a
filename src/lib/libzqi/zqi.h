// ZQI cached image: a block cache in front of a raw source. Writes land in the cache (a
// copy-on-write overlay), never in the source; with read caching every block read from the
// source is kept so that later reads are local. Logs under the tag "zqi".
//
// Cache file (every field in one byte order: magic "ZQI0" little-endian, "ZQI1" big-endian; new
// files are little-endian):
//   offset 0   4   magic "ZQI0" / "ZQI1"
//          4   2   major version (1)
//          6   2   minor version (0)
//          8   4   sector size of the raw source
//         12   4   block size (new caches: 1048576); a multiple of the sector size
//         16   8   size of the raw source in bytes
//         24  8*n  block table, n = ceil(raw size / block size): the cache-file offset of each
//                  cached block, 0 when not cached; an offset lies after the table, on a whole
//                  block from the table's end, inside the file
//   after the table: cached blocks, block size each, in the order they were first cached.
// A block's data is written before its table entry, so a killed writer leaves a cache that opens.
//
// Project file (".zqi"), exactly:
//   "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n"
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "libpal/basic/errp.h"

#define ZQI_TAG "zqi"
#define ZQI_BLOCK_SIZE 1048576u

// The raw source, read only.
struct zqi_src {
  void* ctx;
  // Bytes read (the whole length unless the source ends) or negative.
  int (*read)(void* ctx, void* buf, uint32_t len, int64_t offset);
  // Copies the source's last error into out.
  void (*err)(void* ctx, errp* out);
  int64_t size;
  uint32_t sector_size;
};

struct zqi_opts {
  const char* cache;        // a path, or "memory"
  bool writable;            // the outer open writes, or read caching is on
  bool read_cache;          // wcache_read
  uint64_t read_cache_max;  // wcache_max_size, 0 = no limit
};

struct zqi_img;

// Opens (or makes) the cache over the source. Null with the reason in e.
zqi_img* zqi_open(const zqi_opts* o, const zqi_src* src, errp* e);
// Reads or writes; offset and length multiples of the sector size, the range inside the raw
// size rounded up to whole sectors (else -2). Bytes or negative (reason in e).
int zqi_read(zqi_img* z, void* buf, uint32_t len, int64_t offset, errp* e);
int zqi_write(zqi_img* z, const void* buf, uint32_t len, int64_t offset, errp* e);
int zqi_sync(zqi_img* z, errp* e);
void zqi_close(zqi_img* z);
// Cached blocks (tests, reports).
uint64_t zqi_cached_blocks(const zqi_img* z);

// Project files. Write: 0 or -1 (reason in e). Read: 0, or negative with "conf_load [%s] failed"
// or "Unsupported type=[%s]" in e.
int zqi_project_write(const char* path, const char* raw_file, const char* cache_file, errp* e);
int zqi_project_read(const char* path, std::string* raw_file, std::string* cache_file, errp* e);
// True when the file is a project of this form (an existing file of another kind is left alone).
bool zqi_is_project(const char* path);
