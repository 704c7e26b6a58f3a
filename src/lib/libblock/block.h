// Block device layer: one device interface (bd_dev) over many drivers (bd_drv), chosen from an
// open string. Offsets that the public bd_* operations take or return are relative to the
// device's vol_start; drivers always receive absolute offsets (relative + vol_start). An offset of
// -1 (all 64 bits set) means the current position. Logs under the tag "block2".
//
// Failures return a negative number (or null) with the reason in the device's err, or in the
// caller's errp for bd_open2s.
#pragma once
#include <cstdint>
#include <cstddef>

#include "libpal/basic/errp.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/pwritex.h"

struct bd_dev;
struct bd_drv;
struct cipher_bs;    // block cipher engine (libcrypt)
struct file_hash;    // hash engine (libpal/hash)
struct file_bcount;  // byte-distribution counter (libpal/hash)

#define BD_LOG_TAG "block2"
#define BD_URL_MAX 8192   // normalised open strings are held in this many bytes (longer: cut)

// ---- open flags (the platform file layer's flags, plus BD_OPEN_PROBE) ----
enum : uint32_t {
  BD_OPEN_READ = 0x1,
  BD_OPEN_WRITE = 0x2,
  BD_OPEN_RDWR = 0x4,
  BD_OPEN_CREATE = 0x8,
  BD_OPEN_APPEND = 0x10,
  BD_OPEN_TRUNC = 0x20,
  BD_OPEN_DIRECT = 0x40,
  BD_OPEN_SYNC = 0x800,
  BD_OPEN_PROBE = 0x8000,    // choose the driver by probing even for a plain path
  BD_OPEN_VSS = 0x10000,
  BD_OPEN_SHARED = 0x20000,  // always added by the file driver
  BD_OPEN_CONTAINER = 0x40000,  // the container of a format (bd_open_child): no image driver
                                // (BD_CAP_IMAGE) takes the string, the bytes are opened as they are
};

// ---- driver type numbers ----
enum : int32_t {
  BD_DRV_FILE = 1,
  BD_DRV_KMEM = 2,
  BD_DRV_MEM = 3,
  BD_DRV_ZQSD = 4,
  BD_DRV_CURL = 5,
  BD_DRV_ZQZ = 6,
  BD_DRV_ZQI = 7,
  BD_DRV_VDI = 8,
  BD_DRV_VMDK2 = 9,
  BD_DRV_SMIF = 10,
  BD_DRV_AFF4 = 11,
  BD_DRV_PLUGIN = 12,  // disk plug-ins (bd_load_conf_plugins)
};

