// Bytes on a connection to the remote file server: the frame, the attribute encoding of every
// body, policy decoding, status codes and version numbers. One encoder and one decoder serve the
// client and the daemon.
//
// Frame (all numbers big-endian):
//   0  2  magic "ZQ" (0x5A 0x51)
//   2  1  protocol byte: 1 from a client; in a reply the server's protocol generation
//   3  1  command code (requests; not examined in replies)
//   4  4  root attribute header: type 2 (table, not extended) and the root's length L
//   8  .  the rest of the root: round4(L) - 4 bytes
// Attribute:
//   0  1  bit 7 extended (every named attribute; not the root), bits 0-6 type (0..8)
//   1  3  length: this header, the name part and the payload, without trailing fill
//   4  2  extended: name length n
//   6  n  extended: the name, then 0, then zero fill to make 2+n+1+fill a multiple of 4
//   .  .  payload; then zero fill up to the next multiple of 4
// Types: 0 raw, 1 array, 2 table, 3 bytes, 4 string (characters and a 0), 5 int64, 6 int32,
// 7 int16, 8 int8. A container's length counts its header and its members' padded lengths.
#pragma once
#include <cstddef>
#include <cstdint>

#include "libpal/basic/errp.h"

struct net;

#define ZQSD_HEAD_LEN 8
#define ZQSD_LEN_MAX 0xFFFFFFu  // largest root length (24 bits)
#define ZQSD_PROTO_CLIENT 1      // protocol byte of every request
#define ZQSD_PROTO_SERVER 2      // protocol generation of this daemon
#define ZQSD_ERRSTR_MAX 4096
#define ZQSD_IO_MAX (4u << 20)   // largest answer ("olen") and chain request of the code 8 envelope
// Largest "len" of one read or write request (longer: refused by both sides). Its packed form at
// worst (zcomp_bound) and the request's fields fit one frame, so a stored block of up to this
// length travels in one request (the pack transport); 16 MiB does not.
#define ZQSD_BLOCK_MAX ((16u << 20) - (128u << 10))
// Limits of the daemon's control commands (larger: refused): the hash block size, count chunk
// size and fill block size; the length of one hash, count or fill request, and the hash blocks
// one hash request may cover. The largest answer ("olen") and chain request of the code 8
// envelope is ZQSD_IO_MAX.
#define ZQSD_CAL_MAX (64u << 20)
#define ZQSD_CAL_LEN_MAX (1u << 30)
#define ZQSD_CAL_BLOCKS_MAX 65536u

enum : int32_t {
  ZQSD_T_RAW = 0,
  ZQSD_T_ARRAY = 1,
  ZQSD_T_TABLE = 2,
  ZQSD_T_BYTES = 3,
  ZQSD_T_STRING = 4,
  ZQSD_T_INT64 = 5,
  ZQSD_T_INT32 = 6,
  ZQSD_T_INT16 = 7,
  ZQSD_T_INT8 = 8,
  ZQSD_T_MAX = 8,
};

// Command codes. 3, 5-7, 9, 21-28 and 41-45 belong to the server and are never used otherwise.
enum : int32_t {
  ZQSD_CMD_LOGIN = 1,      // "user", "passwd"           -> "os_type"
  ZQSD_CMD_EXIT = 2,       // empty                      -> no reply
  ZQSD_CMD_INFO = 4,       // "param"                    -> "info"
  ZQSD_CMD_IOCTL_OUT = 8,  // "fd", "cmd", "data", "olen" -> "data"
  ZQSD_CMD_OPEN = 10,      // "path", "mode"             -> "fd"
  ZQSD_CMD_CLOSE = 11,     // "fd"
  ZQSD_CMD_READ = 12,      // "fd", "len"                -> "len", "flags", "data"
  ZQSD_CMD_WRITE = 13,     // "fd", "flags", "len", "data" -> "len"
  ZQSD_CMD_FLUSH = 14,     // "fd"
  ZQSD_CMD_SEEK = 15,      // "fd", "offset", "mode"     -> "offset"
  ZQSD_CMD_SET_SIZE = 16,  // "fd", "len"
  ZQSD_CMD_DEV_INFO = 19,  // "fd" -> "type", "len", "offset", "sector_bytes", "info"
  ZQSD_CMD_IOCTL = 20,     // "fd", "cmd", "len", "data"
  ZQSD_CMD_PREAD = 29,     // "fd", "len", "offset"      -> as 12
  ZQSD_CMD_PWRITE = 30,    // "fd", "flags", "len", "offset", "data" -> "len"
  ZQSD_CMD_PFILL = 50,     // "fd", "mode", "len", "offset" -> "len"
  ZQSD_CMD_LOGIN1 = 90,    // "user", "ver"              -> "ver", "cert"
  ZQSD_CMD_LOGIN2 = 91,    // "lkey"
};

