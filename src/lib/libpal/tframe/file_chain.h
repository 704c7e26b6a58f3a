// Chained reads and writes: many scattered (offset, length) pieces of a device moved with one
// request each way. The request and answer records are little-endian:
//   read request:  base offset (int64), then per piece: relative offset (int32), length (uint32)
//   read answer:   per piece: count c (uint32) and c data bytes; ends after the first short piece
//   write request: base offset (int64), then per piece: relative offset, length L, L data bytes
//   write answer:  per piece one count (uint32); ends after the first short piece
// The local executors run such a request against a device through its positioned read or write;
// the list walks pack a caller's items into chains (small items) or direct steps (large items).
#pragma once
#include <cstdint>
#include <cstddef>
#include "libpal/basic/errp.h"

// Device access used by the engines. Reads and writes return the byte count or a negative value;
// the error-copy function then copies the device's last error into the record.
typedef int (*file_chain_pread_fn)(void* dev, void* buf, int len, int64_t off);
typedef int (*file_chain_pwrite_fn)(void* dev, const void* buf, int len, int64_t off);
typedef void (*file_chain_errcopy_fn)(void* dev, errp* err);
// A device's chained read or write: hands a whole request over and answers the answer length, or a
// negative value with the reason in the device's own error record.
typedef int (*file_chain_exec_fn)(void* dev, const void* req, int req_len, void* ans, int ans_cap);

// Payload of the block layer's BLOCK_CHAIN_PREAD / BLOCK_CHAIN_PWRITE control codes. The driver
// stores the answer length in ans_len (or fails).
struct file_chain_io {
  const void* req;
  int32_t req_len;
  void* ans;
  int32_t ans_cap;
  int32_t ans_len;
};

// Local executors. Return the answer length, or -1 with the reason in err: a malformed request
// ("invalid param lbs=%d <8"), an answer that would not fit ("Data may be incorrect"), or the
// device's own error (through ecp) when a read or write fails.
int file_chain_cpread_buf(void* dev, file_chain_pread_fn rd, file_chain_errcopy_fn ecp, const void* req,
                          int req_len, void* ans, int ans_cap, errp* err);
int file_chain_cpwrite_buf(void* dev, file_chain_pwrite_fn wr, file_chain_errcopy_fn ecp, const void* req,
                           int req_len, void* ans, int ans_cap, errp* err);

// One piece of the caller's list: offset relative to the walk's base, length, the buffer to read
// into (or write from), and the count actually transferred (set by the walk).
struct file_chain_item {
  int64_t off;
  int32_t len;
  void* buf;
  int32_t done;
};

// How the walks reach a device. cpread/cpwrite may be null when the device takes no chains.
struct file_chain_dev_ops {
  file_chain_pread_fn pread;
  file_chain_pwrite_fn pwrite;
  file_chain_exec_fn cpread;
  file_chain_exec_fn cpwrite;
  file_chain_errcopy_fn errcopy;  // optional: copies a failed transfer's reason into the ctx's err
};

// Callbacks into the caller (all optional). on_error gets the operation name "pread", "cpread",
// "pwrite" or "cpwrite" and the absolute offset (base + item offset, or the base for a chain) of a
// failed transfer; progress is called after each direct step with its byte count; stop answers
// non-zero to end a walk early (with success) after an item.
struct file_chain_cb {
  void* arg;
  void (*on_error)(void* arg, const char* op, int64_t off);
  void (*progress)(void* arg, int64_t bytes);
  int (*stop)(void* arg);
};

// Chain context for one direction, owned by the caller. Zero-filled, then file_chain_init.
struct file_chain_ctx {
  int32_t bs;             // largest request and largest answer, bytes
  uint8_t* req;           // request buffer, bs bytes
  uint8_t* ans;           // answer buffer, bs bytes
  int32_t req_len;        // bytes of the pending request (0: no chain pending)
  int32_t ans_len;        // expected answer length of the pending chain
  int32_t first;          // index of the pending chain's first item
  int32_t n;              // pieces in the pending chain
  int64_t bytes;          // bytes read or written, for the caller's statistics
  int64_t requests;       // chains sent plus direct steps
  uint8_t chain_on;       // the device takes chains (its capability query)
  uint8_t dry_run;        // transfer nothing; every piece counts as complete
  file_chain_dev_ops ops;
  file_chain_cb cb;
  // The caller's list of items (owned by the context, grown by file_chain_item_add).
  file_chain_item* items;
  int32_t count;
  int32_t cap;
  errp* err;              // receives malformed-answer reasons (may be null)
};

// Makes the two buffers of bs bytes (bs at least 16). Returns 0 or -1 (-8 in err).
int file_chain_init(file_chain_ctx* c, int32_t bs, const file_chain_dev_ops* ops, uint8_t chain_on, errp* err);
// Frees buffers and list; a second call does nothing.
void file_chain_free(file_chain_ctx* c);
// Empties the item list (keeps its storage) and drops any pending chain.
void file_chain_items_reset(file_chain_ctx* c);
// Appends an item; returns its index or -1 (-8 in err).
int file_chain_item_add(file_chain_ctx* c, int64_t off, int32_t len, void* buf);

// Read (or write) every item of the list at base + item offset. Return 0 or -1; on failure the
// items' done counts stay as far as they were filled.
int file_chain_read_items(file_chain_ctx* c, void* dev, int64_t base);
int file_chain_write_items(file_chain_ctx* c, void* dev, int64_t base);
