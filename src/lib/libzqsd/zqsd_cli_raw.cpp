// Raw reads and writes of the remote client (zqsd_cli.h): blocks in the connection's packed form,
// for the pack transport. Same commands as the chunked reads and writes (12/29, 13/30), one
// request per block.
#include <cstring>

#include "liblog/log2.h"
#include "libzqsd/zqsd_cli_int.h"

namespace {

// Raw reads asked for ahead: at most kAheadN requests and kAheadBytes of data on their way, so
// that their replies fit the sockets' buffers and the server never waits in a send (and drops
// the client after its frame time-out) while the client is slow to take them.
constexpr int kAheadN = 8;
constexpr uint64_t kAheadBytes = 2u << 20;

const zqsd_pol kPolRead[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"len", ZQSD_T_INT32},
                             {"flags", ZQSD_T_INT32}, {"data", ZQSD_T_BYTES}};
const zqsd_pol kPolLen[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"len", ZQSD_T_INT32}};

int fail_status(zqsd_cli_ctx* c, int32_t st) {
  zqsd_cli_set_last_error(c, st);
  return -1;
}

bool len_ok(zqsd_cli_file* f, uint32_t len, const char* what) {
  if (len <= ZQSD_BLOCK_MAX) return true;
  ERRP_SET(f->c->ep, VERR_INVALID_PARAM, "%s len=%u is above the server's limit of %u", what, len,
           (unsigned)ZQSD_BLOCK_MAX);
  return false;
}

// Seeks first on a server without positioned requests. True when the request may go.
bool place(zqsd_cli_file* f, int64_t offset, bool* positioned) {
  *positioned = offset != -1 && f->c->caps.pos_io;
  if (offset == -1) return true;
  if (!f->c->caps.pos_io && cli_seek(f, offset, 0) < 0) return false;
  f->pos = offset;
  return true;
}

}  // namespace

