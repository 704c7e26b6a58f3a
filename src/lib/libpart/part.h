// Partition tables: lists the volumes of a disk or disk image so that an open string with
// vol_idx=n can be restricted to the n-th volume. Readers, tried in this order: SGI disk volume
// header (DVH), Amiga rigid disk block, Apple partition map, DOS MBR with its extended-table walk
// or, behind a protective entry, a GPT. Logs under the tag "part".
//
// The disk is read through a part_opener, the one interface between this library and the block
// layer: libblock implements it (bd_part_opener(), over bd_open2s and bd_pread_buf) and calls
// libpart_get_vol from its open when a string carries vol_idx. This library never includes the
// block layer, so the loop "block opens a volume through libpart, libpart reads through block"
// is exactly this record and that one call.
//
// Layouts read (all offsets in bytes; BE = big-endian, LE = little-endian):
//   DVH      sector 0: u32 BE magic 0x0BE5A941 at 0; the 128 BE words sum to 0; 16 slots of
//            {u32 BE block count, u32 BE first block, u32 BE type} from 312; slot 10 is the
//            whole volume (skipped), slots with count 0 are skipped.
//   Amiga    "RDSK" block in sectors 0-14 (512 bytes each at sector x sector size): u32 BE
//            summed-longs at 4 (checksum: the first n words sum to 0, n = that value when < 128,
//            else 128), partition-list block at 28 (0xFFFFFFFF: none). "PART" blocks: next at
//            16, heads at 140, blocks per track at 148, low cylinder at 164, high at 168.
//   Apple    "ER" at 0, u16 BE map block size at 2; map entries "PM" at block size x 1, 2, ...:
//            u32 BE map entry count at 4, physical start at 8, block count at 12, name (32) at 16.
//   MBR      0x55 0xAA at 510; four 16-byte entries from 446: boot flag at 0, type at 4, u32 LE
//            start at 8, u32 LE count at 12. Types 0x05, 0x0F, 0x85 link extended tables (EBRs):
//            their data entries start relative to the EBR, their links relative to the first
//            extended partition. Type 0xEE is the protective entry of a GPT.
//   GPT      header "EFI PART" at logical block 1 (logical block = sector size x 2^j, j = 0..6):
//            u32 LE header size at 12, header CRC-32 at 16 (computed with the field zeroed),
//            u64 current LBA at 24, backup LBA at 32, entry array LBA at 72, u32 entry count at
//            80, entry size at 84, array CRC-32 at 88. Entry: type GUID (16) at 0, u64 first LBA
//            at 32, last LBA at 40, UTF-16LE name (72) at 56. The backup header sits in the last
//            logical block.
#pragma once
#include <cstdint>

#define PART_LOG_TAG "part"
#define PART_ERR_MAX 4096       // error text buffers hold this many bytes
#define PART_NAME_MAX 256       // a name is at most 255 bytes of UTF-8
#define PART_VOLS_MAX 65536     // no list holds more volumes

// Table kinds (libpart_kind_name gives their names).
enum : uint32_t {
  PART_KIND_VOLUME = 0,  // "volume": no table, one entry for the whole device
  PART_KIND_MBR = 1,
  PART_KIND_GPT = 2,
  PART_KIND_APPLE = 3,
  PART_KIND_AMIGA = 4,
  PART_KIND_DVH = 5,
};

// One volume, in sectors of the list's sector_size. Counts that do not fit 64 bits are kept as
// UINT64_MAX, so that the selection refuses them instead of using a wrapped value.
struct part_vol {
  uint64_t first;               // first sector
  uint64_t count;               // sector count
  char name[PART_NAME_MAX];     // empty when the table has none
};

// Result of libpart_get; release with libpart_free.
struct part_list {
  part_vol* vols;               // count entries, in the order found
  uint32_t count;
  int64_t dev_size;             // bytes
  uint32_t sector_size;
  uint32_t kind;                // PART_KIND_*
  const char* kind_name;        // libpart_kind_name(kind)
  char desc[128];               // the device's description text
};

// What the reader needs to know of an opened device.
struct part_dev_info {
  int64_t size;                 // bytes
  uint32_t sector_size;         // 512, 1024, 2048 or 4096
  uint8_t no_tables;            // the device is never partitioned: skip the readers
  char desc[128];
};

// The reader's view of a block device. Every function reports failure with a negative number;
// errtext then gives the reason.
struct part_opener {
  // Opens url with the given flags (read + probe); a handle, or null with the reason in errbuf
  // (PART_ERR_MAX bytes).
  void* (*open)(const char* url, uint32_t flags, char* errbuf);
  int (*info)(void* h, part_dev_info* out);
  // Reads exactly len bytes at the byte offset: len, or negative (also past the end).
  int (*pread)(void* h, void* buf, uint32_t len, int64_t offset);
  const char* (*errtext)(void* h);
  void (*close)(void* h);
};

// Lists the volumes of url, opened through op with flags 0x8001. 0, or negative with the reason
// in errbuf (PART_ERR_MAX bytes): -2 for a read error or an unreadable GPT, the open's number
// otherwise.
int libpart_get(const char* url, const part_opener* op, part_list* out, char* errbuf);
// Releases what libpart_get filled (a second call does nothing).
void libpart_free(part_list* list);

// Volume selection: volume vol_idx (from 1) of url as a byte range. 0, or -1 with the reason in
// errbuf ("vol_idx=%d valid values: 1-%d"; "volume size error [...]" when the volume cannot be
// addressed in 63 bits).
int libpart_get_vol(const char* url, const part_opener* op, int vol_idx, int64_t* start,
                    int64_t* size, char* errbuf);

// The same listing over bytes already in memory (the fuzz target and the tests use it): a
// device of len bytes with the given sector size.
int libpart_get_mem(const void* data, uint64_t len, uint32_t sector_size, part_list* out,
                    char* errbuf);

// "volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"; "UNKOWN" for any other kind.
const char* libpart_kind_name(uint32_t kind);
// Description of an MBR type byte ("unknown type or empty" when there is no row).
const char* libpart_mbr_type_name(uint8_t type);
// Number of rows in the MBR type table (each row is {type byte, description}).
uint32_t libpart_mbr_type_rows();