// ---- driver capabilities (bd_drv.caps, and per device bd_dev.caps): what the core may ask of a
// driver. The core tests these bits, never a driver's type number; a new driver declares what it
// can do and needs no edit of the core.
enum bd_cap : uint32_t {
  BD_CAP_STORED_IN = 0x1,        // bdrv_readz serves stored (compressed) blocks
  BD_CAP_STORED_OUT = 0x2,       // bdrv_writez takes stored blocks
  BD_CAP_CHAIN = 0x4,            // BLOCK_CHAIN_PREAD/PWRITE work (chained I/O)
  BD_CAP_DEV_HASH = 0x8,         // the device hashes its own data (BLOCK_HASH_*): bd_hash_* ask it
  BD_CAP_DEV_BCOUNT = 0x10,      // the device counts its own bytes (BLOCK_BCOUNT_*)
  BD_CAP_DEV_FILL = 0x20,        // the device writes fills itself (BLOCK_PWRITEX*)
  BD_CAP_CONCURRENT_READ = 0x40, // positioned reads may come from several threads at once
  BD_CAP_GROWS = 0x80,           // the object may grow past its size when written; bd_extend_test
                                 // tries BLOCK_TRUNCATE on it (without: it answers 0 at once)
  BD_CAP_REMOTE = 0x100,         // the data lives behind a connection: control codes the core
                                 // does not answer itself go to the driver unchanged
  BD_CAP_IMAGE = 0x200,          // an image format with a layout of its own: BLOCK_TRUNCATE_WRITTEN
                                 // finishes it and is always made at the end of a copy (without:
                                 // it only cuts the object and is left out where the user keeps it)
  BD_CAP_PACKED = 0x400,         // an image of whole compressed blocks: answers BLOCK_GET/SET_PACK_INFO,
                                 // bd_set_best_pack_mode negotiates with it, it takes whole blocks
  BD_CAP_NO_CIPHER = 0x800,      // the device cannot carry the block cipher ("alg" is refused)
  BD_CAP_NO_TABLES = 0x1000,     // never partitioned: the partition reader lists it whole
  BD_CAP_STREAM = 0x2000,        // per device, set by the open: a pipe, FIFO, terminal or socket;
                                 // its data passes once, in order, so it is never reopened or
                                 // repositioned (the engine does not retry a job on it)
  BD_CAP_OWN_THREAD = 0x4000,    // the device may be served by a thread of its own while the job's
                                 // other devices are used on other threads (it shares no state
                                 // with them): the copy reads ahead on one and writes on another
  BD_CAP_COPY_RANGE = 0x8000,    // BLOCK_COPY_RANGE copies from another device of the same driver
                                 // inside the system (bd_copy_range)
};

// ---- device kinds (bd_raw_info.kind, bd_dev_info.kind) ----
enum bd_kind : int32_t {
  BD_KIND_DIR = 1,         // a directory
  BD_KIND_FILE = 2,        // a growable object (regular file, writable image)
  BD_KIND_VIRTUAL = 3,     // a virtual file (/dev/stdin, /dev/null, ...): kind name "dev"
  BD_KIND_OTHER_FILE = 4,  // kind name "file"
  BD_KIND_DISK = 5,        // a disk of fixed size: kind name "disk"
  BD_KIND_BDEV = 6,        // a device made by a driver (memory disk, read-only image): "bdev"
};

// ---- control codes of bd_ioctl / bdrv_ioctl ----
enum : int32_t {
  BLOCK_FSYNC = 5,             // none                          driver: flush to the medium
  BLOCK_SEEK = 6,              // int64_t offset                bd_ioctl: relative; driver: absolute
  BLOCK_GET_OFFSET = 7,        // out int64_t                   relative position
  BLOCK_TRUNCATE = 8,          // int64_t new length            driver
  BLOCK_GET_SECTOR_SIZE = 9,   // out uint32_t
  BLOCK_GET_SIZE_TYPE = 10,    // out uint32_t (BLOCK_SIZE_*)
  BLOCK_TRUNCATE_WRITTEN = 11, // none                          driver: cut at the highest end written
  BLOCK_GET_PACK_TYPE = 12,    // out uint32_t                  driver
  BLOCK_GET_PACK_INFO = 13,    // out bd_pack_info              driver
  BLOCK_SET_PACK_INFO = 14,    // bd_pack_info                  driver
  BLOCK_GET_VOLUME = 15,       // out bd_volume
  BLOCK_CHAIN_SUPPORTED = 16,  // out uint32_t (1 = codes 17/18 work)
  BLOCK_CHAIN_PREAD = 17,      // bd_chain_arg; answers the answer length   driver
  BLOCK_CHAIN_PWRITE = 18,     // bd_chain_arg; answers the answer length   driver
  BLOCK_PWRITEX = 19,          // bd_pwritex_arg (absolute offset); answers bytes written
  BLOCK_HASH_INIT = 20,        // bd_hash_param                 BD_CAP_DEV_HASH drivers
  BLOCK_HASH_CAL = 21,         // bd_cal_arg                    BD_CAP_DEV_HASH drivers
  BLOCK_HASH_GET = 22,         // bd_hash_get_arg               BD_CAP_DEV_HASH drivers
  BLOCK_HASH_BS_GET = 23,      // bd_hash_get_arg (mode 0)      BD_CAP_DEV_HASH drivers
  BLOCK_BCOUNT_INIT = 24,      // bd_count_param                BD_CAP_DEV_BCOUNT drivers
  BLOCK_BCOUNT_CAL = 25,       // bd_cal_arg                    BD_CAP_DEV_BCOUNT drivers
  BLOCK_PWRITEX_INIT = 26,     // bd_pwritex_init_arg
  BLOCK_GET_HASH_ALGO = 27,    // out uint64_t mode set (0xFFF locally)
  BLOCK_GET_INFO = 28,         // out bd_raw_info               driver, then adjusted
  GET_DEV_INFO = 29,           // out bd_dev_info
  BLOCK_GET_ERROR = 30,        // out errp (copy of the device's err)
  BLOCK_GET_PATH = 31,         // out const char* (the device's path)
  BLOCK_CACHE_NAME = 32,       // bd_cache_name_arg; needs no device (dev may be null)
  BLOCK_COPY_RANGE = 33,       // bd_copy_range_arg; answers bytes copied  BD_CAP_COPY_RANGE drivers
  BLOCK_STORED_MAX = 33,       // out uint32_t: the largest block (logical length) whose stored
                               // form bdrv_readz/bdrv_writez move in one piece; remote drivers
                               // (one frame per block), others answer "Not supported."
};

