// Client of the remote file server: connect, log in, agree on the pack codec, read the server's
// description, measure the response time and close again. Every public operation records its
// outcome in the connection's error record. Logs under the tag "sdcli".
//
// Address: zqp://[user[:password]@]host[:port]/path?read_timeout=&connect_timeout=&write_timeout=
// &pack= (port 6688 by default; "zqps" is the TLS form, port 6686).
#pragma once
#include <cstdint>

#include "libnet/net.h"
#include "libpal/basic/errp.h"
#include "libzqsd/zqsd_wire.h"

#define ZQSD_CLI_TAG "sdcli"
#define ZQSD_DEFAULT_PORT 6688
#define ZQSD_DEFAULT_TLS_PORT 6686

struct zqsd_cli_ctx;

// Server description (code 4): empty texts when the server did not send them.
struct zqsd_cli_desc {
  char ver[32];
  char plat[64];
  char arch[64];
  char bit[8];
  char order[16];
  char is_root[4];
  char log_file[4096];
};

// One flag per version gate, and the Windows flag.
struct zqsd_cli_caps {
  uint8_t fill_write;   // 1.5.2
  uint8_t dev_hash;     // 1.5.9
  uint8_t dev_bcount;   // 1.6.2: byte counting, fill-write set-up, fill through code 8
  uint8_t xxh3;         // 1.6.3
  uint8_t pos_io;       // 1.6.4: codes 29 and 30
  uint8_t open_vss;     // 1.6.7: open flag 0x10000
  uint8_t hash_state2;  // 1.6.8
  uint8_t cap_flag;     // 1.8.2: open flag 0x100000, capability flag
  uint8_t windows;      // plat is "windows"
};

// One-time set-up (later calls do nothing). 0.
int zqsd_cli_init();
// Connects to the address, with the block driver's connect options (null: built from the
// address) and, when login is set, logs in. Returns the connection, or null with the reason in e
// (which may be null). Later operations keep their outcome in the connection's own record.
zqsd_cli_ctx* zqsd_cli_connect3_imp(const char* url, const net_connect_opts* opts, int login, errp* e);
// Closes files opened on the connection and, with goodbye, says so to the server; then frees
// everything. Null is ignored. Returns 0.
int zqsd_cli_exit_imp(zqsd_cli_ctx* c, int goodbye);
// Message of the connection's error record; "invalid handle" for null.
const char* zqsd_cli_errstr(const zqsd_cli_ctx* c);
// The connection's error record (never null for a connection).
const errp* zqsd_cli_errp(const zqsd_cli_ctx* c);
// Records a status in the error record (status table of the protocol). Returns the verrno set.
verrno zqsd_cli_set_last_error(zqsd_cli_ctx* c, int32_t status);

// Accessors.
int zqsd_cli_block_size(const zqsd_cli_ctx* c);
double zqsd_cli_rtt_ms(const zqsd_cli_ctx* c);
const zqsd_cli_desc* zqsd_cli_desc_get(const zqsd_cli_ctx* c);
const zqsd_cli_caps* zqsd_cli_caps_get(const zqsd_cli_ctx* c);
uint64_t zqsd_cli_ver_num(const zqsd_cli_ctx* c);
int zqsd_cli_proto(const zqsd_cli_ctx* c);
int32_t zqsd_cli_os_type(const zqsd_cli_ctx* c);
int32_t zqsd_cli_srv_errno(const zqsd_cli_ctx* c);
const char* zqsd_cli_srv_errstr(const zqsd_cli_ctx* c);
const char* zqsd_cli_pack_name(const zqsd_cli_ctx* c);
int32_t zqsd_cli_read_timeout_ms(const zqsd_cli_ctx* c);
int32_t zqsd_cli_write_timeout_ms(const zqsd_cli_ctx* c);
// The network connection (for an abort from another thread: net_abort).
net* zqsd_cli_net(zqsd_cli_ctx* c);