int32_t zqsd_cli_raw_reply_check(zcomp* codec, const zqsd_val* v, uint32_t len, std::vector<uint8_t>* check) {
  const int32_t rlen = zqsd_val_i32(&v[2]);
  const zqsd_val& d = v[4];
  if (rlen < 0 || (uint32_t)rlen > len) {
    LOG_INFO(ZQSD_CLI_TAG, "raw read len=%u answered len=%d\n", len, (int)rlen);
    return ZQSD_ST_DATA;
  }
  if (d.n > 2ull * len) {
    LOG_INFO(ZQSD_CLI_TAG, "raw read len=%u answered %u packed bytes\n", len, d.n);
    return ZQSD_ST_DATA_LEN;
  }
  if (rlen == 0) return d.n == 0 ? ZQSD_ST_OK : ZQSD_ST_UNPACK;
  // The block goes on as it is (into an image, to another server): it must unpack to its length.
  if (check->size() < (size_t)rlen) check->resize((size_t)rlen);
  const int32_t got = d.n ? zcomp_decompress(codec, d.p, (int32_t)d.n, check->data(), rlen) : -1;
  if (got != rlen) {
    LOG_INFO(ZQSD_CLI_TAG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", (int)d.n, (int)rlen, (int)got);
    return ZQSD_ST_UNPACK;
  }
  return ZQSD_ST_OK;
}

void zqsd_cli_ahead_drop(zqsd_cli_ctx* c) {
  for (; c->ahead.n > 0; c->ahead.n--) {
    if (c->broken) continue;
    const int32_t st = zqsd_recv_frame(&c->n, &c->rep, 0);
    if (st != ZQSD_ST_OK && st != ZQSD_ST_MEM) c->broken = true;
  }
  c->ahead.first = 0;
}

namespace {

// Asks for the blocks after `next` (each of len bytes) until kAheadN requests or kAheadBytes
// are on their way.
void ask_ahead(zqsd_cli_file* f, uint32_t len) {
  zqsd_cli_ctx* c = f->c;
  auto& a = c->ahead;
  if (a.n == 0) {
    a.fd = f->fd;
    a.len = len;
    a.first = 0;
  }
  static_assert(kAheadN <= (int)(sizeof a.offset / sizeof a.offset[0]), "room for every request");
  while (a.n < kAheadN && (uint64_t)(a.n + 1) * len <= kAheadBytes) {
    const int64_t at = a.n ? a.offset[(a.first + a.n - 1) % kAheadN] + len : f->pos;
    zqsd_msg* m = zqsd_cli_req(c);
    zqsd_msg_add_i64(m, "fd", f->fd);
    zqsd_msg_add_i32(m, "len", (int32_t)len);
    zqsd_msg_add_i64(m, "offset", at);
    const int s = zqsd_send_request(&c->n, m, ZQSD_PROTO_CLIENT, ZQSD_CMD_PREAD);
    if (s != 0) {
      if (s != -2) c->broken = true;  // the blocks read stand; the next request reports it
      return;
    }
    a.offset[(a.first + a.n) % kAheadN] = at;
    a.n++;
  }
}

}  // namespace

int zqsd_cli_read_raw(zqsd_cli_file* f, void* buf, uint32_t len, uint32_t* packed, int64_t offset) {
  zqsd_cli_ctx* c = f->c;
  *packed = 0;
  if (!len_ok(f, len, "raw read")) return -1;
  if (len == 0) return 0;
  if (zqsd_cli_file_read_timeout(f) != 0) return -1;
  const int64_t at = offset == -1 ? f->pos : offset;
  zqsd_val v[5];
  int32_t st;
  auto& a = c->ahead;
  if (a.n && a.fd == f->fd && a.len == len && a.offset[a.first] == at) {
    // Asked for while an earlier block was on its way: only its reply is still to come.
    a.first = (a.first + 1) % kAheadN;
    a.n--;
    f->pos = at;
    for (auto& x : v) x = zqsd_val{};
    st = zqsd_cli_reply(c, kPolRead, 5, v);
  } else {
    bool positioned;
    if (!place(f, offset, &positioned)) return -1;
    zqsd_msg* m = zqsd_cli_req(c);
    zqsd_msg_add_i64(m, "fd", f->fd);
    zqsd_msg_add_i32(m, "len", (int32_t)len);
    if (positioned) zqsd_msg_add_i64(m, "offset", f->pos);
    st = zqsd_cli_call(c, positioned ? ZQSD_CMD_PREAD : ZQSD_CMD_READ, m, kPolRead, 5, v);
  }
  if (st != ZQSD_ST_OK) return -1;
  st = zqsd_cli_raw_reply_check(&c->codec, v, len, &f->check);
  if (st != ZQSD_ST_OK) return fail_status(c, st);
  const int32_t rlen = zqsd_val_i32(&v[2]);
  const zqsd_val& d = v[4];
  if (rlen == 0) return 0;
  memcpy(buf, d.p, d.n);
  *packed = d.n;
  f->pos += rlen;
  // A whole block: the next ones of the same length are asked for now, so that the server reads
  // and packs them while this one is stored and the link carries them. Positioned requests only:
  // the server's own position stays where the client believes it.
  if ((uint32_t)rlen == len && c->caps.pos_io) ask_ahead(f, len);
  return rlen;
}

int zqsd_cli_write_raw(zqsd_cli_file* f, const void* buf, uint32_t len, uint32_t packed, int64_t offset) {
  zqsd_cli_ctx* c = f->c;
  // A block that was never packed (filled after a read error) is plain data.
  if (packed == 0) return zqsd_cli_write(f, buf, len, offset);
  if (!len_ok(f, len, "raw write")) return -1;
  if (packed > zcomp_bound(len)) {
    // More than the codec ever makes of len bytes: not a block it packed, and it may not fit
    // one frame. Refused before anything is sent.
    ERRP_SET(c->ep, VERR_INVALID_PARAM, "stored block of %u bytes for %u bytes is larger than the codec makes",
             packed, len);
    return -1;
  }
  zqsd_cli_file_write_timeout(f);
  bool positioned;
  if (!place(f, offset, &positioned)) return -1;
  zqsd_msg* m = zqsd_cli_req(c);
  zqsd_msg_add_i64(m, "fd", f->fd);
  zqsd_msg_add_i32(m, "flags", 0);
  zqsd_msg_add_i32(m, "len", (int32_t)len);
  if (positioned) zqsd_msg_add_i64(m, "offset", f->pos);
  zqsd_msg_add_bytes(m, "data", buf, packed);
  zqsd_val v[3];
  if (zqsd_cli_call(c, positioned ? ZQSD_CMD_PWRITE : ZQSD_CMD_WRITE, m, kPolLen, 3, v) != ZQSD_ST_OK) return -1;
  const int32_t wrote = zqsd_val_i32(&v[2]);
  if (wrote < 0 || (uint32_t)wrote > len) return fail_status(c, ZQSD_ST_DATA);
  f->pos += wrote;
  return wrote;
}