// Size types of bd_dev_info.
enum bd_size_type : uint32_t {
  BLOCK_SIZE_FIXED = 1,       // BD_KIND_DISK or BD_KIND_BDEV
  BLOCK_SIZE_EXTENSIBLE = 2,  // BD_KIND_FILE (a regular file)
  BLOCK_SIZE_UNLIMITED = 3,   // anything else
};

// ---- records ----

// Filled by a driver for BLOCK_GET_INFO. desc may start with "bd_type=<name>".
struct bd_raw_info {
  int32_t kind;           // bd_kind
  int64_t size;
  int64_t pos;            // absolute (the block layer makes it relative)
  uint32_t sector_size;
  char desc[128];
};

// Answer of GET_DEV_INFO, built from bd_raw_info.
struct bd_dev_info {
  uint32_t kind;             // bd_kind
  uint32_t size_type;        // BLOCK_SIZE_*
  uint32_t sector_size;      // 512, 1024, 2048 or 4096
  int64_t vol_start;
  int64_t size;              // vol_size when not 0, else fsize
  int64_t pos;               // relative
  const char* size_type_name;  // "fixed size type", "extensible size type", "unlimited size type"
  char kind_name[64];        // "file", "dev", "disk", "bdev" or the name after "bd_type="
  char desc[128];
};

struct bd_pack_info {
  int32_t new_image;   // 1 while the image holds no data and its block length may still be set
  int32_t pack_type;   // 0 none, 1 lz4
  int32_t sector_size;
  int32_t block_len;
};

// Result of bd_set_best_pack_mode; sector_size and block_len are given by the caller.
struct bd_pack_mode {
  int32_t direct;
  uint32_t sector_size;
  uint32_t block_len;
};

struct bd_volume {
  int64_t vol_start;
  int64_t vol_size;
};

// Chained-I/O payload (BLOCK_CHAIN_PREAD / BLOCK_CHAIN_PWRITE): request bytes, request length,
// answer buffer, answer capacity; the driver stores the answer length in ans_len and also
// returns it.
typedef file_chain_io bd_chain_arg;

struct bd_pwritex_arg {
  uint32_t fill;    // 0..255 that byte, 256 random bytes
  int64_t offset;   // absolute
  uint32_t len;
};

struct bd_pwritex_init_arg {
  uint32_t fill;
  uint32_t buf_size;
};