// Code 20 envelope: command cmd on handle fd (0 for the connection) with an argument text
// (sent with its 0; null: no data). 0, or -1 with the error record set.
int zqsd_cli_ioctl(zqsd_cli_ctx* c, int64_t fd, int32_t cmd, const char* text);
// One round-trip probe (command 10002). 0 or -1.
int zqsd_cli_probe(zqsd_cli_ctx* c);

// One request with a reply decoded against pol (whose first two entries are "errno" and
// "errno_str"). Returns the status; the error record is set from it. For the operations built
// on this connection (files) and for tests.
int32_t zqsd_cli_call(zqsd_cli_ctx* c, int32_t cmd, zqsd_msg* req, const zqsd_pol* pol, int npol,
                      zqsd_val* out);
// The request message buffer of the connection, started as an empty table.
zqsd_msg* zqsd_cli_req(zqsd_cli_ctx* c);

// ---- remote files (a file record points back to its connection) ----

struct zqsd_cli_file;

// Device information (code 19).
struct zqsd_cli_devinfo {
  int32_t type;          // 2 file or character device, 5 block device
  int64_t len;           // size in bytes
  int64_t offset;        // the server's position
  int32_t sector_bytes;
  char info[128];        // at most 127 characters
};

// Opens path with mode (the block layer's open flags). The file record, or null with the reason
// in the connection's record. Mode 0x10000 needs server 1.6.7, 0x100000 server 1.8.2 (else -12
// "not supported, please upgrade zqsd to the latest version", nothing sent); 0x80000 (a path list)
// is not built: -37.
zqsd_cli_file* zqsd_cli_open(zqsd_cli_ctx* c, const char* path, int64_t mode);
// Closes the file (tells the server when the connection is up) and frees the record. 0 or -1;
// 0 when the connection has failed before or fails during the close (the server ends the handle
// with the connection); -1 when the server refuses the close.
int zqsd_cli_close(zqsd_cli_file* f);
int zqsd_cli_devinfo_get(zqsd_cli_file* f, zqsd_cli_devinfo* out);
// Reads/writes len bytes at offset (-1: the server's position), in chunks of the connection's
// block size: positioned requests from server 1.6.4, a seek and requests at the position below.
// Returns the bytes moved (a read is short only at the end) or -1.
int zqsd_cli_read(zqsd_cli_file* f, void* buf, uint32_t len, int64_t offset);
int zqsd_cli_write(zqsd_cli_file* f, const void* buf, uint32_t len, int64_t offset);
// whence 0 start, 1 current, 2 end. The new position or -1.
int64_t cli_seek(zqsd_cli_file* f, int64_t offset, int whence);
int zqsd_cli_flush(zqsd_cli_file* f);
// Sets the size, then refreshes the position. 0 or -1.
int zqsd_cli_set_size(zqsd_cli_file* f, int64_t size);
// The connection of a file, and the position the client keeps for it.
zqsd_cli_ctx* zqsd_cli_file_conn(zqsd_cli_file* f);
int64_t zqsd_cli_file_pos(const zqsd_cli_file* f);
// The server's handle of the file.
int64_t zqsd_cli_file_fd(const zqsd_cli_file* f);
// The pack codec's number of the connection (ZCOMP_PACK_*).
int32_t zqsd_cli_pack_type(const zqsd_cli_ctx* c);
// Raw read and write (zqsd_cli_raw.cpp): one block in the connection's packed form, in one
// request; len above ZQSD_BLOCK_MAX is refused (-2 "Invalid parameter.") before anything is sent.
// The read puts the reply's packed bytes into buf, which has room for 2 x len, sets *packed to
// their count and returns the block's length (0 at the end); a reply whose "len" exceeds len is
// status 2, one whose bytes do not unpack to exactly "len" bytes status 7, so no damaged block
// reaches the caller. A whole block of up to 2 MiB asks for the next one at once (positioned
// servers only); any other request on the connection drops that reply. The write sends packed
// bytes standing for len bytes (at most zcomp_bound(len), else refused with -2) and returns the
// length written; packed 0 means buf holds plain data, which goes through zqsd_cli_write.
// -1 with the reason in the connection's record.
int zqsd_cli_read_raw(zqsd_cli_file* f, void* buf, uint32_t len, uint32_t* packed, int64_t offset);
int zqsd_cli_write_raw(zqsd_cli_file* f, const void* buf, uint32_t len, uint32_t packed, int64_t offset);

