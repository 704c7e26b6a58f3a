// Internal interface of the block library: shared by the core and the driver files, not by
// callers of the block layer.
#pragma once
#include <cstdint>

#include "libblock/block.h"

// Normalises an open string into buf (BD_URL_MAX bytes): blanks, quotes, "\" -> "/"; a saved
// connection ("///name/...") is resolved here. 0, or a negative verrno with the reason in e.
int bd_normalize_url(const char* url, char* buf, errp* e);

// True when the string has the scheme "file" and its path ends in ext (ASCII case ignored).
bool bd_url_is_file_ext(const char* url, const char* ext);

// Block cipher of the "alg"/"key" parameters. Open: 0, or negative with the reason in dev->err.
int bd_cipher_open(bd_dev* dev, const char* url, const char* alg);
void bd_cipher_close(bd_dev* dev);

// Answers "Not supported." for a driver whose open is not built into this program: logs
// "drv [name] open [masked url] error: Not supported." and sets dev->err.
void* bd_drv_open_unsupported(const char* drv_name, const char* url, bd_open_ctx* ctx);

// The "size" parameter of the memory-backed drivers: 1..99 a percentage of physical memory, 100
// and above bytes, at most the physical memory. Returns the size, or negative with the reason in
// e: -1 "failed to get mem disk size" (absent, 0 or not a size), -1 "failed to get phy memory
// size", -1 "failed to get kmem disk size" (a share below 100 bytes), -8 "size=%lld avail=%lld
// size need <= avail".
int64_t bd_mem_size_param(const char* url, errp* e);

// Volume vol_idx (from 1) of url as a byte range, found by the partition reader. 0, or -1 with
// the reader's text in errbuf (4096 bytes).
int bd_select_volume(const char* url, int vol_idx, int64_t* start, int64_t* size, char* errbuf);

// File names under which the "smif" driver looks for one image library: fmt is the format
// number (1 vmdk, 2 vhdi, 3 ewf, 4 smraw, 5 qcow), file the name tried first, runtime the one
// tried next (either may be null).
struct bd_smif_lib_file {
  int fmt;
  const char* file;
  const char* runtime;
};
// Unloads the image libraries and starts them again from this table (null: the built-in one).
// The driver's start at bd_init uses the built-in table; tests give their own. 0, or -1 when a
// library lacks its get-version function (every open then fails with "libyal init failed").
int bdrv_smif_restart(const bd_smif_lib_file* files, size_t n);

// Opens the container of a format driver's image as a child device through the block layer, so
// that the same format code reads a plain file, a remote file or a URL. The child gets the open
// string without the parameters that belong to the image (sector_off, sector_size, vol_idx, alg,
// key, flags, ...): only the connection ones (connect_timeout, read_timeout, write_timeout,
// proxy, proxy_url) go with it. Flags: the image's, without BD_OPEN_PROBE, with
// BD_OPEN_CONTAINER. Null with the reason in ctx->dev->err. Close it with bd_close.
bd_dev* bd_open_child(const char* url, bd_open_ctx* ctx);

// ---- the common driver adaptor (bd_plugin.cpp) ----

// A built-in back end written as a small table (kind 1); a driver whose probe_ctx points at one
// uses the comm_plugin_* slots. Errors go into the device's record given at open (the slots
// answer the back end's negative number, or -1 when it left none).
struct bd_backend {
  int32_t kind;        // 1
  const bd_drv* drv;   // the driver that uses it (its name is the device's "bd_type")
  // Opens the normalised open string with the open's context (flags, the caller's open_arg, the
  // string as given, the device whose err takes the reason and stays the back end's error record
  // for the handle's life); the handle, or null.
  void* (*open)(const char* url, bd_open_ctx* ctx);
  int (*close)(void* h);
  int64_t (*size)(void* h);
  uint32_t (*sector_size)(void* h);
  uint32_t (*dev_kind)(void* h);  // null: 6
  int (*read)(void* h, void* buf, uint32_t len, int64_t offset);
  int (*write)(void* h, const void* buf, uint32_t len, int64_t offset);
  int (*sync)(void* h);           // null: nothing to do
};

// Slots of the adaptor: probe_ctx is a bd_backend (kind 1) or a loaded plug-in (kind 0).
void* comm_plugin_open(const char* url, bd_open_ctx* ctx);
int comm_plugin_close(void* priv);
int comm_plugin_read(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t len);
int comm_plugin_write(bd_dev* dev, void* priv, int64_t offset, const void* buf, uint32_t len);
int64_t comm_plugin_size(bd_dev* dev, void* priv);
int comm_plugin_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t payload_len);

// Loads one disk plug-in (an absolute path): the driver table of type 12, or null (logged).
const bd_drv* libplugin_init(const char* lib_path);
// Frees every plug-in record and table (the libraries stay loaded).
void bd_plugins_free();

// Control codes of a driver-made device (kind 6) without codes of its own: BLOCK_GET_PACK_TYPE 0,
// BLOCK_GET_INFO with "bd_type=<type>", every other code -37 (reason in dev->err).
int bd_bdev_ioctl(bd_dev* dev, int code, void* payload, uint32_t payload_len, int64_t size, int64_t pos,
                  uint32_t sector_size, const char* type);