// bd_hash_init record (BLOCK_HASH_INIT payload).
struct bd_hash_param {
  uint32_t modes;      // hash mode set, 0x1..0xFFF
  uint32_t hash_bs;    // hash block size
  uint8_t use_pool;
  uint8_t local;       // hash locally even on a remote device
  const char* init_state;  // state text to continue from (a reopened input), or null
};

// bd_count_init record (BLOCK_BCOUNT_INIT payload).
struct bd_count_param {
  uint32_t mode;
  uint32_t chunk_size;
  uint8_t use_pool;
  uint8_t local;
  const char* init_counts;  // state text to continue from, or null
};

// BLOCK_HASH_CAL / BLOCK_BCOUNT_CAL payload.
struct bd_cal_arg {
  int64_t offset;
  uint32_t len;
  char* text;
  uint32_t text_size;
};

// BLOCK_HASH_GET (mode bit) and BLOCK_HASH_BS_GET (mode 0) payload.
struct bd_hash_get_arg {
  uint32_t mode;
  void* out;
  uint32_t out_size;
};

// BLOCK_COPY_RANGE payload, given to the output's driver: src is an open device of the same
// driver; both offsets absolute.
struct bd_copy_range_arg {
  bd_dev* src;
  int64_t src_off;
  int64_t dst_off;
  uint32_t len;
};

struct bd_cache_name_arg {
  const char* text;
  char* out;
  uint32_t out_size;
};

// Record handed to bdrv_open.
struct bd_open_ctx {
  void* open_arg;          // the caller's opaque argument (remote driver: abort word)
  uint32_t flags;          // open flags after the "flags" parameter is merged in
  uint32_t vol_idx;        // 0 when no volume is selected
  bd_dev* dev;             // set fsize, sector_size, drv_pos; report failures into dev->err
  void* probe_ctx;         // the driver's probe_ctx
  void* priv;              // priv_size zeroed bytes from the core (null when priv_size is 0):
                           // the open fills them and returns this pointer
  const char* url_orig;    // the open string as the caller gave it
  int64_t vol_start;       // from the partition reader, 0 when no volume is selected
  int64_t vol_size;
};

// One open device. Zero-filled by bd_open2s, freed by bd_close.
struct bd_dev {
  void* priv;              // the driver's handle
  int64_t fsize;           // size of the whole underlying object, set by the driver's open
  uint32_t sector_size;    // 512, 1024, 2048 or 4096 once the open has finished
  char* path;              // copy of the caller's open string (owned)
  uint8_t drv_pos;         // the driver keeps the position: -1 goes down unchanged
  int64_t offset;          // current relative position when drv_pos is false
  int64_t vol_start;       // absolute start of the visible range
  int64_t vol_size;        // length of the visible range
  cipher_bs* cipher;       // when the open string asked for encryption
  uint8_t* cbuf;           // ciphertext of the last write (owned), cbuf_size bytes
  uint32_t cbuf_size;
  uint8_t key_len;         // bytes of the decoded "key" (AES-256 uses 32: shorter ones are padded)
  file_hash* hash;         // bd_hash_init
  uint8_t hash_local;
  file_bcount* bcount;     // bd_count_init
  uint8_t bcount_local;
  pwritex pwx;             // fill writer: write bd_pwrite, error copy bd_err_copy, err
  const bd_drv* drv;       // shared table, never freed with the device
  uint8_t readz;           // compressed blocks may be read (bdrv_readz)
  uint8_t writez;          // compressed blocks may be written (bdrv_writez)
  uint32_t open_flags;     // flags in effect (caller's flags | "flags" parameter)
  uint32_t caps;           // BD_CAP_* of this device: drv->caps when the driver's open starts;
                           // the open may clear bits this object lacks (a pipe is not
                           // concurrently readable) and sets BD_CAP_STREAM on a stream
  uint8_t vol_fixed;       // a volume (vol_idx): a window of fixed size; nothing reads, writes
                           // or cuts outside vol_start .. vol_start + vol_size
  errp err;                // last error of this device
};

