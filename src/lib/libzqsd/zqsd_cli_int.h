// Inside the remote client: the connection record shared by the connection and file code.
#pragma once
#include <string>
#include <vector>

#include "libnet/net.h"
#include "libpack/zcomp.h"
#include "libzqsd/zqsd_cli.h"
#include "libzqsd/zqsd_wire.h"

enum : int32_t { ZQSD_CTX_CONN = 0, ZQSD_CTX_FILE = 1, ZQSD_CTX_DIR = 2 };

struct zqsd_cli_ctx {
  int32_t kind = ZQSD_CTX_CONN;   // first field of every client record
  net n{};
  std::string addr;               // rebuilt address (holds the password until login: wiped)
  std::string host;
  uint16_t port = 0;
  int32_t rd_ms = 15000, wr_ms = 8000;
  std::string user, passwd;       // passwd wiped once the login is over
  errp own_err{};
  errp* ep = nullptr;             // the caller's record, or own_err
  int32_t srv_errno = 0;
  char srv_errstr[ZQSD_ERRSTR_MAX] = {};
  int32_t os_type = 0;
  int proto = 0;                  // server's protocol generation, from the first reply
  bool broken = false;            // a send or receive failed: the connection is not used again
  zqsd_cli_desc desc{};
  zqsd_cli_caps caps{};
  uint64_t ver = 0;
  int bs = 0;
  double rtt = 0;
  zcomp codec{};
  char pack[ZCOMP_NAME_MAX] = {};
  std::vector<void*> files;       // open file records (remote files)
  zqsd_msg req{}, rep{};
  // Raw reads sent before they were asked for (the next blocks of a sequence, in order), whose
  // replies are still to be received: the next raw read of exactly the first takes its reply,
  // any other request drops them all.
  struct {
    int n;                 // requests on their way (at most ZQSD_AHEAD_N)
    int first;             // index of the oldest in offset[]
    int64_t fd;
    uint32_t len;
    int64_t offset[8];
  } ahead{};
};

// Receives the reply of the request sent last and decodes it against pol (as zqsd_cli_call).
int32_t zqsd_cli_reply(zqsd_cli_ctx* c, const zqsd_pol* pol, int npol, zqsd_val* out);
// Receives and throws away the replies of raw reads sent ahead (zqsd_cli_raw.cpp). A reply that
// does not arrive leaves the connection broken.
void zqsd_cli_ahead_drop(zqsd_cli_ctx* c);

// An open remote file (kind ZQSD_CTX_FILE), on its connection c.
struct zqsd_cli_file {
  int32_t kind = ZQSD_CTX_FILE;
  zqsd_cli_ctx* c = nullptr;
  std::string path;
  int64_t mode = 0;
  int64_t fd = 0;
  int64_t pos = 0;
  bool rd_timeout_pending = false;
  bool wr_timeout_pending = false;
  int32_t fill = -1;       // fill value of the last fill-write set-up sent (10109), -1 none
  uint32_t fill_bs = 0;    // its block size
  std::vector<uint8_t> check;  // a raw read's block unpacked once, to prove it whole
};

// The per-file time-outs of a Windows server, set before the first read or write: the read
// one fails the read when it cannot be set (0 or -1), the write one is only logged.
int zqsd_cli_file_read_timeout(zqsd_cli_file* f);
void zqsd_cli_file_write_timeout(zqsd_cli_file* f);

// Closes (with say_close: tells the server) and frees every file record of the connection.
void zqsd_cli_files_close(zqsd_cli_ctx* c, bool say_close);

// Checks a raw read's reply (v: "errno", "errno_str", "len", "flags", "data" decoded) for a
// request of len bytes: "len" within len, at most 2 x len packed bytes, and those unpack with the
// codec to exactly "len" bytes (into *check, grown as needed). ZQSD_ST_OK, ZQSD_ST_DATA,
// ZQSD_ST_DATA_LEN or ZQSD_ST_UNPACK.
int32_t zqsd_cli_raw_reply_check(zcomp* codec, const zqsd_val* v, uint32_t len, std::vector<uint8_t>* check);
