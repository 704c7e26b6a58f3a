// VDI disk images, read-only: a virtual disk stored as fixed-size blocks allocated on demand, found
// through a block map. Log tag "vdi".
//
// Byte layout (little-endian), the fields this reader uses:
//   header, 512 bytes at 0:  64 signature u32 (0xBEDA107F), 68 version u32, 72 header size u32
//                            (bytes from 72 on; at least 320, so that the fields below are in it),
//                            76 image type u32 (1 dynamic, 2 static), 340 block-map offset u32,
//                            344 data offset u32, 368 disk size u64, 376 block size u32 (a
//                            multiple of 512), 380 block extra u32 (0), 384 number of blocks u32,
//                            388 blocks allocated u32
//   block map:               one u32 entry per block at the block-map offset; 0xFFFFFFFF (never
//                            written) and 0xFFFFFFFE (written as zeros) read as zeros; any other
//                            entry n (n < blocks allocated) puts the block at
//                            data offset + n x block size
//   data area:               blocks allocated x block size bytes from the data offset
// The map lies inside the file, after the header, and overlaps neither header nor data area.
#pragma once
#include <cstdint>

#include "libpal/basic/errp.h"

#define VDI_TAG "vdi"
#define VDI_HEAD_LEN 512
#define VDI_SIGNATURE 0xBEDA107Fu
#define VDI_BLOCK_FREE 0xFFFFFFFFu   // never written: zeros
#define VDI_BLOCK_ZERO 0xFFFFFFFEu   // written as zeros: zeros
#define VDI_MAP_PAGE_ENTRIES 1024    // the map is loaded 4096 bytes at a time

// Header field offsets.
enum : uint32_t {
  VDI_H_SIGNATURE = 64,
  VDI_H_VERSION = 68,
  VDI_H_HEADER_SIZE = 72,
  VDI_H_IMAGE_TYPE = 76,
  VDI_H_MAP_OFFSET = 340,
  VDI_H_DATA_OFFSET = 344,
  VDI_H_DISK_SIZE = 368,
  VDI_H_BLOCK_SIZE = 376,
  VDI_H_BLOCK_EXTRA = 380,
  VDI_H_BLOCKS = 384,
  VDI_H_BLOCKS_ALLOCATED = 388,
};

// The container the image is read from: a positioned read (bytes read, 0 at the end, negative on
// failure, with the reason given by err_copy), its size in bytes, and an optional close that
// vdi_close calls.
struct vdi_src {
  void* h;
  int (*pread)(void* h, void* buf, uint32_t len, int64_t offset);
  void (*err_copy)(void* h, errp* out);
  int64_t size;
  void (*close)(void* h);
};

struct vdi_img;

// Opens the image file at path read-only (whatever flags ask for: the reader never writes).
// Null with the reason in e; e stays the reader's error record and must outlive it.
vdi_img* vdi_open(const char* path, uint32_t flags, errp* e);
// Opens the image held by src. Header values are checked before use: a damaged header fails
// with -147; a failed allocation with -8. Null with the reason in e (the reader's record, as
// above). src->close, when set, is called on failure too.
vdi_img* vdi_open_src(const vdi_src* src, errp* e);
// Closes the reader and its source. Writes nothing. Null allowed. 0.
int vdi_close(vdi_img* v);

// The disk size of the header (negative when its top bit is set).
int64_t vdi_size(const vdi_img* v);
uint32_t vdi_block_size(const vdi_img* v);
// Moves the position: returns offset, or -1 when it is negative or not below the disk size.
int64_t vdi_seek(vdi_img* v, int64_t offset);
int64_t vdi_tell(const vdi_img* v);
// Reads len bytes from the position (cut at the disk size) straight into buf and advances the
// position. Blocks never written are zeros. Returns bytes read (0 at the end) or negative: -250
// "Device i/o error." (naming the block) when a block's map entry or data cannot be read or lies
// outside the image's data area. A failed read moves nothing; bytes of buf may have changed.
int vdi_read(vdi_img* v, void* buf, uint32_t len);