// Driver table. One static table per driver; drivers register in bd_init.
// Every slot receives the device and the driver handle; offsets are absolute.
struct bd_drv {
  int32_t type;             // BD_DRV_* (plug-ins: their own number)
  void* probe_ctx;          // third argument of bdrv_probe, copied to bd_open_ctx
  const char* name;         // shown as drv_type in the open log line
  const char* exts;         // plug-ins only: their supported extensions; null/empty for built-ins
  int32_t support_open;     // plug-ins only; 0 for built-ins
  uint32_t caps;            // BD_CAP_* bits; 0 = a plain driver with none of them. STORED_IN
                            // needs bdrv_readz, STORED_OUT bdrv_writez (else registration fails)
  // Bytes of driver state the core allocates, zero-filled, before bdrv_open (ctx->priv) and frees
  // after bdrv_close; the state must then be a plain record (no constructor, no destructor).
  // 0: the driver's open allocates its own handle and its close frees it.
  uint32_t priv_size;
  // 0 when this driver takes the (normalised) open string, non-zero otherwise. Never fails hard.
  int (*bdrv_probe)(const char* url, uint32_t flags, void* probe_ctx);
  // Opens the normalised string; returns the handle, or null with the reason in ctx->dev->err.
  // May set dev->fsize, dev->sector_size (left 0 = "driver decides"), dev->drv_pos.
  void* (*bdrv_open)(const char* url, bd_open_ctx* ctx);
  // Releases the handle; the result is returned by bd_close.
  int (*bdrv_close)(void* priv);
  // Reads len bytes at the absolute offset (-1: the driver's own position, only for drv_pos
  // drivers). Returns bytes read, 0 at the end, or negative with the reason in dev->err.
  int (*bdrv_read)(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t len);
  // Reads the one stored (compressed) block at the absolute offset into buf (capacity cap), sets
  // *stored_len to its byte count, returns the logical length it stands for (0 at the end).
  // Null when the driver has none.
  int (*bdrv_readz)(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t cap,
                    uint32_t* stored_len);
  // Writes len bytes at the absolute offset (-1: own position). Returns bytes written or negative.
  // Null for read-only drivers: bd_pwrite then answers -12.
  int (*bdrv_write)(bd_dev* dev, void* priv, int64_t offset, const void* buf, uint32_t len);
  // Writes one block in stored form (stored_len bytes standing for len logical bytes; stored_len
  // 0 means plain data). Returns the logical length written. Null when the driver has none.
  int (*bdrv_writez)(bd_dev* dev, void* priv, int64_t offset, const void* buf, uint32_t len,
                     uint32_t stored_len);
  // Size of the object in bytes, or -1 with the reason in dev->err.
  int64_t (*bdrv_size)(bd_dev* dev, void* priv);
  // Driver-level control codes (see the table above; offsets absolute). 0 or a positive answer,
  // negative on error; an unknown code answers -37 (VERR_NOT_SUPPORTED) with the standard text.
  int (*bdrv_ioctl)(bd_dev* dev, void* priv, int code, void* payload, uint32_t payload_len);
  // Optional library start/stop hooks, run by bd_init / bd_exit. Null when none.
  int (*bdrv_init)(void);
  void (*bdrv_exit)(void);
};

// ---- library ----

// Starts the layer once (later calls return 0 at once): registers the built-in drivers.
int bd_init();
// Stops the layer: runs the drivers' stop hooks, frees plug-ins and both lists.
void bd_exit();
// Loads the plug-ins listed in section "bd_plugins_load" of a configuration file. 0 or -1.
int bd_load_conf_plugins(const char* conf_path);
// Adds a driver at the end of the built-in list (probed before every earlier one); for plug-ins
// and test drivers. 0, or -1 when the list is full, the table is null or its capabilities ask
// for slots it does not have.
int bd_register_drv(const bd_drv* drv);
// Removes a driver added with bd_register_drv. 0, or -1 when it is not registered.
int bd_unregister_drv(const bd_drv* drv);
// The driver an open string gets by probing (first driver, plug-ins, built-ins last to first).
const bd_drv* bd_probe(const char* url, uint32_t flags);

