// ZQZ compressed images: a logical byte stream stored as fixed-size blocks, each compressed by a
// pack codec and appended as a length-framed record. Images grow only at the tail, so an
// interrupted acquisition is resumed by appending. A side file ("<image>_off") holds the offset
// index while writing; a completed image carries it as a trailer. Log tag "zqz".
//
// Byte layout (every multi-byte field in the order named by the magic; new images little-endian):
//   header, 64 bytes:  0 magic "ZQZ0" (little) / "ZQZ1" (big), 4 major_ver u16, 6 minor_ver u16,
//                      8 pack_type u32, 12 block_len u32, 16 sector_size u32, 20 reserved u32,
//                      24 file_len i64, 32 off_blksize u32, 36 reserved u32, 40 off_cache i64,
//                      48 identifier, 16 random bytes
//   record (from 64):  zlen u32 (1 .. 2 x block_len, bit 31 clear), zlen stored bytes, zero
//                      padding to a multiple of 4, zlen again
//   trailer (at off_cache, to the end of the file): tlen | 0x80000000, tlen bytes of u64 file
//                      offsets of the records that begin offset blocks 1, 2, ..., the first word
//                      again
//   side file:         identifier (16 bytes), then entry k at 16 + 8 x (k - 1)
// The offset-block step S is the largest multiple of block_len not above off_blksize.
#pragma once
#include <cstdint>

#include "libpal/basic/errp.h"

#define ZQZ_TAG "zqz"
#define ZQZ_HEAD_LEN 64
#define ZQZ_MAGIC_LE "ZQZ0"
#define ZQZ_MAGIC_BE "ZQZ1"
#define ZQZ_MAJOR_VER 1
#define ZQZ_MINOR_VER 0
#define ZQZ_DEF_OFF_BLKSIZE 0x8000000u      // offset-index granularity of new images
#define ZQZ_MAX_BLOCK_LEN_HEAD 0x40000000u  // largest block_len an image header may hold
#define ZQZ_MAX_BLOCK_LEN_SET 0x8000000u    // zqz_set_block_len refuses this and more
#define ZQZ_TRAILER_BIT 0x80000000u
#define ZQZ_TRAILER_MAX 0x6400000u          // largest trailer entry length
#define ZQZ_SIDE_SUFFIX "_off"
#define ZQZ_ID_LEN 16

// Header field offsets.
enum : uint32_t {
  ZQZ_H_MAGIC = 0,
  ZQZ_H_MAJOR = 4,
  ZQZ_H_MINOR = 6,
  ZQZ_H_PACK_TYPE = 8,
  ZQZ_H_BLOCK_LEN = 12,
  ZQZ_H_SECTOR_SIZE = 16,
  ZQZ_H_FILE_LEN = 24,
  ZQZ_H_OFF_BLKSIZE = 32,
  ZQZ_H_OFF_CACHE = 40,
  ZQZ_H_ID = 48,
};

// Open flags: the platform file layer's (0x1 read, 0x2 write, 0x4 read-write, 0x8 create,
// 0x10 keep the side file, 0x20 truncate, 0x40 direct, 0x800 sync).
enum : uint32_t {
  ZQZ_O_READ = 0x1,
  ZQZ_O_WRITE = 0x2,
  ZQZ_O_RDWR = 0x4,
  ZQZ_O_CREATE = 0x8,
  ZQZ_O_KEEP_SIDE = 0x10,
  ZQZ_O_TRUNC = 0x20,
};

struct zqz_img;

// The container of an image: its bytes through a table of functions (the platform file layer
// for zqz_open; a device of the block layer, whatever holds the bytes, for zqz_open_io).
struct zqz_io {
  void* h;
  int (*pread)(void* h, void* buf, uint32_t len, int64_t off);  // bytes, 0 at the end, or < 0
  int (*pwrite)(void* h, const void* buf, uint32_t len, int64_t off);  // null: read-only
  int64_t (*size)(void* h);                                      // bytes, or < 0
  int (*truncate)(void* h, int64_t len);                         // null: not possible
  int (*flush)(void* h);                                         // null: nothing to flush
  void (*errcopy)(void* h, errp* out);                           // the reason of the last failure
  int (*close)(void* h);                                         // null: the caller closes it
};

// Opens (or, with a 0-byte file, creates) an image. Null with the reason in e; e stays the
// image's error record for every later call and must outlive the image.
zqz_img* zqz_open(const char* path, uint32_t flags, errp* e);
// Opens an image for reading over any container. name is for messages; side_path names the
// side file of an image without a trailer (null or "": none, the records are measured). Write
// flags are refused with -37: writing rewrites the header, cuts the tail and keeps the side file
// beside the image, which needs the file itself (zqz_open).
zqz_img* zqz_open_io(const zqz_io* io, const char* name, const char* side_path, uint32_t flags, errp* e);
// Writes a pending length into the header, closes the side file and the image. Null allowed.
int zqz_close(zqz_img* z);

// Reads len logical bytes at offset (-1: the logical position). Returns bytes read (short only at
// the end of the stream), 0 at or past the end, -1 on error.
int64_t zqz_pread(zqz_img* z, int64_t offset, void* buf, uint32_t len);
// Reads the one stored block at offset (a multiple of block_len; -1: the logical position) into
// buf unchanged, *zlen = its stored length. Returns the logical length it stands for, 0 at the
// end, -1 on error (also when cap cannot hold the block).
int32_t zqz_preadz_imp(zqz_img* z, int64_t offset, void* buf, uint32_t cap, uint32_t* zlen);
// Compresses one block of at most block_len bytes and appends it at the tail (offset -1 or
// file_len). Returns len or -1.
int32_t zqz_pwrite(zqz_img* z, int64_t offset, const void* buf, uint32_t len);
// Appends one block already in stored form (zlen bytes standing for len logical bytes); zlen 0
// means plain data (zqz_pwrite). Returns len or -1.
int32_t zqz_pwritez(zqz_img* z, int64_t offset, const void* buf, uint32_t len, uint32_t zlen);

// Logical length of the stream.
int64_t zqz_size(zqz_img* z);
// Only length 0 is supported (-12 otherwise): empties the image.
int zqz_truncate(zqz_img* z, int64_t len);
// Writes a pending length and flushes the image to the medium. 0 or -1.
int zqz_sync(zqz_img* z);
// Moves the logical position; beyond file_len only for images opened with the read bit. 0 or -1.
int zqz_set_offset(zqz_img* z, int64_t offset);
int64_t zqz_get_offset(const zqz_img* z);
// Writes the offset index as the trailer and deletes the side file (end of a completed copy).
int zqz_woff_cache_write_to_file(zqz_img* z);

// Block length, pack type and sector size; the setters work while the image holds no data.
int zqz_set_block_len(zqz_img* z, uint32_t len);
uint32_t zqz_get_block_len(const zqz_img* z);
int zqz_set_pack_type(zqz_img* z, int32_t pack_type);
int32_t zqz_get_pack_type(const zqz_img* z);
int zqz_set_sector_size(zqz_img* z, uint32_t sector_size);
uint32_t zqz_get_sector_size(const zqz_img* z);
// 1 while the image holds no data (block length and pack type may still be set).
int zqz_is_new(const zqz_img* z);
// 1 when no more blocks may be appended (a short last block).
int zqz_is_read_only(const zqz_img* z);
// Header byte order: 0 little-endian ("ZQZ0"), 1 big-endian ("ZQZ1").
int zqz_is_big_endian(const zqz_img* z);