// Commands of the code 20 envelope.
enum : int32_t {
  ZQSD_IOC_PACK = 10001,   // select the connection's pack codec (data: its name)
  ZQSD_IOC_PROBE = 10002,  // round-trip probe (no data)
};

// Commands of the code 8 envelope (ioctl with output) on an open file.
enum : int32_t {
  ZQSD_IOC_HASH_INIT = 10103,    // "%llx\t%u\t%u\t%u\t%s": fd, modes, hash block size, use pool, state
  ZQSD_IOC_HASH_CAL = 10104,     // "%lld\t%u": offset, length        -> state text
  ZQSD_IOC_HASH_GET = 10105,     // "%u": one mode bit               -> digest bytes
  ZQSD_IOC_BCOUNT_INIT = 10106,  // "%llx\t%d\t%u\t%d\t%s": fd, mode, chunk size, use pool, counts
  ZQSD_IOC_BCOUNT_CAL = 10107,   // "%lld\t%u": offset, length        -> counts text
  ZQSD_IOC_PWRITEX = 10108,      // "%lld\t%u": offset, length        -> decimal count
  ZQSD_IOC_PWRITEX_INIT = 10109, // "%llx\t%u\t%u": fd, fill value, block size
  ZQSD_IOC_HASH_ALGO = 10110,    // none                             -> mode set in hexadecimal
  ZQSD_IOC_HASH_BLOCKS = 10113,  // none                             -> block-list text
  ZQSD_IOC_CHAIN_READ = 10114,   // chain request bytes              -> chained-read answer
  ZQSD_IOC_CHAIN_WRITE = 10115,  // chain request with its data      -> per-piece counts
};

// Client status codes (zqsd_status_str gives their names).
enum : int32_t {
  ZQSD_ST_OK = 0,
  ZQSD_ST_NET = 1,          // "net error"
  ZQSD_ST_DATA = 2,         // "net data error"
  ZQSD_ST_TIMEOUT = 3,      // "timeout error"
  ZQSD_ST_SRV = 4,          // "zqsd srv error"
  ZQSD_ST_MEM = 5,          // "memory error"
  ZQSD_ST_STOP = 6,         // "user stop error"
  ZQSD_ST_UNPACK = 7,       // "unpack data error"
  ZQSD_ST_DATA_LEN = 8,     // "data len error"
  ZQSD_ST_NOT_OFFERED = 10, // the operation is not offered by this server
};

// Name of a status; "unkown error" for any other value.
const char* zqsd_status_str(int32_t status);

// ---- building a body ----

// A frame under construction or received: buf[0..3] hold magic, protocol and command, the body
// (root attribute) starts at buf + 4. The buffer grows in whole multiples of 256 bytes and is
// reused for every message. err is set when an attribute did not fit (memory, or the 24-bit
// length): such a message is never sent.
struct zqsd_msg {
  uint8_t* buf;
  uint32_t cap;
  uint32_t len;         // body length (root header and padded members)
  int32_t err;          // 0, or VERR_NO_MEMORY / VERR_OVERFLOW
  uint32_t reserved;    // offset (in the body) of the bytes attribute reserved last, 0 = none
};