// ---- open and close ----

// Opens a device. Returns null with the reason in e.
bd_dev* bd_open2s(const char* url, uint32_t flags, void* open_arg, errp* e);
// Convenience forms: the error text (at most 4095 characters) goes to errbuf (4096 bytes, may be
// null); bd_opens also gives the error number (may be null).
bd_dev* bd_open(const char* url, uint32_t flags, char* errbuf);
bd_dev* bd_opens(const char* url, uint32_t flags, char* errbuf, verrno* eno);
// Same as bd_open2s with a null open_arg.
bd_dev* bd_open2(const char* url, uint32_t flags, errp* e);
// Closes the driver and frees the device (null allowed: 0). Returns the driver close's result.
int bd_close(bd_dev* dev);

// ---- accessors ----
verrno bd_get_errno(const bd_dev* dev);
const char* bd_get_errmsg(const bd_dev* dev);
int32_t bd_drv_type(const bd_dev* dev);
// Capabilities of an open device (BD_CAP_*; 0 for null).
uint32_t bd_dev_caps(const bd_dev* dev);
const char* bd_drv_name(const bd_dev* dev);
// Type of the driver an open string would get (probing with flags 0x1); 0 when none.
int32_t bd_url_drv_type(const char* url);
// Name of that driver; "unkown" when none.
const char* bd_url_drv_name(const char* url);
// Error-copy function for engines: copies the device's err into out.
void bd_err_copy(void* dev, errp* out);

// ---- block I/O (offsets relative to vol_start; -1 = current position) ----

// Bytes read (0 at the end) or negative. On an encrypted device ("alg"/"key") the bytes are
// decrypted by their absolute offset, which must be a multiple of 512, as must the length unless
// the read reaches the device's end; the request is filled unless the device ends first.
int bd_pread(bd_dev* dev, void* buf, uint32_t len, int64_t offset);
// Like bd_pread unless dev->readz: then one stored block; *stored_len gets its byte count and the
// logical length is returned.
int bd_preadz(bd_dev* dev, void* buf, uint32_t len, uint32_t* stored_len, int64_t offset);
// Bytes written or negative; -12 without a write slot. On an encrypted device the length and the
// absolute offset must be multiples of 512; the ciphertext goes through a buffer of the
// device's, so the caller's bytes never change.
int bd_pwrite(bd_dev* dev, void* buf, uint32_t len, int64_t offset);
// Like bd_pwrite with len unless dev->writez: then one stored block (stored_len 0 = plain data).
int bd_pwritez(bd_dev* dev, void* buf, uint32_t len, uint32_t stored_len, int64_t offset);
// Copies len bytes of in at in_off to out at out_off (offsets relative, never -1) inside the
// system, without the data passing through the caller: both devices BD_CAP_COPY_RANGE of one
// driver, neither encrypted; volumes are kept to as by bd_pread / bd_pwrite. Bytes copied (0 at
// the end of in), or negative with the reason in out's err: -37 "Not supported." when the pair
// cannot, and the caller then reads and writes the bytes itself.
int bd_copy_range(bd_dev* out, bd_dev* in, int64_t in_off, int64_t out_off, uint32_t len);
// Sequential forms: offset -1, and on success the device's offset advances by the count.
int bd_read(bd_dev* dev, void* buf, uint32_t len);
int bd_readz(bd_dev* dev, void* buf, uint32_t len, uint32_t* stored_len);
int bd_write(bd_dev* dev, void* buf, uint32_t len);
int bd_writez(bd_dev* dev, void* buf, uint32_t len, uint32_t stored_len);
// Same as bd_pread/bd_pwrite with the device as an opaque source, for engines.
int bd_pread_fn(void* dev, void* buf, uint32_t len, int64_t offset);
int bd_pwrite_fn(void* dev, void* buf, uint32_t len, int64_t offset);