// ---- remote control operations (code 8 envelope, zqsd_cli_ctl.cpp) ----
// Each checks its version gate (closed: -12 "not supported, please upgrade zqsd to the latest
// version", nothing sent) and records its outcome in the connection's error record. An answer
// longer than the capacity asked, a digest of another length than its algorithm's, and a text
// answer that does not end within its buffer are refused (-466), never cut.

// Code 8: command cmd on handle fd with the argument bytes and the answer capacity olen; the
// answer goes to out (may be null when olen is 0). The answer's byte count, or -1.
int zqsd_cli_ioctl_out(zqsd_cli_ctx* c, int64_t fd, int32_t cmd, const void* data, uint32_t n, void* out,
                       uint32_t olen);
// Hash set-up (10103; server 1.5.9, mode sets of 1024 or more 1.6.3). init_state may be null.
int zqsd_cli_hash_init(zqsd_cli_file* f, uint32_t modes, uint32_t hash_bs, uint8_t use_pool, const char* init_state);
// Hashes len bytes at offset on the server (10104); the state text goes to text (cap bytes,
// always terminated; text null: not kept). 0 or -1.
int zqsd_cli_hash_cal(zqsd_cli_file* f, int64_t offset, uint32_t len, char* text, uint32_t cap);
// Final digest of one mode bit (10105) into out (cap bytes). The digest's length, or -1.
int zqsd_cli_hash_get(zqsd_cli_file* f, uint32_t mode, void* out, uint32_t cap);
// Block-list text of the last call (10113; server 1.6.8); out null: 0 without a request.
int zqsd_cli_hash_get2(zqsd_cli_file* f, char* out, uint32_t cap);
// Mode set of the server's hash algorithms (10110); below server 1.6.3: 1023 without a request.
int zqsd_cli_hash_algo(zqsd_cli_file* f, uint64_t* out);
// Byte-count set-up (10106; server 1.6.2). init_counts may be null.
int zqsd_cli_bcount_init(zqsd_cli_file* f, int32_t mode, uint32_t chunk, uint8_t use_pool, const char* init_counts);
// Counts len bytes at offset on the server (10107); the counts text goes to text. 0 or -1.
int zqsd_cli_bcount_cal(zqsd_cli_file* f, int64_t offset, uint32_t len, char* text, uint32_t cap);
// 1 when the server takes chained reads and writes (1.8.2), else 0. No request.
int zqsd_cli_chain_supported(const zqsd_cli_ctx* c);
// Chained read / write (10114 / 10115; server 1.8.2): the request bytes, the answer buffer and
// its capacity. The answer's byte count, or -1.
int zqsd_cli_chain_pread(zqsd_cli_file* f, const void* req, uint32_t req_len, void* ans, uint32_t cap);
int zqsd_cli_chain_pwrite(zqsd_cli_file* f, const void* req, uint32_t req_len, void* ans, uint32_t cap);
// Fill-write set-up (10109 from server 1.6.2; below: kept for code 50, no request). 0 or -1.
int zqsd_cli_pwritex_init(zqsd_cli_file* f, uint32_t fill, uint32_t bs);
// Writes len bytes of the fill (0..255 that byte, 256 random bytes) at offset, generated by the
// server (code 50 below 1.6.2, else 10108 after the set-up; server 1.5.2). Bytes written or -1.
int64_t zqsd_cli_pwritex(zqsd_cli_file* f, uint32_t fill, uint32_t len, int64_t offset);