// Makes sure the buffer holds at least `bytes` bytes (frame and body). 0 or -1.
int zqsd_msg_grow(zqsd_msg* m, uint64_t bytes);
// Starts an empty table (clears err). 0 or -1.
int zqsd_msg_start(zqsd_msg* m);
// Named attributes. 0, or -1 with m->err set (nothing added).
int zqsd_msg_add_str(zqsd_msg* m, const char* name, const char* v);
int zqsd_msg_add_i32(zqsd_msg* m, const char* name, int32_t v);
int zqsd_msg_add_i64(zqsd_msg* m, const char* name, int64_t v);
int zqsd_msg_add_bytes(zqsd_msg* m, const char* name, const void* p, uint32_t n);
// Reserves a bytes attribute of capacity cap and returns where its payload goes (null with
// m->err set on failure); zqsd_msg_commit then shrinks it to `used` bytes (at most cap). Only the
// last attribute may be reserved.
uint8_t* zqsd_msg_reserve(zqsd_msg* m, const char* name, uint32_t cap);
void zqsd_msg_commit(zqsd_msg* m, uint32_t used);
uint8_t* zqsd_msg_body(const zqsd_msg* m);
void zqsd_msg_free(zqsd_msg* m);

// Sends the message as one frame with the protocol byte and command code. 0 sent; -1 when the
// write failed or came short (the reason in the connection's err); a body shorter than 4 bytes
// is not sent ("reqest need len >= 4 [len=%d]") and answers 0; a message with err set answers -2.
int zqsd_send_request(net* n, zqsd_msg* m, uint8_t proto, uint8_t cmd);

// Checks a frame head. Returns ZQSD_ST_OK with *padded (round4 of the root length, at least 4),
// or ZQSD_ST_DATA for a wrong magic, a root that is not a plain table or a root length below 4.
int32_t zqsd_head_check(const uint8_t* head, uint32_t* padded);

// Reads one frame into m (head at buf[0..7], body from buf + 4) with the connection's time-out.
// The root may be at most max_len bytes (0: the 24-bit limit). Returns a status: 0 (m->len is the
// padded body length), 1 net error, 2 bad head, 3 no head in time, 5 memory, 8 short head/body.
int32_t zqsd_recv_frame(net* n, zqsd_msg* m, uint32_t max_len);

// ---- decoding a body ----

struct zqsd_pol {
  const char* name;
  int32_t type;  // ZQSD_T_*; 0 = any type
};

struct zqsd_val {
  const uint8_t* p;  // payload
  uint32_t n;        // payload length
  int32_t type;
  int32_t set;       // 1 when filled
};

// Walks the root's members and fills one slot per policy entry (see the rules in the .cpp).
// Returns the number of slots filled.
int zqsd_parse(const zqsd_pol* pol, int npol, const uint8_t* body, uint32_t len, zqsd_val* out);
// Typed reads of a filled slot (big-endian). str gives the text (its 0 is part of the payload).
int32_t zqsd_val_i32(const zqsd_val* v);
int64_t zqsd_val_i64(const zqsd_val* v);
const char* zqsd_val_str(const zqsd_val* v);

// Reply decode: pol[0] must be "errno" int32, pol[1] "errno_str" string. 0 when errno and
// errno_str are there and, for errno 0, every other slot; -1 otherwise (logged "ba[%d]=NULL").
int cli_blobmsg_parse(const zqsd_pol* pol, int npol, const uint8_t* body, uint32_t len, zqsd_val* out);

// ---- versions ----

// A dotted version of one to four numbers as (a << 48 | b << 32 | c << 16 | d); 0 for a text
// that is empty, malformed, has more than four parts or a first part of 0.
uint64_t zqsd_ver_num(const char* text);
constexpr uint64_t zqsd_ver(uint32_t a, uint32_t b, uint32_t c, uint32_t d = 0) {
  return (uint64_t)a << 48 | (uint64_t)b << 32 | (uint64_t)c << 16 | d;
}

// Big-endian helpers.
inline uint32_t zqsd_be24(const uint8_t* p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }
inline uint32_t zqsd_be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
inline uint32_t zqsd_round4(uint32_t n) { return (n + 3u) & ~3u; }