// Moves the current position (relative). -1 is refused with -2. 0 or negative.
int bd_set_offset(bd_dev* dev, int64_t offset);
// Absolute -> relative; -1 gives 0. Below vol_start is a fatal internal error.
int64_t bd_offset_2_rel(bd_dev* dev, int64_t abs_offset);
// vol_size when not 0, else the driver's size (-1 on error).
int64_t bd_size(bd_dev* dev);
// Reads any byte range through whole-sector reads. Returns len or -1 (offset -1: -2).
int bd_pread_buf(bd_dev* dev, void* buf, uint32_t len, int64_t offset);
// 0 when offset..offset+len fits or the device can grow to hold it, 1 when not, -1 on error.
int bd_extend_test(bd_dev* dev, int64_t offset, int64_t len);
// Control call; see the code table. dev may be null for BLOCK_CACHE_NAME only.
int bd_ioctl(bd_dev* dev, int code, void* payload, uint32_t payload_len);
// Equivalent to BLOCK_GET_INFO and GET_DEV_INFO.
int bd_raw_info_get(bd_dev* dev, bd_raw_info* info);
int bd_dev_info_get(bd_dev* dev, bd_dev_info* info);

// ---- fill writer ----
int bd_pwritex_init(bd_dev* dev, uint32_t fill, uint32_t buf_size);
// Writes len bytes of the fill at the relative offset (-1 refused with -2). Bytes or negative.
int64_t bd_pwritex(bd_dev* dev, uint32_t fill, int64_t len, int64_t offset);

// ---- hashing and byte counting on a device ----
int bd_hash_init(bd_dev* dev, const bd_hash_param* param);
// Hashes offset..offset+len (relative, -1 refused) and writes the state text. 0 or negative.
int bd_hash_cal(bd_dev* dev, int64_t offset, uint32_t len, char* text, uint32_t text_size);
// Final digest of one mode bit. 0 or -1.
int bd_hash_get_digest(bd_dev* dev, uint32_t mode, void* out, uint32_t out_size);
// Per-block digest list of the last call; out null: nothing (0). 0 or negative.
int bd_hash_bs_get(bd_dev* dev, void* out, uint32_t out_size);
int bd_count_init(bd_dev* dev, const bd_count_param* param);
int bd_count_cal(bd_dev* dev, int64_t offset, uint32_t len, char* text, uint32_t text_size);
// Bytes the last successful bd_hash_cal / bd_count_cal took in (less than its length when the
// source ended first); -1 when the device does not tell (the work ran on a remote server).
int64_t bd_hash_last_len(const bd_dev* dev);
int64_t bd_count_last_len(const bd_dev* dev);

// ---- pack transport ----
// Decides whether stored blocks pass unchanged from in to out; sets in->readz and out->writez.
int bd_set_best_pack_mode(bd_dev* in, bd_dev* out, bd_pack_mode* res);

// ---- partition reader (libpart) ----
struct part_opener;
// The reader's view of block devices: opens through bd_open2s, reads through bd_pread_buf.
const part_opener* bd_part_opener();

// ---- built-in driver tables (one file per driver: bdrv_<name>.cpp) ----
// Declared here so that each definition `const bd_drv bd_drv_x = {...};` has external linkage.
extern const bd_drv bd_drv_file;
extern const bd_drv bd_drv_mem;
extern const bd_drv bd_drv_kmem;
extern const bd_drv bd_drv_zqsd;
extern const bd_drv bd_drv_zqz;
extern const bd_drv bd_drv_zqi;
extern const bd_drv bd_drv_curl;
extern const bd_drv bd_drv_vdi;
extern const bd_drv bd_drv_smif;
extern const bd_drv bd_drv_vmdk2;
extern const bd_drv bd_drv_aff4;
