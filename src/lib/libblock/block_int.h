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
