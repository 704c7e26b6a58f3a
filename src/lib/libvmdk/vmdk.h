// Stream-optimized VMDK writer: one file holding a sparse-extent header, the text descriptor,
// the grain directory and grain tables, and deflate-compressed grains framed as grain markers.
// Writing is strictly sequential. An image stopped part way is closed unfinished ("kdmv" magic,
// the bytes stored up to the last whole grain and the next free sector kept in the header) and
// continued by the next open; a finished image ("KDMV") takes no more writes. Log tag "tag".
//
// The writer works over a container given as read/write/size functions (the block layer hands
// it a child device), so that it never touches files itself.
#pragma once
#include <cstdint>

#include "libpal/basic/errp.h"

#define VMDK_TAG "tag"

// The container: positioned reads and writes (bytes or negative), its size, and the copy of its
// last error.
struct vmdk_io {
  void* h;
  int (*pread)(void* h, void* buf, uint32_t len, int64_t offset);
  int (*pwrite)(void* h, void* buf, uint32_t len, int64_t offset);
  int64_t (*size)(void* h);
  void (*err_copy)(void* h, errp* out);
};

struct vmdk_img;

// Layout constants of the images this writer makes.
enum : uint32_t {
  VMDK_GRAIN_SECTORS = 128,  // 64 KiB grains
  VMDK_GT_ENTRIES = 512,     // grain-table entries per table
  VMDK_DESC_OFFSET = 1,      // descriptor: sectors 1..20
  VMDK_DESC_SECTORS = 20,
  VMDK_GD_OFFSET = 21,       // grain directory at sector 21, the tables right behind it
};

// Opens the container: an empty one becomes a new image of fsize bytes (name: the file name
// written into the descriptor, without folders); otherwise its header is read and checked,
// unfinished images continue at their stored offset. pack_level is the deflate level (0..9);
// an unfinished image keeps the level it was started with. Null with the reason in e: -2 for
// bad arguments, -147 for a header this writer does not accept (the container is left as it
// was), -8 for memory, or the container's error.
vmdk_img* vmdk_open(const vmdk_io* io, const char* name, int64_t fsize, int pack_level, errp* e);
// Takes len bytes at pos (pos at least the bytes already taken). Returns len cut at the disk's
// end (0 past it), or negative with the reason in e: -2 "Only supports tail write data" before
// the stored end or on a finished image, -152 "vmdk sector limit", or the container's error.
int vmdk_pwrite(vmdk_img* img, const void* buf, uint32_t len, int64_t pos, errp* e);
// Finishes (all bytes taken) or leaves the image resumable, writes tables, descriptor and
// header, and frees img (null allowed). 0, or -1 with the reason in e.
int vmdk_close(vmdk_img* img, errp* e);
// The disk size when the image was finished when opened, else the bytes stored so far.
int64_t vmdk_size(const vmdk_img* img);
// 1 when the image was finished when opened.
int vmdk_is_finished(const vmdk_img* img);

// ---- layout helpers, shared with the tests ----

// Capacity in sectors, grains and tables of a disk of fsize bytes; false when the geometry is
// refused (grain size not a power of two 1..128, entries not a power of two >= 128).
struct vmdk_geometry {
  uint64_t capacity;
  uint64_t grains;
  uint64_t tables;
  uint64_t gd_sectors;
  uint64_t gt_sectors;  // per table
  uint64_t overhead;    // first sector after the tables
};
bool vmdk_geometry_of(uint64_t capacity, uint64_t grain_sectors, uint32_t gt_entries, uint64_t gd_offset,
                      vmdk_geometry* g);
// The descriptor's cylinders for a capacity.
uint32_t vmdk_cylinders(uint64_t capacity);
